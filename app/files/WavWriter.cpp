/*
 * Encodes 16-bit samples and a text chunk as a WAV file in a byte vector. encodeWav() hands
 * libsndfile five callbacks that treat the vector as a file, with MemoryFile holding the current
 * position between calls. The order is fixed: open, set the chunk, write the samples, close, and
 * the vector is complete only after the close. The first failure is kept as the reason and leaves
 * the vector empty.
 */
#include "files/WavWriter.h"

#include <sndfile.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace batsift {
namespace {

// libsndfile's virtual I/O over a growing byte buffer.
struct MemoryFile {
    std::vector<uint8_t>* bytes;
    sf_count_t position = 0;
};

sf_count_t memLength(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes->size()); }

// Refuses a position before the start but allows one past the end; memWrite() then fills the gap
// with zeros when it resizes.
sf_count_t memSeek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<MemoryFile*>(user);
    sf_count_t base = 0;
    if (whence == SEEK_CUR) base = m->position;
    if (whence == SEEK_END) base = static_cast<sf_count_t>(m->bytes->size());
    if (base + offset < 0) return -1;
    m->position = base + offset;
    return m->position;
}

sf_count_t memRead(void* ptr, sf_count_t count, void* user) {
    auto* m = static_cast<MemoryFile*>(user);
    const sf_count_t size = static_cast<sf_count_t>(m->bytes->size());
    // Zero at or past the end, where size - position is no longer positive.
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - m->position));
    if (n > 0) std::memcpy(ptr, m->bytes->data() + m->position, static_cast<size_t>(n));
    m->position += n;
    return n;
}

sf_count_t memWrite(const void* ptr, sf_count_t count, void* user) {
    auto* m = static_cast<MemoryFile*>(user);
    const size_t end = static_cast<size_t>(m->position + count);
    try {
        // Grows the vector but never shrinks it: rewriting 4 bytes at position 4 of a 100-byte
        // file leaves the size at 100.
        if (end > m->bytes->size()) m->bytes->resize(end);
    } catch (const std::bad_alloc&) {
        // An exception must not pass through libsndfile's C code, so a lack of memory is reported
        // as a short write.
        return 0;
    }
    std::memcpy(m->bytes->data() + m->position, ptr, static_cast<size_t>(count));
    m->position += count;
    return count;
}

sf_count_t memTell(void* user) { return static_cast<MemoryFile*>(user)->position; }

}  // namespace

bool encodeWav(const uint8_t* samples, size_t bytes, int64_t rateHz, const std::string& guanoText,
               std::vector<uint8_t>* out, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    // SF_INFO holds the rate as an int, so a larger value would be changed by the cast below.
    if (rateHz < 1 || rateHz > INT_MAX) return fail("a sample rate of " + std::to_string(rateHz) + " Hz cannot be written");
    out->clear();
    // Whole samples only: 5 bytes give 2.
    const size_t count = bytes / 2;
    std::string chunk = guanoText;
    while (chunk.size() % 4 != 0) chunk += '\n';
    try {
        out->reserve(count * 2 + chunk.size() + 64);
    } catch (const std::bad_alloc&) {
        return fail("cannot allocate " + std::to_string(count * 2) + " bytes for the WAV file");
    }
    MemoryFile mem{out};
    SF_VIRTUAL_IO io{memLength, memSeek, memRead, memWrite, memTell};
    SF_INFO info{};
    info.samplerate = static_cast<int>(rateHz);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &mem);
    if (!f) return fail(sf_strerror(nullptr));
    // Chunks must be set before the first sample is written.
    SF_CHUNK_INFO guan{};
    std::strcpy(guan.id, "guan");
    guan.id_size = 4;
    guan.datalen = static_cast<unsigned>(chunk.size());
    guan.data = chunk.data();
    std::string why;
    // A failure here skips the sample loop through why, yet still reaches sf_close(), which frees
    // the handle.
    if (sf_set_chunk(f, &guan) != SF_ERR_NO_ERROR) why = std::string("cannot add the GUANO chunk: ") + sf_strerror(f);
    // The samples are little-endian int16 in memory (SampleBlock's layout); copied
    // through an aligned buffer in pieces, whatever the alignment of `samples`.
    int16_t piece[8192];
    for (size_t done = 0; why.empty() && done < count;) {
        // For example, 20000 samples go out as 8192, 8192 and 3616.
        const size_t n = std::min(count - done, sizeof piece / sizeof piece[0]);
        std::memcpy(piece, samples + done * 2, n * 2);
        if (sf_write_short(f, piece, static_cast<sf_count_t>(n)) != static_cast<sf_count_t>(n)) {
            why = std::string("cannot encode the samples: ") + sf_strerror(f);
        }
        done += n;
    }
    // Closing also completes the header, so its failure counts, but it does not replace an earlier
    // reason.
    if (sf_close(f) != 0 && why.empty()) why = "cannot finish the WAV file";
    if (!why.empty()) {
        out->clear();
        return fail(why);
    }
    return true;
}

}  // namespace batsift
