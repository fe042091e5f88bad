// The bytes of a WAV file of 16-bit mono PCM samples with a GUANO chunk, made
// by libsndfile in memory (the caller writes them with writeNewFile(), which
// never replaces a file). The "guan" chunk comes before the data; its text is
// padded with newlines to a multiple of 4 bytes, so that libsndfile adds no NUL
// padding that a reader would have to strip.
//
// Plain function; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace batsift {

// samples: 16-bit signed little-endian samples (an odd last byte is not a
// sample and is left out); rateHz: samples per second. False with the reason.
bool encodeWav(const uint8_t* samples, size_t bytes, int64_t rateHz, const std::string& guanoText,
               std::vector<uint8_t>* out, std::string* error);

}  // namespace batsift
