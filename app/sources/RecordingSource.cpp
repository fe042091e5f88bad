#include "sources/RecordingSource.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <new>
#include <vector>

#include "sources/Guano.h"
#include "sources/RecordingHeader.h"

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

// Stored bytes per frame of PCM and float encodings; 0 for others.
uint64_t bytesPerFrame(const SF_INFO& sfinfo) {
    uint64_t bytes = 0;
    switch (sfinfo.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW: bytes = 1; break;
        case SF_FORMAT_PCM_16: bytes = 2; break;
        case SF_FORMAT_PCM_24: bytes = 3; break;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: bytes = 4; break;
        case SF_FORMAT_DOUBLE: bytes = 8; break;
        default: return 0;
    }
    return bytes * static_cast<uint64_t>(sfinfo.channels);
}

// A damaged stretch is looked for from its first undecodable frame on in
// steps of this many frames, doubling (a FLAC frame holds 4096 samples or so).
constexpr uint64_t kResumeStep = 4096;

class RecordingSource : public SizedSource {
public:
    // header: what the header says of the sample data (RecordingHeader.h).
    RecordingSource(SndfilePtr file, const SF_INFO& sfinfo, const SourceInfo& info, HeaderData header)
        : SizedSource(info, static_cast<uint64_t>(info.frames) * 2), file_(std::move(file)), channels_(sfinfo.channels),
          // 16-bit PCM needs no conversion: libsndfile's short reads give the samples as stored.
          shorts_((sfinfo.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16), missingBytes_(header.missingBytes),
          missingEnd_(size_) {
        if (const uint64_t bpf = bytesPerFrame(sfinfo); bpf > 0 && header.missingBytes > 0) {
            missingEnd_ = std::max(size_, header.claimedBytes / bpf * 2);
        }
    }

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
        uint64_t got = 0;  // frames settled from first on
        while (first + got < last) {
            const uint64_t at = first + got;
            if (at >= holeStart_ && at < holeEnd_) {
                // A stretch that does not decode: zeros, listed; the decoder waits at its end.
                const uint64_t upTo = std::min(holeEnd_, last);
                std::memset(dest + got, 0, (upTo - at) * sizeof(int16_t));
                listUnreadable(r, at, upTo);
                if (r.error.empty()) r.error = holeError_;
                got = upTo - first;
                continue;
            }
            if (position_ != at) {
                std::string why;
                if (!moveTo(at, &why)) {
                    endHere(r, at, "cannot decode the recording up to sample " + std::to_string(at) + ": " + why);
                    break;
                }
                continue;  // there, or in a stretch that does not decode
            }
            const sf_count_t want = static_cast<sf_count_t>(std::min<uint64_t>(last - at, kChunkFrames));
            const sf_count_t k = readFrames(dest + got, want);
            if (k < 0) return fail(r, "cannot allocate the decoding buffer");
            got += static_cast<uint64_t>(k);
            position_ += static_cast<uint64_t>(k);
            if (k == want) continue;
            // The data ended before the length in the header, or cannot be decoded here.
            const uint64_t bad = first + got;
            const std::string error = decoderError(bad);
            if (!skipDamage(bad, error)) {
                endHere(r, bad, "cannot decode sample " + std::to_string(bad) + ": " + error);
                break;
            }
        }
        // Stream bytes of the frames settled, from offset_ on (skew: offset_ may be odd).
        const uint64_t skew = offset_ - first * 2;
        const uint64_t bytes = std::min<uint64_t>(n, got * 2 > skew ? got * 2 - skew : 0);
        if (!aligned) std::memcpy(r.block.bytes(), reinterpret_cast<const uint8_t*>(dest) + skew, bytes);
        r.block.resize(bytes);
        offset_ += bytes;
        if (r.damage.empty() && offset_ == size_ && missingBytes_ > 0 && !damageTold_) {
            // The file ends before its header's data does (libsndfile counts only what is there).
            damageTold_ = true;
            r.damage = std::to_string(missingBytes_) + " bytes shorter than its header says";
            r.missing = {size_, missingEnd_};
        }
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

    // Nothing can be decoded from frame `at` on: the source ends there.
    void endHere(ReadResult& r, uint64_t at, const std::string& why) {
        const uint64_t end = std::max(at * 2, offset_);
        r.damage = why;
        r.missing = {end, std::max(size_, missingEnd_)};
        if (end < size_) size_ = end;
        damageTold_ = true;
        position_ = UINT64_MAX;
    }

    void listUnreadable(ReadResult& r, uint64_t from, uint64_t to) {
        const ByteRange bad{std::max(from * 2, offset_), std::min(to * 2, size_)};
        if (bad.start >= bad.end) return;
        if (!r.unreadable.empty() && r.unreadable.back().end == bad.start) {
            r.unreadable.back().end = bad.end;
        } else {
            r.unreadable.push_back(bad);
        }
    }

    // The file opened anew, at its first frame (a decoder that failed a seek
    // may refuse every later one).
    bool reopen() {
        SF_INFO sfinfo{};
        SndfilePtr again(sf_open(info_.path.c_str(), SFM_READ, &sfinfo));
        if (!again || sfinfo.channels != static_cast<int>(channels_)) return false;
        sf_command(again.get(), SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
        file_ = std::move(again);
        position_ = 0;
        return true;
    }

    // libsndfile's message without its closing full stop (it goes inside ours).
    std::string sndfileError() const {
        std::string text = sf_strerror(file_.get());
        while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
        return text;
    }

    // What the decoder says of a read that ended early at frame `at`.
    std::string decoderError(uint64_t at) const {
        if (sf_error(file_.get()) != SF_ERR_NO_ERROR) return sndfileError();
        return "its data ends at sample " + std::to_string(at) + ", its header says " + std::to_string(info_.frames);
    }

    // Decoding failed at frame `bad`: when it works again further on, the
    // stretch between becomes the hole (zeros, listed) with the decoder at its
    // end. False when nothing after `bad` decodes.
    bool skipDamage(uint64_t bad, const std::string& error) {
        const std::optional<uint64_t> resume = resumeAfter(bad);
        if (!resume) return false;
        holeStart_ = bad;
        holeEnd_ = *resume;
        holeError_ = "cannot decode samples " + std::to_string(bad) + "-" + std::to_string(*resume) + ": " + error;
        return true;
    }

    // Puts the decoder at frame `to`: a seek, or where the seek fails (FLAC's
    // seek fails near damage that decoding gets past), decoding up to it from
    // the nearest frame before it that a seek reaches, past stretches that do
    // not decode. True when the decoder is there, or `to` lies in a stretch
    // that does not decode (the hole); false with the reason when it cannot
    // be reached.
    bool moveTo(uint64_t to, std::string* why) {
        if (sf_seek(file_.get(), static_cast<sf_count_t>(to), SEEK_SET) == static_cast<sf_count_t>(to)) {
            position_ = to;
            return true;
        }
        *why = sndfileError();
        position_ = UINT64_MAX;
        for (uint64_t back = kResumeStep;; back *= 2) {
            if (!reopen()) return false;
            const uint64_t from = to > back ? to - back : 0;
            if (from == 0) break;
            if (sf_seek(file_.get(), static_cast<sf_count_t>(from), SEEK_SET) == static_cast<sf_count_t>(from)) {
                position_ = from;
                break;
            }
        }
        std::vector<int16_t> scratch(static_cast<size_t>(kChunkFrames));
        while (position_ < to) {
            const sf_count_t want = static_cast<sf_count_t>(std::min<uint64_t>(to - position_, kChunkFrames));
            const sf_count_t k = readFrames(scratch.data(), want);
            if (k > 0) position_ += static_cast<uint64_t>(k);
            if (k == want) continue;
            const uint64_t bad = position_;
            const std::string error = decoderError(bad);
            if (!skipDamage(bad, error)) {
                *why = error;
                position_ = UINT64_MAX;
                return false;
            }
            if (holeEnd_ > to) return true;  // `to` is in the hole
        }
        return true;
    }

    // Whether decoding works from frame `at`: opened anew, sought and a few
    // frames read; the decoder is left there when it does.
    bool decodesFrom(uint64_t at) {
        if (!reopen()) return false;
        if (sf_seek(file_.get(), static_cast<sf_count_t>(at), SEEK_SET) != static_cast<sf_count_t>(at)) return false;
        int16_t few[64];
        const sf_count_t want = static_cast<sf_count_t>(std::min<uint64_t>(64, info_.frames - at));
        if (readFrames(few, want) != want || sf_error(file_.get()) != SF_ERR_NO_ERROR) return false;
        return reopen() &&
               sf_seek(file_.get(), static_cast<sf_count_t>(at), SEEK_SET) == static_cast<sf_count_t>(at) &&
               (position_ = at, true);
    }

    // The first frame after `bad` from which the recording decodes again: in
    // steps that double, then halving the last step down to one frame.
    // Nothing when none decodes up to the header's end (a cut recording).
    std::optional<uint64_t> resumeAfter(uint64_t bad) {
        if (bad >= info_.frames) return std::nullopt;
        uint64_t lo = bad, hi = 0;  // lo does not decode, hi does
        for (uint64_t step = kResumeStep;; step *= 2) {
            const uint64_t at = std::min(bad + step, info_.frames - 1);
            if (at <= lo) return std::nullopt;
            if (decodesFrom(at)) {
                hi = at;
                break;
            }
            lo = at;
            if (at == info_.frames - 1) return std::nullopt;
        }
        while (hi - lo > 1) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (decodesFrom(mid)) {
                hi = mid;
            } else {
                lo = mid;
            }
        }
        if (!decodesFrom(hi)) return std::nullopt;
        return hi;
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
    uint64_t missingBytes_;  // stored sample bytes the header promises beyond the file's end
    uint64_t missingEnd_;    // the stream's end by the header
    bool damageTold_ = false;
    // The last stretch of frames [holeStart_, holeEnd_) found not to decode, and why.
    uint64_t holeStart_ = 0, holeEnd_ = 0;
    std::string holeError_;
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
    const RecordingKind kind = info.format == "WAV"    ? RecordingKind::Wav
                               : info.format == "RF64" ? RecordingKind::Rf64
                               : info.format == "W64"  ? RecordingKind::W64
                                                       : RecordingKind::Flac;
    return std::make_unique<RecordingSource>(std::move(file), sfinfo, std::move(info), headerData(path, kind));
}

}  // namespace batsift
