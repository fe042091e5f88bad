// The sonagram for examining a block: any stretch of it, at any width, over
// the whole band from 0 to half the sample rate.
//
// examineSonagram() makes `columns` columns across samples fromSample ..
// toSample of the block: column k stands for the stretch's sample
//     c_k = fromSample + (k + 0.5) * (toSample - fromSample) / columns
// and covers the stretch c_k - w/2 .. c_k + w/2, w = (toSample - fromSample) /
// columns: it shows the loudest level of each bin over the 512-sample frames
// centred at c_k + (j + 0.5 - m/2) * w/m, j = 0 .. m-1, m = ceil(w / 256)
// (m = 1 when zoomed in: the one frame centred on c_k), so that no call
// between columns is lost. A frame centred at c starts at round(c) - 256;
// samples outside the block count as 0; samples are scaled by 2^-14 and
// weighted by the overview's window. It has kExamineRows = 256 rows, row 0 on top: row r shows
// FFT bin 255 - r, centred at (255 - r) / 512 of the rate, so the picture
// spans bin -0.5 .. 255.5, i.e. y(f) = 255.5 - f * 512 / rate_khz rows.
// Level bytes are those of the overview (0 the loudest, 255 silence).
//
// Each call makes its own FFTW plan (under the process's planner lock); any
// thread. The returned bytes are row-major, columns wide, the caller's.
#pragma once

#include <cstdint>
#include <vector>

namespace batsift {

constexpr int kExamineRows = 256;

std::vector<uint8_t> examineSonagram(const int16_t* samples, int64_t sampleCount, double fromSample,
                                     double toSample, int columns);

}  // namespace batsift
