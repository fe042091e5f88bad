#include "files/OutputFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "files/FileHelpers.h"
#include "files/TemporaryFiles.h"

namespace batsift {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

bool writeAll(int fd, const std::vector<ConstBytes>& pieces, int* err) {
    for (const ConstBytes& p : pieces) {
        if (!writeFully(fd, p.data, p.size, err)) return false;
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

// Gives the written file its name without replacing anything: 0, or errno
// (EEXIST when the name is taken).
int claimName(int dirfd, int fd, const TemporaryName& temp, const std::string& name) {
    if (temp.empty()) {
        // An unnamed file: linked into the folder through its descriptor.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::linkat(AT_FDCWD, self.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
        if (errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return errno;
        return ::linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
    }
    const char* tempName = temp.name().c_str();
    if (::renameat2(dirfd, tempName, dirfd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // No exclusive rename on this file system: a hard link fails on an existing name too.
    if (::linkat(dirfd, tempName, dirfd, name.c_str(), 0) != 0) return errno;
    ::unlinkat(dirfd, tempName, 0);
    return 0;
}

// A new file in dirfd without a name, or where the file system cannot make
// one, under a short hidden temporary name (temp, TemporaryFiles.h). Mode 0666
// less the umask, as any new file of the user's. -1 with errno on failure.
int openNameless(int dirfd, TemporaryName& temp, int flags = O_WRONLY) {
    if (!namedTemporariesOnly()) {
        const int fd = ::openat(dirfd, ".", O_TMPFILE | flags | O_CLOEXEC, 0666);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)) return fd;
    }
    return temp.create(dirfd, flags | O_CLOEXEC, 0666);
}

// Whether the file `name` in dirfd holds exactly the bytes of the open file fd.
bool holdsSameBytesAs(int dirfd, const std::string& name, int fd) {
    const int other = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (other < 0) return false;
    struct stat a {}, b {};
    bool same = ::fstat(fd, &a) == 0 && ::fstat(other, &b) == 0 && S_ISREG(b.st_mode) && a.st_size == b.st_size;
    std::vector<char> mine(1 << 20), theirs(1 << 20);
    // pread: what was read back does not move the writer's position.
    for (off_t at = 0; same && at < a.st_size;) {
        const ssize_t n = ::pread(fd, mine.data(), mine.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            same = false;
            break;
        }
        size_t got = 0;
        while (got < static_cast<size_t>(n)) {
            const ssize_t m = ::pread(other, theirs.data() + got, static_cast<size_t>(n) - got, at + static_cast<off_t>(got));
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) break;
            got += static_cast<size_t>(m);
        }
        same = got == static_cast<size_t>(n) && std::memcmp(mine.data(), theirs.data(), got) == 0;
        at += n;
    }
    ::close(other);
    return same;
}

std::string nameOfPath(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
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
    return folderOf(inputFileName);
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
    TemporaryName temp;
    const int fd = openNameless(dirfd, temp);
    if (fd < 0) {
        res.error = errnoText(errno);
        ::close(dirfd);
        return res;
    }
    auto finish = [&](int err) {
        if (err) res.error = errnoText(err);
        ::close(fd);
        temp.discard();  // not renamed: failed, or the same bytes were there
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
        err = claimName(dirfd, fd, temp, name);
        if (err == 0) {
            temp.renamedAway();
            res.ok = true;
            // The new name is durable too: a card pulled now keeps the file.
            if (::fsync(dirfd) != 0 && errno != EINVAL) {
                res.ok = false;
                return finish(errno);
            }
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

struct PendingFile::State {
    std::string path, name;
    TemporaryName temp;
    int dirfd = -1, fd = -1;

    // Closes the file; a temporary name still held is removed.
    void drop() {
        if (fd >= 0) ::close(fd);
        temp.discard();
        if (dirfd >= 0) ::close(dirfd);
        fd = dirfd = -1;
    }
};

PendingFile::PendingFile() = default;

PendingFile::~PendingFile() {
    if (state_) state_->drop();
}

bool PendingFile::isOpen() const { return state_ && state_->fd >= 0; }

bool PendingFile::open(const std::string& path, std::string* error) {
    if (state_) state_->drop();
    state_ = std::make_unique<State>();
    State& s = *state_;
    s.path = path;
    s.name = nameOfPath(path);
    s.dirfd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Read and written: naming compares it with a file already there.
    if (s.dirfd >= 0) s.fd = openNameless(s.dirfd, s.temp, O_RDWR);
    if (s.fd < 0) {
        if (error) *error = errnoText(errno);
        s.drop();
        return false;
    }
    return true;
}

bool PendingFile::append(std::string_view data, std::string* error) {
    if (!isOpen()) {
        if (error) *error = errnoText(EBADF);
        return false;
    }
    int err = 0;
    if (writeFully(state_->fd, data.data(), data.size(), &err)) return true;
    if (error) *error = errnoText(err);
    return false;
}

bool PendingFile::name(bool* alreadyThere, std::string* error) {
    if (alreadyThere) *alreadyThere = false;
    if (!isOpen()) {
        if (error) *error = errnoText(EBADF);
        return false;
    }
    State& s = *state_;
    auto finish = [&](int err) {
        s.drop();
        if (err && error) *error = errnoText(err);
        return err == 0;
    };
    if (::fsync(s.fd) != 0 && errno != EINVAL) return finish(errno);
    const int err = claimName(s.dirfd, s.fd, s.temp, s.name);
    if (err == EEXIST && holdsSameBytesAs(s.dirfd, s.name, s.fd)) {
        if (alreadyThere) *alreadyThere = true;
        return finish(0);
    }
    if (err != 0) return finish(err);
    s.temp.renamedAway();  // renamed: the name is the file's now
    if (::fsync(s.dirfd) != 0 && errno != EINVAL) return finish(errno);
    return finish(0);
}

bool writeNewFileAt(const std::string& path, std::string_view data, bool* alreadyThere, std::string* error) {
    PendingFile file;
    return file.open(path, error) && file.append(data, error) && file.name(alreadyThere, error);
}

bool replaceOwnFile(const std::string& path, std::string_view data, std::string* error) {
    auto fail = [&](int err) {
        if (error) *error = errnoText(err);
        return false;
    };
    const int dirfd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return fail(errno);
    // Renamed over the old file: a temporary name, on every file system.
    TemporaryName temp;
    const int fd = temp.create(dirfd, O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        ::close(dirfd);
        return fail(err);
    }
    int err = 0;
    const bool written = writeAll(fd, {ConstBytes{reinterpret_cast<const uint8_t*>(data.data()), data.size()}}, &err);
    if (::close(fd) != 0 && written) err = errno;
    if (err == 0 && ::renameat(dirfd, temp.name().c_str(), dirfd, nameOfPath(path).c_str()) != 0) err = errno;
    if (err == 0) temp.renamedAway();
    temp.discard();
    if (err == 0 && ::fsync(dirfd) != 0 && errno != EINVAL) err = errno;
    ::close(dirfd);
    return err == 0 || fail(err);
}

bool readWholeFile(const std::string& path, std::string* data, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errnoText(errno);
        return false;
    }
    data->clear();
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            if (error) *error = errnoText(err);
            return false;
        }
        if (n == 0) break;
        data->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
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

}  // namespace batsift
