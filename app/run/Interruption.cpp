#include "run/Interruption.h"

#include <unistd.h>

#include <cerrno>

#include "files/OutputFiles.h"

namespace batsift {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// The signal may land on any thread of the walk (readers, detectors, the
// writer), so the flag is a lock-free atomic rather than a plain sig_atomic_t.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

// The --skip-blocks value of a lone source's walk; -1 when there is none (a folder).
std::atomic<int64_t> continueMark{-1};
// Standard error is a terminal: a progress line may stand there to be cleared.
std::atomic<bool> errIsTerminal{false};
static_assert(std::atomic<int64_t>::is_always_lock_free, "used from a signal handler");

// Appends text to buf at *n (async-signal-safe: no allocation, no locale).
void append(char* buf, size_t size, size_t* n, const char* text) {
    while (*text && *n + 1 < size) buf[(*n)++] = *text++;
}
void appendNumber(char* buf, size_t size, size_t* n, uint64_t v) {
    char digits[24];
    int k = 0;
    do {
        digits[k++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (k > 0 && *n + 1 < size) buf[(*n)++] = digits[--k];
}
const char* nameOf(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

extern "C" void onSignal(int sig) {
    int first = 0;
    if (!caught.compare_exchange_strong(first, sig)) {
        const int savedErrno = errno;
        removeTemporaryFilesNow();
        // One line, built without allocating: what was left.
        char line[320];
        size_t n = 0;
        if (errIsTerminal.load()) append(line, sizeof line, &n, "\r\033[K");
        append(line, sizeof line, &n, "batsift: second ");
        append(line, sizeof line, &n, nameOf(sig));
        append(line, sizeof line, &n, ": ended at once, without writing the pending blocks (no temporary file left); ");
        const int64_t mark = continueMark.load();
        if (mark >= 0) {
            append(line, sizeof line, &n, "every block before block ");
            appendNumber(line, sizeof line, &n, static_cast<uint64_t>(mark));
            append(line, sizeof line, &n, " is measured and its calls saved; continue with --skip-blocks ");
            appendNumber(line, sizeof line, &n, static_cast<uint64_t>(mark));
        } else {
            append(line, sizeof line, &n, "what was being walked was left unfinished; the same command again walks "
                                          "it anew");
        }
        append(line, sizeof line, &n, "\n");
        ssize_t w = ::write(2, line, n);
        (void)w;
        errno = savedErrno;
        ::_exit(128 + first);
    }
}

}  // namespace

InterruptGuard::InterruptGuard() {
    caught.store(0);
    continueMark.store(-1);
    errIsTerminal.store(::isatty(2) == 1);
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
void InterruptGuard::noteContinue(uint64_t blocks) { continueMark.store(static_cast<int64_t>(blocks)); }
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
