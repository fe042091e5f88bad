// Zero-crossing trace: crossing extraction with hysteresis and the sliding
// straight-line fit, the line fit on the trace, and the trace arrays' capacity.
//
// Precision: float is 32-bit and double 64-bit IEEE throughout; every local's
// type is the precision of its step. The sliding fit's sums are formed afresh
// for every window, in index order, in float; its slope, intercept and mean
// squared residual in double.
#include <algorithm>
#include <cmath>

#include "detector/DetectorKernels.h"
#include "detector/DetectorStorage.h"
#include "base/PlatformLog.h"
#include "detector/QVFindCalls.h"
#include "detector/ZeroCrossing.h"

namespace batsift {

bool QVFindCalls::growTraceArrays(int64_t newSize) {
    float* t = static_cast<float*>(reallocate(zcTimeData, sizeof(float) * static_cast<size_t>(newSize)));
    if (!t) {
        platformLog("Remalloc bug in TimeData");
        return false;
    }
    zcTimeData = t;
    double* f = static_cast<double*>(reallocate(zcFreqData, sizeof(double) * static_cast<size_t>(newSize)));
    if (!f) {
        platformLog("Remalloc bug in FreqData");
        return false;
    }
    zcFreqData = f;
    return true;
}

void QVFindCalls::restoreTraceCapacity() {
    if (zcDataSize <= kTraceCapacity) return;
    zcDataSize = kTraceCapacity;
    // Shrinking: on failure the larger array stays in use, which is still large enough.
    if (float* t = static_cast<float*>(reallocate(zcTimeData, sizeof(float) * kTraceCapacity))) {
        zcTimeData = t;
    } else {
        platformLog("Remalloc bug in TimeData");
    }
    if (double* f = static_cast<double*>(reallocate(zcFreqData, sizeof(double) * kTraceCapacity))) {
        zcFreqData = f;
    } else {
        platformLog("Remalloc bug in FreqData");
    }
}

bool QVFindCalls::buildTrace(int64_t from, int64_t to) {
    if (!soundData || !zcTimeData || !zcFreqData) return false;
    const int64_t N = soundData->sampleCount();
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, N - 1);
    const int16_t* s = soundData->samples();
    // Levels beyond twice full scale compare with 16-bit samples as full scale
    // twice would; limiting them keeps -Z representable for any setting.
    const int64_t Z = std::clamp<int64_t>(zeroThres, -65536, 65536);
    // Window sizes below one sample are taken as one sample: such windows hold at
    // most one crossing interval, are never accepted, and give no trace.
    const int32_t W = std::max<int32_t>(zcWindowSize.load(), 1);
    const float mseLimit = zcMse.load();
    const bool simd = kernelPath == KernelPath::Simd;

    // ---- Crossing extraction with hysteresis at +-Z.
    Scratch timeS, waveS;
    timeS.data = static_cast<float*>(reallocate(nullptr, sizeof(float) * static_cast<size_t>(zcDataSize)));
    if (!timeS.data) {
        platformLog("Malloc problem for time");
        zcTimeData[0] = 0.0f;
        return false;
    }
    waveS.data = static_cast<float*>(reallocate(nullptr, sizeof(float) * static_cast<size_t>(zcDataSize)));
    if (!waveS.data) {
        platformLog("Malloc problem for wave");
        zcTimeData[0] = 0.0f;
        return false;
    }

    int64_t k = 0;
    CrossingState state;
    // Feeds the event of pair (i, i+1), if it is one, to the crossing state;
    // doubles every array when the series fills them. False after an
    // allocation failure (trace emptied).
    auto examine = [&](int64_t i, CrossingEvent ev) {
        if (ev.kind != CrossingKind::None &&
            state.onEvent(ev.kind, i, ev.fraction, &waveS.data[k], &timeS.data[k])) {
            ++k;
        }
        if (k == zcDataSize) {
            const int64_t newSize = zcDataSize * 2;
            float* t = static_cast<float*>(reallocate(timeS.data, sizeof(float) * static_cast<size_t>(newSize)));
            if (!t) {
                platformLog("Malloc problem for time");
                restoreTraceCapacity();
                zcTimeData[0] = 0.0f;
                return false;
            }
            timeS.data = t;
            float* w = static_cast<float*>(reallocate(waveS.data, sizeof(float) * static_cast<size_t>(newSize)));
            if (!w) {
                platformLog("Malloc problem for wave");
                restoreTraceCapacity();
                zcTimeData[0] = 0.0f;
                return false;
            }
            waveS.data = w;
            if (!growTraceArrays(newSize)) {
                // Both arrays still hold at least zcDataSize entries.
                restoreTraceCapacity();
                zcTimeData[0] = 0.0f;
                return false;
            }
            zcDataSize = newSize;
        }
        return true;
    };
    if (simd && Z >= -32767 && Z <= 32767) {
        // Only pairs that are events change the state: the kernels find them
        // and measure them, chunk by chunk, and each goes to the state in
        // order as in the scalar loop.
        uint16_t offsets[kernels::kEventChunk];
        int32_t up[kernels::kEventChunk];
        float fractions[kernels::kEventChunk];
        for (int64_t i = from; i < to; i += kernels::kEventChunk) {
            const int64_t end = std::min(to, i + kernels::kEventChunk);
            const int64_t n = kernels::findEvents(s, i, end, static_cast<int16_t>(Z), offsets);
            kernels::crossingFractions(s, i, offsets, n, static_cast<int16_t>(Z), up, fractions);
            for (int64_t q = 0; q < n; ++q) {
                const CrossingEvent ev{up[q] ? CrossingKind::Up : CrossingKind::Down, fractions[q]};
                if (!examine(i + offsets[q], ev)) return false;
            }
        }
    } else {
        for (int64_t i = from; i < to; ++i) {
            if (!examine(i, crossingEvent(s[i], s[i + 1], Z))) return false;
        }
    }

    // ---- Sliding fit over the crossing series.
    const float* tt = timeS.data;
    const float* ww = waveS.data;
    const float Wf = static_cast<float>(W);
    const double Wd = static_cast<double>(W);
    const float halfW = static_cast<float>(W / 2);
    int64_t m = 0;
    // Stores the trace point of window l when its fit is accepted; false when
    // the stop rule ends the fit after window l (M: its last pair).
    auto takeWindow = [&](int64_t l, int64_t M, double bSlope, double aInt, double mse) {
        if (static_cast<double>(mseLimit) >= mse) {
            const float c = tt[l] - 1.0f;
            const double h = static_cast<double>((halfW + tt[l]) - c);
            const double R = aInt + bSlope * h;
            if (0.0 < R && R < 60.0) {
                zcTimeData[m + 1] = static_cast<float>(static_cast<double>(tt[l]) + 0.5 * Wd);
                zcFreqData[m + 1] = 1.0 / (R * static_cast<double>(time_correct));
                ++m;
            }
        }
        return !(M == k - 1 && 0.75 * Wd > static_cast<double>(tt[k - 1] - tt[l]));
    };
    // Last pair of the window at l, moving on from the previous window's M.
    auto windowEnd = [&](int64_t l, int64_t M) {
        const float base = std::trunc(tt[l]);
        if (M < l) M = l;
        while (M + 1 <= k - 1 && tt[M + 1] - base <= Wf) ++M;
        return M;
    };
    int64_t l = 0, M = 0;
    bool more = k > 0;
    if (simd) {
        // Groups of consecutive windows, one per lane, while the group's loads
        // stay inside the series; the rest window by window below.
        const int64_t lanes = static_cast<int64_t>(kernels::fitLanes());
        int64_t ends[kernels::kMaxFitLanes];
        double slope[kernels::kMaxFitLanes], intercept[kernels::kMaxFitLanes], mse[kernels::kMaxFitLanes];
        while (more && l + lanes <= k) {
            int64_t groupM = M, longest = 0;
            for (int64_t i = 0; i < lanes; ++i) {
                groupM = windowEnd(l + i, groupM);
                ends[i] = groupM;
                longest = std::max(longest, groupM - (l + i) + 1);
            }
            // The kernel counts points per window in 32 bits.
            if (l + lanes - 1 + longest - 1 > k - 1 || longest > INT32_MAX) break;
            kernels::fitWindows(tt, ww, l, ends, slope, intercept, mse);
            for (int64_t i = 0; i < lanes && more; ++i) {
                more = takeWindow(l + i, ends[i], slope[i], intercept[i], mse[i]);
            }
            l += lanes;
            M = groupM;
        }
    }
    for (; more && l < k; ++l) {
        M = windowEnd(l, M);
        const CrossingFit fit = fitCrossingWindow(tt, ww, l, M);
        more = takeWindow(l, M, fit.slope, fit.intercept, fit.mse);
    }
    zcTimeData[0] = static_cast<float>(m);
    return true;  // the scratch arrays are released here, by their owners
}

QVFindCalls::CrossingFit QVFindCalls::fitCrossingWindow(const float* t, const float* w, int64_t l, int64_t M) {
    const float c = t[l] - 1.0f;
    float Sx = 0.0f, Sxx = 0.0f, Sy = 0.0f, Sxy = 0.0f;
    for (int64_t j = l; j <= M; ++j) {
        const float x = t[j] - c;
        Sx += x;
        Sxx += x * x;
        Sy += w[j];
        Sxy += x * w[j];
    }
    const double n = static_cast<double>(M - l + 1);
    const float P = Sx * Sy;
    const float Q = Sx * Sx;
    CrossingFit fit;
    fit.slope = (static_cast<double>(Sxy) - static_cast<double>(P) / n) /
                (static_cast<double>(Sxx) - static_cast<double>(Q) / n);
    fit.intercept = (static_cast<double>(Sy) - static_cast<double>(Sx) * fit.slope) / n;
    double sq = 0.0;
    for (int64_t j = l; j <= M; ++j) {
        const float x = t[j] - c;
        const double v = static_cast<double>(static_cast<float>(static_cast<double>(x) * fit.slope));
        const double r = static_cast<double>(w[j]) - (v + fit.intercept);
        sq += r * r;
    }
    fit.mse = sq / n;
    return fit;
}

double QVFindCalls::regressionFrom(int64_t first, int64_t last, float* A, float* B) const {
    const float* T = zcTimeData;
    const double* F = zcFreqData;
    const double c = static_cast<double>(T[first] - 1.0f);
    const double n = static_cast<double>(last - first + 1);
    double Sx = 0, Sxx = 0, Sy = 0, Sxy = 0;
    for (int64_t j = first; j <= last; ++j) {
        const double x = static_cast<double>(T[j]) - c;
        const double y = F[j];
        Sx += x;
        Sxx += x * x;
        Sy += y;
        Sxy += x * y;
    }
    const double b = (Sxy - Sx * Sy / n) / (Sxx - Sx * Sx / n);
    const double a = (Sy - Sx * b) / n;
    double sq = 0;
    for (int64_t j = first; j <= last; ++j) {
        const double x = static_cast<double>(T[j]) - c;
        const double r = F[j] - (x * b + a);
        sq += r * r;
    }
    *A = static_cast<float>(a);
    *B = static_cast<float>(b);
    return sq / n;
}

}  // namespace batsift
