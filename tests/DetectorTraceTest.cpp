// Zero-crossing trace, segmentation and call measures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/PlatformLog.h"
#include "detector/QVFindCalls.h"
#include "tests/Signals.h"
#include "detector/ZeroCrossing.h"

using namespace batsift;
using batsift::test::addTone;

namespace {

// A detector set up to search one block directly, as the scan would.
struct Searcher {
    // det is built from store, so store must be declared first. det.soundData later holds the
    // address of this object's own block, so a Searcher has to stay where it was built while det
    // searches.
    MemorySettingsStore store;
    QVFindCalls det{store};
    SampleBlock block;

    explicit Searcher(std::vector<int16_t> samples, int64_t Z = 300) {
        block = SampleBlock::fromSamples(samples);
        det.setDefaults();
        det.soundData = &block;
        det.sampleCount = block.sampleCount();
        det.zeroThres = Z;
    }
    // Slot 0 of zcTimeData holds the number of trace points as a float; the points themselves fill
    // slots 1 to that count, and zcFreqData uses the same indices.
    int64_t traceCount() const { return static_cast<int64_t>(det.zcTimeData[0]); }
};

// start, length and period count samples. A sample lasts 0.002 ms in these tests, so a period of
// 10 gives 500 / 10 = 50 kHz and a period of 8 gives 62.5 kHz.
std::vector<int16_t> silenceWithTone(int64_t total, int64_t start, int64_t length, double period, double amp) {
    std::vector<int16_t> s(static_cast<size_t>(total), 0);
    addTone(s, start, length, period, amp);
    return s;
}

// Checks what every record must hold, whatever the input.
void expectWellFormed(const CallRecord& r) {
    for (const char* key : {"Startsample", "Sizesample"}) {
        // A failed ASSERT leaves this helper before the dereference below, but the calling test
        // carries on with its next statement.
        ASSERT_TRUE(r.find(key)) << key;
        EXPECT_TRUE(std::holds_alternative<int32_t>(*r.find(key))) << key;
    }
    for (const char* key : {"Start", "SFreq", "Freq1", "Time1", "Freq2", "Time2", "EFreq", "Size"}) {
        ASSERT_TRUE(r.find(key)) << key;
        EXPECT_TRUE(std::holds_alternative<float>(*r.find(key))) << key;
    }
    // Starting from 0 requires Time1 to be above zero as well. The loop ends at the first missing
    // number, so a numbering with a gap is checked up to the gap.
    float prev = 0.0f;
    for (int p = 1; r.has("Time" + std::to_string(p)); ++p) {
        ASSERT_TRUE(r.has("Freq" + std::to_string(p)));
        const float t = r.floatValue("Time" + std::to_string(p));
        EXPECT_GT(t, prev) << "point " << p;
        prev = t;
    }
}

int pointCount(const CallRecord& r) {
    int p = 0;
    while (r.has("Freq" + std::to_string(p + 1))) ++p;
    return p;
}

}  // namespace

TEST(ZeroCrossing, PairEvents) {
    struct Row {
        int32_t a, b;
        CrossingKind kind;
        float fraction;
    };
    // Expected values at level 50. The fraction is |a| / (|a| + |b|), even when both samples have
    // the same sign: 20 and 80 give 20 / 100 = 0.2. Going up, b must exceed the level (51 after 50
    // counts); going down, reaching -50 is enough, while -20 is not. The magnitudes in the last
    // row add up to 65535, more than 16 signed bits can hold.
    const Row rows[] = {
        {-100, 300, CrossingKind::Up, 0.25f},
        {20, 80, CrossingKind::Up, 0.2f},
        {60, -20, CrossingKind::None, 0.0f},
        {60, -50, CrossingKind::Down, 60.0f / 110.0f},
        {50, 51, CrossingKind::Up, 50.0f / 101.0f},
        {-32768, 32767, CrossingKind::Up, 32768.0f / 65535.0f},
    };
    for (const Row& r : rows) {
        CrossingEvent ev = crossingEvent(r.a, r.b, 50);
        EXPECT_EQ(ev.kind, r.kind) << r.a << "," << r.b;
        if (r.kind != CrossingKind::None) {
            EXPECT_EQ(ev.fraction, r.fraction) << r.a << "," << r.b;
        }
    }
}

TEST(ZeroCrossing, UpUpDownUpRecordsOneInterval) {
    CrossingState st;
    float w = 0, mid = 0;
    EXPECT_FALSE(st.onEvent(CrossingKind::Up, 10, 0.25f, &w, &mid));
    EXPECT_EQ(st.last, 10.25f);
    EXPECT_FALSE(st.onEvent(CrossingKind::Up, 20, 0.25f, &w, &mid));
    EXPECT_EQ(st.last, 10.25f);
    EXPECT_FALSE(st.onEvent(CrossingKind::Down, 30, 0.5f, &w, &mid));
    // The Up at 20 had no Down before it and was ignored, so the interval runs from 10.25 to
    // 40.75: 30.5 wide, with its middle at 25.5.
    EXPECT_TRUE(st.onEvent(CrossingKind::Up, 40, 0.75f, &w, &mid));
    EXPECT_EQ(w, 30.5f);
    EXPECT_EQ(mid, 25.5f);
    // The closing Up also opens the next interval: last moves to it, upSeen stays set, and
    // downSeen is cleared to wait for a new Down.
    EXPECT_EQ(st.last, 40.75f);
    EXPECT_TRUE(st.upSeen);
    EXPECT_FALSE(st.downSeen);
}

TEST(ZeroCrossingTrace, CleanTenSamplePeriodTone) {
    Searcher s(silenceWithTone(5000, 1000, 2000, 10.0, 10000.0));
    ASSERT_TRUE(s.det.buildTrace(500, 3500));
    const int64_t m = s.traceCount();
    ASSERT_GT(m, 100);
    const float* T = s.det.zcTimeData;
    const double* F = s.det.zcFreqData;
    EXPECT_NEAR(F[1], 50.0, 1.0);
    for (int64_t j = 2; j <= m; ++j) {
        EXPECT_NEAR(F[j], 50.0, 0.01) << j;
        // The distance between points 1 and 2 is left open; from there on the points follow at one
        // tone period.
        if (j > 2) {
            EXPECT_NEAR(T[j] - T[j - 1], 10.0, 0.001) << j;
        }
    }
    // The first window starts at the first interval's mid-time (about 1000 + 10/2 past
    // the first crossing of the level): its trace time is 100 samples later.
    EXPECT_NEAR(T[1], 1000.0 + 10.0 + 100.0, 6.0);
}

TEST(ZeroCrossingTrace, OddWindowTakesIntervalAtHalfWindowDown) {
    auto times = [](const char* zcwindowsize) {
        Searcher s(silenceWithTone(5000, 1000, 2000, 10.0, 10000.0));
        // The constructor has already run setDefaults on an empty store, so it must run again for
        // the new value to count.
        s.store.setObject("zcwindowsize", zcwindowsize);
        s.det.setDefaults();
        EXPECT_TRUE(s.det.buildTrace(500, 3500));
        // Copied because det's arrays go away with s. Element j of the vector is trace point j +
        // 1.
        return std::vector<float>(s.det.zcTimeData + 1, s.det.zcTimeData + 1 + s.traceCount());
    };
    // The stored value is halved: 400 gives a window of 200 and 402 one of 201, whose halves
    // differ by the 0.5 samples checked below. The order of the calls matters, since zcWindowSize
    // lives outside the detectors and keeps what the later call left.
    std::vector<float> t200 = times("400"), t201 = times("402");
    ASSERT_GT(t201.size(), 50u);
    EXPECT_EQ(zcWindowSize.load(), 201);
    for (size_t j = 1; j < 50; ++j) EXPECT_NEAR(t201[j] - t200[j], 0.5, 1e-3) << j;
}

TEST(ZeroCrossingTrace, NoTraceWithoutShortIntervals) {
    {
        Searcher s(silenceWithTone(5000, 1000, 3000, 70.0, 10000.0));  // about 7.1 kHz
        // buildTrace returns true for a trace without points too; the count in slot 0 tells that
        // nothing was found.
        ASSERT_TRUE(s.det.buildTrace(500, 4500));
        EXPECT_EQ(s.traceCount(), 0);
    }
    {
        Searcher s(std::vector<int16_t>(5000, 0));
        s.det.zcTimeData[0] = 17.0f;  // stale value of an earlier search
        ASSERT_TRUE(s.det.buildTrace(500, 4500));
        EXPECT_EQ(s.det.zcTimeData[0], 0.0f);
    }
}

TEST(ZeroCrossingTrace, Regression) {
    Searcher s(std::vector<int16_t>(10, 0));
    float* T = s.det.zcTimeData;
    double* F = s.det.zcFreqData;
    float A, B;
    T[0] = 3;
    T[1] = 10, T[2] = 11, T[3] = 12;
    F[1] = 50, F[2] = 50, F[3] = 50;
    EXPECT_EQ(s.det.regressionFrom(1, 3, &A, &B), 0.0);
    EXPECT_EQ(A, 50.0f);
    EXPECT_EQ(B, 0.0f);
    // The slope is (44 - 40) / (12 - 10) = 2. The intercept is 38 and not 20 because times count
    // from one sample before the first point: 38 + 2 * 1 = 40 and 38 + 2 * 3 = 44.
    T[1] = 10, T[2] = 12, F[1] = 40, F[2] = 44;
    EXPECT_EQ(s.det.regressionFrom(1, 2, &A, &B), 0.0);
    EXPECT_EQ(A, 38.0f);
    EXPECT_EQ(B, 2.0f);
    // A single point leaves the slope undefined. Callers have to test for this with isnan, since
    // NaN compares unequal even to itself.
    EXPECT_TRUE(std::isnan(s.det.regressionFrom(1, 1, &A, &B)));
    EXPECT_TRUE(std::isnan(A));
    EXPECT_TRUE(std::isnan(B));
}

TEST(ZeroCrossingTrace, CapacityDoublesAndIsRestored) {
    // A 125 kHz square wave records one interval per 4 samples: 75000 intervals.
    std::vector<int16_t> sq(300000);
    for (size_t i = 0; i < sq.size(); ++i) sq[i] = (i % 4 < 2) ? 1000 : -1000;
    Searcher s(sq);
    ASSERT_TRUE(s.det.buildTrace(0, 299999));
    EXPECT_EQ(s.det.zcDataSize, 120000);
    const int64_t m = s.traceCount();
    EXPECT_GT(m, 60000);
    // With more than 60000 points, this stride reaches slots on both sides of the old limit, so
    // values carried over by the growth and values written after it are both sampled.
    for (int64_t j = 2; j <= m; j += 997) EXPECT_NEAR(s.det.zcTimeData[j] - s.det.zcTimeData[j - 1], 4.0, 0.02) << j;
    // buildTrace leaves the capacity grown; giving it back takes this separate call, whereas
    // searchForCallFrom below ends at 60000 by itself.
    s.det.restoreTraceCapacity();
    EXPECT_EQ(s.det.zcDataSize, 60000);
    // The whole search leaves the capacity at 60000 too.
    Searcher s2(sq);
    s2.det.searchForCallFrom(0, 299999);
    EXPECT_EQ(s2.det.zcDataSize, 60000);
}

TEST(ZeroCrossingTrace, AllocationFailuresAreLoggedAndYieldNothing) {
    std::vector<int16_t> sq(300000);
    for (size_t i = 0; i < sq.size(); ++i) sq[i] = (i % 4 < 2) ? 1000 : -1000;
    struct Row {
        size_t failBytes;  // allocations of exactly this size fail
        const char* message;
    };
    const Row rows[] = {
        {sizeof(float) * 60000, "Malloc problem for time"},   // scratch at start (and trace arrays' size)
        {sizeof(float) * 120000, "Malloc problem for time"},  // scratch growth
        {sizeof(double) * 120000, "Remalloc bug in FreqData"},
    };
    // Static storage lets the allocator lambda below read this without a capture; a lambda with
    // captures would not convert to a plain function pointer.
    static size_t failSize;
    for (const Row& r : rows) {
        // Built before the failing allocator is installed, so the failure strikes during the
        // search and not in the constructor.
        Searcher s(sq);
        std::vector<std::string> log;
        LogSink old = setLogSink([&](std::string_view m) { log.emplace_back(m); });
        failSize = r.failBytes;
        QVFindCalls::setAllocatorForTesting(
            [](void* p, size_t n) -> void* { return n == failSize ? nullptr : std::realloc(p, n); });
        const int64_t result = s.det.searchForCallFrom(0, 299999);
        // Both hooks come off before the first check. An ASSERT that returned early would
        // otherwise leave them installed, and the sink writes to log, which dies at the end of
        // this round.
        QVFindCalls::setAllocatorForTesting(nullptr);
        setLogSink(old);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(s.det.zcDataSize, 60000);
        EXPECT_EQ(s.det.zcTimeData[0], 0.0f);
        EXPECT_TRUE(s.det.currentCalls().empty());
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front(), r.message);
        // The detector still works afterwards.
        EXPECT_NE(s.det.searchForCallFrom(0, 299999), 0);
    }
}

TEST(CallMeasures, FiftyKilohertzTone) {
    Searcher s(silenceWithTone(2000, 200, 600, 10.0, 900.0));
    const int64_t result = s.det.searchForCallFrom(100, 999);
    const CallList& calls = s.det.currentCalls();
    ASSERT_EQ(calls.size(), 1u);
    const CallRecord& r = calls[0];
    expectWellFormed(r);
    const int32_t start = r.intValue("Startsample");
    EXPECT_GE(start, 200);
    // The start may be found up to one period into the tone, but the size must be exact: 600
    // samples * 0.002 ms = 1.2 ms.
    EXPECT_LE(start, 210);
    EXPECT_EQ(r.intValue("Sizesample"), 600);
    EXPECT_NEAR(r.floatValue("Size"), 1.2f, 1e-5);
    EXPECT_NEAR(r.floatValue("Start"), start * 0.002, 0.002);
    // Points stand 0.1 ms apart and lie strictly inside the call: 1.2 ms gives 0.1 to 1.1, which
    // is 11. The 1.0 ms call of the next test gives 9 in the same way.
    EXPECT_EQ(pointCount(r), 11);
    for (int p = 1; p <= 11; ++p) {
        EXPECT_NEAR(r.floatValue("Time" + std::to_string(p)), 0.1 * p, 1e-3) << p;
        const double tol = (p <= 2) ? 1.3 : 0.01;
        EXPECT_NEAR(r.floatValue("Freq" + std::to_string(p)), 50.0, tol) << p;
    }
    EXPECT_NEAR(r.floatValue("SFreq"), 50.0, 1.3);
    EXPECT_NEAR(r.floatValue("EFreq"), 50.0, 0.01);
    EXPECT_EQ(result, start + 600);
}

TEST(CallMeasures, SixtyTwoKilohertzTone) {
    Searcher s(silenceWithTone(2000, 200, 500, 8.0, 900.0));
    s.det.searchForCallFrom(100, 999);
    const CallList& calls = s.det.currentCalls();
    ASSERT_EQ(calls.size(), 1u);
    expectWellFormed(calls[0]);
    EXPECT_EQ(calls[0].intValue("Sizesample"), 500);
    EXPECT_NEAR(calls[0].floatValue("Size"), 1.0f, 1e-5);
    EXPECT_EQ(pointCount(calls[0]), 9);
    EXPECT_NEAR(calls[0].floatValue("EFreq"), 62.5, 0.01);
    EXPECT_NEAR(calls[0].floatValue("Freq5"), 62.5, 0.01);
}

TEST(CallMeasures, SilenceBetweenTonesSplitsCalls) {
    std::vector<int16_t> s(6000, 0);
    addTone(s, 1000, 1500, 10.0, 900.0);
    addTone(s, 2800, 1500, 8.0, 900.0);
    Searcher se(s);
    se.det.searchForCallFrom(500, 5000);
    const CallList& calls = se.det.currentCalls();
    ASSERT_EQ(calls.size(), 2u);
    // The tones leave 300 silent samples between them, enough to split the calls. The size comes
    // out at 1600 for a tone of 1500 samples, so it need not equal the length of the sound.
    EXPECT_EQ(calls[0].intValue("Sizesample"), 1600);
    EXPECT_NEAR(calls[0].floatValue("EFreq"), 50.0, 0.5);
    EXPECT_NEAR(calls[1].floatValue("EFreq"), 62.5, 0.5);
    EXPECT_GT(calls[1].intValue("Startsample"), 2500);
}

TEST(CallMeasures, SegmentationRules) {
    // Hand-made traces: points every 10 samples at 50 kHz.
    Searcher s(std::vector<int16_t>(10, 0));
    // Lays a trace out as buildTrace does, with the count in slot 0. The frequency is constant, so
    // the times alone decide the segments.
    auto setTrace = [&](const std::vector<float>& t) {
        s.det.zcTimeData[0] = static_cast<float>(t.size());
        for (size_t j = 0; j < t.size(); ++j) {
            s.det.zcTimeData[j + 1] = t[j];
            s.det.zcFreqData[j + 1] = 50.0;
        }
    };
    auto evenly = [](int n, float t0, float step) {
        std::vector<float> t;
        for (int j = 0; j < n; ++j) t.push_back(t0 + step * static_cast<float>(j));
        return t;
    };
    {
        setTrace(evenly(5, 1000, 10));  // fewer points than srahead
        EXPECT_TRUE(s.det.segmentTrace().empty());
    }
    // A segment's size is its last time minus its first, here 249 or 250. segmentTrace returns
    // both; measureSegments makes a record of 250 but not of 249, so the minimum length is applied
    // there.
    for (float last : {249.0f, 250.0f}) {
        std::vector<float> t = evenly(25, 1000, 10);  // spans 240
        t.push_back(1000.0f + last);
        setTrace(t);
        std::vector<TraceSegment> segs = s.det.segmentTrace();
        ASSERT_EQ(segs.size(), 1u);
        EXPECT_EQ(segs[0].size, static_cast<int64_t>(last));
        // The record list keeps growing over the rounds, so the increase is compared and not the
        // size.
        const size_t before = s.det.currentCalls().size();
        s.det.measureSegments(segs);
        EXPECT_EQ(s.det.currentCalls().size() - before, last >= 250.0f ? 1u : 0u) << last;
    }
    {
        // A gap above mincallint (100) closes the call at the point before it.
        std::vector<float> t = evenly(40, 1000, 10);
        std::vector<float> t2 = evenly(40, 1600, 10);
        t.insert(t.end(), t2.begin(), t2.end());
        setTrace(t);
        std::vector<TraceSegment> segs = s.det.segmentTrace();
        ASSERT_EQ(segs.size(), 2u);
        EXPECT_EQ(segs[0].start, 1);
        EXPECT_EQ(segs[0].end, 40);
        EXPECT_EQ(segs[0].size, 390);
        EXPECT_EQ(segs[1].start, 41);
        EXPECT_EQ(segs[1].end, 80);
    }
    {
        // srahead 2: a call lasting to the end of the trace is closed at the last point.
        s.store.setObject("srahead", "2");
        s.det.setDefaults();
        setTrace(evenly(30, 1000, 10));
        std::vector<TraceSegment> segs = s.det.segmentTrace();
        ASSERT_EQ(segs.size(), 1u);
        EXPECT_EQ(segs[0].end, 30);
        EXPECT_EQ(segs[0].size, 290);
        // srahead below 1 opens no call.
        s.store.setObject("srahead", "0");
        s.det.setDefaults();
        EXPECT_TRUE(s.det.segmentTrace().empty());
        // Removed again so that the block below runs with the default srahead.
        s.store.removeObject("srahead");
        s.det.setDefaults();
    }
    {
        // At most 199 segments: 300 short bursts separated by gaps.
        std::vector<float> t;
        for (int burst = 0; burst < 300; ++burst) {
            // Eight points span 70 samples and the next burst starts 200 after this one, which
            // leaves a gap of 130, above mincallint.
            std::vector<float> b = evenly(8, 1000.0f + 200.0f * static_cast<float>(burst), 10);
            t.insert(t.end(), b.begin(), b.end());
        }
        setTrace(t);
        EXPECT_EQ(s.det.segmentTrace().size(), 199u);
    }
}

TEST(CallMeasures, SearchWithoutRecordReturnsZero) {
    Searcher s(silenceWithTone(4000, 200, 600, 10.0, 900.0));
    ASSERT_NE(s.det.searchForCallFrom(100, 999), 0);
    // The list still holds the first record, so a search has to judge by what it added itself and
    // not by whether the list is empty.
    EXPECT_EQ(s.det.searchForCallFrom(1500, 3999), 0) << "earlier records of the block do not count";
    EXPECT_EQ(s.det.currentCalls().size(), 1u);
}

TEST(CallMeasures, NoiseAndRandomRangesGiveWellFormedRecords) {
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        std::vector<int16_t> s(20000, 0);
        batsift::test::addNoise(s, 50.0 + 3000.0 * (round % 5), static_cast<uint32_t>(round));
        for (int t = 0; t < 4; ++t) {
            // The latest possible tone ends before 17999 + 1699 = 19698, inside the 20000 samples.
            // Periods of 6 to 25 samples are about 83 to 20 kHz.
            addTone(s, static_cast<int64_t>(rng() % 18000), 200 + rng() % 1500, 6.0 + (rng() % 20), 300.0 + rng() % 20000);
        }
        Searcher se(s, static_cast<int64_t>(rng() % 2000) - 200);
        const int64_t from = rng() % 19000;
        // from is at most 18999, so the divisor is at least 1000 and to ends no higher than 19999,
        // the last sample.
        const int64_t to = from + 1 + rng() % (19999 - from);
        const int64_t result = se.det.searchForCallFrom(from, to);
        for (const CallRecord& r : se.det.currentCalls()) expectWellFormed(r);
        if (!se.det.currentCalls().empty()) {
            EXPECT_GT(result, from);
        } else {
            EXPECT_EQ(result, 0);
        }
        EXPECT_EQ(se.det.zcDataSize, 60000);
    }
}

TEST(ZeroCrossingTrace, LevelsAtTheLimitsOfTheirType) {
    // Regression: a level of INT64_MIN (from an odd ampThres) overflowed when negated.
    for (int64_t Z : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), int64_t{-70000},
                      int64_t{0}}) {
        Searcher s(silenceWithTone(3000, 500, 1000, 10.0, 9000.0), Z);
        s.det.searchForCallFrom(1, 2999);
        // How many calls are found is left open; the search has to return, and what it records has
        // to be well formed.
        for (const CallRecord& r : s.det.currentCalls()) expectWellFormed(r);
    }
}
