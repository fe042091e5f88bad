#include "run/Interruption.h"

#include <unistd.h>

#include "files/OutputFiles.h"

namespace batsift {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// The signal may land on any thread of the walk (readers, detectors, the
// writer), so the flag is a lock-free atomic rather than a plain sig_atomic_t.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

extern "C" void onSignal(int sig) {
    int first = 0;
    if (!caught.compare_exchange_strong(first, sig)) {
        removeTemporaryFilesNow();
        ::_exit(128 + first);
    }
}

}  // namespace

InterruptGuard::InterruptGuard() {
    caught.store(0);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 4; ++i) {
        ::sigaction(kSignals[i], nullptr, &old_[i]);
        if (kSignals[i] != SIGPIPE && old_[i].sa_handler == SIG_IGN) continue;
        struct sigaction use = sa;
        if (kSignals[i] == SIGPIPE) use.sa_handler = SIG_IGN;
        ::sigaction(kSignals[i], &use, nullptr);
    }
}

InterruptGuard::~InterruptGuard() {
    for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
}

bool InterruptGuard::requested() const { return caught.load() != 0; }
int InterruptGuard::signal() const { return caught.load(); }

const char* InterruptGuard::signalName() const {
    switch (caught.load()) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

}  // namespace batsift
