// What a run hands on and keeps: groups of blocks to write, the reports of
// their files, the run's statistics and a block as it went through the run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ByteRange.h"
#include "base/SampleBlock.h"
#include "detector/EventDetector.h"
#include "detector/QVFindCalls.h"
#include "files/WrittenMap.h"
#include "run/BlockList.h"

namespace batsift {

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
    WriteReport() = default;
    // The report of job's file before it is written: its source range,
    // blocks and calls; not ok until a write says so.
    explicit WriteReport(const FileJob& job)
        : sourceStart(job.source.start), sourceEnd(job.source.end), blockOffsets(job.blockOffsets), calls(job.calls) {}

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

}  // namespace batsift
