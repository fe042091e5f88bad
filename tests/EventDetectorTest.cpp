// The event detector on synthetic signals with known truth, its independence of
// the block split, odd settings, and the merged list with the keep rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "detector/DetectionList.h"
#include "detector/EventDetector.h"
#include "tests/SyntheticCalls.h"

using namespace batsift;
using batsift::test::SyntheticSignal;

namespace {

// An event with its start in the source's samples.
struct Found {
    int64_t start = 0;
    SoundEvent ev;
};

// Walks samples in blocks of blockSamples with the full context, as a run
// does, and gathers every block's events (start in source samples).
std::vector<Found> walk(EventDetector& det, const std::vector<int16_t>& s, int64_t rate, int64_t blockSamples,
                        const EventSettings& settings = EventSettings()) {
    std::vector<Found> out;
    const int64_t total = static_cast<int64_t>(s.size());
    const int64_t ctx = EventDetector::contextSamples(rate);
    for (int64_t first = 0; first < total; first += blockSamples) {
        const int64_t count = std::min(blockSamples, total - first);
        const int64_t a = std::max<int64_t>(0, first - ctx);
        const int64_t b = std::min(total, first + count + ctx);
        EventSpan span{s.data() + a, b - a, a, first, count, rate};
        for (SoundEvent& e : det.detect(span, settings).events) out.push_back({first + e.start_samples, std::move(e)});
    }
    return out;
}

bool overlaps(int64_t a0, int64_t a1, int64_t b0, int64_t b1) { return a0 < b1 && b0 < a1; }

MemorySettingsStore& emptyStore() {
    static MemorySettingsStore store;
    return store;
}

}  // namespace

// Every call of the synthetic set is found once, with its times and
// frequencies; echoes and harmonics make no event of their own; the tone,
// the insect bursts and the clicks make none.
class SyntheticSetTest : public ::testing::TestWithParam<int64_t> {};

TEST_P(SyntheticSetTest, FindsEachCallOnceAndNoNoise) {
    const int64_t rate = GetParam();
    const SyntheticSignal sig = test::standardSet(rate, 7);
    EventDetector det(emptyStore());
    const std::vector<Found> found = walk(det, sig.samples(), rate, 925696 / 2);
    const double ms = static_cast<double>(rate) / 1000.0;

    std::vector<int> hits(found.size(), 0);
    for (const test::TruthCall& t : sig.truth()) {
        int matched = 0;
        for (size_t i = 0; i < found.size(); ++i) {
            const int64_t fs = found[i].start, fe = fs + found[i].ev.size_samples;
            if (!overlaps(fs, fe, t.start_samples, t.end_samples)) continue;
            ++matched;
            ++hits[i];
            const SoundEvent& e = found[i].ev;
            SCOPED_TRACE(t.kind + " at " + std::to_string(static_cast<double>(t.start_samples) / ms) + " ms");
            EXPECT_NEAR(static_cast<double>(fs - t.start_samples) / ms, 0.0, 1.0);
            EXPECT_EQ(e.freq_points_khz.size(), static_cast<size_t>(e.size_samples * 10000 / rate));
            if (t.kind.rfind("faint", 0) == 0) continue;  // noise blurs a faint call's measures
            if (t.kind == "call with echo") {
                // Joined with its echo: the event ends between the call's end and the echo's.
                EXPECT_GE(static_cast<double>(fe - t.end_samples) / ms, -1.0);
                EXPECT_LE(static_cast<double>(fe - t.end_samples) / ms, 18.0);
            } else {
                EXPECT_NEAR(static_cast<double>(fe - t.end_samples) / ms, 0.0, 1.5);
            }
            // Frequencies within three bins (about 6 kHz).
            EXPECT_NEAR(e.fmin_khz, t.fmin_khz, 6.5);
            EXPECT_NEAR(e.fmax_khz, t.fmax_khz, 6.5);
            EXPECT_GE(e.fpeak_khz, t.fmin_khz - 3.0);
            EXPECT_LE(e.fpeak_khz, t.fmax_khz + 3.0);
            for (float f : e.freq_points_khz) {
                EXPECT_GE(f, t.fmin_khz - 4.0);
                EXPECT_LE(f, t.fmax_khz + 4.0);
            }
        }
        SCOPED_TRACE(t.kind + " at " + std::to_string(static_cast<double>(t.start_samples) / ms) + " ms");
        EXPECT_EQ(matched, 1);
    }
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(hits[i], 1) << "event at " << static_cast<double>(found[i].start) / ms << " ms, "
                              << found[i].ev.fmin_khz << "-" << found[i].ev.fmax_khz << " kHz matches "
                              << hits[i] << " calls";
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, SyntheticSetTest, ::testing::Values(500000, 384000, 250000));

// A call across a block boundary is listed once, by the block where it starts,
// whole; the next block has it as carried and lists nothing.
TEST(EventDetectorTest, CallAcrossABlockBoundaryIsFoundOnceAndWhole) {
    const int64_t rate = 500000;
    SyntheticSignal sig(rate, 1.0, 30.0, 3);
    sig.addCall("CF", 480.0, test::horseshoe(), 18.0, {15.0}, 2);  // 480-540 ms
    const std::vector<int16_t> s = sig.samples();
    EventDetector det(emptyStore());
    const int64_t boundary = sig.at(500.0);
    const int64_t ctx = EventDetector::contextSamples(rate);
    EventSpan before{s.data() + (boundary - ctx), 2 * ctx, boundary - ctx, boundary - ctx, ctx, rate};
    EventSpan after{s.data() + (boundary - ctx), 2 * ctx, boundary - ctx, boundary, ctx, rate};
    const BlockEvents a = det.detect(before, EventSettings());
    const BlockEvents b = det.detect(after, EventSettings());
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_TRUE(b.events.empty());
    ASSERT_EQ(b.carried.size(), 1u);
    EXPECT_NEAR(static_cast<double>(a.events[0].size_samples) / 500.0, 60.0, 1.5);
    EXPECT_EQ(a.events[0].start_samples, b.carried[0].start_samples + ctx);  // the same samples
    EXPECT_EQ(a.events[0].size_samples, b.carried[0].size_samples);
    EXPECT_TRUE(b.overlapsBlock());
}

// With the full context, a source's events do not depend on where it was cut
// into blocks nor on what the detector measured before.
TEST(EventDetectorTest, EventsDoNotDependOnTheBlockSplit) {
    const int64_t rate = 384000;
    const std::vector<int16_t> s = test::standardSet(rate, 11).samples();
    EventDetector det(emptyStore());
    const std::vector<Found> whole = walk(det, s, rate, static_cast<int64_t>(s.size()));
    ASSERT_GE(whole.size(), 30u);
    for (int64_t blockSamples : {462848, 100000, 77777, 31337}) {
        SCOPED_TRACE("blocks of " + std::to_string(blockSamples));
        const std::vector<Found> split = walk(det, s, rate, blockSamples);
        ASSERT_EQ(split.size(), whole.size());
        for (size_t i = 0; i < whole.size(); ++i) {
            EXPECT_EQ(split[i].start, whole[i].start);
            EXPECT_EQ(split[i].ev.size_samples, whole[i].ev.size_samples);
            EXPECT_EQ(split[i].ev.fmin_khz, whole[i].ev.fmin_khz);
            EXPECT_EQ(split[i].ev.fmax_khz, whole[i].ev.fmax_khz);
            EXPECT_EQ(split[i].ev.fpeak_khz, whole[i].ev.fpeak_khz);
            EXPECT_EQ(split[i].ev.snr_db, whole[i].ev.snr_db);
            EXPECT_EQ(split[i].ev.freq_points_khz, whole[i].ev.freq_points_khz);
        }
    }
}

// One detector measures spans of any rate in turn, each as a new one would.
TEST(EventDetectorTest, KeepsNothingFromOneSpanToTheNext) {
    const std::vector<int16_t> a = test::standardSet(500000, 21).samples();
    const std::vector<int16_t> b = test::standardSet(250000, 22).samples();
    EventDetector fresh(emptyStore());
    const std::vector<Found> first = walk(fresh, a, 500000, 462848);
    EventDetector used(emptyStore());
    walk(used, b, 250000, 462848);
    const std::vector<Found> again = walk(used, a, 500000, 462848);
    ASSERT_EQ(again.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(again[i].start, first[i].start);
        EXPECT_EQ(again[i].ev.size_samples, first[i].ev.size_samples);
        EXPECT_EQ(again[i].ev.freq_points_khz, first[i].ev.freq_points_khz);
    }
}

// Settings come from the store at every call; absent keys give the defaults.
TEST(EventDetectorTest, ReadsItsSettingsAtEveryCall) {
    SyntheticSignal sig(500000, 0.6, 30.0, 5);
    sig.addCall("steep FM", 300.0, test::steepFm(), 30.0);
    const std::vector<int16_t> s = sig.samples();
    MemorySettingsStore store;
    EventDetector det(store);
    EventSpan span{s.data(), static_cast<int64_t>(s.size()), 0, 0, static_cast<int64_t>(s.size()), 500000};
    EXPECT_EQ(det.detect(span).events.size(), 1u);
    store.setObject("eventLowKhz", "60");  // the lower part of the sweep is below the band now
    const BlockEvents high = det.detect(span);
    ASSERT_EQ(high.events.size(), 1u);
    EXPECT_GE(high.events[0].fmin_khz, 58.0f);
    store.setObject("eventStartDb", "60");
    EXPECT_TRUE(det.detect(span).events.empty());
    store.removeObject("eventLowKhz");
    store.setObject("eventStartDb", "not a number");
    EXPECT_EQ(det.detect(span).events.size(), 1u);
}

// The least peak level: an event whose peak stands less than eventMinSnrDb
// over its floor is left out, whatever its length; the rest stay as they were.
TEST(EventDetectorTest, LeavesOutEventsBelowTheLeastPeakLevel) {
    SyntheticSignal sig(500000, 0.6, 30.0, 5);
    sig.addCall("steep FM", 150.0, test::steepFm(), 30.0);
    sig.addCall("faint FM", 400.0, test::steepFm(), 12.0);
    const std::vector<int16_t> s = sig.samples();
    MemorySettingsStore store;
    store.setObject("eventMinSnrDb", "0");
    EventDetector det(store);
    EventSpan span{s.data(), static_cast<int64_t>(s.size()), 0, 0, static_cast<int64_t>(s.size()), 500000};
    const BlockEvents all = det.detect(span);
    ASSERT_EQ(all.events.size(), 2u);
    const float faint = all.events[1].snr_db, loud = all.events[0].snr_db;
    ASSERT_LT(faint + 2.0f, loud);
    for (float least : {faint - 0.5f, faint + 0.5f, loud + 0.5f}) {
        SCOPED_TRACE("least " + std::to_string(least) + " dB");
        store.setObject("eventMinSnrDb", std::to_string(least));
        const BlockEvents kept = det.detect(span);
        size_t want = 0;
        for (const SoundEvent& e : all.events) {
            if (e.snr_db < least) continue;
            ASSERT_LT(want, kept.events.size());
            EXPECT_EQ(kept.events[want].start_samples, e.start_samples);
            EXPECT_EQ(kept.events[want].size_samples, e.size_samples);
            ++want;
        }
        EXPECT_EQ(kept.events.size(), want);
    }
}

// Odd settings and spans neither crash nor hang.
TEST(EventDetectorTest, OddSettingsAndSpansAreHarmless) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    SyntheticSignal sig(500000, 1.0, 30.0, 9);
    sig.addCall("FM", 200.0, test::steepFm(), 30.0);
    sig.addCall("CF", 400.0, test::horseshoe(), 20.0, {15.0}, 2);
    std::vector<int16_t> s = sig.samples();
    for (size_t i = 700000 / 2; i < 800000 / 2; ++i) s[i] = (i / 50) % 2 ? 32767 : -32768;  // full-scale square
    const std::vector<std::vector<std::pair<int, float>>> cases = {
        {{0, nan}, {1, nan}, {2, nan}, {3, nan}, {4, nan}, {5, nan}, {6, nan}, {7, nan}, {8, nan}},
        {{0, 100.0f}, {1, 20.0f}},             // empty band
        {{0, -5.0f}, {1, 1e9f}},               // band beyond 0 and half the rate
        {{2, -40.0f}, {3, -80.0f}},            // every frame above the floor
        {{2, 5.0f}, {3, 30.0f}},               // end above start
        {{4, 50.0f}, {5, 2.0f}},               // shortest above longest
        {{4, 0.0f}, {5, 0.0f}, {6, 0.0f}, {7, 0.0f}},
        {{4, -1.0f}, {5, 1e9f}, {6, inf}, {7, -inf}},
        {{2, inf}, {3, -inf}},
        {{8, inf}}, {{8, -inf}, {2, -40.0f}},
    };
    EventDetector det(emptyStore());
    for (size_t c = 0; c < cases.size(); ++c) {
        EventSettings st;
        float* fields[9] = {&st.lowKhz, &st.highKhz, &st.startDb, &st.endDb, &st.minMs,
                            &st.maxMs,  &st.gapMs,   &st.echoMs,  &st.minSnrDb};
        for (auto [i, v] : cases[c]) *fields[i] = v;
        for (int64_t rate : {500000, 250000, 8000, 1000, 1}) {
            SCOPED_TRACE("case " + std::to_string(c) + " at " + std::to_string(rate) + " Hz");
            const std::vector<Found> found = walk(det, s, rate, 200000, st);
            for (const Found& f : found) {
                EXPECT_GT(f.ev.size_samples, 0);
                EXPECT_FALSE(f.ev.freq_points_khz.empty());
            }
        }
    }
    // Spans with no whole frame, none at all, or a block outside the span.
    EventSpan none{s.data(), 10, 0, 0, 10, 500000};
    EXPECT_FALSE(det.detect(none, EventSettings()).overlapsBlock());
    EventSpan empty{s.data(), 0, 0, 0, 0, 500000};
    EXPECT_FALSE(det.detect(empty, EventSettings()).overlapsBlock());
    EventSpan nullSpan{nullptr, 100, 0, 0, 100, 500000};
    EXPECT_FALSE(det.detect(nullSpan, EventSettings()).overlapsBlock());
    EventSpan outside{s.data(), 100000, 1000000, 0, 1000, 500000};
    EXPECT_FALSE(det.detect(outside, EventSettings()).overlapsBlock());
}

TEST(EventDetectorTest, FramesAndContextAtCommonRates) {
    const std::vector<std::tuple<int64_t, int64_t>> rows = {
        {500000, 256}, {384000, 192}, {250000, 128}, {441000, 224}, {312500, 160}, {192000, 96}, {1000, 16}, {0, 16}};
    for (auto [rate, n] : rows) {
        EXPECT_EQ(EventDetector::frameSamples(rate), n) << rate;
        EXPECT_EQ(EventDetector::contextSamples(rate), n * EventDetector::kContextFrames) << rate;
    }
}

namespace {

CallRecord zcCall(int32_t start, int32_t size, float sfreq) {
    CallRecord r;
    r.addInt("Startsample", start);
    r.addFloat("Start", static_cast<float>(start) / 500.0f);
    r.addFloat("SFreq", sfreq);
    r.addFloat("Freq1", sfreq);
    r.addFloat("Freq2", sfreq - 1.0f);
    r.addFloat("EFreq", sfreq - 2.0f);
    r.addFloat("Size", static_cast<float>(size) / 500.0f);
    r.addInt("Sizesample", size);
    r.setInt64("Call", 1);
    return r;
}

SoundEvent event(int64_t start, int64_t size, float snr) {
    SoundEvent e;
    e.start_samples = start;
    e.size_samples = size;
    e.start_ms = static_cast<float>(start) / 500.0f;
    e.size_ms = static_cast<float>(size) / 500.0f;
    e.fmin_khz = 40.0f;
    e.fmax_khz = 80.0f;
    e.fpeak_khz = 50.0f;
    e.snr_db = snr;
    e.freq_points_khz = {80.0f, 60.0f, 40.0f};
    return e;
}

}  // namespace

// One entry per zero-crossing call (both when an event overlaps it) and per
// event no call overlaps; carried events count for overlap only.
TEST(DetectionListTest, JoinsBothDetectorsIntoOneList) {
    CallList zc = {zcCall(1000, 500, 70.0f), zcCall(5000, 400, 60.0f), zcCall(9000, 300, 50.0f)};
    BlockEvents ev;
    ev.carried = {event(-200, 300, 9.0f)};   // reaches samples 0..99
    ev.events = {event(1400, 200, 12.0f),    // overlaps call 1 by its last 100 samples
                 event(1100, 100, 20.0f),    // inside call 1, louder
                 event(3000, 600, 15.0f),    // alone
                 event(5400, 100, 10.0f),    // starts where call 2 ends: no overlap
                 event(8000, 1000, 11.0f)};  // ends where call 3 starts: no overlap
    const std::vector<DetectedCall> list = mergeDetections(&zc, ev);
    const std::vector<std::tuple<Detector, int64_t, int64_t, float>> want = {
        {Detector::Both, 1000, 500, 20.0f},  {Detector::Event, 3000, 600, 15.0f},
        {Detector::ZeroCrossing, 5000, 400, std::numeric_limits<float>::quiet_NaN()},
        {Detector::Event, 5400, 100, 10.0f}, {Detector::Event, 8000, 1000, 11.0f},
        {Detector::ZeroCrossing, 9000, 300, std::numeric_limits<float>::quiet_NaN()}};
    ASSERT_EQ(list.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].detector, std::get<0>(want[i]));
        EXPECT_EQ(list[i].start_samples, std::get<1>(want[i]));
        EXPECT_EQ(list[i].size_samples, std::get<2>(want[i]));
        if (std::isnan(std::get<3>(want[i]))) {
            EXPECT_TRUE(std::isnan(list[i].snr_db));
            EXPECT_TRUE(std::isnan(list[i].fmin_khz));
        } else {
            EXPECT_EQ(list[i].snr_db, std::get<3>(want[i]));
        }
    }
    // A both entry keeps the zero-crossing measures and track.
    EXPECT_EQ(list[0].sfreq_khz, 70.0f);
    EXPECT_EQ(list[0].efreq_khz, 68.0f);
    EXPECT_EQ(list[0].freq_points_khz, (std::vector<float>{70.0f, 69.0f}));
    EXPECT_EQ(list[0].zcIndex, 0);
    EXPECT_EQ(list[0].eventIndex, 1);
    // An event entry has the event's.
    EXPECT_EQ(list[1].sfreq_khz, 80.0f);
    EXPECT_EQ(list[1].efreq_khz, 40.0f);
    EXPECT_EQ(list[1].zcIndex, -1);

    // A call only a carried event overlaps is both, and the carried event makes no entry.
    CallList early = {zcCall(0, 50, 40.0f)};
    BlockEvents carriedOnly;
    carriedOnly.carried = {event(-200, 300, 9.0f)};
    const std::vector<DetectedCall> one = mergeDetections(&early, carriedOnly);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].detector, Detector::Both);
    EXPECT_EQ(one[0].snr_db, 9.0f);
    EXPECT_TRUE(mergeDetections(nullptr, BlockEvents()).empty());
    EXPECT_EQ(mergeDetections(nullptr, ev).size(), 5u);
}

TEST(DetectionListTest, KeepRule) {
    // rule, calls found, event overlaps, kept
    const std::vector<std::tuple<const char*, bool, bool, bool>> rows = {
        {"any", false, false, false},   {"any", true, false, true},     {"any", false, true, true},
        {"any", true, true, true},      {"calls", true, false, true},   {"calls", false, true, false},
        {"calls", true, true, true},    {"events", true, false, false}, {"events", false, true, true},
        {"events", false, false, false}};
    for (auto [name, calls, events, kept] : rows) {
        const std::optional<KeepRule> rule = parseKeepRule(name);
        ASSERT_TRUE(rule.has_value()) << name;
        EXPECT_STREQ(keepRuleName(*rule), name);
        EXPECT_EQ(keepBlock(*rule, calls, events), kept) << name << " " << calls << " " << events;
    }
    EXPECT_FALSE(parseKeepRule("Any").has_value());
    EXPECT_FALSE(parseKeepRule("").has_value());
    EXPECT_STREQ(detectorName(Detector::ZeroCrossing), "zc");
    EXPECT_STREQ(detectorName(Detector::Event), "event");
    EXPECT_STREQ(detectorName(Detector::Both), "both");
}
