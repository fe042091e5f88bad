#include "sources/RecordingHeader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace batsift {
namespace {

constexpr int kMaxChunks = 4096;  // chunks looked at before the data chunk

uint64_t le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

class File {
public:
    explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st {};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
    }
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool read(uint64_t at, void* buf, size_t n) const {
        return fd_ >= 0 && at + n <= size_ && ::pread(fd_, buf, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }
    uint64_t size() const { return size_; }

private:
    int fd_;
    uint64_t size_ = 0;
};

// Data that starts at `start`, `claimed` bytes long by the header.
HeaderData beyond(const File& f, uint64_t start, uint64_t claimed) {
    const uint64_t there = f.size() > start ? f.size() - start : 0;
    return {claimed, claimed > there ? claimed - there : 0};
}

// WAV and RF64: RIFF chunks (4-byte id, 32-bit size, padded to even) from byte 12.
HeaderData riffData(const File& f, bool rf64) {
    uint64_t ds64Data = 0;
    uint64_t at = 12;
    for (int i = 0; i < kMaxChunks; ++i) {
        uint8_t h[8];
        if (!f.read(at, h, sizeof h)) return {};
        const uint64_t size = le(h + 4, 4);
        if (std::memcmp(h, "ds64", 4) == 0) {
            uint8_t d[16];
            if (f.read(at + 8, d, sizeof d)) ds64Data = le(d + 8, 8);  // after the RIFF size: the data size
        } else if (std::memcmp(h, "data", 4) == 0) {
            if (rf64 && size == 0xFFFFFFFFu) return beyond(f, at + 8, ds64Data);
            if (size == 0xFFFFFFFFu) return {};  // a length never written
            return beyond(f, at + 8, size);
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// W64: chunks of a 16-byte GUID and a 64-bit size that counts the 24-byte
// chunk header, aligned to 8 bytes, from byte 40.
HeaderData w64Data(const File& f) {
    static const uint8_t data[16] = {'d', 'a', 't', 'a', 0xF3, 0xAC, 0xD3, 0x11,
                                     0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
    uint64_t at = 40;
    for (int i = 0; i < kMaxChunks; ++i) {
        uint8_t h[24];
        if (!f.read(at, h, sizeof h)) return {};
        const uint64_t size = le(h + 16, 8);
        if (size < 24) return {};
        if (std::memcmp(h, data, 16) == 0) return beyond(f, at + 24, size - 24);
        at += (size + 7) / 8 * 8;
    }
    return {};
}

}  // namespace

HeaderData headerData(const std::string& path, RecordingKind kind) {
    const File f(path);
    switch (kind) {
        case RecordingKind::Wav: return riffData(f, false);
        case RecordingKind::Rf64: return riffData(f, true);
        case RecordingKind::W64: return w64Data(f);
        default: return {};
    }
}

}  // namespace batsift
