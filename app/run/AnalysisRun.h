// The analysis run's block logic, shared by the window's timer and the headless scan.
//
// One AnalysisRun holds what a run owns: the read handle on the source
// (dataStream), the detector (soundAnalysator), the pending output (outputData)
// and the file counter. A tick is: readNextBlock(), (the window shows the
// block), measure(), collect(); at the end of the data finishAtEnd(). collect()
// applies the grouping rules: a block with calls joins the pending output when
// output files are on, and the pending output is written as the next numbered
// file when it reaches 15 blocks, when a block without calls follows, or at the
// end of the data.
//
// Faults are reported, never hidden: a failed write keeps the pending blocks
// (so that a later write can still save them) and returns the file, the
// system's reason and the source range that is not saved.
//
// Threads: not synchronised. The window uses it from the run's worker thread
// during a tick and from the main thread (navigation, saving) only while no
// tick is in progress. setPrefix() may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BlockSource.h"
#include "QVFindCalls.h"
#include "SampleBlock.h"
#include "SettingsStore.h"

namespace batsift {

// One written (or failed) output file.
struct WriteReport {
    bool ok = false;
    std::string path;
    uint64_t bytes = 0;
    std::string error;           // the system's reason when !ok
    uint64_t sourceStart = 0;    // source range of the blocks in the file, bytes
    uint64_t sourceEnd = 0;
};

class AnalysisRun {
public:
    // Bytes per block for the block-size pop-up's index; the index is taken as
    // unsigned, so -1 and 4 and above give 925,696.
    static uint64_t blockSizeForIndex(int64_t index);
    static constexpr uint64_t kInitialBlockSize = 462848;
    static constexpr uint64_t kBlocksPerFile = 15;

    // The detector reads its settings from store at every block.
    explicit AnalysisRun(SettingsStore& store);

    // The start sequence: new detector (500 kHz, delay 1), block size, open the
    // source, counter 0, bytes to analyse = end - blockSize * skip, seek to the
    // first block, output folder (the default when outputPath is empty), new
    // empty pending output. A negative skip counts as 0. Returns false with a
    // message when the source cannot be opened; nothing is changed then.
    bool start(const std::string& inputFileName, uint64_t blockSize, int64_t skipBlocks, const std::string& outputPath,
               const std::string& homeFolder, std::string* error);

    struct Read {
        enum class Kind { Block, End, Error } kind = Kind::End;
        SampleBlock block;
        uint64_t offset = 0;  // where the block starts
        std::string error;    // for Error: the system's reason
    };
    // Reads the next block. After an error the handle is moved past the bad block
    // so that the next read goes on behind it.
    Read readNextBlock();

    // Runs the detector on block (modifies it: DC offset removed).
    CallListPtr measure(SampleBlock& block);

    // Applies the output rules to a measured block that ended at positionAfter.
    // Returns the report of a write made by this step.
    std::optional<WriteReport> collect(SampleBlock& block, bool hasCalls, bool saveOutputFiles, uint64_t blockOffset,
                                       uint64_t positionAfter);
    // End of the data: writes what is pending.
    std::optional<WriteReport> finishAtEnd();
    // Writes the pending output now (the position is that of the handle).
    std::optional<WriteReport> writeOutPending() { return writeOut(readPosition()); }
    // Skip: drops the pending output without writing.
    void dropPending();
    // Writes the block that ends at the read position, read again from the source.
    WriteReport saveSelectedBlock();

    void setPrefix(const std::string& prefix);
    std::string prefix() const;

    uint64_t readPosition() const { return dataStream ? dataStream->offsetInFile() : 0; }
    bool hasSource() const { return dataStream && !dataStream->isClosed(); }
    bool hasPending() const { return !outputData.empty(); }
    const std::string& outputPath() const { return outputPath_; }
    // The source's size at the start of the run, in bytes.
    uint64_t sourceEndAtStart() const { return sourceEnd_; }

    // Fields of the run (see the header comment for who may touch them when).
    uint64_t blockSize = kInitialBlockSize;
    uint64_t maxSize = kBlocksPerFile * kInitialBlockSize;
    std::unique_ptr<BlockSource> dataStream;
    std::unique_ptr<QVFindCalls> soundAnalysator;
    SampleBlock outputData;
    uint64_t _fileCounter = 0;
    uint64_t _fileSize = 0;

private:
    std::optional<WriteReport> writeOut(uint64_t position);
    WriteReport writeFile(const SampleBlock& data, uint64_t position, uint64_t srcStart, uint64_t srcEnd);

    SettingsStore& store_;
    std::string outputPath_;
    uint64_t sourceEnd_ = 0;
    mutable std::mutex prefixLock_;
    std::string prefix_;
    uint64_t pendingStart_ = 0, pendingEnd_ = 0;  // source range of the pending blocks
};

}  // namespace batsift
