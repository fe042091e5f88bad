// The detector's vector kernels (see DetectorKernels.h), one copy per
// instruction set: Highway compiles this file once for each target and picks
// the best one the machine supports at the first call.
//
// Precision: as in the scalar code. Sample arithmetic is exact integer
// arithmetic (saturating where the correction saturates). The fit's sums are
// float, one window per lane, each lane adding its own window's terms in index
// order; a lane past its window's end keeps its sum unchanged (IfThenElse, not
// an added 0, so that even the sign of a zero sum matches). Slope, intercept
// and residuals are double, formed exactly as in the scalar fit. Multiplies and
// adds stay separate instructions: the build never contracts them into fused
// multiply-adds.
#include "detector/DetectorKernels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "detector/DetectorKernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace batsift::kernels::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// 16-bit lanes, at most 32 so that one vector's mask bits fit a 64-bit word.
using D16 = hn::CappedTag<int16_t, 32>;

inline int32_t magnitude(int32_t v) { return v < 0 ? -v : v; }

inline uint64_t maskBits(D16 d, hn::Mask<D16> m) {
    uint8_t bytes[8] = {};
    hn::StoreMaskBits(d, m, bytes);
    uint64_t bits;
    std::memcpy(&bits, bytes, sizeof bits);
    return bits;
}

// Upward crossings of level for the pairs (s[i + lane], s[i + lane + 1]).
inline hn::Mask<D16> upwardCrossings(D16 d, const int16_t* s, int64_t i, hn::Vec<D16> level) {
    return hn::AndNot(hn::Gt(hn::LoadU(d, s + i), level), hn::Gt(hn::LoadU(d, s + i + 1), level));
}

int64_t SumSamples(const int16_t* s, int64_t n) {
    const hn::ScalableTag<int32_t> d32;
    const hn::Rebind<int16_t, decltype(d32)> d16;
    const int64_t N = static_cast<int64_t>(hn::Lanes(d32));
    // A 32-bit lane can take 65536 samples of magnitude 32768 without passing 2^31.
    constexpr int64_t kAddsPerFlush = 32768;
    HWY_ALIGN int32_t lanes[HWY_MAX_BYTES / sizeof(int32_t)];
    int64_t total = 0;
    int64_t i = 0;
    while (n - i >= N) {
        const int64_t stop = i + std::min<int64_t>((n - i) / N, kAddsPerFlush) * N;
        auto acc = hn::Zero(d32);
        for (; i < stop; i += N) acc = hn::Add(acc, hn::PromoteTo(d32, hn::LoadU(d16, s + i)));
        hn::Store(acc, d32, lanes);
        for (int64_t j = 0; j < N; ++j) total += lanes[j];
    }
    for (; i < n; ++i) total += s[i];
    return total;
}

template <bool kPeak>
int32_t SubtractOffsetT(int16_t* s, int64_t n, int16_t offset) {
    const D16 d;
    const hn::RebindToUnsigned<D16> du;
    const int64_t N = static_cast<int64_t>(hn::Lanes(d));
    const auto off = hn::Set(d, offset);
    auto peak = hn::Zero(du);
    int64_t i = 0;
    for (; i + N <= n; i += N) {
        const auto v = hn::SaturatedSub(hn::LoadU(d, s + i), off);
        hn::StoreU(v, d, s + i);
        // |-32768| stays 0x8000, which read unsigned is 32768.
        if constexpr (kPeak) peak = hn::Max(peak, hn::BitCast(du, hn::Abs(v)));
    }
    int32_t tailPeak = 0;
    for (; i < n; ++i) {
        s[i] = static_cast<int16_t>(std::clamp<int32_t>(s[i] - offset, -32768, 32767));
        if constexpr (kPeak) tailPeak = std::max(tailPeak, magnitude(s[i]));
    }
    if constexpr (kPeak) {
        return std::max<int32_t>(tailPeak, hn::GetLane(hn::MaxOfLanes(du, peak)));
    }
    return 0;
}

void SubtractOffset(int16_t* s, int64_t n, int16_t offset) { SubtractOffsetT<false>(s, n, offset); }
int32_t SubtractOffsetPeak(int16_t* s, int64_t n, int16_t offset) { return SubtractOffsetT<true>(s, n, offset); }

int32_t PeakMagnitude(const int16_t* s, int64_t n) {
    const D16 d;
    const hn::RebindToUnsigned<D16> du;
    const int64_t N = static_cast<int64_t>(hn::Lanes(d));
    auto peak = hn::Zero(du);
    int64_t i = 0;
    for (; i + N <= n; i += N) peak = hn::Max(peak, hn::BitCast(du, hn::Abs(hn::LoadU(d, s + i))));
    int32_t tailPeak = 0;
    for (; i < n; ++i) tailPeak = std::max(tailPeak, magnitude(s[i]));
    return std::max<int32_t>(tailPeak, hn::GetLane(hn::MaxOfLanes(du, peak)));
}

// A scan window is 250 pairs: whole vectors from its start, then one vector
// ending at its last pair, which overlaps the one before it.
void WindowCrossings(const int16_t* s, int64_t e, int16_t L, uint64_t bits[4]) {
    const D16 d;
    const int64_t N = static_cast<int64_t>(hn::Lanes(d));
    const auto level = hn::Set(d, L);
    bits[0] = bits[1] = bits[2] = bits[3] = 0;
    // Setting a bit twice where vectors overlap changes nothing.
    auto put = [&](int64_t p, uint64_t m) {
        const int64_t word = p / 64, shift = p % 64;
        bits[word] |= m << shift;
        if (shift != 0 && word + 1 < 4) bits[word + 1] |= m >> (64 - shift);
    };
    int64_t p = 0;
    for (; p + N <= 250; p += N) put(p, maskBits(d, upwardCrossings(d, s, e + p, level)));
    if (p < 250) put(250 - N, maskBits(d, upwardCrossings(d, s, e + 250 - N, level)));
}

int64_t NextBusyWindow(const int16_t* s, int64_t e, int64_t end, int16_t L, int minCount) {
    const D16 d;
    const int64_t N = static_cast<int64_t>(hn::Lanes(d));
    const auto level = hn::Set(d, L);
    const int64_t whole = 250 / N * N;
    // Lanes of the last, overlapping vector that the whole vectors have not counted.
    const auto fresh = hn::Not(hn::FirstN(d, static_cast<size_t>(whole - (250 - N))));
    for (; e < end; e += 250) {
        int64_t count = 0;
        for (int64_t p = 0; p < whole; p += N) {
            count += static_cast<int64_t>(hn::CountTrue(d, upwardCrossings(d, s, e + p, level)));
        }
        if (whole < 250) {
            count += static_cast<int64_t>(hn::CountTrue(d, hn::And(upwardCrossings(d, s, e + 250 - N, level), fresh)));
        }
        if (count >= minCount) return e;
    }
    return e;
}

int64_t FindEvents(const int16_t* s, int64_t from, int64_t to, int16_t Z, uint16_t* offsets) {
    const D16 d;
    const int64_t N = static_cast<int64_t>(hn::Lanes(d));
    const auto up = hn::Set(d, Z);
    const auto down = hn::Set(d, static_cast<int16_t>(-Z));
    int64_t count = 0;
    int64_t i = from;
    for (; i + N <= to; i += N) {
        const auto a = hn::LoadU(d, s + i);
        const auto b = hn::LoadU(d, s + i + 1);
        // a <= Z < b, or a > -Z >= b.
        const auto events = hn::Or(hn::AndNot(hn::Gt(a, up), hn::Gt(b, up)), hn::AndNot(hn::Gt(b, down), hn::Gt(a, down)));
        if (hn::AllFalse(d, events)) continue;
        for (uint64_t bits = maskBits(d, events); bits != 0; bits &= bits - 1) {
            offsets[count++] = static_cast<uint16_t>(i - from + __builtin_ctzll(bits));
        }
    }
    for (; i < to; ++i) {
        const int32_t a = s[i], b = s[i + 1];
        if ((a <= Z && b > Z) || (a > -Z && b <= -Z)) offsets[count++] = static_cast<uint16_t>(i - from);
    }
    return count;
}

// The pairs are gathered as 32-bit words at byte offsets: the low half is the
// first sample, the high half the second (little-endian).
void CrossingFractions(const int16_t* s, int64_t from, const uint16_t* offsets, int64_t n, int16_t Z, int32_t* up,
                       float* fraction) {
    using DI = hn::CappedTag<int32_t, kMaxFitLanes>;
    const DI di;
    const hn::Rebind<float, DI> df;
    const hn::Rebind<uint16_t, DI> d16;
    const int64_t N = static_cast<int64_t>(hn::Lanes(di));
    const int32_t* pairs = reinterpret_cast<const int32_t*>(s + from);
    const auto z = hn::Set(di, static_cast<int32_t>(Z));
    int64_t q = 0;
    for (; q + N <= n; q += N) {
        // Byte offsets of the pairs: 2 per sample.
        const auto wide = hn::PromoteTo(hn::RebindToUnsigned<DI>(), hn::LoadU(d16, offsets + q));
        const auto at = hn::ShiftLeft<1>(hn::BitCast(di, wide));
        const auto pair = hn::GatherOffset(di, pairs, at);
        const auto a = hn::ShiftRight<16>(hn::ShiftLeft<16>(pair));
        const auto b = hn::ShiftRight<16>(pair);
        // Upward: a <= Z < b; every other pair given is a downward event.
        hn::StoreU(hn::VecFromMask(di, hn::AndNot(hn::Gt(a, z), hn::Gt(b, z))), di, up + q);
        const auto ma = hn::Abs(a);
        const auto mb = hn::Abs(b);
        hn::StoreU(hn::ConvertTo(df, ma) / hn::ConvertTo(df, hn::Add(ma, mb)), df, fraction + q);
    }
    for (; q < n; ++q) {
        const int32_t a = s[from + offsets[q]], b = s[from + offsets[q] + 1];
        up[q] = (a <= Z && b > Z) ? -1 : 0;
        const int32_t ma = a < 0 ? -a : a;
        const int32_t mb = b < 0 ? -b : b;
        fraction[q] = static_cast<float>(ma) / static_cast<float>(ma + mb);
    }
}

using DF = hn::CappedTag<float, kMaxFitLanes>;

size_t FitLanes() { return hn::Lanes(DF()); }

void FitWindows(const float* t, const float* w, int64_t l0, const int64_t* ends, double* slope, double* intercept,
                double* mse) {
    const DF df;
    const hn::RebindToSigned<DF> di;
    const size_t G = hn::Lanes(df);
    HWY_ALIGN int32_t len[kMaxFitLanes];
    int32_t maxLen = 0;
    for (size_t i = 0; i < G; ++i) {
        len[i] = static_cast<int32_t>(ends[i] - (l0 + static_cast<int64_t>(i)) + 1);
        maxLen = std::max(maxLen, len[i]);
    }

    // Float sums; lane i adds the terms of its window l0 + i, one index per step.
    const auto lenV = hn::Load(di, len);
    const auto c = hn::Sub(hn::LoadU(df, t + l0), hn::Set(df, 1.0f));  // origin t[l] - 1
    auto sx = hn::Zero(df), sxx = hn::Zero(df), sy = hn::Zero(df), sxy = hn::Zero(df);
    for (int32_t j = 0; j < maxLen; ++j) {
        const auto in = hn::RebindMask(df, hn::Lt(hn::Set(di, j), lenV));
        const auto x = hn::Sub(hn::LoadU(df, t + l0 + j), c);
        const auto y = hn::LoadU(df, w + l0 + j);
        sx = hn::IfThenElse(in, hn::Add(sx, x), sx);
        sxx = hn::IfThenElse(in, hn::Add(sxx, hn::Mul(x, x)), sxx);
        sy = hn::IfThenElse(in, hn::Add(sy, y), sy);
        sxy = hn::IfThenElse(in, hn::Add(sxy, hn::Mul(x, y)), sxy);
    }
    HWY_ALIGN float cA[kMaxFitLanes], sxA[kMaxFitLanes], sxxA[kMaxFitLanes], syA[kMaxFitLanes], sxyA[kMaxFitLanes];
    hn::Store(c, df, cA);
    hn::Store(sx, df, sxA);
    hn::Store(sxx, df, sxxA);
    hn::Store(sy, df, syA);
    hn::Store(sxy, df, sxyA);

    // Double stage, as many windows at a time as double lanes allow.
    const hn::CappedTag<double, kMaxFitLanes / 2> dd;
    const hn::Rebind<float, decltype(dd)> dfh;
    const hn::Rebind<int32_t, decltype(dd)> dih;
    const size_t H = hn::Lanes(dd);
    for (size_t h = 0; h < G; h += H) {
        const auto n = hn::PromoteTo(dd, hn::LoadU(dih, len + h));
        const auto sxf = hn::LoadU(dfh, sxA + h);
        const auto syf = hn::LoadU(dfh, syA + h);
        // P = Sx*Sy and Q = Sx*Sx are float products, widened.
        const auto P = hn::PromoteTo(dd, hn::Mul(sxf, syf));
        const auto Q = hn::PromoteTo(dd, hn::Mul(sxf, sxf));
        const auto b = hn::Div(hn::Sub(hn::PromoteTo(dd, hn::LoadU(dfh, sxyA + h)), hn::Div(P, n)),
                               hn::Sub(hn::PromoteTo(dd, hn::LoadU(dfh, sxxA + h)), hn::Div(Q, n)));
        const auto a = hn::Div(hn::Sub(hn::PromoteTo(dd, syf), hn::Mul(hn::PromoteTo(dd, sxf), b)), n);
        const auto ch = hn::LoadU(dfh, cA + h);
        int32_t chunkLen = 0;
        for (size_t i = h; i < h + H; ++i) chunkLen = std::max(chunkLen, len[i]);
        auto sq = hn::Zero(dd);
        for (int32_t j = 0; j < chunkLen; ++j) {
            const auto in = hn::Lt(hn::Set(dd, static_cast<double>(j)), n);
            const auto x = hn::Sub(hn::LoadU(dfh, t + l0 + static_cast<int64_t>(h) + j), ch);
            // x * b in double, rounded to float and widened again.
            const auto v = hn::PromoteTo(dd, hn::DemoteTo(dfh, hn::Mul(hn::PromoteTo(dd, x), b)));
            const auto r = hn::Sub(hn::PromoteTo(dd, hn::LoadU(dfh, w + l0 + static_cast<int64_t>(h) + j)), hn::Add(v, a));
            sq = hn::IfThenElse(in, hn::Add(sq, hn::Mul(r, r)), sq);
        }
        hn::StoreU(b, dd, slope + h);
        hn::StoreU(a, dd, intercept + h);
        hn::StoreU(hn::Div(sq, n), dd, mse + h);
    }
}

using DD = hn::CappedTag<double, kMaxFitLanes / 2>;

size_t TraceFitLanes() { return hn::Lanes(DD()); }

// regressionFrom's error for windows of equal length: no lane ever stops early.
void TraceFitErrors(const float* T, const double* F, int64_t first, int64_t points, double* mse) {
    const DD dd;
    const hn::Rebind<float, DD> dfh;
    const auto times = [&](int64_t j) { return hn::PromoteTo(dd, hn::LoadU(dfh, T + first + j)); };
    // Origin T[first] - 1, subtracted in float and widened.
    const auto c = hn::PromoteTo(dd, hn::Sub(hn::LoadU(dfh, T + first), hn::Set(dfh, 1.0f)));
    const auto n = hn::Set(dd, static_cast<double>(points));
    auto sx = hn::Zero(dd), sxx = hn::Zero(dd), sy = hn::Zero(dd), sxy = hn::Zero(dd);
    for (int64_t j = 0; j < points; ++j) {
        const auto x = hn::Sub(times(j), c);
        const auto y = hn::LoadU(dd, F + first + j);
        sx = hn::Add(sx, x);
        sxx = hn::Add(sxx, hn::Mul(x, x));
        sy = hn::Add(sy, y);
        sxy = hn::Add(sxy, hn::Mul(x, y));
    }
    const auto b = hn::Div(hn::Sub(sxy, hn::Div(hn::Mul(sx, sy), n)), hn::Sub(sxx, hn::Div(hn::Mul(sx, sx), n)));
    const auto a = hn::Div(hn::Sub(sy, hn::Mul(sx, b)), n);
    auto sq = hn::Zero(dd);
    for (int64_t j = 0; j < points; ++j) {
        const auto r = hn::Sub(hn::LoadU(dd, F + first + j), hn::Add(hn::Mul(hn::Sub(times(j), c), b), a));
        sq = hn::Add(sq, hn::Mul(r, r));
    }
    hn::StoreU(hn::Div(sq, n), dd, mse);
}

const char* ActiveTargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace batsift::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace batsift {

KernelPath defaultKernelPath() {
    static const KernelPath path = [] {
        const char* v = std::getenv("BATSIFT_KERNELS");
        if (!v) {
            // Without SSSE3 only the one-lane kernels remain, slower than the plain code.
            const int64_t best = kernels::availableTargets().front();
            return (best == HWY_SCALAR || best == HWY_EMU128) ? KernelPath::Scalar : KernelPath::Simd;
        }
        if (std::string_view(v) == "scalar") return KernelPath::Scalar;
        // An instruction set by name (AVX3, AVX2, SSE4, ...): the better ones stay unused.
        for (int64_t target : kernels::availableTargets()) {
            if (strcasecmp(v, kernels::targetName(target)) == 0) hwy::DisableTargets(target - 1);
        }
        return KernelPath::Simd;
    }();
    return path;
}

namespace kernels {

HWY_EXPORT(SumSamples);
HWY_EXPORT(SubtractOffset);
HWY_EXPORT(SubtractOffsetPeak);
HWY_EXPORT(PeakMagnitude);
HWY_EXPORT(WindowCrossings);
HWY_EXPORT(NextBusyWindow);
HWY_EXPORT(FindEvents);
HWY_EXPORT(CrossingFractions);
HWY_EXPORT(FitLanes);
HWY_EXPORT(FitWindows);
HWY_EXPORT(TraceFitLanes);
HWY_EXPORT(TraceFitErrors);
HWY_EXPORT(ActiveTargetName);

int64_t sumSamples(const int16_t* s, int64_t n) { return HWY_DYNAMIC_DISPATCH(SumSamples)(s, n); }
void subtractOffset(int16_t* s, int64_t n, int16_t offset) { HWY_DYNAMIC_DISPATCH(SubtractOffset)(s, n, offset); }
int32_t subtractOffsetPeak(int16_t* s, int64_t n, int16_t offset) {
    return HWY_DYNAMIC_DISPATCH(SubtractOffsetPeak)(s, n, offset);
}
int32_t peakMagnitude(const int16_t* s, int64_t n) { return HWY_DYNAMIC_DISPATCH(PeakMagnitude)(s, n); }
void windowCrossings(const int16_t* s, int64_t e, int16_t L, uint64_t bits[4]) {
    HWY_DYNAMIC_DISPATCH(WindowCrossings)(s, e, L, bits);
}
int64_t nextBusyWindow(const int16_t* s, int64_t e, int64_t end, int16_t L, int minCount) {
    return HWY_DYNAMIC_DISPATCH(NextBusyWindow)(s, e, end, L, minCount);
}
int64_t findEvents(const int16_t* s, int64_t from, int64_t to, int16_t Z, uint16_t* offsets) {
    return HWY_DYNAMIC_DISPATCH(FindEvents)(s, from, to, Z, offsets);
}
void crossingFractions(const int16_t* s, int64_t from, const uint16_t* offsets, int64_t n, int16_t Z, int32_t* up,
                       float* fraction) {
    HWY_DYNAMIC_DISPATCH(CrossingFractions)(s, from, offsets, n, Z, up, fraction);
}
size_t fitLanes() { return HWY_DYNAMIC_DISPATCH(FitLanes)(); }
void fitWindows(const float* t, const float* w, int64_t l0, const int64_t* ends, double* slope, double* intercept,
                double* mse) {
    HWY_DYNAMIC_DISPATCH(FitWindows)(t, w, l0, ends, slope, intercept, mse);
}

size_t traceFitLanes() { return HWY_DYNAMIC_DISPATCH(TraceFitLanes)(); }
void traceFitErrors(const float* T, const double* F, int64_t first, int64_t points, double* mse) {
    HWY_DYNAMIC_DISPATCH(TraceFitErrors)(T, F, first, points, mse);
}

std::vector<int64_t> availableTargets() {
    std::vector<int64_t> targets;
    // Lower bits are the better targets.
    for (int64_t bits = hwy::SupportedTargets() & HWY_TARGETS; bits != 0; bits &= bits - 1) {
        targets.push_back(bits & -bits);
    }
    return targets;
}
const char* targetName(int64_t target) { return hwy::TargetName(target); }
const char* activeTargetName() { return HWY_DYNAMIC_DISPATCH(ActiveTargetName)(); }
void forceTargetForTesting(int64_t target) { hwy::SetSupportedTargetsForTest(target); }

}  // namespace kernels
}  // namespace batsift
#endif  // HWY_ONCE
