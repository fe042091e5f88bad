/*
 * Opens a path read-only and serves its bytes as a BlockSource, for plain files and device nodes
 * alike. openBlockSource() gives either a source that owns the descriptor or null with a message.
 * The source keeps its own offset: seeks set it, and a read starts there and advances it by the
 * bytes obtained.
 */
#include "BlockSource.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace batsift {
namespace {

class FileSource : public BlockSource {
public:
    explicit FileSource(int fd) : fd_(fd) {}
    ~FileSource() override { closeFile(); }

    // Finds the size by seeking, as stat() gives no size for a block device; the offset stays at
    // the end, so seek back before reading.
    uint64_t seekToEndOfFile() override {
        if (fd_ < 0) return 0;
        off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end < 0) return 0;
        offset_ = static_cast<uint64_t>(end);
        return offset_;
    }
    void seekToFileOffset(uint64_t offset) override {
        if (fd_ < 0) return;
        if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0) offset_ = offset;
    }
    uint64_t offsetInFile() const override { return offset_; }

    ReadResult readDataOfLength(uint64_t length) override {
        ReadResult r;
        if (fd_ < 0 || length == 0) return r;
        r.block.resizeForOverwrite(length);
        uint64_t got = 0;
        while (got < length) {
            // pread() takes its position from offset_ and may return less than asked, hence the
            // loop.
            ssize_t n = ::pread(fd_, r.block.bytes() + got, length - got, static_cast<off_t>(offset_ + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                r.failed = true;
                r.error = std::strerror(errno);
                // Bytes already got are dropped and offset_ stays, so the same range can be tried
                // again.
                r.block.clear();
                return r;
            }
            if (n == 0) break;
            got += static_cast<uint64_t>(n);
        }
        // Short only at the end: with 1000 bytes left, asking for 4096 gives 1000, then an empty
        // block with failed unset.
        r.block.resize(got);
        offset_ += got;
        return r;
    }
    void closeFile() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool isClosed() const override { return fd_ < 0; }

private:
    int fd_;
    uint64_t offset_ = 0;
};

// Empty unless path is a device node; a group without a name is shown by its number.
std::string permissionHint(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) return "";
    std::string group = std::to_string(st.st_gid);
    if (struct group* g = ::getgrgid(st.st_gid)) group = g->gr_name;
    return " (reading a card's device node needs membership of the group '" + group +
           "' that owns it: 'sudo usermod -aG " + group + " $USER', then log in again; or run as root)";
}

}  // namespace

std::unique_ptr<BlockSource> openBlockSource(const std::string& path, std::string* error) {
    if (path.empty()) {
        if (error) *error = "no source chosen";
        return nullptr;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, since building the message may change errno.
        const int err = errno;
        if (error) {
            *error = "cannot open " + path + ": " + std::strerror(err);
            if (err == EACCES || err == EPERM) *error += permissionHint(path);
        }
        return nullptr;
    }
    // open() with O_RDONLY succeeds on a directory; only reads would fail.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        if (error) *error = "cannot open " + path + ": " + std::strerror(EISDIR);
        return nullptr;
    }
    return std::make_unique<FileSource>(fd);
}

}  // namespace batsift
