// Block conditioning: DC offset removal, hysteresis level, DC-blocking filter.
//
// Precision: the offset is an integer sum divided in float; the hysteresis
// level is scaled in float; the filter works in float. All three truncate
// toward zero. The correction saturates at the 16-bit limits.
//
// Passes: the scalar path sums, corrects and then measures the hysteresis
// windows; the vector path (conditionBlock) sums, then corrects every sample
// and takes the window peaks in the same pass. The sum must be complete before
// the first correction, so two passes is the least the arithmetic allows.
#include <algorithm>

#include "detector/DetectorKernels.h"
#include "detector/QVFindCalls.h"

namespace batsift {
namespace {

inline int32_t magnitude(int32_t s) { return s < 0 ? -s : s; }

// Mean of n samples from their exact sum: both converted to float, divided in
// float, truncated toward zero. 0 for no samples.
int64_t meanOffset(int64_t sum, int64_t n) {
    if (n <= 0) return 0;
    const float mean = static_cast<float>(sum) / static_cast<float>(n);
    return static_cast<int64_t>(mean);
}

// Samples of the offset's mean: at most one second at 500 kHz.
constexpr int64_t kOffsetSamples = 500000;

// The hysteresis level of a block of N samples. peakOf(pos, end) gives the
// largest magnitude among the corrected samples pos .. end-1 of one measured
// window; windows come in increasing order of pos.
template <class PeakOf>
int64_t hysteresisLevel(int64_t N, int64_t sf, bool useHyst, float hystThres, float ampThres, PeakOf peakOf) {
    int64_t level = 32769;  // above any 16-bit magnitude: no window measured yet
    if (useHyst && N - 50 * sf > 500 * sf) {
        const int64_t M = N - 50 * sf;
        const int64_t step = std::max<int64_t>(M / 10, 1);
        for (int64_t pos = 25 * sf; pos < M; pos += step) {
            // A window never reaches past the last sample (only odd sample factors get near it).
            const int64_t end = std::min<int64_t>(pos + 1000, N);
            const int32_t peak = peakOf(pos, end);
            if (peak > 0 && peak < level) level = peak;
        }
        if (level == 32769) {
            level = 10;
        } else {
            const float doubled = static_cast<float>(2 * level);
            level = saturatingTruncToInt64(doubled * hystThres);
        }
    } else {
        level = saturatingTruncToInt64(ampThres * 32768.0f);
    }
    if (level == 0 || level == 32769) level = 10;
    return level;
}

}  // namespace

int64_t QVFindCalls::getIntOffset(SampleBlock& block) {
    const int64_t n = std::min<int64_t>(sampleCount, kOffsetSamples);
    int16_t* s = block.samples();
    const int64_t all = block.sampleCount();
    if (kernelPath == KernelPath::Simd) {
        // The mean of 16-bit samples always fits 16 bits.
        offset = meanOffset(kernels::sumSamples(s, n), n);
        kernels::subtractOffset(s, all, static_cast<int16_t>(offset));
        return offset;
    }
    int64_t sum = 0;
    for (int64_t i = 0; i < n; ++i) sum += s[i];
    offset = meanOffset(sum, n);
    // Subtract from every sample in 32-bit integers and saturate to 16 bits: a
    // clipped peak stays at full scale instead of wrapping to the other sign.
    const int32_t o = static_cast<int32_t>(offset);
    for (int64_t i = 0; i < all; ++i) {
        s[i] = static_cast<int16_t>(std::clamp<int32_t>(s[i] - o, -32768, 32767));
    }
    return offset;
}

void QVFindCalls::getHysterese() {
    const int64_t N = soundData ? soundData->sampleCount() : 0;
    const int16_t* s = N > 0 ? soundData->samples() : nullptr;
    const bool simd = kernelPath == KernelPath::Simd;
    zeroThres = hysteresisLevel(N, sampleFactor, useHyst, hystThres, ampThres, [&](int64_t pos, int64_t end) {
        if (simd) return kernels::peakMagnitude(s + pos, end - pos);
        int32_t peak = 0;
        for (int64_t i = pos; i < end; ++i) peak = std::max(peak, magnitude(s[i]));
        return peak;
    });
}

void QVFindCalls::conditionBlock(SampleBlock& block) {
    int16_t* s = block.samples();
    const int64_t N = block.sampleCount();
    const int64_t n = std::min<int64_t>(sampleCount, kOffsetSamples);
    offset = meanOffset(kernels::sumSamples(s, n), n);
    const int16_t o = static_cast<int16_t>(offset);  // the mean of 16-bit samples fits 16 bits
    // Samples before cursor are corrected. Each measured window is corrected
    // while its peak is taken; the stretches between windows only corrected.
    int64_t cursor = 0;
    zeroThres = hysteresisLevel(N, sampleFactor, useHyst, hystThres, ampThres, [&](int64_t pos, int64_t end) {
        if (pos > cursor) {
            kernels::subtractOffset(s + cursor, pos - cursor, o);
            cursor = pos;
        }
        int32_t peak = 0;
        // Windows overlap only at odd sample factors: the overlap is corrected already.
        if (pos < cursor) peak = kernels::peakMagnitude(s + pos, std::min(cursor, end) - pos);
        if (end > cursor) {
            peak = std::max(peak, kernels::subtractOffsetPeak(s + cursor, end - cursor, o));
            cursor = end;
        }
        return peak;
    });
    if (N > cursor) kernels::subtractOffset(s + cursor, N - cursor, o);
}

void QVFindCalls::DCBlockFilter(SampleBlock& block) {
    const int64_t n = block.sampleCount();
    if (n < 2) return;
    int16_t* s = block.samples();
    int16_t prevIn = s[0];
    int16_t prevOut = s[0];
    for (int64_t i = 1; i < n; ++i) {
        const int16_t in = s[i];
        const int32_t diff = static_cast<int32_t>(in) - static_cast<int32_t>(prevIn);
        const float y = static_cast<float>(diff) + 0.99954f * static_cast<float>(prevOut);
        const int32_t t = saturatingTruncToInt32(y);
        s[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(t)));
        prevIn = in;
        prevOut = s[i];
    }
}

}  // namespace batsift
