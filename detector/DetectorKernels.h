// The detector's vector kernels: the passes over a block's samples, the
// sliding fit's sums and the segmentation's fits, several elements at once.
//
// Each kernel does, for every element (sample, sample pair, scan window, fit
// window), exactly the operations of the detector's scalar code in the same
// order and precision; only independent elements run side by side in SIMD
// lanes. Their results are therefore the scalar code's, bit for bit. The
// instruction set is chosen once per process for the machine it runs on
// (AVX-512, AVX2, SSE4, SSSE3, or one lane at a time), through Highway's
// dynamic dispatch; nothing is compiled for the build machine alone.
//
// Any thread may call the kernels; they keep no state. The caller owns every
// buffer and guarantees the ranges stated for each kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace batsift {

// Which code runs the detector's passes over samples and crossing intervals.
// Both give identical results; Scalar is the plain reference.
enum class KernelPath { Simd, Scalar };

// The path of new detectors, from the environment variable BATSIFT_KERNELS
// when it is first asked (once per process): "scalar" gives Scalar; the name
// of an instruction set (AVX3, AVX2, SSE4, SSSE3, SCALAR for one lane) gives
// Simd limited to that set or worse; anything else, or nothing, Simd, except
// on a machine with no SIMD set (one lane only), where it is Scalar.
KernelPath defaultKernelPath();

namespace kernels {

// Pairs examined per call of findEvents, at most.
constexpr int64_t kEventChunk = 4096;
// Fit windows per call of fitWindows, at most (the widest target's float lanes).
constexpr size_t kMaxFitLanes = 16;

// Sum of s[0 .. n), exact.
int64_t sumSamples(const int16_t* s, int64_t n);

// s[i] = clamp(s[i] - offset, -32768, 32767) for i in [0, n), in place.
void subtractOffset(int16_t* s, int64_t n, int16_t offset);
// The same, and returns the largest magnitude among the new values
// (|-32768| counts as 32768); 0 for n = 0.
int32_t subtractOffsetPeak(int16_t* s, int64_t n, int16_t offset);
// Largest magnitude among s[0 .. n), as above.
int32_t peakMagnitude(const int16_t* s, int64_t n);

// Upward crossings of level L in the scan window at e: bit p of bits[p / 64]
// (p = 0 .. 249) is set when s[e+p] <= L < s[e+p+1]. Reads s[e .. e+250].
void windowCrossings(const int16_t* s, int64_t e, int16_t L, uint64_t bits[4]);
// The first window start e + 250 q (q >= 0) below end whose window holds at
// least minCount upward crossings of L; end or more when there is none. Reads
// s up to the last such window's sample e + 250 q + 250.
int64_t nextBusyWindow(const int16_t* s, int64_t e, int64_t end, int16_t L, int minCount);

// The pairs (s[i], s[i+1]), i in [from, to) with to - from <= kEventChunk, that
// are crossing events at +-Z (upward: s[i] <= Z < s[i+1]; downward: s[i] > -Z
// >= s[i+1]); Z in [-32767, 32767]. Writes i - from of each, in increasing
// order, to offsets and returns how many. Reads s[from .. to].
int64_t findEvents(const int16_t* s, int64_t from, int64_t to, int16_t Z, uint16_t* offsets);

// The events at offsets[0 .. n) from findEvents (same s, from and Z), as
// crossingEvent (detector/ZeroCrossing.h) measures them: up[q] is -1 for an
// upward event, 0 for a downward one; fraction[q] = |a| / (|a| + |b|), the
// magnitudes as 32-bit integers, the division in float. Reads s[from + offsets[q]]
// and the sample after it.
void crossingFractions(const int16_t* s, int64_t from, const uint16_t* offsets, int64_t n, int16_t Z, int32_t* up,
                       float* fraction);

// Fit windows that one call of fitWindows handles on this machine (1 .. kMaxFitLanes).
size_t fitLanes();
// Line fits of the fit windows l0 + i, i = 0 .. fitLanes() - 1, over the
// crossing series (t: mid-times, w: intervals, both in samples). Window l0 + i
// spans the pairs l0 + i .. ends[i] (ends[i] >= l0 + i). With x = t - (t[l] - 1)
// and y = w: float sums of x, x*x, y, x*y in index order; in double the slope,
// the intercept and the mean squared residual (residuals summed in index
// order), written to slope[i], intercept[i], mse[i]. Reads t and w up to index
// l0 + fitLanes() - 1 + max(ends[i] - l0 - i); the caller keeps that inside the series.
void fitWindows(const float* t, const float* w, int64_t l0, const int64_t* ends, double* slope, double* intercept,
                double* mse);

// Trace fits that one call of traceFitErrors handles on this machine (1 .. kMaxFitLanes / 2).
size_t traceFitLanes();
// The mean squared residuals of QVFindCalls::regressionFrom over the trace
// windows first + i .. first + i + points - 1, i = 0 .. traceFitLanes() - 1
// (T: times, F: frequencies), written to mse[i]; all in double, sums in index
// order. Reads T and F up to index first + traceFitLanes() - 1 + points - 1.
void traceFitErrors(const float* T, const double* F, int64_t first, int64_t points, double* mse);

// Instruction sets: those this build can run and this machine supports (bit
// masks, best first), the one now in use, and a name for each. For tests and
// benchmarks: forceTargetForTesting(t) makes the kernels use target t from now
// on, in the whole process; 0 returns to the best one.
std::vector<int64_t> availableTargets();
const char* targetName(int64_t target);
const char* activeTargetName();
void forceTargetForTesting(int64_t target);

}  // namespace kernels
}  // namespace batsift
