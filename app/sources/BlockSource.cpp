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

class RawSource : public SizedSource {
public:
    RawSource(std::unique_ptr<RawDevice> dev, SourceInfo info, RecoveryLimits limits)
        : SizedSource(std::move(info), dev->size()), dev_(std::move(dev)), limits_(limits) {}

    void closeFile() override { dev_.reset(); }
    bool isClosed() const override { return !dev_; }

    ReadResult readDataOfLength(uint64_t length) override {
        ReadResult r;
        const uint64_t n = readable(length);
        if (n == 0) return r;
        try {
            r.block.resizeForOverwrite(n);
        } catch (const std::bad_alloc&) {
            r.failed = true;
            r.error = "cannot allocate a block of " + std::to_string(n) + " bytes";
            return r;
        }
        uint64_t got = 0;
        while (got < n) {
            const int64_t k = dev_->readAt(offset_ + got, r.block.bytes() + got, n - got);
            if (k > 0) {
                got += static_cast<uint64_t>(k);
                goodBytesSeen();
                continue;
            }
            if (k == 0) break;  // the source ended before its size at opening
            if (!recover(offset_ + got, offset_ + n, r)) {
                r.block.clear();
                r.unreadable.clear();
                r.failed = true;
                return r;
            }
            got = n;
        }
        r.block.resize(got);
        offset_ += got;
        return r;
    }

private:
    void goodBytesSeen() { badRun_ = 0; }

    // Reads [from, to) again in pieces, past the read-ahead: readable pieces are
    // copied into the block, unreadable sectors become zeros and are listed.
    // False when nothing can be read any more.
    bool recover(uint64_t from, uint64_t to, ReadResult& r) {
        const uint64_t s = std::max<uint32_t>(dev_->sectorSize(), 1);
        const uint64_t lo = from / s * s;
        const uint64_t hi = std::min((to + s - 1) / s * s, (size_ + s - 1) / s * s);
        if (!bounce_) {
            bounce_.reset(static_cast<uint8_t*>(std::aligned_alloc(kAlign, kChunk)));
            if (!bounce_) {
                r.error = "cannot allocate memory to re-read a damaged piece";
                return false;
            }
        }
        for (uint64_t a = lo; a < hi; a += kChunk) {
            if (!readRange(a, std::min(a + kChunk, hi), s, from, to, r)) return false;
        }
        return true;
    }

    // [a, b) aligned to s; copies what lies in [from, to) into the block.
    bool readRange(uint64_t a, uint64_t b, uint64_t s, uint64_t from, uint64_t to, ReadResult& r) {
        const int tries = b - a <= s ? 1 + std::max(limits_.retries, 0) : 1;
        int err = 0;
        for (int t = 0; t < tries; ++t) {
            const int64_t k = dev_->readPieceAt(a, bounce_.get(), b - a);
            if (k >= 0) {
                // A short read ends at the end of the data; what lies beyond stays zero.
                std::memset(bounce_.get() + k, 0, b - a - static_cast<uint64_t>(k));
                copyOut(a, b, from, to, r);
                goodBytesSeen();
                return true;
            }
            err = static_cast<int>(-k);
            if (deviceGone(err)) break;
        }
        if (deviceGone(err)) {
            r.error = std::strerror(err);
            return false;
        }
        if (b - a > s) {
            const uint64_t mid = a + ((b - a) / s / 2) * s;
            return readRange(a, mid, s, from, to, r) && readRange(mid, b, s, from, to, r);
        }
        // One sector that stays unreadable.
        std::memset(bounce_.get(), 0, b - a);
        copyOut(a, b, from, to, r);
        r.error = std::strerror(err);
        const ByteRange bad{std::max(a, from), std::min({b, to, size_})};
        if (bad.start < bad.end) {
            if (!r.unreadable.empty() && r.unreadable.back().end == bad.start) {
                r.unreadable.back().end = bad.end;
            } else {
                r.unreadable.push_back(bad);
            }
        }
        badRun_ += b - a;
        return badRun_ < limits_.giveUpAfterBytes;
    }

    void copyOut(uint64_t a, uint64_t b, uint64_t from, uint64_t to, ReadResult& r) {
        const uint64_t x = std::max(a, from), y = std::min(b, to);
        if (x < y) std::memcpy(r.block.bytes() + (x - offset_), bounce_.get() + (x - a), y - x);
    }

    struct FreeDeleter {
        void operator()(uint8_t* p) const { std::free(p); }
    };

    std::unique_ptr<RawDevice> dev_;
    RecoveryLimits limits_;
    uint64_t badRun_ = 0;  // unreadable bytes in a row, across reads
    std::unique_ptr<uint8_t, FreeDeleter> bounce_;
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
    return std::make_unique<RawSource>(std::move(dev), std::move(info), limits);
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
