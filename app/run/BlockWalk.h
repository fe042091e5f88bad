// Walks a started AnalysisRun to the end of its source without a window: the
// headless `calls` and `scan` commands. The blocks go through the run's own
// steps (read, measure, collect, write) in source order, so the files are
// those of the window's run; with more than one job the detector runs on
// several blocks at once (one detector per job), and a writer thread of its
// own writes the files while reading and measuring go on. Memory stays
// bounded: at most 2 blocks per job in flight, the pending output (15 blocks)
// and one file being written plus one waiting.
//
// The walk stops early, tidily, when stop() turns true (a signal): no block is
// read after that, the blocks already read are measured and handled, the
// pending blocks are written as a file, and the result says where to continue.
// A read that is re-reading damaged sectors asks stop() too, between pieces:
// it ends with the part of its block settled so far, which is measured and
// kept, and the rest of that block is reported as not read.
// It also stops when nothing more can be read (the source has gone) or when a
// write fails; what was not saved is listed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "run/AnalysisRun.h"

namespace batsift {

// A reporter of a walk may also follow its progress.
class WalkReporter : public RunReporter {
public:
    // After each block: the run's statistics and the read position reached.
    virtual void progress(const RunStats& /*stats*/, uint64_t /*position*/) {}
};

struct WalkSettings {
    unsigned jobs = 1;
    bool saveOutputFiles = true;
    // Runs the event detector beside the zero-crossing one: as a stream over
    // the blocks in order (EventFeed.h), its events given to collect() with
    // each block (AnalysisRun::Read::events) for the run's keep rule and the
    // reporter. Off, the walk is as fast as the zero-crossing detector alone.
    bool events = false;
    std::function<bool()> stop;  // asked before each read (and within long ones): true stops the walk
    // Told as the walk goes the --skip-blocks value from which a continuation
    // would lose nothing if the process ended now: every block before it is
    // measured and its calls are written (the value a second Ctrl-C leaves).
    std::function<void(uint64_t)> safeContinue;
};

struct WalkResult {
    RunStats stats;
    bool writeFailed = false;
    bool interrupted = false;      // stopped by the stop flag
    bool gone = false;             // nothing more could be read
    // Writes that failed and groups that were never written, in source order.
    std::vector<WriteReport> notSaved;
    // The --skip-blocks value that continues from where this walk stopped:
    // every block before it has been measured and its calls saved.
    uint64_t continueFrom = 0;
    // The rest of the block whose read the stop cut short: not read (empty when none).
    ByteRange notRead;
    bool complete() const { return !writeFailed && !interrupted && !gone; }
};

// Walks run (already started) with detectors reading settings from store.
WalkResult walkSource(AnalysisRun& run, SettingsStore& store, const WalkSettings& settings, WalkReporter& reporter);

}  // namespace batsift
