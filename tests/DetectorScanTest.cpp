// Coarse scan, clean-up and detection end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "detector/QVFindCalls.h"
#include "tests/Signals.h"

using namespace batsift;
using batsift::test::addSweep;
using batsift::test::addTone;

namespace {

struct SearchCall {
    int64_t from, to, result;
};

// Measures a block with the run's level ("zfthreshold" 1.5) and records the searches.
struct Scanner {
    MemorySettingsStore store;
    QVFindCalls det{store};
    std::vector<SearchCall> searches;

    Scanner() {
        store.setFloat("zfthreshold", 1.5f);
        det.onSearch = [this](int64_t f, int64_t t, int64_t r) { searches.push_back({f, t, r}); };
    }
    CallListPtr measure(std::vector<int16_t> samples) {
        SampleBlock b = SampleBlock::fromSamples(samples);
        return det.getMeasuresFromData(b);
    }
};

std::vector<int16_t> toneAt(int64_t total, std::initializer_list<std::pair<int64_t, int64_t>> tones,
                            double period = 10.0) {
    std::vector<int16_t> s(static_cast<size_t>(total), 0);
    for (auto [start, len] : tones) addTone(s, start, len, period, 5000.0);
    return s;
}

CallRecord recordAt(int32_t start, int32_t size) {
    CallRecord r;
    r.setInt("Startsample", start);
    r.setFloat("Size", static_cast<float>(size) * 0.002f);
    r.setInt("Sizesample", size);
    return r;
}

}  // namespace

TEST(CoarseScan, WindowClasses) {
    struct Row {
        const char* name;
        double period;
        double amplitude;
        QVFindCalls::WindowClass cls;
        int64_t j, span;
    };
    const Row rows[] = {
        {"10-sample tone is call-like", 10.0, 5000.0, QVFindCalls::WindowClass::CallLike, 24, 240},
        {"40-sample tone is quiet", 40.0, 5000.0, QVFindCalls::WindowClass::Quiet, -1, -1},
        {"tone below the level is quiet", 10.0, 400.0, QVFindCalls::WindowClass::Quiet, 0, 0},
    };
    for (const Row& r : rows) {
        std::vector<int16_t> s(1000, 0);
        addTone(s, 0, 1000, r.period, r.amplitude);
        QVFindCalls::WindowStats w = QVFindCalls::classifyWindow(s.data(), 100, 491, 2.0f, 200);
        EXPECT_EQ(w.cls, r.cls) << r.name;
        if (r.j >= 0) {
            EXPECT_EQ(w.intervals, r.j) << r.name;
            EXPECT_EQ(w.span, r.span) << r.name;
        } else {
            EXPECT_LT(w.intervals, 7) << r.name;
        }
    }
    // Regular crossings but a span below samplehi: neither.
    std::vector<int16_t> s(1000, 0);
    addTone(s, 0, 1000, 10.0, 5000.0);
    EXPECT_EQ(QVFindCalls::classifyWindow(s.data(), 0, 491, 2.0f, 241).cls, QVFindCalls::WindowClass::Neither);
}

TEST(CoarseScan, ShortBlocks) {
    for (int64_t n : {0, 251, 252, 300}) {
        Scanner sc;
        EXPECT_EQ(sc.measure(toneAt(n, {{0, n}})), nullptr) << n;
        EXPECT_TRUE(sc.searches.empty()) << n;
    }
}

TEST(CoarseScan, CandidateRangeAndClosing) {
    {
        // Opened in the window at 20000; quiet at 21000, 21250, closed at 21500.
        Scanner sc;
        CallListPtr calls = sc.measure(toneAt(80000, {{20000, 1000}}));
        ASSERT_EQ(sc.searches.size(), 1u);
        EXPECT_EQ(sc.searches[0].from, 20000 - 15000);
        EXPECT_EQ(sc.searches[0].to, 21500 + 15000);
        ASSERT_TRUE(calls);
        EXPECT_EQ(calls->size(), 1u);
    }
    for (int64_t start : {1000, 15000}) {
        // Opened less than 30 ms into the block, or exactly at 30 ms: starts at 1.
        Scanner sc;
        sc.measure(toneAt(80000, {{start, 1000}}));
        ASSERT_EQ(sc.searches.size(), 1u);
        EXPECT_EQ(sc.searches[0].from, 1) << start;
    }
    {
        // Closed near the end of the block: the range is cut at N - 1.
        Scanner sc;
        sc.measure(toneAt(30000, {{20000, 1000}}));
        ASSERT_EQ(sc.searches.size(), 1u);
        EXPECT_EQ(sc.searches[0].to, 29999);
    }
    {
        // Still open at the end of the block: dropped, no search, no call.
        Scanner sc;
        EXPECT_EQ(sc.measure(toneAt(30000, {{29000, 700}})), nullptr);
        EXPECT_TRUE(sc.searches.empty());
    }
    {
        // Quiet windows count since the candidate opened, not only in a row.
        Scanner sc;
        sc.measure(toneAt(80000, {{20000, 500}, {21000, 500}}));
        ASSERT_GE(sc.searches.size(), 1u);
        // Quiet at 20500 and 20750, call-like again at 21000 and 21250, the third quiet
        // window 21500 closes it (a count of quiet windows in a row would close at 22000).
        EXPECT_EQ(sc.searches[0].to, 21500 + 15000);
    }
}

TEST(CoarseScan, ResumesBehindTheReturnedEnd) {
    {
        // The second tone overlaps the end of the first range: the search returns an end
        // inside it, and the next candidate starts right behind that end.
        Scanner sc;
        sc.measure(toneAt(100000, {{20000, 1000}, {36000, 1500}}));
        ASSERT_EQ(sc.searches.size(), 2u);
        ASSERT_NE(sc.searches[0].result, 0);
        EXPECT_EQ(sc.searches[1].from, sc.searches[0].result + 1);
    }
    {
        // Windows after a search are aligned to the returned end, 250 samples apart.
        Scanner sc;
        sc.measure(toneAt(100000, {{20000, 1000}, {60000, 1000}}));
        ASSERT_EQ(sc.searches.size(), 2u);
        const int64_t R = sc.searches[0].result;
        ASSERT_GT(R, 20000);
        const int64_t opened = sc.searches[1].from + 15000;
        EXPECT_EQ((opened - R) % 250, 0);
    }
    {
        // A search that measures nothing moves the scan to 'to' + 250.
        Scanner sc;
        sc.measure(toneAt(100000, {{20000, 300}, {60000, 1000}}));
        ASSERT_EQ(sc.searches.size(), 2u);
        EXPECT_EQ(sc.searches[0].result, 0);
        const int64_t opened = sc.searches[1].from + 15000;
        EXPECT_EQ((opened - sc.searches[0].to) % 250, 0);
    }
}

TEST(CleanUp, DurationFilter) {
    struct Row {
        std::vector<float> sizes;
        std::vector<float> kept;
    };
    const Row rows[] = {
        {{0.5f, 0.75f, 2.0f}, {0.75f, 2.0f}},
        {{0.5f, 0.6f, 1.0f}, {1.0f}},
        {{0.1f}, {}},
        {{NAN}, {NAN}},
    };
    for (const Row& r : rows) {
        MemorySettingsStore store;
        QVFindCalls det(store);
        det.setDefaults();
        int32_t start = 0;
        for (float size : r.sizes) {
            CallRecord rec;
            rec.setInt("Startsample", start);
            rec.setFloat("Size", size);
            rec.setInt("Sizesample", 1);
            start += 100000;
            det.tdaten->push_back(rec);
        }
        det.cleanUpTDaten();
        ASSERT_EQ(det.tdaten->size(), r.kept.size());
        for (size_t i = 0; i < r.kept.size(); ++i) {
            const CallRecord& rec = (*det.tdaten)[i];
            if (std::isnan(r.kept[i])) {
                EXPECT_TRUE(std::isnan(rec.floatValue("Size")));
            } else {
                EXPECT_EQ(rec.floatValue("Size"), r.kept[i]);
            }
            EXPECT_EQ(rec.int64Value("Call"), static_cast<int64_t>(i + 1));
            EXPECT_TRUE(std::holds_alternative<int64_t>(*rec.find("Call")));
        }
    }
}

TEST(CleanUp, DistanceFilter) {
    struct Row {
        const char* mincalldist;
        std::vector<int32_t> starts;
        std::vector<int32_t> kept;
    };
    const Row rows[] = {
        {"1", {10, 600, 950}, {10, 950}},  // measured against the same kept end 410
        {"1", {10, 910}, {10, 910}},       // gap of exactly 500 stays
        {"1", {10, 300}, {10}},            // overlapping
        {"0", {10, 300, 410}, {10, 410}},  // only overlaps go
    };
    for (const Row& r : rows) {
        MemorySettingsStore store;
        store.setObject("mincalldist", r.mincalldist);
        QVFindCalls det(store);
        for (int32_t s : r.starts) det.tdaten->push_back(recordAt(s, 400));
        det.cleanUpTDaten();
        std::vector<int32_t> kept;
        for (const CallRecord& rec : *det.tdaten) kept.push_back(rec.intValue("Startsample"));
        EXPECT_EQ(kept, r.kept) << r.mincalldist;
        for (size_t i = 0; i < det.tdaten->size(); ++i) EXPECT_EQ((*det.tdaten)[i].int64Value("Call"), int64_t(i + 1));
    }
}

TEST(Detection, SyntheticFrequencyModulatedCalls) {
    // 0.925 s block: 80 -> 30 kHz sweeps of 3 ms, 10 per second, in low noise.
    const int64_t n = 925696 / 2;
    std::vector<int16_t> s(n, 0);
    batsift::test::addNoise(s, 30.0, 11);
    std::vector<int64_t> starts;
    for (int64_t t = 40000; t + 2000 < n - 20000; t += 50000) {
        addSweep(s, t, 1500, 80.0, 30.0, 6000.0, 0);
        starts.push_back(t);
    }
    Scanner sc;
    CallListPtr calls = sc.measure(s);
    ASSERT_TRUE(calls);
    ASSERT_EQ(calls->size(), starts.size());
    // The sweep's frequency at sample t of the block (kHz), extended past its ends.
    auto sweepAt = [](double t, int64_t start) { return 80.0 + (30.0 - 80.0) * (t - start) / 1500.0; };
    for (size_t i = 0; i < starts.size(); ++i) {
        const CallRecord& r = (*calls)[i];
        const int32_t start = r.intValue("Startsample");
        EXPECT_NEAR(start, starts[i], 8) << i;
        EXPECT_NEAR(r.floatValue("SFreq"), 80.0, 1.0) << i;
        // Trace times are window centres, so the measured end lies up to 0.3 ms
        // behind the sweep's end; the end frequency is the sweep's line there.
        EXPECT_NEAR(r.floatValue("Size"), 3.0, 0.35) << i;
        EXPECT_NEAR(r.floatValue("EFreq"), sweepAt(start + r.intValue("Sizesample"), starts[i]), 1.0) << i;
        EXPECT_EQ(r.int64Value("Call"), static_cast<int64_t>(i + 1));
    }
}

TEST(Detection, ReturnedListIsNeverChangedAfterwards) {
    Scanner sc;
    CallListPtr first = sc.measure(toneAt(80000, {{20000, 1000}}));
    ASSERT_TRUE(first);
    EXPECT_EQ(sc.measure(std::vector<int16_t>(80000, 0)), nullptr);
    EXPECT_EQ(first->size(), 1u);
}

TEST(Detection, OddSettingsNeitherCrashNorHang) {
    // A block with one clear call, measured under settings the defaults never give.
    struct Row {
        std::vector<std::pair<const char*, const char*>> settings;
        int64_t samplerate;  // 0: leave at 500000
        bool callsExpected;
    };
    const Row rows[] = {
        {{}, 0, true},
        {{{"zcwindowsize", "0"}}, 0, false},    // windows below one sample: no trace
        {{{"zcwindowsize", "-400"}}, 0, false},
        {{{"srahead", "0"}}, 0, false},         // no call opens
        {{{"srahead", "-3"}}, 0, false},
        {{{"zfthreshold", "200"}}, 0, false},   // a level above full scale: no crossings
        {{{"zfthreshold", "-200"}}, 0, false},  // below: no upward crossing either
        {{{"ampThres", "1e9"}, {"useHyst", "false"}}, 0, false},
        {{{"ampThres", "-1e9"}, {"useHyst", "false"}}, 0, false},
        {{{"mincallint", "-1"}}, 0, false},     // every gap splits: segments too short
        {{{"mincalldist", "-5"}}, 0, true},
        {{}, 9999, false},                      // a sample factor of 9: no scan
    };
    for (const Row& r : rows) {
        MemorySettingsStore store;
        store.setFloat("zfthreshold", 1.5f);
        for (auto [k, v] : r.settings) store.setObject(k, v);
        QVFindCalls det(store);
        if (r.samplerate) det.setSamplerate(r.samplerate);
        SampleBlock b = SampleBlock::fromSamples(toneAt(80000, {{20000, 1000}}));
        CallListPtr calls = det.getMeasuresFromData(b);
        const std::string name = r.settings.empty() ? "defaults" : r.settings[0].first;
        EXPECT_EQ(calls != nullptr, r.callsExpected) << name << " " << r.samplerate;
    }
}
