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
#include "run/StepEvents.h"

namespace batsift {

// The files a run writes: the blocks back to back with no header (".raw"), or
// a WAV file of 16-bit mono samples at the source's real rate with a GUANO
// chunk that says where they come from (".wav", WavWriter.h, Guano.h).
enum class OutputFormat { Raw, Wav };

// The format when none is chosen: raw for raw sources and cards (their files
// as they always were), WAV for recordings, since a headerless file at a rate
// other than 500 kHz would mislead every reader.
OutputFormat defaultOutputFormat(const SourceInfo& info);
// "raw" or "wav": the file names' extension.
const char* extensionOf(OutputFormat format);

// Blocks back to back, kept as the buffers they were read into: a group is
// written from them as they are, never copied into one buffer first.
class BlockList {
public:
    void append(SampleBlock&& block) {
        length_ += block.length();
        blocks_.push_back(std::move(block));
    }
    size_t length() const { return length_; }
    bool empty() const { return length_ == 0; }
    void clear() {
        blocks_.clear();
        length_ = 0;
    }
    const std::vector<SampleBlock>& blocks() const { return blocks_; }
    // All the bytes in one buffer (for encoders that want them so).
    SampleBlock joined() const {
        SampleBlock all;
        all.reserve(length_);
        for (const SampleBlock& b : blocks_) all.append(b);
        return all;
    }

private:
    std::vector<SampleBlock> blocks_;
    size_t length_ = 0;
};

// A group of blocks with calls to be written as one file.
struct FileJob {
    BlockList data;                      // the blocks back to back, as the detector left them
    uint64_t position = 0;               // read position that names the file (its percent)
    ByteRange source;                    // the source bytes of the blocks
    std::vector<uint64_t> blockOffsets;  // where each block starts in the source
    uint64_t calls = 0;                  // calls in those blocks
    bool savedBlock = false;             // a block saved by hand: its bytes as stored in the source
    // A file of an earlier run that holds these blocks already (WrittenMap.h):
    // kept, not written again, as long as it is there.
    std::optional<WrittenFile> known;
};

// One written (or failed) output file.
struct WriteReport {
    bool ok = false;
    bool alreadyThere = false;   // the same bytes were there under that name: nothing written
    std::string path;
    uint64_t bytes = 0;          // the file's size
    std::string error;           // the system's reason when !ok
    uint64_t sourceStart = 0;    // source range of the blocks in the file, bytes
    uint64_t sourceEnd = 0;
    std::vector<uint64_t> blockOffsets;
    uint64_t calls = 0;
};

// What a run has done so far, for its summary.
struct RunStats {
    uint64_t blocksRead = 0;
    uint64_t blocksWithCalls = 0;
    uint64_t calls = 0;
    // The event detector's, when it ran (eventsMeasured): blocks an event
    // overlaps, events starting in the blocks, and blocks kept for events
    // alone (no zero-crossing call in them).
    bool eventsMeasured = false;
    uint64_t blocksWithEvents = 0;
    uint64_t events = 0;
    uint64_t blocksKeptForEvents = 0;
    uint64_t filesWritten = 0;        // including files found already there
    uint64_t filesAlreadyThere = 0;
    uint64_t bytesRead = 0;
    std::vector<ByteRange> unreadable;  // byte ranges that could not be read, in order
    // Where the data ended, and where the source's size at the start said it
    // would: they differ when the source shrank or went away during the run.
    uint64_t endedAt = 0;
    uint64_t expectedEnd = 0;
    bool gone = false;  // nothing more could be read from endedAt on
    // Why a recording ended before its header says (cut or damaged there),
    // e.g. "12000 bytes shorter than its header says"; empty when it did not.
    // The bytes it misses are among the unreadable ones.
    std::string damage;
    bool shrank() const { return !gone && damage.empty() && endedAt < expectedEnd; }
};

// A block as it went through the run.
struct MeasuredBlock {
    uint64_t offset = 0;         // where it starts in the source
    uint64_t positionAfter = 0;  // the read position after it
    const SampleBlock* block = nullptr;  // as the detector left it
    CallListPtr calls;
    // The event detector's events of the block; null when it did not run.
    std::shared_ptr<const BlockEvents> events;
    bool kept = false;  // the block went to the output (the keep rule said so)
};

// Receives what a run does, in source order, on the thread that drives it.
class RunReporter {
public:
    virtual ~RunReporter() = default;
    virtual void blockMeasured(const MeasuredBlock& /*b*/) {}
    virtual void fileWritten(const WriteReport& /*w*/) {}
    virtual void writeFailed(const WriteReport& /*w*/) {}
    // Bytes of a block that could not be read; the block was measured with zeros there.
    virtual void unreadable(const ByteRange& /*r*/, const std::string& /*error*/) {}
    // Nothing more can be read from offset on (the source has gone, or a long
    // stretch in a row is unreadable); the run ends.
    virtual void sourceGone(uint64_t /*offset*/, const std::string& /*error*/) {}
    // The data ended before the source's size at the start.
    virtual void sourceShrank(uint64_t /*endedAt*/, uint64_t /*expectedEnd*/) {}
    // A recording ends before its header says (RunStats::damage): the bytes
    // `missing` cannot be read; what was there is walked.
    virtual void sourceDamaged(const ByteRange& /*missing*/, const std::string& /*damage*/) {}
};

// The run's messages, worded once for the window and the commands. Paths are
// printed with displayPath().
namespace runMessages {
std::string unreadable(const std::string& source, const ByteRange& r, uint64_t blockSize, const std::string& error);
std::string sourceGone(const std::string& source, uint64_t offset, uint64_t end, uint64_t blockSize,
                       const std::string& error);
std::string shrank(const std::string& source, uint64_t endedAt, uint64_t expectedEnd);
// The same with the --skip-blocks value that reads the rest once the source is back.
std::string shrank(const std::string& source, uint64_t endedAt, uint64_t expectedEnd, uint64_t blockSize);
// A recording that ends before its header says; no --skip-blocks value: nothing past it can be read.
std::string damaged(const std::string& source, const ByteRange& missing, uint64_t blockSize,
                    const std::string& damage);
std::string writeFailed(const WriteReport& w, uint64_t blockSize);
// A skip count that reaches the end of a source of `end` bytes.
std::string skipPastEnd(const std::string& source, uint64_t skipBlocks, uint64_t end, uint64_t blockSize);
// "bytes A-B (blocks x-y)" for the source range [start, end).
std::string range(uint64_t start, uint64_t end, uint64_t blockSize);
// "N blocks read, M with calls, K calls; F files written to FOLDER (A of them already there)"
std::string summary(const RunStats& st, const std::string& folder);
// ", E events (B blocks with events, K kept for events alone)" when the event
// detector ran, else empty: the summary's part after the calls.
std::string eventsText(const RunStats& st);
}  // namespace runMessages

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
    // blocks are not lost.
    WriteReport write(FileJob job, RunReporter& reporter);
    // Names and writes the job's file, moving the counter past the name used.
    // One writer at a time; it may be another thread than the one driving the run.
    WriteReport writeFile(const FileJob& job);
    // Counts a write, keeps a failed job and reports (the driving thread).
    void noteWrite(const WriteReport& report, FileJob&& job, RunReporter& reporter);
    // The job of the last failed write, if any; cleared by taking it.
    std::optional<FileJob> takeFailedJob();
    bool hasFailedJob() const { return failedJob_.has_value(); }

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
    bool hasPending() const { return !outputData.empty() || failedJob_.has_value(); }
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

    // Fields of the run (see the header comment for who may touch them when).
    uint64_t blockSize = kInitialBlockSize;
    uint64_t maxSize = kBlocksPerFile * kInitialBlockSize;
    std::unique_ptr<BlockSource> dataStream;
    std::unique_ptr<QVFindCalls> soundAnalysator;
    BlockList outputData;
    uint64_t _fileCounter = 0;
    uint64_t _fileSize = 0;

private:
    FileJob takePending(uint64_t position);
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
    std::optional<FileJob> failedJob_;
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
    // A job whose write failed goes first, so the files keep their order.
    if (std::optional<FileJob> failed = takeFailedJob()) {
        if (!write(std::move(*failed), reporter).ok) {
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
