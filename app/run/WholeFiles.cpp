#include "WholeFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace batsift {
namespace {

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool failed(std::string* error, const std::string& what, int err) {
    if (error) *error = what + ": " + std::strerror(err);
    return false;
}

// Writes data to a new temporary file beside path and syncs it; its name in tmpName.
bool writeTemporary(const std::string& path, std::string_view data, std::string* tmpName, std::string* error) {
    const std::string tmpl = folderOf(path) + "/." + baseOf(path) + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return failed(error, path, errno);
    *tmpName = name.data();
    auto drop = [&](int err) {
        ::close(fd);
        ::unlink(tmpName->c_str());
        return failed(error, path, err);
    };
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return drop(errno);
        done += static_cast<size_t>(n);
    }
    // mkstemp makes the file 0600; tables and manifests are for the whole group.
    if (::fchmod(fd, 0644) != 0) return drop(errno);
    if (::fsync(fd) != 0 && errno != EINVAL) return drop(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpName->c_str());
        return failed(error, path, err);
    }
    return true;
}

// The new name survives a crash only once its folder is synced; a folder that
// cannot be opened or synced (some network file systems) is left to the server.
void syncFolder(const std::string& path) {
    const int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool writeFileReplacing(const std::string& path, std::string_view data, std::string* error) {
    std::string tmp;
    if (!writeTemporary(path, data, &tmp, error)) return false;
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return failed(error, path, err);
    }
    syncFolder(path);
    return true;
}

bool writeNewFile(const std::string& path, std::string_view data, std::string* error) {
    // Checked first only to spare the write; link() below is what decides.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return failed(error, path, EEXIST);
    std::string tmp;
    if (!writeTemporary(path, data, &tmp, error)) return false;
    const int linked = ::link(tmp.c_str(), path.c_str());
    const int err = errno;
    ::unlink(tmp.c_str());
    if (linked != 0) return failed(error, path, err);
    syncFolder(path);
    return true;
}

bool readWholeFile(const std::string& path, std::string* data, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(error, path, errno);
    data->clear();
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return failed(error, path, err);
        }
        if (n == 0) break;
        data->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace batsift
