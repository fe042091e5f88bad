#include "OutputFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace batsift {

std::string outputFileName(const std::string& prefix, uint64_t readPosition, uint64_t fileSize, uint64_t counter) {
    double percent = 0.0;
    // With nothing to analyse the quotient has no meaning; such names carry 0.
    if (fileSize != 0) {
        const float q = static_cast<float>(readPosition) / static_cast<float>(fileSize);
        percent = static_cast<double>(q) * 100.0;
    }
    // printf rounds %.0f to nearest, ties to even, in the default rounding mode.
    std::vector<char> buf(prefix.size() + 64);
    std::snprintf(buf.data(), buf.size(), "%s-%.0f-%05" PRIu64 ".raw", prefix.c_str(), percent, counter);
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

bool writeFileAtomically(const std::string& path, const uint8_t* data, size_t length, std::string* error) {
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmpl = joinPath(dir, "." + base + ".XXXXXX");
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    auto fail = [&](int err, bool unlinkTmp) {
        if (error) *error = std::strerror(err);
        if (unlinkTmp) ::unlink(name.data());
        return false;
    };
    if (fd < 0) return fail(errno, false);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail(err, true);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 && errno != EINVAL) {
        int err = errno;
        ::close(fd);
        return fail(err, true);
    }
    if (::close(fd) != 0) return fail(errno, true);
    ::chmod(name.data(), 0644);
    if (::rename(name.data(), path.c_str()) != 0) return fail(errno, true);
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
