/*
 * Picks the reader for a path by its first 16 bytes rather than by its name. A recognised
 * beginning goes to openRecordingSource, and what is not refused goes to openRawSource; the name
 * matters only for refusing a regular file that claims to be a recording. Inspection opens the
 * source the same way, so it fails with the same messages.
 */
#include "sources/OpenSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "sources/RecordingExtensions.h"
#include "sources/RecordingSource.h"

namespace batsift {

std::unique_ptr<BlockSource> openBlockSource(const std::string& path, std::string* error, const SourceOptions& options) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<BlockSource> {
        if (error) *error = "cannot open " + displayPath(path) + ": " + why;
        return nullptr;
    };
    struct stat st {};
    // Only regular files are probed: opening a FIFO here would block until a writer came.
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        uint8_t head[16] = {};
        size_t n = 0;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            const ssize_t k = ::pread(fd, head, sizeof head, 0);
            n = k > 0 ? static_cast<size_t>(k) : 0;
            ::close(fd);
        }
        if (recordingKindOf(head, n) != RecordingKind::None) return openRecordingSource(path, error, options);
        if (hasRecordingExtension(path)) {
            return fail("named like a recording, but it does not begin like a WAV, RF64, W64 or FLAC file");
        }
    }
    // Raw files and device nodes hold one channel.
    if (options.channel != 0) {
        // Channels count from 0 in the options and from 1 in messages.
        return fail("a raw source has 1 channel, there is no channel " + std::to_string(options.channel + 1));
    }
    return openRawSource(path, error, options);
}

std::optional<SourceInfo> inspectSource(const std::string& path, std::string* error, const SourceOptions& options) {
    std::unique_ptr<BlockSource> source = openBlockSource(path, error, options);
    if (!source) return std::nullopt;
    return source->info();
}

}  // namespace batsift
