// Coarse call scan: windows of 250 samples, upward crossings of a fixed level,
// the regularity of their intervals, and the candidate ranges handed to the
// search.
//
// Precision: crossing positions and intervals are exact integers; the mean
// irregularity is summed and divided in double.
#include <cstdlib>

#include "detector/DetectorKernels.h"
#include "detector/QVFindCalls.h"

namespace batsift {
namespace {

// The crossings of one scan window, in order, as intervals between positions.
struct IntervalList {
    int64_t intervals[150];  // at most 124 fit in a window
    int64_t j = 0, span = 0, lastPos = -1;

    void crossingAt(int64_t pos) {
        if (lastPos >= 0 && j < 150) {
            intervals[j++] = pos - lastPos;
            span += pos - lastPos;
        }
        lastPos = pos;
    }

    QVFindCalls::WindowStats classify(float smooth, int64_t samplehi) const {
        using WindowClass = QVFindCalls::WindowClass;
        QVFindCalls::WindowStats w;
        w.intervals = j;
        w.span = span;
        if (j < 7) {
            w.cls = WindowClass::Quiet;
            return w;
        }
        // Mean absolute second difference over k = 3 .. j-1 (j - 3 terms), in double.
        double sum = 0.0;
        for (int64_t k = 3; k <= j - 1; ++k) {
            sum += static_cast<double>(std::llabs(intervals[k - 1] - 2 * intervals[k - 2] + intervals[k - 3]));
        }
        const double S = sum / static_cast<double>(j - 3);
        const double smoothD = static_cast<double>(smooth);
        w.irregularity = S;
        if (S <= smoothD && span >= samplehi) {
            w.cls = WindowClass::CallLike;
        } else if (S > smoothD && span < samplehi) {
            w.cls = WindowClass::Quiet;
        } else {
            w.cls = WindowClass::Neither;
        }
        return w;
    }
};

}  // namespace

int64_t QVFindCalls::findCalls() {
    const int64_t N = soundData ? soundData->sampleCount() : 0;
    // Sample factors below 10 (sample rates under 10 kHz) cannot hold bat calls and
    // would leave the 0.1 ms steps of the measures without length: no scan.
    if (N - 251 <= 0 || sampleFactor < 10 || !zcTimeData || !zcFreqData) {
        return static_cast<int64_t>(tdaten->size());
    }
    const int16_t* s = soundData->samples();
    // Level in single, truncated; compared with samples as 64-bit integers.
    const int64_t L = saturatingTruncToInt64(zfthreshold() * 32768.0f);
    const int64_t back = 30 * sampleFactor;  // 30 ms in samples

    // The vector path skips windows with fewer than 8 crossings (fewer than 7
    // intervals: quiet) while no candidate is open, since only call-like windows
    // matter then. Levels a 16-bit sample cannot reach the other way take the
    // scalar path; no window crosses them.
    const bool simd = kernelPath == KernelPath::Simd && L >= -32768 && L < 32767;
    const int16_t l16 = simd ? static_cast<int16_t>(L) : 0;

    int64_t e = 0, pendingStart = 0, quietCount = 0, lastEnd = 0;
    do {
        WindowClass cls;
        if (simd) {
            if (pendingStart == 0) {
                e = kernels::nextBusyWindow(s, e, N - 251, l16, 8);
                if (e >= N - 251) break;
            }
            uint64_t bits[4];
            kernels::windowCrossings(s, e, l16, bits);
            IntervalList list;
            for (int64_t word = 0; word < 4; ++word) {
                for (uint64_t b = bits[word]; b != 0; b &= b - 1) list.crossingAt(e + word * 64 + __builtin_ctzll(b) + 1);
            }
            cls = list.classify(smooth, samplehi).cls;
        } else {
            cls = classifyWindow(s, e, L, smooth, samplehi).cls;
        }
        const bool callLike = cls == WindowClass::CallLike;
        const bool quiet = cls == WindowClass::Quiet;
        if (callLike) {
            if (pendingStart == 0) {
                int64_t start = e - back;
                if (start < 1) start = 1;
                if (lastEnd != 0 && start < lastEnd) start = lastEnd + 1;
                pendingStart = start;
                quietCount = 0;
            }
        } else if (quiet && pendingStart != 0) {
            if (quietCount < 2) {
                ++quietCount;
            } else {
                int64_t to = e + back;
                if (to >= N) to = N - 1;
                const int64_t from = pendingStart;
                const int64_t result = searchForCallFrom(from, to);
                if (onSearch) onSearch(from, to, result);
                lastEnd = result;
                pendingStart = 0;
                quietCount = 0;
                // The end of a measured call lies after from; should odd settings
                // break that, the scan goes on from 'to' so that it always advances.
                e = (result != 0 && result > from) ? result : to;
            }
        }
        e += 250;
    } while (e < N - 251);
    return static_cast<int64_t>(tdaten->size());
}

QVFindCalls::WindowStats QVFindCalls::classifyWindow(const int16_t* s, int64_t e, int64_t L, float smooth,
                                                    int64_t samplehi) {
    // Upward crossings of L in pairs (s[i], s[i+1]), i = e .. e+249; at most 124
    // intervals fit in a window, 150 are kept.
    IntervalList list;
    // Most windows of a recording hold no crossing of the level at all: count
    // them first with a loop the compiler vectorises, and follow positions only
    // where there are two or more.
    if (L >= -32768 && L < 32767) {
        const int16_t l16 = static_cast<int16_t>(L);
        int count = 0;
        for (int64_t i = e; i < e + 250; ++i) count += (s[i] <= l16) & (s[i + 1] > l16);
        if (count < 2) return WindowStats{};
    }
    for (int64_t i = e; i < e + 250; ++i) {
        if (s[i] <= L && s[i + 1] > L) list.crossingAt(i + 1);
    }
    return list.classify(smooth, samplehi);
}

}  // namespace batsift
