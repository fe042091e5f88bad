// Block conditioning: DC offset removal, hysteresis level, DC-blocking filter.
//
// Precision: the offset is an integer sum divided in float; the hysteresis
// level is scaled in float; the filter works in float. All three truncate
// toward zero.
#include <algorithm>

#include "QVFindCalls.h"

namespace batsift {
namespace {

inline int32_t magnitude(int32_t s) { return s < 0 ? -s : s; }

}  // namespace

int64_t QVFindCalls::getIntOffset(SampleBlock& block) {
    const int64_t n = std::min<int64_t>(sampleCount, 500000);
    int64_t off = 0;
    if (n > 0) {
        const int16_t* s = block.samples();
        int64_t sum = 0;
        for (int64_t i = 0; i < n; ++i) sum += s[i];
        // Mean in single precision, truncated toward zero.
        const float mean = static_cast<float>(sum) / static_cast<float>(n);
        off = static_cast<int64_t>(mean);
    }
    offset = off;
    // Subtract from every sample in 32-bit integers and saturate to 16 bits: a
    // clipped peak stays at full scale instead of wrapping to the other sign.
    const int32_t o = static_cast<int32_t>(off);
    int16_t* s = block.samples();
    const int64_t all = block.sampleCount();
    for (int64_t i = 0; i < all; ++i) {
        s[i] = static_cast<int16_t>(std::clamp<int32_t>(s[i] - o, -32768, 32767));
    }
    return off;
}

void QVFindCalls::getHysterese() {
    const int64_t N = soundData ? soundData->sampleCount() : 0;
    const int64_t sf = sampleFactor;
    int64_t level = 32769;  // above any 16-bit magnitude: no window measured yet
    if (useHyst && N - 50 * sf > 500 * sf) {
        const int16_t* s = soundData->samples();
        const int64_t M = N - 50 * sf;
        const int64_t step = std::max<int64_t>(M / 10, 1);
        for (int64_t pos = 25 * sf; pos < M; pos += step) {
            // A window never reaches past the last sample (only odd sample factors get near it).
            const int64_t end = std::min<int64_t>(pos + 1000, N);
            int32_t peak = 0;
            for (int64_t i = pos; i < end; ++i) peak = std::max(peak, magnitude(s[i]));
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
    zeroThres = level;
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
