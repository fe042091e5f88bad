// The analysis run's block logic, shared by the window's timer and the headless walks.
//
// One AnalysisRun holds what a run owns: the read handle on the source
// (dataStream), the detector (soundAnalysator), the pending output (outputData)
// and the file counter. One block is three steps:
//
//   readNextBlock()  the next block of the source, or the end
//   measure()        the detector on it (removes its DC offset in place)
//   collect()        the grouping rules: a block kept (its calls, or events,
//                    by the keep rule) joins the pending output when output
//                    files are on; the pending output
//                    becomes a file job when it reaches 15 blocks, when a
//                    block not kept follows, or at the end of the data;
//                    with a map of written blocks (useWrittenMap), blocks
//                    that a file of the folder holds already form groups of
//                    their own, one per such file, which are kept, not written
//
// and write() writes a file job. step() is the three for one block with the
// writes done at once (the window's tick); a walk over many blocks runs the
// same steps with the detector and the writing on threads of their own.
// Everything that happens is told to a RunReporter, whose messages are worded
// once (runMessages below).
//
// Faults are reported, never hidden: unreadable pieces of a block are listed
// exactly (the block is measured with zeros in their place); a failed write
// keeps its blocks so that a later write can still save them; a source that
// can no longer be read ends the run with the range that was not read.
//
// Threads: not synchronised. The window uses it from the run's worker thread
// during a tick and from the main thread (navigation, saving) only while no
// tick holds it. setPrefix(), setOutputPath() and setOutputFormat() may be
// called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sources/BlockSource.h"
#include "files/OutputFiles.h"
#include "files/WrittenMap.h"
#include "detector/DetectionList.h"
#include "detector/QVFindCalls.h"
#include "base/SampleBlock.h"
#include "base/SettingsStore.h"
#include "run/BlockList.h"
#include "run/OutputFormat.h"
#include "run/RunMessages.h"
#include "run/RunRecords.h"
#include "run/RunReporter.h"
#include "run/StepEvents.h"

namespace batsift {

class AnalysisRun {
public:
    // Bytes per block for the block-size pop-up's index; the index is taken as
    // unsigned, so -1 and 4 and above give 925,696.
    static uint64_t blockSizeForIndex(int64_t index);
    static constexpr uint64_t kInitialBlockSize = 462848;
    static constexpr uint64_t kBlocksPerFile = 15;

    // The detector reads its settings from store at every block.
    explicit AnalysisRun(SettingsStore& store);

    // The start sequence: new detector (the source's rate, delay 1), block size,
    // open the source, counter 0, bytes to analyse = end - blockSize * skip,
    // seek to the first block, output folder (the default when outputPath is
    // empty), new empty pending output. A negative skip counts as 0. Returns
    // false with a message when the source cannot be opened, when the skip
    // offset does not fit 64 bits, or when the block's buffers cannot be had;
    // nothing is changed then.
    bool start(const std::string& inputFileName, uint64_t blockSize, int64_t skipBlocks, const std::string& outputPath,
               const std::string& homeFolder, std::string* error, const SourceOptions& options = {});
    // The same over a source already open (tests inject faulty ones).
    bool start(std::unique_ptr<BlockSource> source, uint64_t blockSize, int64_t skipBlocks,
               const std::string& outputPath, const std::string& homeFolder, std::string* error);

    struct Read {
        enum class Kind { Block, End, Gone } kind = Kind::End;
        SampleBlock block;
        uint64_t offset = 0;         // where the block starts
        uint64_t positionAfter = 0;  // the read position after it
        std::vector<ByteRange> unreadable;  // pieces read as zeros
        std::string error;           // the system's reason, for Gone or unreadable pieces
        // The stop request cut the read short (BlockSource::setStopRequest):
        // the block, maybe empty (then kind is End), ends where it stopped.
        bool stopped = false;
        // The event detector's events of the block, set before collect() by a
        // walk that runs it (EventFeed.h); null: it did not run.
        std::shared_ptr<const BlockEvents> events;
    };
    // Reads the next block; reports unreadable pieces, or the source's going
    // (the read position then stays at the block's start).
    Read readNextBlock(RunReporter& reporter);
    // The same read of a block out of the run's order (navigation): the block
    // at offset, its unreadable pieces and a recording's damage told as
    // readNextBlock() tells them, nothing counted in the run's figures. Gone
    // when the read failed (error says why: runMessages::readFailed()); the
    // read position is then the source's.
    Read readBlockAt(uint64_t offset, RunReporter& reporter);
    // Up to length bytes from the read position, read ahead and put back
    // (BlockSource::readAhead: no recovery of damaged pieces): the read
    // position stays where it was. For the event detector's context after a
    // block; nothing is reported (the next block's read reads the same bytes
    // and reports what it finds). A recording's damage that this read comes
    // to first is told by the read of the next block that reaches it. Empty
    // at the end, or when nothing could be read.
    SampleBlock readAhead(uint64_t length);
    // The events of a block read out of the run's order (navigation), that
    // starts at offset and ends at the read position: measured with the
    // context before and after it read as readAhead() reads, as the run's
    // steps measure a block. Null when the keep rule is Calls (the event
    // detector does not run).
    std::shared_ptr<const BlockEvents> measureEventsAt(uint64_t offset, const SampleBlock& block);

    // Runs the detector on block (modifies it: DC offset removed).
    CallListPtr measure(SampleBlock& block);

    // Which blocks go to the output files (DetectionList.h): with Calls (as
    // before any choice) the blocks with zero-crossing calls; with Any also
    // those an event overlaps, with Events only those. A block measured
    // without events (read.events null) is kept for its calls under Any.
    void setKeepRule(KeepRule rule) { keepRule_ = rule; }
    KeepRule keepRule() const { return keepRule_; }

    // Counts the measured block, reports it, and applies the output rules.
    // Returns a group that is due to be written.
    std::optional<FileJob> collect(Read& read, const CallListPtr& calls, bool saveOutputFiles, RunReporter& reporter);
    // End of the data (or an interruption): the pending blocks as a job.
    std::optional<FileJob> finishPending();
    // Writes a job as the next numbered file and reports it: writeFile() and
    // noteWrite() in one. A failed job is kept (takeFailedJob()) so that its
    // blocks are not lost; so is every group a walk did not write after a
    // failed write, in source order.
    WriteReport write(FileJob job, RunReporter& reporter);
    // Names and writes the job's file, moving the counter past the name used.
    // One writer at a time; it may be another thread than the one driving the run.
    WriteReport writeFile(const FileJob& job);
    // Counts a write, keeps a failed job and reports (the driving thread). A
    // failed retry of a job taken with takeFailedJob() goes back first
    // (retried), so the kept jobs stay in source order.
    void noteWrite(const WriteReport& report, FileJob&& job, RunReporter& reporter, bool retried = false);
    // The first kept job (the earliest failed write), if any; taken from the kept ones.
    std::optional<FileJob> takeFailedJob();
    bool hasFailedJob() const { return !failedJobs_.empty(); }
    // How many jobs are kept after failed writes.
    size_t failedJobCount() const { return failedJobs_.size(); }
    // The source ranges of every block with calls not yet written: the kept
    // jobs of failed writes, then the pending group, in source order.
    std::vector<ByteRange> unsavedRanges() const {
        std::vector<ByteRange> r;
        for (const FileJob& j : failedJobs_) r.push_back(j.source);
        if (!outputData.empty()) r.push_back(pendingRange_);
        return r;
    }

    // One block with the writes done at once: read, (beforeMeasure, for the
    // window's preview), measure, collect, write. At the end of the data the
    // pending blocks are written and the end is reported.
    struct StepResult {
        // Retry: the write of an earlier failed job failed again; nothing was read.
        enum class Kind { Block, End, Gone, Retry } kind = Kind::End;
        bool hasCalls = false;
        bool kept = false;  // the keep rule kept the block (calls, or an event over it)
        bool writeFailed = false;
        uint64_t offset = 0;
    };
    template <class BeforeMeasure>
    StepResult step(bool saveOutputFiles, RunReporter& reporter, BeforeMeasure&& beforeMeasure);

    // The calls of the block of the last step (none when it read no block).
    CallListPtr lastCalls() const { return lastCalls_; }
    // Its events; null when it read no block or the event detector did not
    // run (the keep rule is Calls).
    std::shared_ptr<const BlockEvents> lastEvents() const { return lastEvents_; }

    // Skip: drops the pending output (and a failed job) without writing.
    void dropPending();
    // Writes the block that ends at the read position, read again from the source.
    WriteReport saveSelectedBlock(RunReporter& reporter);

    // The map of the blocks the output folder's files hold, and this source's
    // identity in it: blocks that a file there holds already are not written
    // again, and every file written is added to the map. Set after start()
    // (which forgets them), before the blocks are read; without an identity
    // (the source's first bytes could not be read) the map is not used.
    void useWrittenMap(std::shared_ptr<WrittenMap> map, std::optional<SourceIdentity> source);

    void setPrefix(const std::string& prefix);
    std::string prefix() const;
    // The format of the following writes; nothing follows the source
    // (defaultOutputFormat). Any thread.
    void setOutputFormat(std::optional<OutputFormat> format);
    // The format the next write uses (raw before the first start).
    OutputFormat outputFormat() const;
    // The folder for the following writes (a failed write's retry included).
    void setOutputPath(const std::string& folder);
    std::string outputPath() const;

    uint64_t readPosition() const { return dataStream ? dataStream->offsetInFile() : 0; }
    bool hasSource() const { return dataStream && !dataStream->isClosed(); }
    bool hasPending() const { return !outputData.empty() || !failedJobs_.empty(); }
    // Where the pending group (blocks with calls not yet given to a write) starts.
    std::optional<uint64_t> pendingStart() const {
        return outputData.empty() ? std::nullopt : std::optional<uint64_t>(pendingRange_.start);
    }
    // The source's size at the start of the run, in bytes.
    uint64_t sourceEndAtStart() const { return sourceEnd_; }
    // Where the run started reading: blockSize * skip.
    uint64_t startOffset() const { return startOffset_; }
    const std::string& sourcePath() const { return sourcePath_; }
    // What the run's source is (its path, rate, channel, metadata), fixed at the start.
    const SourceInfo& sourceInfo() const { return sourceInfo_; }
    const RunStats& stats() const { return stats_; }
    RunStats& stats() { return stats_; }
    // Notes the end of the data (at the read position) for the statistics, and
    // reports a source that shrank.
    void noteEnd(RunReporter& reporter);

    // Bytes per block, and the most bytes a file of blocks holds (kBlocksPerFile blocks).
    uint64_t blockBytes() const { return blockSize; }
    uint64_t fileLimitBytes() const { return maxSize; }
    // The source being read; null before the first start.
    BlockSource* source() const { return dataStream.get(); }
    // The zero-crossing detector at the source's rate; null before the first start.
    const QVFindCalls* detector() const { return soundAnalysator.get(); }
    // The bytes to analyse: the source's size less where the run started.
    uint64_t bytesToAnalyse() const { return _fileSize; }
    // The number the next file's name starts from.
    uint64_t fileCounter() const { return _fileCounter; }

private:
    // What the run owns (see the header comment for who may touch it when).
    uint64_t blockSize = kInitialBlockSize;
    uint64_t maxSize = kBlocksPerFile * kInitialBlockSize;
    std::unique_ptr<BlockSource> dataStream;
    std::unique_ptr<QVFindCalls> soundAnalysator;
    BlockList outputData;
    uint64_t _fileCounter = 0;
    uint64_t _fileSize = 0;

    FileJob takePending(uint64_t position);
    // readNextBlock() and readBlockAt(): counted, the run's read.
    Read readBlock(RunReporter& reporter, bool counted);
    // length bytes from offset at, read and put back (readAhead()).
    SampleBlock peek(uint64_t at, uint64_t length);
    // The bytes of the event detector's context at the source's rate.
    uint64_t eventContextBytes() const;
    // The map's key of this run's blocks in format, when the map is used.
    std::optional<WrittenKey> writtenKey(OutputFormat format) const;

    // The bytes of job's file in the format chosen: the pieces to write, with
    // storage for the pieces that are not the job's own bytes.
    bool filePieces(const FileJob& job, OutputFormat format, std::vector<ConstBytes>* pieces,
                    std::vector<uint8_t>* storage, std::string* error) const;

    SettingsStore& store_;
    std::string sourcePath_;
    SourceInfo sourceInfo_;
    uint64_t sourceEnd_ = 0;
    uint64_t startOffset_ = 0;
    mutable std::mutex namesLock_;  // prefix_, outputPath_ and format_
    std::string prefix_;
    std::string outputPath_;
    std::optional<OutputFormat> format_;
    ByteRange pendingRange_;
    std::vector<uint64_t> pendingOffsets_;
    uint64_t pendingCalls_ = 0;
    std::deque<FileJob> failedJobs_;  // in source order
    std::shared_ptr<WrittenMap> writtenMap_;
    std::optional<SourceIdentity> writtenSource_;
    std::optional<WrittenFile> pendingKnown_;  // the file that holds the pending blocks already
    RunStats stats_;
    bool shrankReported_ = false;
    // A recording's damage found by readAhead(), which the source tells once:
    // readNextBlock() tells it when its read reaches there.
    std::optional<BlockSource::ReadResult> aheadDamage_;
    CallListPtr lastCalls_;
    std::shared_ptr<const BlockEvents> lastEvents_;
    KeepRule keepRule_ = KeepRule::Calls;
    // The event detector of step(), made by the first step that needs it
    // (the keep rule is not Calls); start() drops it.
    std::unique_ptr<StepEvents> stepEvents_;
};

template <class BeforeMeasure>
AnalysisRun::StepResult AnalysisRun::step(bool saveOutputFiles, RunReporter& reporter, BeforeMeasure&& beforeMeasure) {
    StepResult result;
    // The jobs whose writes failed go first, so the files keep their order.
    while (std::optional<FileJob> failed = takeFailedJob()) {
        const WriteReport w = writeFile(*failed);
        noteWrite(w, std::move(*failed), reporter, true);
        if (!w.ok) {
            result.kind = StepResult::Kind::Retry;
            result.writeFailed = true;
            return result;
        }
    }
    Read read = readNextBlock(reporter);
    result.offset = read.offset;
    lastCalls_.reset();
    lastEvents_.reset();
    if (read.kind != Read::Kind::Block) {
        result.kind = read.kind == Read::Kind::End ? StepResult::Kind::End : StepResult::Kind::Gone;
        if (std::optional<FileJob> job = finishPending()) result.writeFailed = !write(std::move(*job), reporter).ok;
        noteEnd(reporter);
        return result;
    }
    result.kind = StepResult::Kind::Block;
    // The event detector first: it reads the samples before the DC offset is
    // removed, with the head of what follows read ahead (its context after
    // the block), as a walk measures the block.
    if (keepRule_ != KeepRule::Calls) {
        if (!stepEvents_) stepEvents_ = std::make_unique<StepEvents>(store_, sourceInfo_.sampleRate);
        const SampleBlock after = readAhead(eventContextBytes());
        read.events = stepEvents_->measure(read.offset, read.block, after);
    }
    beforeMeasure(static_cast<const SampleBlock&>(read.block));
    CallListPtr calls = measure(read.block);
    result.hasCalls = calls && !calls->empty();
    result.kept = keepBlock(keepRule_, result.hasCalls, read.events && read.events->overlapsBlock());
    lastCalls_ = calls;
    lastEvents_ = read.events;
    if (std::optional<FileJob> job = collect(read, calls, saveOutputFiles, reporter)) {
        result.writeFailed = !write(std::move(*job), reporter).ok;
    }
    return result;
}

}  // namespace batsift
