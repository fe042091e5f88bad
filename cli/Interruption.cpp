/*
 * Notes the first SIGINT, SIGTERM or SIGHUP in a flag that the guard's methods read, so that the
 * work can end in order; a second one ends the process at once.
 */
#include "Interruption.h"

#include <unistd.h>

#include "OutputFiles.h"

namespace batsift {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
volatile std::sig_atomic_t caught = 0;

extern "C" void onSignal(int sig) {
    if (caught != 0) {
        // The status carries the first signal: SIGINT (2), then SIGTERM, exits with 130.
        removeTemporaryFilesNow();
        ::_exit(128 + caught);
    }
    caught = sig;
}

}  // namespace

InterruptGuard::InterruptGuard() {
    caught = 0;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 4; ++i) {
        struct sigaction use = sa;
        // Ignored, so that a write to a closed pipe fails with EPIPE instead of killing the
        // process.
        if (kSignals[i] == SIGPIPE) use.sa_handler = SIG_IGN;
        ::sigaction(kSignals[i], &use, &old_[i]);
    }
}

InterruptGuard::~InterruptGuard() {
    for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
}

bool InterruptGuard::requested() const { return caught != 0; }
int InterruptGuard::signal() const { return caught; }

const char* InterruptGuard::signalName() const {
    switch (caught) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

}  // namespace batsift
