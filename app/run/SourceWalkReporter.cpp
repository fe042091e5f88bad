/*
 * Turns the events of one source's walk into messages and progress on the console that the walks
 * share. Each message is built from the run's path and block size and goes out through say() at
 * once. Two things outlast their message: the error of a source that has gone, and the flag that a
 * failed write raises for whoever registered it.
 */
#include "run/SourceWalkReporter.h"

#include <algorithm>


namespace batsift {

SourceWalkReporter::SourceWalkReporter(WalkConsole& console, const AnalysisRun& run, size_t index, bool inFolder)
    : console_(console), run_(run), index_(index), inFolder_(inFolder) {}

void SourceWalkReporter::unreadable(const ByteRange& r, const std::string& error) {
    say(runMessages::unreadable(run_.sourcePath(), r, run_.blockBytes(), error));
}

void SourceWalkReporter::sourceGone(uint64_t offset, const std::string& error) {
    goneError_ = error;
    say(runMessages::sourceGone(run_.sourcePath(), offset, run_.sourceEndAtStart(), run_.blockBytes(), error));
}

void SourceWalkReporter::sourceShrank(uint64_t endedAt, uint64_t expectedEnd) {
    say(runMessages::shrank(run_.sourcePath(), endedAt, expectedEnd, run_.blockBytes()));
}

void SourceWalkReporter::sourceDamaged(const ByteRange& missing, const std::string& damage) {
    say(runMessages::damaged(run_.sourcePath(), missing, run_.blockBytes(), damage));
}

// The flag is optional and is raised before the message goes out. A report without a path has no
// file to name, so its message gives the source range instead.
void SourceWalkReporter::writeFailed(const WriteReport& w) {
    if (writeFailedFlag_) *writeFailedFlag_ = true;
    const std::string of = inFolder_ ? displayPath(run_.sourcePath()) + ": " : "";
    if (w.path.empty()) {
        say(of + "source " + runMessages::range(w.sourceStart, w.sourceEnd, run_.blockBytes()) + " not saved: " + w.error);
    } else {
        say(of + runMessages::writeFailed(w, run_.blockBytes()));
    }
}

void SourceWalkReporter::progress(const RunStats& st, uint64_t position) {
    console_.afterBlock(st);
    // Taking the smaller value keeps the unsigned subtraction from wrapping: a position of 4096
    // with a start of 8192 gives 0. A run with nothing to analyse counts as fully done, which
    // avoids dividing by zero.
    const uint64_t done = position - std::min(position, run_.startOffset());
    const double total = static_cast<double>(run_.bytesToAnalyse());
    console_.progress(index_, total > 0 ? static_cast<double>(done) / total : 1.0, done, st);
}

}  // namespace batsift
