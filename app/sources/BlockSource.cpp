#include "sources/BlockSource.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/Utf8.h"

namespace batsift {
namespace {

constexpr size_t kAlign = 4096;          // alignment of direct reads' buffers
constexpr uint64_t kChunk = 1u << 20;    // largest piece re-read at once after a failure

// A raw file or device node through its file descriptor.
class FileDevice : public RawDevice {
public:
    FileDevice(int fd, std::string path, uint64_t size, uint32_t sector)
        : fd_(fd), path_(std::move(path)), size_(size), sector_(sector) {
        // Walks read front to back: ask for a large read-ahead.
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~FileDevice() override {
        ::close(fd_);
        if (directFd_ >= 0) ::close(directFd_);
    }
    uint64_t size() const override { return size_; }
    uint32_t sectorSize() const override { return sector_; }
    int64_t readAt(uint64_t offset, void* buf, size_t n) override { return preadOnce(fd_, offset, buf, n); }
    // Linux shrinks a descriptor's read-ahead to a quarter at each read error
    // and never grows it back: asking for sequential reads again sets it anew.
    void restoreReadAhead() override { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }
    int64_t readPieceAt(uint64_t offset, void* buf, size_t n) override {
        if (directFd_ == -2) {
            // O_DIRECT is refused by some file systems (tmpfs); the plain
            // descriptor then serves, without the read-ahead guarantee.
            directFd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
        }
        int64_t r = preadOnce(directFd_ >= 0 ? directFd_ : fd_, offset, buf, n);
        if (r == -EINVAL && directFd_ >= 0) {
            ::close(directFd_);
            directFd_ = -1;
            r = preadOnce(fd_, offset, buf, n);
        }
        return r;
    }

private:
    static int64_t preadOnce(int fd, uint64_t offset, void* buf, size_t n) {
        for (;;) {
            const ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
            if (r >= 0) return r;
            if (errno != EINTR) return -errno;
        }
    }

    int fd_;
    int directFd_ = -2;  // -2: not opened yet; -1: not available
    std::string path_;
    uint64_t size_;
    uint32_t sector_;
};

// Errors after which nothing more can be read: the device has gone.
bool deviceGone(int err) { return err == ENODEV || err == ENXIO || err == ENOMEDIUM || err == ESHUTDOWN; }

constexpr uint64_t kProbe = 256u << 10;  // the piece tried once per skip-ahead probe

std::string seconds(std::chrono::milliseconds ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(ms.count()) / 1000.0);
    return buf;
}

class RawSource : public SizedSource {
public:
    RawSource(std::unique_ptr<RawDevice> dev, SourceInfo info, RecoveryLimits limits)
        : SizedSource(std::move(info), dev->size()), dev_(std::move(dev)), limits_(std::move(limits)) {}

    void closeFile() override { dev_.reset(); }
    bool isClosed() const override { return !dev_; }
    void setStopRequest(std::function<bool()> stop) override { stop_ = std::move(stop); }
    void recycle(SampleBlock&& block) override { spare_ = std::move(block); }

    ReadResult readDataOfLength(uint64_t length) override {
        ReadResult r;
        const uint64_t n = readable(length);
        if (n == 0) return r;
        try {
            r.block = std::move(spare_);
            r.block.resizeForOverwrite(n);
        } catch (const std::bad_alloc&) {
            r.failed = true;
            r.error = "cannot allocate a block of " + std::to_string(n) + " bytes";
            return r;
        }
        const uint64_t failuresBefore = failures_;
        uint64_t got = 0;
        while (got < n) {
            if (!cautious_) {
                const int64_t k = dev_->readAt(offset_ + got, r.block.bytes() + got, n - got);
                if (k > 0) {
                    got += static_cast<uint64_t>(k);
                    goodBytesSeen();
                    continue;
                }
                if (k == 0) break;  // the source ended before its size at opening
                // The run of failures starts after this read: the time the
                // system spent on its own retries is not taken from the
                // sector-by-sector recovery of the edges of the damage.
                failureSeen(now());
            }
            // Since a read failed, whole reads too go past the page cache, in
            // pieces, until a block reads cleanly: a failed read through the
            // cache makes the system read it again page by page, paying each
            // bad sector's timeout again where no stop request can cut in.
            cautious_ = true;
            uint64_t settled = offset_ + n;
            const Outcome o = recover(offset_ + got, offset_ + n, r, settled);
            if (o == Outcome::Gone) {
                r.block.clear();
                r.unreadable.clear();
                r.skipped.clear();
                r.failed = true;
                return r;
            }
            got = settled - offset_;
            if (o == Outcome::Stopped) r.stopped = true;
            break;
        }
        if (cautious_ && failures_ == failuresBefore && !r.stopped) {
            dev_->restoreReadAhead();
            cautious_ = false;
        }
        r.block.resize(got);
        offset_ += got;
        return r;
    }

    ReadResult readAhead(uint64_t length) override {
        ReadResult r;
        const uint64_t n = readable(length);
        if (n == 0 || cautious_) return r;
        try {
            r.block.resizeForOverwrite(n);
        } catch (const std::bad_alloc&) {
            r.block.clear();
            return r;
        }
        uint64_t got = 0;
        while (got < n) {
            const int64_t k = dev_->readAt(offset_ + got, r.block.bytes() + got, n - got);
            if (k == 0) break;  // the source ended before its size at opening
            if (k < 0) {
                // The read that follows recovers it, and goes past the page
                // cache at once: the system's own retries are paid once only.
                // Counted as no failure: the run of failures starts there.
                cautious_ = true;
                break;
            }
            got += static_cast<uint64_t>(k);
        }
        r.block.resize(got);
        return r;
    }

private:
    // Ok: settled to the end; Stopped: by the stop request; Ended: the data
    // ended before the size at opening; Gone: nothing can be read any more.
    enum class Outcome { Ok, Stopped, Ended, Gone };

    std::chrono::milliseconds now() const {
        if (limits_.clock) return limits_.clock();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    bool stopRequested() const { return stop_ && stop_(); }
    void goodBytesSeen() {
        badRun_ = 0;
        failing_ = false;
    }
    // A read that began at t0 failed: a run of failures starts, or goes on.
    void failureSeen(std::chrono::milliseconds t0) {
        if (!failing_) runStart_ = t0;
        failing_ = true;
        ++failures_;
    }
    std::chrono::milliseconds runLength() const {
        return failing_ ? now() - runStart_ : std::chrono::milliseconds(0);
    }

    // Reads [from, to) again in pieces, past the read-ahead: readable pieces are
    // copied into the block, unreadable sectors become zeros and are listed.
    // Settled: the end of what is decided ([from, settled) read or listed),
    // short of `to` when stopped. Gone when nothing can be read any more.
    Outcome recover(uint64_t from, uint64_t to, ReadResult& r, uint64_t& settled) {
        const uint64_t s = std::max<uint32_t>(dev_->sectorSize(), 1);
        const uint64_t lo = from / s * s;
        const uint64_t hi = std::min((to + s - 1) / s * s, (size_ + s - 1) / s * s);
        if (!bounce_) {
            bounce_.reset(static_cast<uint8_t*>(std::aligned_alloc(kAlign, kChunk)));
            if (!bounce_) {
                r.error = "cannot allocate memory to re-read a damaged piece";
                return Outcome::Gone;
            }
        }
        Span span{from, to, s};
        for (uint64_t a = lo; a < hi; a += kChunk) {
            const Outcome o = readRange(a, std::min(a + kChunk, hi), span, r);
            if (o == Outcome::Stopped || o == Outcome::Ended) {
                settled = std::min(std::max(span.settled, from), to);
                return o;
            }
            if (o == Outcome::Gone) return o;
        }
        settled = to;
        return Outcome::Ok;
    }

    struct Span {
        uint64_t from, to, sector;
        uint64_t settled = 0;  // where a stop, or the end of the data, left the range
    };

    // [a, b) aligned to the sector; copies what lies in [from, to) into the
    // block. Pieces are settled in order, so a stop at a leaves [from, a) done.
    Outcome readRange(uint64_t a, uint64_t b, Span& span, ReadResult& r) {
        const uint64_t s = span.sector;
        if (stopRequested()) {
            span.settled = a;
            return Outcome::Stopped;
        }
        if (tooLong(r)) return Outcome::Gone;
        if (runLength() >= limits_.skipAfter) {
            // Skipping ahead: each piece of kProbe is tried once; the first
            // that reads ends the run, the failed piece before it is trimmed
            // back from its end (as data-recovery tools trim), and the
            // rest is recovered as usual.
            uint64_t failedProbe = UINT64_MAX;  // start of the failed piece just before p
            for (uint64_t p = a; p < b;) {
                const uint64_t q = std::min(b, p + kProbe);
                if (stopRequested()) {
                    span.settled = p;
                    return Outcome::Stopped;
                }
                if (!failing_) return readRange(p, b, span, r);
                if (tooLong(r)) return Outcome::Gone;
                const std::chrono::milliseconds t0 = now();
                const int64_t k = dev_->readPieceAt(p, bounce_.get(), q - p);
                if (k >= 0) {
                    goodBytesSeen();
                    if (endedEarly(p, q, k, span, r)) return Outcome::Ended;
                    if (failedProbe != UINT64_MAX) trimBack(failedProbe, p, span, r);
                    failedProbe = UINT64_MAX;
                } else {
                    failedProbe = p;
                    failureSeen(t0);
                    if (deviceGone(static_cast<int>(-k))) {
                        r.error = std::strerror(static_cast<int>(-k));
                        return Outcome::Gone;
                    }
                    if (r.error.empty()) r.error = std::strerror(static_cast<int>(-k));
                    if (!lost(p, q, span, r, true)) return Outcome::Gone;
                }
                p = q;
            }
            // What follows the range may be readable: its last piece, if it
            // failed, is trimmed back from its end too.
            if (failedProbe != UINT64_MAX) trimBack(failedProbe, b, span, r);
            return Outcome::Ok;
        }
        const int tries = b - a <= s ? 1 + std::max(limits_.retries, 0) : 1;
        int err = 0;
        for (int t = 0; t < tries; ++t) {
            if (t > 0 && (stopRequested() || runLength() >= limits_.skipAfter)) break;
            const std::chrono::milliseconds t0 = now();
            const int64_t k = dev_->readPieceAt(a, bounce_.get(), b - a);
            if (k >= 0) {
                goodBytesSeen();
                return endedEarly(a, b, k, span, r) ? Outcome::Ended : Outcome::Ok;
            }
            failureSeen(t0);
            err = static_cast<int>(-k);
            if (deviceGone(err)) break;
        }
        if (deviceGone(err)) {
            r.error = std::strerror(err);
            return Outcome::Gone;
        }
        if (err != 0 && r.error.empty()) r.error = std::strerror(err);
        if (b - a > s) {
            const uint64_t mid = a + ((b - a) / s / 2) * s;
            const Outcome o = readRange(a, mid, span, r);
            return o != Outcome::Ok ? o : readRange(mid, b, span, r);
        }
        // One sector that stays unreadable (its retries maybe cut short by a
        // stop or the skip-ahead): zeros.
        return lost(a, b, span, r, false) ? Outcome::Ok : Outcome::Gone;
    }

    // The skipped piece [from, to), whose end borders readable bytes, is read
    // again sector by sector from its end back to the first sector that
    // fails: the readable ones leave the unreadable and skipped lists.
    void trimBack(uint64_t from, uint64_t to, Span& span, ReadResult& r) {
        const uint64_t s = span.sector;
        for (uint64_t x = to; x > from && !stopRequested() && !r.unreadable.empty();) {
            x -= s;
            const std::chrono::milliseconds t0 = now();
            const int64_t k = dev_->readPieceAt(x, bounce_.get(), s);
            if (k < 0) {
                failureSeen(t0);
                return;
            }
            goodBytesSeen();
            std::memset(bounce_.get() + k, 0, s - static_cast<uint64_t>(k));
            copyOut(x, x + s, span, r);
            const uint64_t keep = std::max(x, span.from);
            for (std::vector<ByteRange>* list : {&r.unreadable, &r.skipped}) {
                if (list->empty() || list->back().end <= keep) continue;
                list->back().end = keep;
                if (list->back().end <= list->back().start) list->pop_back();
            }
        }
    }

    // [a, b) read k bytes: copied into the block. True when the data ended
    // short of the size at opening (the source shrank): then span.settled is
    // the end. A read that stops at that size is whole (the last sector may
    // be partial).
    bool endedEarly(uint64_t a, uint64_t b, int64_t k, Span& span, ReadResult& r) {
        const uint64_t end = a + static_cast<uint64_t>(k);
        std::memset(bounce_.get() + k, 0, b - end);
        copyOut(a, std::min(b, end), span, r);
        if (end >= std::min(b, size_)) return false;
        span.settled = end;
        return true;
    }

    // Whether the run of failures has lasted giveUpAfter (then says so in the error).
    bool tooLong(ReadResult& r) const {
        if (runLength() < limits_.giveUpAfter) return false;
        r.error += (r.error.empty() ? "" : "; ") + std::string("reads have failed for ") + seconds(runLength()) +
                   " in a row";
        return true;
    }

    // [a, b) stays unreadable: zeros in the block, listed (as skipped when it
    // was only probed). False once the unreadable run is too long.
    bool lost(uint64_t a, uint64_t b, Span& span, ReadResult& r, bool skipped) {
        std::memset(bounce_.get(), 0, b - a);
        copyOut(a, b, span, r);
        const ByteRange bad{std::max(a, span.from), std::min({b, span.to, size_})};
        auto add = [&](std::vector<ByteRange>& list) {
            if (!list.empty() && list.back().end == bad.start) {
                list.back().end = bad.end;
            } else {
                list.push_back(bad);
            }
        };
        if (bad.start < bad.end) {
            add(r.unreadable);
            if (skipped) add(r.skipped);
        }
        badRun_ += b - a;
        if (badRun_ < limits_.giveUpAfterBytes) return true;
        r.error += (r.error.empty() ? "" : "; ") + std::to_string(badRun_) + " bytes in a row unreadable";
        return false;
    }

    void copyOut(uint64_t a, uint64_t b, const Span& span, ReadResult& r) {
        const uint64_t x = std::max(a, span.from), y = std::min(b, span.to);
        if (x < y) std::memcpy(r.block.bytes() + (x - offset_), bounce_.get() + (x - a), y - x);
    }

    struct FreeDeleter {
        void operator()(uint8_t* p) const { std::free(p); }
    };

    std::unique_ptr<RawDevice> dev_;
    RecoveryLimits limits_;
    std::function<bool()> stop_;
    uint64_t badRun_ = 0;  // unreadable bytes in a row, across reads
    bool failing_ = false;  // a run of failures goes on, since runStart_
    std::chrono::milliseconds runStart_{0};
    uint64_t failures_ = 0;  // failed reads so far
    bool cautious_ = false;  // a read has failed since the last block that read cleanly
    std::unique_ptr<uint8_t, FreeDeleter> bounce_;
    SampleBlock spare_;  // a block given back (recycle()), filled by the next read
};

std::string permissionHint(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) return "";
    std::string group = std::to_string(st.st_gid);
    if (struct group* g = ::getgrgid(st.st_gid)) group = g->gr_name;
    return " (reading a card's device node needs membership of the group '" + group +
           "' that owns it: 'sudo usermod -aG " + group + " $USER', then log in again; or run as root)";
}

}  // namespace

std::string displayPath(const std::string& path) {
    return escapeControls(!path.empty() && path[0] == '-' ? "./" + path : path);
}

std::unique_ptr<BlockSource> makeRawSource(std::unique_ptr<RawDevice> dev, SourceInfo info, RecoveryLimits limits) {
    return std::make_unique<RawSource>(std::move(dev), std::move(info), std::move(limits));
}

std::unique_ptr<BlockSource> openRawSource(const std::string& path, std::string* error, const SourceOptions& options) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<BlockSource> {
        if (error) *error = "cannot open " + displayPath(path) + ": " + why;
        return nullptr;
    };
    if (path.empty()) {
        if (error) *error = "no source chosen";
        return nullptr;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        std::string why = std::strerror(err);
        if (err == EACCES || err == EPERM) why += permissionHint(path);
        return fail(why);
    }
    // O_NONBLOCK only kept opening a FIFO from waiting for a writer.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(std::strerror(err));
    }
    SourceInfo info;
    info.path = path;
    info.sampleRate = info.fileSampleRate = options.rawSampleRate;
    uint64_t size = 0;
    uint32_t sector = 4096;
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(std::strerror(EISDIR));
    } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        ::close(fd);
        return fail("a pipe or FIFO cannot be walked (it has no size and cannot seek); save it to a file first");
    } else if (S_ISCHR(st.st_mode)) {
        ::close(fd);
        return fail("a character device has no size to walk; choose a file or a card's block device");
    } else if (S_ISBLK(st.st_mode)) {
        info.isDevice = true;
        if (::ioctl(fd, BLKGETSIZE64, &size) != 0) {
            const off_t end = ::lseek(fd, 0, SEEK_END);
            size = end > 0 ? static_cast<uint64_t>(end) : 0;
        }
        int logical = 0;
        sector = ::ioctl(fd, BLKSSZGET, &logical) == 0 && logical > 0 ? static_cast<uint32_t>(logical) : 512;
    } else {
        size = static_cast<uint64_t>(st.st_size);
    }
    info.frames = size / 2;
    return makeRawSource(std::make_unique<FileDevice>(fd, path, size, sector), std::move(info));
}

namespace {

// 384000 -> "384", 312500 -> "312.5", 44100 -> "44.1".
std::string kilohertz(double hz) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", hz / 1000.0);
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

std::string duration(double seconds) {
    char buf[48];
    if (seconds < 60) {
        std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    } else if (seconds < 3600) {
        const int64_t s = std::llround(seconds);
        std::snprintf(buf, sizeof buf, "%lld min %lld s", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    } else {
        const int64_t m = std::llround(seconds / 60);
        std::snprintf(buf, sizeof buf, "%lld h %lld min", static_cast<long long>(m / 60), static_cast<long long>(m % 60));
    }
    return buf;
}

}  // namespace

std::string describeSource(const SourceInfo& info) {
    std::string text = info.isDevice ? "raw device" : info.format;
    text += ", " + kilohertz(static_cast<double>(info.sampleRate)) + " kHz";
    if (info.timeExpansion != 1.0) {
        char te[32];
        std::snprintf(te, sizeof te, "%g", info.timeExpansion);
        text += " (" + kilohertz(static_cast<double>(info.fileSampleRate)) + " kHz × " + te + " time expansion)";
    }
    text += ", " + info.encoding;
    if (info.channels == 1) {
        text += ", 1 channel";
    } else {
        text += ", " + std::to_string(info.channels) + " channels (reading " + std::to_string(info.channel + 1) + ")";
    }
    text += ", " + duration(info.seconds());
    return text;
}

}  // namespace batsift
