#include "sources/RecordingSource.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <new>
#include <vector>

#include "sources/Guano.h"

namespace batsift {
namespace {

// Frames decoded at once: bounds the conversion buffer (8 bytes per sample and channel).
constexpr sf_count_t kChunkFrames = 65536;

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

std::string containerName(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX: return "WAV";
        case SF_FORMAT_RF64: return "RF64";
        case SF_FORMAT_W64: return "W64";
        case SF_FORMAT_FLAC: return "FLAC";
        default: return "";
    }
}

std::string encodingName(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return "8-bit PCM";
        case SF_FORMAT_PCM_16: return "16-bit PCM";
        case SF_FORMAT_PCM_24: return "24-bit PCM";
        case SF_FORMAT_PCM_32: return "32-bit PCM";
        case SF_FORMAT_FLOAT: return "32-bit float";
        case SF_FORMAT_DOUBLE: return "64-bit float";
        default: break;
    }
    SF_FORMAT_INFO fi{};
    fi.format = format & SF_FORMAT_SUBMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) == 0 && fi.name) return fi.name;
    return "encoded";
}

// The text of the file's "guan" chunk, or empty.
std::string guanoText(SNDFILE* f) {
    SF_CHUNK_INFO want{};
    std::strcpy(want.id, "guan");
    want.id_size = 4;
    SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(f, &want);
    if (!it) return "";
    SF_CHUNK_INFO chunk{};
    if (sf_get_chunk_size(it, &chunk) != SF_ERR_NO_ERROR || chunk.datalen == 0) return "";
    std::string text(chunk.datalen, '\0');
    chunk.data = text.data();
    if (sf_get_chunk_data(it, &chunk) != SF_ERR_NO_ERROR) return "";
    text.resize(std::min<size_t>(text.size(), chunk.datalen));
    return text;
}

// A positive finite number, or nothing.
std::optional<double> positiveNumber(const std::string& text) {
    double v = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || p != end || !std::isfinite(v) || v <= 0) return std::nullopt;
    return v;
}

class RecordingSource : public SizedSource {
public:
    RecordingSource(SndfilePtr file, const SF_INFO& sfinfo, const SourceInfo& info)
        : SizedSource(info, static_cast<uint64_t>(info.frames) * 2), file_(std::move(file)), channels_(sfinfo.channels),
          // 16-bit PCM needs no conversion: libsndfile's short reads give the samples as stored.
          shorts_((sfinfo.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {}

    void closeFile() override { file_.reset(); }
    bool isClosed() const override { return !file_; }

    ReadResult readDataOfLength(uint64_t length) override {
        ReadResult r;
        const uint64_t n = readable(length);
        if (n == 0) return r;
        // Frames [first, last) hold stream bytes [offset_, offset_ + n).
        const uint64_t first = offset_ / 2;
        const uint64_t last = (offset_ + n + 1) / 2;
        const bool aligned = offset_ % 2 == 0 && n % 2 == 0;
        std::vector<int16_t> unaligned;
        int16_t* dest = nullptr;
        try {
            r.block.resizeForOverwrite(n);
            if (aligned) {
                dest = r.block.samples();
            } else {
                unaligned.resize(last - first);
                dest = unaligned.data();
            }
        } catch (const std::bad_alloc&) {
            r.block.clear();
            r.failed = true;
            r.error = "cannot allocate a block of " + std::to_string(n) + " bytes";
            return r;
        }
        if (position_ != first) {
            if (sf_seek(file_.get(), static_cast<sf_count_t>(first), SEEK_SET) < 0) {
                return fail(r, "cannot seek to sample " + std::to_string(first) + ": " + sf_strerror(file_.get()));
            }
            position_ = first;
        }
        uint64_t got = 0;
        while (first + got < last) {
            const sf_count_t want = static_cast<sf_count_t>(std::min<uint64_t>(last - first - got, kChunkFrames));
            const sf_count_t k = readFrames(dest + got, want);
            if (k < 0) return fail(r, "cannot allocate the decoding buffer");
            got += static_cast<uint64_t>(k);
            position_ += static_cast<uint64_t>(k);
            if (k < want) {
                if (sf_error(file_.get()) != SF_ERR_NO_ERROR) {
                    return fail(r, std::string("cannot decode sample ") + std::to_string(first + got) + ": " +
                                       sf_strerror(file_.get()));
                }
                break;  // the data ended before the length in the header
            }
        }
        // Stream bytes of the frames read, from offset_ on (skew: offset_ may be odd).
        const uint64_t skew = offset_ - first * 2;
        const uint64_t bytes = std::min<uint64_t>(n, got * 2 > skew ? got * 2 - skew : 0);
        if (!aligned) std::memcpy(r.block.bytes(), reinterpret_cast<const uint8_t*>(dest) + skew, bytes);
        r.block.resize(bytes);
        offset_ += bytes;
        return r;
    }

private:
    ReadResult& fail(ReadResult& r, const std::string& why) {
        r.block.clear();
        r.failed = true;
        r.error = why;
        // The decoder's position is unknown after a failure: seek before the next read.
        position_ = UINT64_MAX;
        return r;
    }

    // Reads up to `frames` frames into out (one 16-bit sample per frame, the
    // channel read); the frames read, or -1 when no buffer could be had.
    sf_count_t readFrames(int16_t* out, sf_count_t frames) {
        const size_t values = static_cast<size_t>(frames) * static_cast<size_t>(channels_);
        const size_t ch = static_cast<size_t>(info_.channel);
        if (shorts_ && channels_ == 1) return sf_readf_short(file_.get(), out, frames);
        try {
            if (shorts_) {
                shortBuffer_.resize(values);
            } else {
                doubleBuffer_.resize(values);
            }
        } catch (const std::bad_alloc&) {
            return -1;
        }
        if (shorts_) {
            const sf_count_t k = sf_readf_short(file_.get(), shortBuffer_.data(), frames);
            for (sf_count_t i = 0; i < k; ++i) out[i] = shortBuffer_[static_cast<size_t>(i) * channels_ + ch];
            return k;
        }
        // Normalised doubles: n-bit PCM v as v / 2^(n-1), float as stored.
        const sf_count_t k = sf_readf_double(file_.get(), doubleBuffer_.data(), frames);
        for (sf_count_t i = 0; i < k; ++i) {
            out[i] = sample16FromFraction(doubleBuffer_[static_cast<size_t>(i) * channels_ + ch]);
        }
        return k;
    }

    SndfilePtr file_;
    size_t channels_;
    bool shorts_;
    uint64_t position_ = 0;  // the decoder's frame; UINT64_MAX when unknown
    std::vector<int16_t> shortBuffer_;
    std::vector<double> doubleBuffer_;
};

}  // namespace

RecordingKind recordingKindOf(const uint8_t* head, size_t n) {
    auto is = [&](size_t at, const char* text) {
        const size_t len = std::strlen(text);
        return n >= at + len && std::memcmp(head + at, text, len) == 0;
    };
    if (is(0, "RIFF") && is(8, "WAVE")) return RecordingKind::Wav;
    if (is(0, "RF64") && is(8, "WAVE")) return RecordingKind::Rf64;
    if (is(0, "fLaC")) return RecordingKind::Flac;
    // W64: the GUID of its "riff" chunk.
    static const uint8_t w64[16] = {'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11,
                                    0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
    if (n >= 16 && std::memcmp(head, w64, 16) == 0) return RecordingKind::W64;
    return RecordingKind::None;
}

std::unique_ptr<BlockSource> openRecordingSource(const std::string& path, std::string* error,
                                                 const SourceOptions& options) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<BlockSource> {
        if (error) *error = "cannot open " + displayPath(path) + ": " + why;
        return nullptr;
    };
    SF_INFO sfinfo{};
    SndfilePtr file(sf_open(path.c_str(), SFM_READ, &sfinfo));
    if (!file) return fail(sf_strerror(nullptr));
    SourceInfo info;
    info.path = path;
    info.format = containerName(sfinfo.format);
    if (info.format.empty()) return fail("not a WAV, RF64, W64 or FLAC recording");
    if (sfinfo.channels < 1 || sfinfo.samplerate < 1 || sfinfo.frames < 0) return fail("its header is not usable");
    if (options.channel < 0 || options.channel >= sfinfo.channels) {
        return fail("it has " + std::to_string(sfinfo.channels) + (sfinfo.channels == 1 ? " channel" : " channels") +
                    ", there is no channel " + std::to_string(options.channel + 1));
    }
    info.encoding = encodingName(sfinfo.format);
    info.channels = sfinfo.channels;
    info.channel = options.channel;
    info.frames = static_cast<uint64_t>(sfinfo.frames);
    info.fileSampleRate = sfinfo.samplerate;
    // Doubles normalised to full scale (libsndfile's default, set to be sure).
    sf_command(file.get(), SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);

    const GuanoFields guano = parseGuano(guanoText(file.get()));
    for (const auto& [key, value] : guano) info.metadata[key] = value;
    info.timeExpansion = 1.0;
    if (std::optional<std::string> te = guanoValue(guano, "TE")) {
        if (std::optional<double> v = positiveNumber(*te)) info.timeExpansion = *v;
    }
    // Real rate = header rate × time expansion, in whole samples per second.
    info.sampleRate = std::max<int64_t>(1, std::llround(static_cast<double>(sfinfo.samplerate) * info.timeExpansion));
    if (std::optional<std::string> ts = guanoValue(guano, "Timestamp")) info.timestamp = RecordingTime::parse(*ts);
    return std::make_unique<RecordingSource>(std::move(file), sfinfo, std::move(info));
}

}  // namespace batsift
