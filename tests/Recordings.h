// Small recordings written through libsndfile for the tests: any container and
// encoding, several channels, an optional GUANO chunk.
#pragma once

#include <sndfile.h>

#include <cstring>
#include <string>
#include <vector>

#include "sources/Guano.h"

namespace batsift::test {

struct RecordingForm {
    int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    int rate = 500000;
    int channels = 1;
    std::string guano;  // the chunk's text, none when empty (WAV and RF64 only)
};

// Opens `path` for writing in the layout's container, encoding and rate, with
// its GUANO chunk when it has one; null when either fails.
inline SNDFILE* openRecording(const std::string& path, const RecordingForm& layout) {
    SF_INFO info{};
    info.samplerate = layout.rate;
    info.channels = layout.channels;
    info.format = layout.format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f || layout.guano.empty()) return f;
    SF_CHUNK_INFO c{};
    std::strcpy(c.id, "guan");
    c.id_size = 4;
    c.datalen = static_cast<unsigned>(layout.guano.size());
    std::string text = layout.guano;
    c.data = text.data();
    if (sf_set_chunk(f, &c) != SF_ERR_NO_ERROR) {
        sf_close(f);
        return nullptr;
    }
    return f;
}

// Writes frames of `channels` interleaved values. Integers are written
// left-justified (a 16-bit sample v as v << 16, 24-bit as v << 8, 8-bit as
// v << 24), so every encoding stores exactly the value meant.
inline bool writeRecordingInts(const std::string& path, const RecordingForm& layout, const std::vector<int32_t>& values) {
    SNDFILE* f = openRecording(path, layout);
    if (!f) return false;
    const sf_count_t n = static_cast<sf_count_t>(values.size());
    const bool ok = sf_write_int(f, values.data(), n) == n;
    return sf_close(f) == 0 && ok;
}

// 16-bit samples (mono unless layout says otherwise, then interleaved) in any integer encoding.
inline bool writeRecording(const std::string& path, const RecordingForm& layout, const std::vector<int16_t>& samples) {
    std::vector<int32_t> v(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) v[i] = static_cast<int32_t>(samples[i]) * 65536;
    return writeRecordingInts(path, layout, v);
}

// Float or double values as stored (libsndfile writes doubles unscaled into float files).
inline bool writeRecordingFloats(const std::string& path, const RecordingForm& layout, const std::vector<double>& values) {
    SNDFILE* f = openRecording(path, layout);
    if (!f) return false;
    const sf_count_t n = static_cast<sf_count_t>(values.size());
    const bool ok = sf_write_double(f, values.data(), n) == n;
    return sf_close(f) == 0 && ok;
}

// The text of the "guan" chunk of a WAV file, or empty.
inline std::string readGuanoChunk(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return "";
    SF_CHUNK_INFO want{};
    std::strcpy(want.id, "guan");
    want.id_size = 4;
    std::string text;
    if (SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(f, &want)) {
        SF_CHUNK_INFO c{};
        if (sf_get_chunk_size(it, &c) == SF_ERR_NO_ERROR) {
            text.assign(c.datalen, '\0');
            c.data = text.data();
            if (sf_get_chunk_data(it, &c) != SF_ERR_NO_ERROR) text.clear();
        }
    }
    sf_close(f);
    return text;
}

// The samples of a 16-bit file as libsndfile reads them, and its header.
inline std::vector<int16_t> readRecordingShorts(const std::string& path, SF_INFO* info) {
    *info = SF_INFO{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, info);
    if (!f) return {};
    std::vector<int16_t> s(static_cast<size_t>(info->frames * info->channels));
    sf_read_short(f, s.data(), static_cast<sf_count_t>(s.size()));
    sf_close(f);
    return s;
}

}  // namespace batsift::test
