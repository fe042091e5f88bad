#include "OutputFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace batsift {
namespace {

// Named temporary files in the making, for removeTemporaryFilesNow(). A slot is
// claimed by one writer at a time; its path is complete before it is marked in use.
struct TempSlot {
    std::atomic<bool> inUse{false};
    std::atomic<bool> claimed{false};
    char path[4096];
};
TempSlot tempSlots[8];

class TempRegistration {
public:
    explicit TempRegistration(const std::string& path) {
        if (path.size() >= sizeof tempSlots[0].path) return;
        for (TempSlot& s : tempSlots) {
            bool expected = false;
            if (!s.claimed.compare_exchange_strong(expected, true)) continue;
            std::memcpy(s.path, path.c_str(), path.size() + 1);
            s.inUse.store(true);
            slot_ = &s;
            return;
        }
    }
    ~TempRegistration() { release(); }
    void release() {
        if (!slot_) return;
        slot_->inUse.store(false);
        slot_->claimed.store(false);
        slot_ = nullptr;
    }

private:
    TempSlot* slot_ = nullptr;
};

std::string errnoText(int err) { return std::strerror(err); }

bool writeAll(int fd, const std::vector<ConstBytes>& pieces, int* err) {
    for (const ConstBytes& p : pieces) {
        size_t done = 0;
        while (done < p.size) {
            const ssize_t n = ::write(fd, p.data + done, p.size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *err = errno;
                return false;
            }
            done += static_cast<size_t>(n);
        }
    }
    // Durable before it gets a name; a file system without fsync (EINVAL) is taken as it is.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        *err = errno;
        return false;
    }
    return true;
}

// Whether the file `name` in dirfd holds exactly the pieces' bytes.
bool holdsSameBytes(int dirfd, const std::string& name, const std::vector<ConstBytes>& pieces) {
    uint64_t total = 0;
    for (const ConstBytes& p : pieces) total += p.size;
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == total;
    std::vector<uint8_t> buf(1 << 20);
    for (size_t i = 0; same && i < pieces.size(); ++i) {
        size_t done = 0;
        while (same && done < pieces[i].size) {
            const size_t want = std::min(buf.size(), pieces[i].size - done);
            size_t got = 0;
            while (got < want) {
                const ssize_t n = ::read(fd, buf.data() + got, want - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            same = got == want && std::memcmp(buf.data(), pieces[i].data + done, want) == 0;
            done += want;
        }
    }
    ::close(fd);
    return same;
}

std::string randomTempName() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".bs-";
    for (int i = 0; i < 8; ++i) name += digits[rng() % 36];
    return name;
}

// Gives the written file its name without replacing anything: 0, or errno
// (EEXIST when the name is taken).
int claimName(int dirfd, int fd, const std::string& tempName, const std::string& name) {
    if (tempName.empty()) {
        // An unnamed file: linked into the folder through its descriptor.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::linkat(AT_FDCWD, self.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
        if (errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return errno;
        return ::linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
    }
    if (::renameat2(dirfd, tempName.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // No exclusive rename on this file system: a hard link fails on an existing name too.
    if (::linkat(dirfd, tempName.c_str(), dirfd, name.c_str(), 0) != 0) return errno;
    ::unlinkat(dirfd, tempName.c_str(), 0);
    return 0;
}

}  // namespace

std::string outputFileName(const std::string& prefix, uint64_t readPosition, uint64_t fileSize, uint64_t counter,
                           const char* extension) {
    double percent = 0.0;
    // With nothing to analyse the quotient has no meaning; such names carry 0.
    if (fileSize != 0) {
        const float q = static_cast<float>(readPosition) / static_cast<float>(fileSize);
        percent = static_cast<double>(q) * 100.0;
    }
    // printf rounds %.0f to nearest, ties to even, in the default rounding mode.
    std::vector<char> buf(prefix.size() + 80);
    std::snprintf(buf.data(), buf.size(), "%s-%.0f-%05" PRIu64 ".%s", prefix.c_str(), percent, counter, extension);
    return std::string(buf.data());
}

std::string defaultOutputPath(const std::string& inputFileName, const std::string& homeFolder) {
    if (inputFileName.rfind("/dev", 0) == 0) return homeFolder;
    const size_t slash = inputFileName.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return inputFileName.substr(0, slash);
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

NewFileResult writeNewFile(const std::string& folder, const std::function<std::string(uint64_t)>& nameFor,
                           uint64_t firstCounter, const std::vector<ConstBytes>& pieces) {
    NewFileResult res;
    res.counter = firstCounter;
    res.path = joinPath(folder, nameFor(firstCounter));
    const int dirfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        res.error = errnoText(errno);
        return res;
    }
    // Mode 0666 less the umask, as any new file of the user's.
    std::string tempName;
    int fd = ::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
        for (int tries = 0; tries < 100 && fd < 0; ++tries) {
            tempName = randomTempName();
            fd = ::openat(dirfd, tempName.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) break;
        }
    }
    if (fd < 0) {
        res.error = errnoText(errno);
        ::close(dirfd);
        return res;
    }
    TempRegistration registration(tempName.empty() ? std::string() : joinPath(folder, tempName));
    auto finish = [&](int err) {
        if (err) res.error = errnoText(err);
        ::close(fd);
        if (!tempName.empty()) ::unlinkat(dirfd, tempName.c_str(), 0);  // not renamed: failed, or the same bytes were there
        registration.release();
        ::close(dirfd);
        return res;
    };
    int err = 0;
    if (!writeAll(fd, pieces, &err)) return finish(err);
    // Bounded only so that a folder of a million same-prefixed files cannot spin for ever.
    for (uint64_t c = firstCounter; c < firstCounter + 1000000; ++c) {
        const std::string name = nameFor(c);
        res.counter = c;
        res.path = joinPath(folder, name);
        err = claimName(dirfd, fd, tempName, name);
        if (err == 0) {
            res.ok = true;
            // The new name is durable too: a card pulled now keeps the file.
            if (::fsync(dirfd) != 0 && errno != EINVAL) {
                res.ok = false;
                return finish(errno);
            }
            if (!tempName.empty()) tempName.clear();
            return finish(0);
        }
        if (err != EEXIST) return finish(err);
        if (holdsSameBytes(dirfd, name, pieces)) {
            res.ok = true;
            res.alreadyThere = true;
            return finish(0);
        }
    }
    return finish(EEXIST);
}

bool writeFileExclusively(const std::string& path, const uint8_t* data, size_t length, std::string* error) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (error) *error = errnoText(errno);
        return false;
    }
    int err = 0;
    const bool ok = writeAll(fd, {ConstBytes{data, length}}, &err);
    if (::close(fd) != 0 && ok) err = errno;
    if (!ok || err) {
        ::unlink(path.c_str());
        if (error) *error = errnoText(err);
        return false;
    }
    return true;
}

bool checkOutputFolder(const std::string& folder, std::string* error) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (error) *error = std::strerror(ENOTDIR);
        return false;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    return true;
}

void removeTemporaryFilesNow() {
    for (TempSlot& s : tempSlots) {
        if (s.inUse.load()) ::unlink(s.path);
    }
}

}  // namespace batsift
