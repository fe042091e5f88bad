// Recordings as sources, read through libsndfile: WAV (also
// WAVE_FORMAT_EXTENSIBLE), RF64, W64 and FLAC, with PCM samples of 8 to 32 bits
// or float samples, at any rate, with any number of channels.
//
// A recording is presented as the run's stream: the samples of one channel as
// 16-bit signed little-endian values; byte 2k of the stream is sample (frame)
// k of the file, so the stream is 2 × frames bytes long and blocks of a
// recording are blocks of samples.
//
// Conversion to 16 bits, one rule for every encoding: a sample is taken as a
// fraction x of full scale (n-bit PCM value v: x = v / 2^(n-1); float and
// double: the value as stored) and becomes x × 32768 rounded to nearest, a half
// to the even neighbour, saturated to [-32768, 32767]; NaN becomes 0. So
// 16-bit PCM passes unchanged, 16-bit samples stored as float (v / 32768) come
// back exactly, 24-bit v gives v / 256 rounded, 8-bit v gives v × 256, and
// float +1.0 gives 32767, -1.0 gives -32768. (libsndfile's own short reads
// truncate 24-bit samples and do not scale float ones, so they are not used
// except for 16-bit PCM, which they pass unchanged.)
//
// The real sample rate is the header's rate times the time expansion: GUANO's
// "TE" (a chunk "guan", read from WAV and RF64 files; W64 and FLAC carry none
// that libsndfile reads), 1 when absent or not a positive number. It is
// rounded to whole samples per second. GUANO's "Samplerate" is kept among the
// metadata but does not override the header. "Timestamp" becomes the source's
// timestamp when it parses (RecordingTime.h).
//
// Damage: where decoding fails (a damaged FLAC frame, an unreadable piece of
// the file), the recording is looked at further on (opened anew and sought,
// in steps that double, then narrowed down to the first frame that decodes):
// the frames between become zeros and are listed as unreadable, and reading
// goes on. When nothing after the failure decodes (a cut FLAC), the source
// ends there and says so (ReadResult::damage, "cannot decode sample N: ...").
// A WAV, RF64 or W64 file whose header promises more data than the file
// holds (RecordingHeader.h; libsndfile counts only what is there) says so on
// the read that reaches its end ("N bytes shorter than its header says").
// Where libsndfile cannot seek (FLAC near damage), the decoder gets to a
// sample by decoding from an earlier one that it can seek to.
//
// Threads: one user at a time, as every BlockSource.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sources/BlockSource.h"

namespace batsift {

// The containers told apart by a file's first bytes.
enum class RecordingKind { None, Wav, Rf64, W64, Flac };

// The container whose signature head (the file's first n bytes, at least 16
// for W64) begins with; None for anything else.
RecordingKind recordingKindOf(const uint8_t* head, size_t n);

// Opens path as a recording, reading options.channel. nullptr with a message
// naming the path when libsndfile cannot read it, when it is of another
// container, or when the channel does not exist.
std::unique_ptr<BlockSource> openRecordingSource(const std::string& path, std::string* error,
                                                 const SourceOptions& options = {});

// The conversion rule above for one sample given as a fraction of full scale.
inline int16_t sample16FromFraction(double x) {
    const double v = x * 32768.0;  // exact: a power of two
    if (std::isnan(v)) return 0;
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    // nearbyint rounds in the current mode, which is never changed: to nearest, ties to even.
    return static_cast<int16_t>(std::nearbyint(v));
}

}  // namespace batsift
