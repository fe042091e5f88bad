// What a walking command tells on standard error as one source's walk goes:
// unreadable pieces, a source that went away or shrank, failed writes (the
// run's messages), and its progress on the walk's console. A command's own
// reporter derives from it and adds its output (rows of the call table). A
// walk of a folder's recording names the recording in messages that would not
// say it.
//
// Called on the thread that walks the source (BlockWalk.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "run/AnalysisRun.h"
#include "run/BlockWalk.h"
#include "run/WalkConsole.h"

namespace batsift {

class SourceWalkReporter : public WalkReporter {
public:
    SourceWalkReporter(WalkConsole& console, const AnalysisRun& run, size_t index, bool inFolder);

    void unreadable(const ByteRange& r, const std::string& error) override;
    void sourceGone(uint64_t offset, const std::string& error) override;
    void sourceShrank(uint64_t endedAt, uint64_t expectedEnd) override;
    void sourceDamaged(const ByteRange& missing, const std::string& damage) override;
    void writeFailed(const WriteReport& w) override;
    void progress(const RunStats& stats, uint64_t position) override;
    // After the walk: what the reporter still holds goes out.
    virtual void finish() {}

    void say(const std::string& message) { console_.say(message); }
    // Why nothing more could be read, once the source has gone (or ended damaged).
    const std::string& goneError() const { return goneError_; }
    // A failed write turns flag true (the walks of a folder stop on it).
    void noteWriteFailuresIn(std::atomic<bool>* flag) { writeFailedFlag_ = flag; }

protected:
    WalkConsole& console_;
    const AnalysisRun& run_;
    size_t index_;
    bool inFolder_;

private:
    std::atomic<bool>* writeFailedFlag_ = nullptr;
    std::string goneError_;
};

}  // namespace batsift
