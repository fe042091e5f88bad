/*
 * Carries text to files in two ways. FdOutBuf gathers what a stream prints and passes it to
 * writeFully, remembering the first error for streamError. TableFile appends to a descriptor under
 * the final name, or, after openWhole, hands everything to a PendingFile that gets its name only
 * in close. A table ends with close when complete or abandon when not; checkTablePath tests the
 * target path without opening it.
 */
#include "files/OutputStreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "files/FileHelpers.h"

namespace batsift {
bool FdOutBuf::flushBuffer() {
    const size_t n = static_cast<size_t>(pptr() - pbase());
    // The pointers are reset first, which leaves the bytes in buf_; after an error they are
    // dropped, so the buffer cannot fill up for good.
    setp(buf_.data(), buf_.data() + buf_.size());
    if (n == 0 || error_ != 0) return error_ == 0;
    int err = 0;
    if (!writeFully(fd_, buf_.data(), n, &err)) error_ = err;
    return error_ == 0;
}

FdOutBuf::int_type FdOutBuf::overflow(int_type c) {
    if (!flushBuffer()) return traits_type::eof();
    // The flush made room for the character that did not fit; with eof there is none to store, and
    // the call was only a flush.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int FdOutBuf::sync() { return flushBuffer() ? 0 : -1; }

// EIO stands in when the stream has another kind of buffer or its buffer recorded no error.
int streamError(std::ostream& out) {
    if (auto* fb = dynamic_cast<FdOutBuf*>(out.rdbuf()); fb && fb->error()) return fb->error();
    return EIO;
}

bool TableFile::open(const std::string& path, bool replace, std::string* error) {
    // O_EXCL tells a file made here from one that was there before; abandon deletes an empty table
    // only in the first case.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_EXCL, 0666);
    created_ = fd_ >= 0;
    if (fd_ < 0 && errno == EEXIST && replace) fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_TRUNC);
    if (fd_ < 0 && error) *error = std::strerror(errno);
    path_ = path;
    written_ = 0;
    return fd_ >= 0;
}

bool TableFile::openWhole(const std::string& path, std::string* error) {
    whole_ = std::make_unique<PendingFile>();
    return whole_->open(path, error);
}

bool TableFile::append(const std::string& text, std::string* error) {
    if (whole_) return whole_->append(text, error);
    int err = 0;
    if (fd_ >= 0 && writeFully(fd_, text.data(), text.size(), &err)) {
        // Counts only texts that went in whole, which makes it the length to cut back to: with 100
        // bytes written and a 40-byte row failing after 25, the file returns to 100.
        written_ += text.size();
        return true;
    }
    // What part of the text went in is cut off again: the table ends with a whole row.
    if (fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(written_)) == 0) ::lseek(fd_, 0, SEEK_END);
    if (error) *error = std::strerror(fd_ >= 0 ? err : EBADF);
    return false;
}

// Gives up an unfinished table and returns the path where its rows remain, or "" when nothing is
// left behind.
std::string TableFile::abandon() {
    if (whole_) {
        whole_.reset();
        return "";
    }
    if (fd_ < 0) return path_;
    struct stat st {};
    const bool regular = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    ::fsync(fd_);
    ::close(fd_);
    fd_ = -1;
    // A device or pipe, for example, is neither deleted nor renamed.
    if (!regular) return path_;
    if (created_ && written_ == 0) {
        ::unlink(path_.c_str());
        return "";
    }
    // Tries ".incomplete", then ".incomplete-2" up to ".incomplete-99", never replacing an earlier
    // leftover; if none can be had, the table keeps its own name.
    for (int k = 1; k < 100; ++k) {
        const std::string aside = path_ + ".incomplete" + (k == 1 ? "" : "-" + std::to_string(k));
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno == EEXIST) continue;
        // A file system without RENAME_NOREPLACE: a second name, then the first one goes.
        if ((errno == EINVAL || errno == ENOSYS) && ::link(path_.c_str(), aside.c_str()) == 0) {
            ::unlink(path_.c_str());
            return aside;
        }
        // Here errno may come from link: a name taken there moves on to the next number, other
        // errors end the search.
        if (errno != EEXIST) break;
    }
    return path_;
}

bool TableFile::close(std::string* error) {
    if (whole_) {
        bool alreadyThere = false;
        const bool named = !whole_->isOpen() || whole_->name(&alreadyThere, error);
        whole_.reset();
        return named;
    }
    if (fd_ < 0) return true;
    int err = 0;
    if (::fsync(fd_) != 0 && errno != EINVAL) err = errno;
    // The descriptor is closed even when fsync failed, and the earlier error is the one reported.
    if (::close(fd_) != 0 && err == 0) err = errno;
    fd_ = -1;
    if (err && error) *error = std::strerror(err);
    return err == 0;
}

// Closes without syncing or renaming; a PendingFile still held discards its unnamed file itself.
TableFile::~TableFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool checkTablePath(const std::string& path, const std::string& source, bool replace, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    struct stat st {}, src {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // Compares device and inode, so another spelling, a symbolic link or a hard link to the source
    // is caught too. It comes before the replace test because opening with replace would empty the
    // source.
    if (exists && ::stat(source.c_str(), &src) == 0 && st.st_dev == src.st_dev && st.st_ino == src.st_ino) {
        return fail("it is the source");
    }
    if (exists && S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
    if (exists && !replace) return fail("it exists (--force replaces it)");
    const std::string folder = folderOf(path);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) return fail(std::strerror(errno));
    if (!S_ISDIR(dir.st_mode)) return fail(std::strerror(ENOTDIR));
    // Creating or renaming an entry needs both write and search permission on the folder.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return fail(std::strerror(errno));
    return true;
}

}  // namespace batsift
