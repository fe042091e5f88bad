// SIGINT, SIGTERM and SIGHUP during a walk: the first asks the walk to stop
// tidily (requested() turns true); a second one removes the temporary files
// being written and ends the process at once, with status 128 + the signal,
// after one line on standard error that says what it left: the --skip-blocks
// value last noted (noteContinue), or for a folder that the recordings being
// walked were left unfinished.
//
// A signal that was ignored when the guard was made stays ignored: a walk
// started under nohup (SIGHUP) or in the background of a script (SIGINT)
// goes on as its starter asked.
//
// One guard at a time, for the length of a walk; it installs its handlers when
// made and puts the previous ones back when it goes. SIGPIPE is ignored while
// it lives, so that a closed output pipe shows as a failed write.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

namespace batsift {

class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    bool requested() const;
    // The signal that asked to stop, or 0.
    int signal() const;
    // Exit status for a walk stopped by it: 128 + the signal.
    int exitStatus() const { return 128 + signal(); }
    // "SIGINT", "SIGTERM", "SIGHUP".
    const char* signalName() const;
    // The --skip-blocks value from which the walk of a lone source would lose
    // nothing if it ended now (WalkSettings::safeContinue). Any thread.
    void noteContinue(uint64_t blocks);

private:
    struct sigaction old_[4];
};

}  // namespace batsift
