// A file system of one file, "disk", whose bytes are those of an image file
// except that reads touching chosen byte ranges fail with EIO, as a card with
// bad sectors does. A loop device over it is a real faulty block device.
//
//   faulty_disk IMAGE BAD_RANGES MOUNTPOINT [fuse options]
//   BAD_RANGES: START-END[,START-END...] in bytes, or "-" for none
//
// For trials by hand: FAULTY_DISK_FAIL_MS=N makes every failing read take N
// ms (a slowly failing card); FAULTY_DISK_LOG=FILE appends one line per read
// to FILE ("OFFSET SIZE ok|EIO"), so that the requests can be counted.
//
// Reads bypass the page cache (direct_io), so every read the kernel passes on
// is the read a program asked for, and a failing range fails only the reads
// that touch it.
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

int imageFd = -1;
off_t imageSize = 0;
std::vector<std::pair<off_t, off_t>> bad;

int getattrOp(const char* path, struct stat* st, struct fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, "/disk") != 0) return -ENOENT;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = imageSize;
    return 0;
}

int readdirOp(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "disk", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int openOp(const char* path, struct fuse_file_info* fi) {
    if (std::strcmp(path, "/disk") != 0) return -ENOENT;
    fi->direct_io = 1;
    return 0;
}

int failMs = 0;
FILE* logFile = nullptr;

int readOp(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info*) {
    for (const auto& [a, b] : bad) {
        if (offset < b && offset + static_cast<off_t>(size) > a) {
            if (logFile) std::fprintf(logFile, "%lld %zu EIO\n", static_cast<long long>(offset), size);
            if (failMs > 0) ::usleep(static_cast<useconds_t>(failMs) * 1000);
            return -EIO;
        }
    }
    if (logFile) std::fprintf(logFile, "%lld %zu ok\n", static_cast<long long>(offset), size);
    const ssize_t n = ::pread(imageFd, buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: faulty_disk IMAGE BAD_RANGES MOUNTPOINT [fuse options]\n");
        return 2;
    }
    imageFd = ::open(argv[1], O_RDONLY);
    if (imageFd < 0) {
        std::perror(argv[1]);
        return 2;
    }
    imageSize = ::lseek(imageFd, 0, SEEK_END);
    if (std::strcmp(argv[2], "-") != 0) {
        std::string ranges = argv[2];
        size_t pos = 0;
        while (pos < ranges.size()) {
            const size_t comma = ranges.find(',', pos);
            const std::string item = ranges.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            const size_t dash = item.find('-');
            bad.emplace_back(std::strtoll(item.c_str(), nullptr, 10), std::strtoll(item.c_str() + dash + 1, nullptr, 10));
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
    }
    if (const char* ms = std::getenv("FAULTY_DISK_FAIL_MS")) failMs = std::atoi(ms);
    if (const char* log = std::getenv("FAULTY_DISK_LOG")) {
        logFile = std::fopen(log, "a");
        if (logFile) std::setvbuf(logFile, nullptr, _IOLBF, 0);
    }
    static struct fuse_operations ops {};
    ops.getattr = getattrOp;
    ops.readdir = readdirOp;
    ops.open = openOp;
    ops.read = readOp;
    // fuse_main takes the program name, the mount point and its options.
    std::vector<char*> args{argv[0], argv[3], const_cast<char*>("-f"), const_cast<char*>("-s")};
    for (int i = 4; i < argc; ++i) args.push_back(argv[i]);
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
