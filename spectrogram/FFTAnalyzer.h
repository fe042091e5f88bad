// Analysis windows and the 512-point overview sonagram of a stretch of samples.
//
// calculateAnalysisWindow() fills n floats with one of seven windows.
// calcFFTSonagramForCallOverviewFrom() turns samples into an 8-bit grey image of
// 128 rows (row 0 = bin 127 at the top, row 126 = bin 1, row 127 always 0) by
// ncol columns, row-major; 0 is the loudest level, 255 silence. The caller owns
// the returned bytes.
//
// Precision: windows form their cosine terms and sums in double and round once
// to float; the level bytes work in float except the dB scaling, which is
// double rounded to float.
//
// Threads: FFTAnalyzer keeps no state; any thread may call it. FFTW plans are
// made and destroyed under one process-wide lock (FFTW's planner is not
// thread-safe); executing a plan needs no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace batsift {

class FFTAnalyzer {
public:
    // The shared instance, created on first use and never released.
    static FFTAnalyzer& FFTSingleton();

    // Writes window[0..n-1] for type 0..6; a type outside 0..6 or n <= 0 writes nothing.
    void calculateAnalysisWindow(float* window, int64_t n, int32_t type) const;

    // The sonagram of frames data[from + k*hop .. +511], k = 0 .. ncol-1, with
    // the hop from overlap and the column count from to (see hopForOverlap and
    // columnsFor). Nothing when to < 512. data must hold at least
    // from + (ncol-1)*hop + 512 samples.
    std::optional<std::vector<uint8_t>> calcFFTSonagramForCallOverviewFrom(int64_t from, int64_t to, double overlap,
                                                                          const float* data) const;

    // Hop in samples for an overlap: 512 at 0, 512/15 shorter per unit of
    // overlap, 32 where the truncated hop is 0, 512 where it is negative or not a number.
    static int32_t hopForOverlap(double overlap);
    // Columns and hop for to samples: ncol = (to - 512) / hop, at most 32500
    // (the hop is then enlarged to (to - 512) / 32500).
    static void columnsFor(int64_t to, int32_t hopIn, int64_t* ncol, int64_t* hop);
    // Level byte of a magnitude m (twice the plain DFT magnitude |X[b]|):
    // -20*log10(m/256) * 255/96, truncated, limited to 0..255.
    static uint8_t levelByte(float m);
    // The same byte from the squared magnitude s = re*re + im*im, as
    // levelByte(sqrt(s)) gives it, by table: used for every bin of a sonagram.
    static uint8_t levelByteOfSquare(float s);

    static constexpr int kFrame = 512;     // samples per FFT frame
    static constexpr int kRows = 128;      // image rows
    static constexpr int64_t kMaxColumns = 32500;
};

}  // namespace batsift
