// Call segmentation and measures: the trace cut into calls by short line fits,
// and one CallRecord per call long enough.
//
// Precision: fits on the trace in double (regressionFrom; on the vector path
// the segmentation's fits of several windows at once, with the same
// operations), line values, times and sizes in float, as the types of the
// locals show.
#include <algorithm>
#include <string>

#include "detector/DetectorKernels.h"
#include "detector/QVFindCalls.h"

namespace batsift {
namespace {

constexpr int64_t kMaxSegments = 199;  // segments per search (lists hold 200)

}  // namespace

int64_t QVFindCalls::searchForCallFrom(int64_t from, int64_t to) {
    if (!buildTrace(from, to)) return 0;
    const CallRecord* lastRecord = measureSegments(segmentTrace());
    restoreTraceCapacity();
    if (!lastRecord) return 0;
    // Two truncated 32-bit values added as 32-bit integers (wrapping), then widened.
    const uint32_t end = static_cast<uint32_t>(lastRecord->intValue("Startsample")) +
                         static_cast<uint32_t>(tdaten->back().intValue("Sizesample"));
    return static_cast<int64_t>(static_cast<int32_t>(end));
}

std::vector<TraceSegment> QVFindCalls::segmentTrace() {
    const int64_t m = std::clamp<int64_t>(saturatingTruncToInt64(zcTimeData[0]), 0, zcDataSize - 1);
    const float* T = zcTimeData;
    const int64_t S = srahead;
    const int64_t G = mincallint;
    const float E = formse;
    std::vector<TraceSegment> segments;
    int64_t b = 0;

    // Largest neighbour difference over first..last, truncated; 0 for one point.
    auto gapOver = [&](int64_t first, int64_t last) -> int64_t {
        float gmax = 0.0f;
        for (int64_t j = first; j < last; ++j) gmax = std::max(gmax, T[j + 1] - T[j]);
        return saturatingTruncToInt64(gmax);
    };
    auto firstGapIndex = [&](int64_t first, int64_t last) -> int64_t {
        const float Gf = static_cast<float>(G);
        for (int64_t j = first; j < last; ++j) {
            if (T[j + 1] - T[j] > Gf) return j;
        }
        return last;
    };
    auto pushSegment = [&](int64_t start, int64_t end, int64_t size) {
        segments.push_back({start, end, size});
        ++b;
    };
    // Error of the window N .. N+S-1, rounded to float. The vector path fits the
    // next few windows at once, while their points lie inside the trace.
    const bool simd = kernelPath == KernelPath::Simd;
    const int64_t lanes = simd ? static_cast<int64_t>(kernels::traceFitLanes()) : 0;
    double ahead[kernels::kMaxFitLanes / 2];
    int64_t aheadFirst = 0, aheadCount = 0;
    auto windowError = [&](int64_t N) -> float {
        if (simd && (N < aheadFirst || N >= aheadFirst + aheadCount) && N + lanes - 1 + S - 1 <= m) {
            kernels::traceFitErrors(zcTimeData, zcFreqData, N, S, ahead);
            aheadFirst = N;
            aheadCount = lanes;
        }
        if (N >= aheadFirst && N < aheadFirst + aheadCount) return static_cast<float>(ahead[N - aheadFirst]);
        float A, B;
        return static_cast<float>(regressionFrom(N, N + S - 1, &A, &B));
    };

    // srahead below 1 is taken as 1: a one-point fit has no error, so no call opens.
    if (S >= 1 && S <= m) {
        bool open = false;
        int64_t openIdx = 0;
        float startTime = 0.0f;
        int64_t Nw = 1;
        for (;;) {
            const int64_t Lw = Nw + S - 1;
            const float err = windowError(Nw);
            const int64_t gap = gapOver(Nw, Lw);
            if (gap > G) {
                if (open) {
                    const int64_t j = firstGapIndex(Nw, Lw);
                    pushSegment(openIdx, j, saturatingTruncToInt64(T[j] - startTime));
                    open = false;
                }
            } else if (E >= err) {
                if (!open) {
                    open = true;
                    openIdx = Nw;
                    startTime = T[Nw];
                }
            } else if (err > E && open) {
                pushSegment(openIdx, Lw - 1, saturatingTruncToInt64(T[Lw - 1] - startTime));
                open = false;
            }
            if (Nw + S > m) break;
            ++Nw;
            if (b >= kMaxSegments) break;
        }
        if (open) {
            if (Nw + 1 < m) {
                float A, B;
                const float err = static_cast<float>(regressionFrom(Nw + 1, m, &A, &B));
                const int64_t gap = gapOver(Nw + 1, m);
                if (gap > G) {
                    const int64_t j = firstGapIndex(Nw + 1, m);
                    pushSegment(openIdx, j, saturatingTruncToInt64(T[j] - startTime));
                } else if (E >= err) {
                    pushSegment(openIdx, m, saturatingTruncToInt64(T[m] - startTime));
                } else {
                    pushSegment(openIdx, m, saturatingTruncToInt64(T[m - 1] - startTime));
                }
            } else {
                pushSegment(openIdx, m, saturatingTruncToInt64(T[m] - startTime));
            }
        }
    }
    return segments;
}

const CallRecord* QVFindCalls::measureSegments(const std::vector<TraceSegment>& segments) {
    const float* T = zcTimeData;
    const int64_t m = std::clamp<int64_t>(saturatingTruncToInt64(zcTimeData[0]), 0, zcDataSize - 1);
    const int32_t W = std::max<int32_t>(zcWindowSize.load(), 1);
    const double Wd = static_cast<double>(W);
    const float halfW = static_cast<float>(W / 2);
    const int64_t sf = sampleFactor;
    const int64_t d10 = sf / 10, d20 = sf / 20;  // 0.1 ms and 0.05 ms in samples
    const float D10 = static_cast<float>(d10), D20 = static_cast<float>(d20);
    const float tc = time_correct;
    const CallRecord* lastRecord = nullptr;

    // Fit over first..last clamped to the trace; the line value at x is ((x - o) * B) + A.
    struct Line {
        float A = 0, B = 0, o = 0;
        float at(float x) const { return ((x - o) * B) + A; }
    };
    auto fitLine = [&](int64_t first, int64_t last) {
        first = std::clamp<int64_t>(first, 1, m);
        last = std::clamp<int64_t>(last, first, m);
        Line line;
        regressionFrom(first, last, &line.A, &line.B);
        line.o = T[first] - 1.0f;
        return line;
    };
    // Five points from the cursor on, or the last five of the segment.
    auto fitAtCursor = [&](int64_t c, int64_t e) {
        return (c + 4 > e) ? fitLine(e - 4, e) : fitLine(c, c + 4);
    };

    for (const TraceSegment& seg : segments) {
        const int64_t sIdx = seg.start, eIdx = seg.end, z = seg.size;
        if (z < 250) continue;

        const float ss = static_cast<float>(Wd * (-0.5) + static_cast<double>(T[sIdx]));
        const float startMs = tc * ss;
        int64_t e1 = sIdx + 1;
        while (e1 < m && !(T[e1] - T[sIdx] > D10)) ++e1;
        const Line first = fitLine(sIdx, e1);

        // Keys are added as they first appear, each once (no look-up); the
        // extension below replaces three of them.
        CallRecord rec;
        rec.addInt("Startsample", saturatingTruncToInt32(ss));
        rec.addFloat("Start", startMs);
        rec.addFloat("SFreq", first.at(ss));
        const float x1 = ss + D10;
        rec.addFloat("Freq1", first.at(x1));
        rec.addFloat("Time1", (tc * x1) - startMs);
        const float x2 = ss + static_cast<float>(2 * d10);
        rec.addFloat("Freq2", first.at(x2));
        rec.addFloat("Time2", (tc * x2) - startMs);

        int64_t p = 3;
        int64_t c = sIdx;
        float tp = static_cast<float>(static_cast<double>(sf) * (static_cast<double>(startMs) + 0.2));
        float pt = x2;
        for (;;) {
            if (T[eIdx] <= T[c]) break;
            if (T[eIdx] + D20 < tp + D10) break;
            bool moved = false;
            if (tp + D10 > T[c]) {
                ++c;
                moved = true;
            }
            if (T[c] < pt) {
                if (!moved) break;  // the cursor could never move on: no further point
                continue;
            }
            const float et = static_cast<float>(static_cast<double>(sf) *
                                                (static_cast<double>(p) * 0.1 + static_cast<double>(startMs)));
            while (T[c] > et && c > 1) --c;
            const Line line = fitAtCursor(c, eIdx);
            rec.addFloat("Freq" + std::to_string(p), line.at(et));
            rec.addFloat("Time" + std::to_string(p), (tc * et) - startMs);
            pt = et;
            tp = et;
            ++p;
        }

        const float tEnd = tp + D10;
        const Line endLine = (c + 4 <= eIdx) ? fitLine(c, c + 4) : fitLine(eIdx - 4, eIdx);
        const float eFreq = endLine.at(tEnd);
        const float len = tEnd - ss;
        rec.addFloat("EFreq", eFreq);
        rec.addFloat("Size", tc * len);
        rec.addInt("Sizesample", saturatingTruncToInt32(len));

        if ((T[eIdx] + halfW) - D10 > tEnd) {
            rec.addFloat("Freq" + std::to_string(p), eFreq);
            rec.addFloat("Time" + std::to_string(p), (tc * tEnd) - startMs);
            const Line tail = fitLine(eIdx - 4, eIdx);
            const float tEnd2 = tEnd + D10;
            const float len2 = tEnd2 - ss;
            rec.setFloat("EFreq", tail.at(tEnd2));
            rec.setFloat("Size", tc * len2);
            rec.setInt("Sizesample", saturatingTruncToInt32(len2));
        }
        tdaten->push_back(std::move(rec));
        lastRecord = &tdaten->back();
    }

    return lastRecord;
}

}  // namespace batsift
