// The preview's sonagram of one block, as the window and `batsift sonagram` draw it.
//
// At most the first 2,000,000 bytes of the block are taken, samples scaled by
// 2^-14 to float, overlap = n / (widthPoints * 256) (infinite, i.e. a hop of
// 512, for a width of 0). Returns the 128-row image bytes (row 0 on top, 0 the
// loudest) or nothing when the block holds fewer than 512 samples. Columns =
// bytes / 128. Any thread; the window calls it on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/SampleBlock.h"

namespace batsift {

constexpr uint64_t kPreviewMaxBytes = 2000000;
constexpr double kDefaultPreviewWidth = 760.0;  // points: the window's usual preview width

std::optional<std::vector<uint8_t>> previewSonagram(const SampleBlock& block, double widthPoints);

// The preview's overlap for n samples at widthPoints wide: n / (widthPoints * 256.0)
// in double (infinite for a width of 0).
inline double previewOverlap(int64_t n, double widthPoints) { return static_cast<double>(n) / (widthPoints * 256.0); }

// Pixels wide of an image of byteLength bytes: floor(byteLength * 0.0078125).
inline int64_t previewColumns(size_t byteLength) {
    return static_cast<int64_t>(static_cast<double>(byteLength) * 0.0078125);
}

}  // namespace batsift
