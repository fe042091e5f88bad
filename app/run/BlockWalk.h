// Walks a started AnalysisRun to the end of its source without a window: the
// headless `calls` and `scan` commands. Blocks are read, grouped and written in
// source order exactly as the window's ticks do; with more than one job the
// detector runs on several blocks at once (one detector per job), so the files
// are the same as with one job. At most 2 blocks per job are in flight, plus
// the pending output (15 blocks).
//
// A read error is reported with its offset, the bad block is passed over (it
// ends a group of blocks with calls, as a block without calls does) and the
// walk goes on. A failed write stops the walk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AnalysisRun.h"

namespace batsift {

struct WalkStats {
    uint64_t blocksRead = 0;
    uint64_t blocksWithCalls = 0;
    uint64_t calls = 0;
    uint64_t filesWritten = 0;
    uint64_t bytesRead = 0;
    std::vector<std::pair<uint64_t, uint64_t>> unreadable;  // [start, end) byte ranges
    // Where the data ended, and where the source's size at the start said it
    // would: they differ when the source shrank during the walk.
    uint64_t endedAt = 0;
    uint64_t expectedEnd = 0;
    bool shrank() const { return endedAt < expectedEnd; }
};

// Receives what the walk does, in source order, on the calling thread.
class WalkObserver {
public:
    virtual ~WalkObserver() = default;
    virtual void onBlock(uint64_t /*offset*/, const CallListPtr& /*calls*/) {}
    virtual void onFile(const WriteReport& /*report*/) {}
    virtual void onReadError(uint64_t /*offset*/, const std::string& /*error*/) {}
    virtual void onProgress(const WalkStats& /*stats*/, uint64_t /*position*/) {}
};

struct WalkResult {
    WalkStats stats;
    bool writeFailed = false;
    WriteReport failedWrite;
};

// Walks run (already started) with jobs detectors reading settings from store.
WalkResult walkSource(AnalysisRun& run, SettingsStore& store, unsigned jobs, bool saveOutputFiles,
                      WalkObserver& observer);

}  // namespace batsift
