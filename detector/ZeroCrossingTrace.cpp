// Zero-crossing trace: crossing extraction with hysteresis and the sliding
// straight-line fit, the line fit on the trace, and the trace arrays' capacity.
//
// Precision: float is 32-bit and double 64-bit IEEE throughout; every local's
// type is the precision of its step. The sliding fit's sums are formed afresh
// for every window, in index order, in float; its slope, intercept and mean
// squared residual in double.
#include <algorithm>
#include <cmath>

#include "DetectorStorage.h"
#include "PlatformLog.h"
#include "QVFindCalls.h"
#include "ZeroCrossing.h"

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
    for (int64_t i = from; i < to; ++i) {
        const CrossingEvent ev = crossingEvent(s[i], s[i + 1], Z);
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
    }

    // ---- Sliding fit over the crossing series.
    const float* tt = timeS.data;
    const float* ww = waveS.data;
    const float Wf = static_cast<float>(W);
    const double Wd = static_cast<double>(W);
    const float halfW = static_cast<float>(W / 2);
    int64_t m = 0;
    if (k > 0) {
        int64_t M = 0;
        for (int64_t l = 0; l < k; ++l) {
            const float base = std::trunc(tt[l]);
            if (M < l) M = l;
            while (M + 1 <= k - 1 && tt[M + 1] - base <= Wf) ++M;

            const float c = tt[l] - 1.0f;
            float Sx = 0.0f, Sxx = 0.0f, Sy = 0.0f, Sxy = 0.0f;
            for (int64_t j = l; j <= M; ++j) {
                const float x = tt[j] - c;
                Sx += x;
                Sxx += x * x;
                Sy += ww[j];
                Sxy += x * ww[j];
            }
            const double n = static_cast<double>(M - l + 1);
            const float P = Sx * Sy;
            const float Q = Sx * Sx;
            const double bSlope = (static_cast<double>(Sxy) - static_cast<double>(P) / n) /
                                  (static_cast<double>(Sxx) - static_cast<double>(Q) / n);
            const double aInt = (static_cast<double>(Sy) - static_cast<double>(Sx) * bSlope) / n;
            double sq = 0.0;
            for (int64_t j = l; j <= M; ++j) {
                const float x = tt[j] - c;
                const double v = static_cast<double>(static_cast<float>(static_cast<double>(x) * bSlope));
                const double r = static_cast<double>(ww[j]) - (v + aInt);
                sq += r * r;
            }
            const double mse = sq / n;
            if (static_cast<double>(mseLimit) >= mse) {
                const double h = static_cast<double>((halfW + tt[l]) - c);
                const double R = aInt + bSlope * h;
                if (0.0 < R && R < 60.0) {
                    zcTimeData[m + 1] = static_cast<float>(static_cast<double>(tt[l]) + 0.5 * Wd);
                    zcFreqData[m + 1] = 1.0 / (R * static_cast<double>(time_correct));
                    ++m;
                }
            }
            if (M == k - 1 && 0.75 * Wd > static_cast<double>(tt[k - 1] - tt[l])) break;
        }
    }
    zcTimeData[0] = static_cast<float>(m);
    return true;  // the scratch arrays are released here, by their owners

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
