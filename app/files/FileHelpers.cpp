/*
 * Finds a path's folder by text alone, without asking the file system, and writes a buffer out in
 * full over as many write calls as it takes.
 */
#include "files/FileHelpers.h"

#include <unistd.h>

#include <cerrno>

namespace batsift {

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeFully(int fd, const void* data, size_t size, int* err) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        // Nothing was written, so the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = errno;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace batsift
