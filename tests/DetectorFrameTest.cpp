// Parameters, setters and block conditioning of the detector.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "detector/QVFindCalls.h"

using namespace batsift;

namespace {

// The store is declared first because members are built in that order and the detector is
// constructed from it.
struct Fixture {
    MemorySettingsStore store;
    QVFindCalls det{store};
};

SampleBlock blockOf(int64_t samples, int16_t value) {
    return SampleBlock::fromSamples(std::vector<int16_t>(static_cast<size_t>(samples), value));
}

}  // namespace

// Nothing here calls setDefaults, so the defaults have to be in place once the detector is
// constructed. Lengths in samples follow from 500 samples per ms, as in 50 * 500 = 25000 for
// mincalldist.
TEST(DetectorParameters, EmptyStoreGivesDefaults) {
    Fixture f;
    EXPECT_EQ(f.det.sampleFactor, 500);
    EXPECT_EQ(f.det.time_correct, 1.0f / 500.0f);
    // This value and zcMse are atomics outside the detector, so all detectors share them and one
    // left by an earlier test stays until it is set again.
    EXPECT_EQ(zcWindowSize.load(), 200);
    EXPECT_EQ(zcMse.load(), 2.0f);
    EXPECT_EQ(f.det.srwindowsize, 100);
    EXPECT_EQ(f.det.smooth, 2.0f);
    EXPECT_EQ(f.det.samplehi, 200);
    EXPECT_EQ(f.det.zfthreshold(), 0.04f);
    EXPECT_EQ(f.det.mincalldist, 50 * 500);
    EXPECT_EQ(f.det.mincalllength, 0.75f);
    EXPECT_EQ(f.det.backmse, 0.16f);
    EXPECT_EQ(f.det.formse, 0.1f);
    EXPECT_EQ(f.det.srahead, 6);
    EXPECT_EQ(f.det.mincallint, 100);
    EXPECT_EQ(f.det.hystThres, 0.5f);
    EXPECT_TRUE(f.det.useHyst);
    EXPECT_EQ(f.det.ampThres, 0.04f);
    // Pins the single-precision value: 0.04f widened to double lies slightly below 0.04, which
    // matters where a product is truncated.
    EXPECT_EQ(static_cast<double>(f.det.ampThres), 0.03999999910593033);
}

TEST(DetectorParameters, StoredValuesAreConverted) {
    struct Row {
        const char* key;
        const char* text;
        // Returning double lets whole, single-precision and bool fields be compared in one table
        // without loss for the values used here.
        std::function<double(const QVFindCalls&)> field;
        double expected;
    };
    // Conversions differ by key. mincalldist drops the fraction before scaling, so "1.9" gives 1 *
    // 500 = 500, while mincallint keeps it, so "0.3" gives 0.3 * 500 = 150. Percentages are
    // divided in single precision, and the expected values are computed the same way to match
    // exactly.
    const Row rows[] = {
        {"zcwindowsize", "400", [](const QVFindCalls&) { return zcWindowSize.load(); }, 200},
        {"zcwindowsize", "401", [](const QVFindCalls&) { return zcWindowSize.load(); }, 200},  // 200.5 truncated
        {"zcwindowsize", "1000", [](const QVFindCalls&) { return zcWindowSize.load(); }, 500},
        {"srwindowsize", "300", [](const QVFindCalls& d) { return d.srwindowsize; }, 150},
        {"zcmse", "0.5", [](const QVFindCalls&) { return zcMse.load(); }, 0.5},
        {"smooth", "3.25", [](const QVFindCalls& d) { return d.smooth; }, 3.25},
        {"samplehi", "150.9", [](const QVFindCalls& d) { return d.samplehi; }, 150},
        {"zfthreshold", "1.5", [](const QVFindCalls& d) { return d.zfthreshold(); }, static_cast<double>(1.5f / 100.0f)},
        {"zfthreshold", "0", [](const QVFindCalls& d) { return d.zfthreshold(); }, 0.0},
        {"mincalldist", "1", [](const QVFindCalls& d) { return d.mincalldist; }, 500},
        {"mincalldist", "1.9", [](const QVFindCalls& d) { return d.mincalldist; }, 500},  // whole ms
        {"mincalllength", "2", [](const QVFindCalls& d) { return d.mincalllength; }, 2.0},
        {"backmse", "0.25", [](const QVFindCalls& d) { return d.backmse; }, 0.25},
        {"formse", "0.5", [](const QVFindCalls& d) { return d.formse; }, 0.5},
        {"srahead", "8", [](const QVFindCalls& d) { return d.srahead; }, 8},
        {"mincallint", "0.3", [](const QVFindCalls& d) { return d.mincallint; }, 150},
        {"hystThres", "25", [](const QVFindCalls& d) { return d.hystThres; }, static_cast<double>(25.0f / 100.0f)},
        {"useHyst", "false", [](const QVFindCalls& d) { return d.useHyst; }, 0},
        {"useHyst", "0", [](const QVFindCalls& d) { return d.useHyst; }, 0},
        {"ampThres", "10", [](const QVFindCalls& d) { return d.ampThres; }, static_cast<double>(10.0f / 100.0f)},
        // Text that is not a number reads as absent: the default applies.
        {"samplehi", "lots", [](const QVFindCalls& d) { return d.samplehi; }, 200},
        {"zfthreshold", "nan", [](const QVFindCalls& d) { return d.zfthreshold(); }, static_cast<double>(0.04f)},
    };
    for (const Row& r : rows) {
        // A new fixture for each row keeps one row's key out of the next. The detector is built
        // while the store is empty, so setDefaults must run again after the key is stored.
        Fixture f;
        f.store.setObject(r.key, r.text);
        f.det.setDefaults();
        EXPECT_EQ(r.field(f.det), r.expected) << r.key << " = " << r.text;
    }
}

TEST(DetectorParameters, MincallintDefaultIsDoubleStoredIsSingle) {
    Fixture f;
    // The factor is a whole number: 333333 / 1000 gives 333, and the remainder is dropped before
    // any length is derived from it.
    f.det.setSamplerate(333333);  // sf 333: 333 * 0.2 = 66.6
    f.det.setDefaults();
    EXPECT_EQ(f.det.mincallint, 66);
    f.store.setObject("mincallint", "0.2");
    f.det.setDefaults();
    // 333 * 0.2 is about 66.6 here too and is truncated, not rounded, to 66.
    EXPECT_EQ(f.det.mincallint, static_cast<int64_t>(333.0f * 0.2f));
}

// A rejected value must leave both the setting and what is derived from it unchanged, so the pair
// sampleFactor and time_correct is checked along with the getters.
TEST(DetectorParameters, SettersIgnoreNonPositiveAndRescale) {
    Fixture f;
    for (int64_t bad : {0LL, -5LL}) {
        f.det.setSamplerate(bad);
        f.det.setDelayFactor(bad);
        EXPECT_EQ(f.det.samplerate(), 500000);
        EXPECT_EQ(f.det.delayFactor(), 1);
        EXPECT_EQ(f.det.sampleFactor, 500);
        EXPECT_EQ(f.det.time_correct, 0.002f);
    }
    f.det.setDelayFactor(2);
    EXPECT_EQ(f.det.sampleFactor, 1000);
    EXPECT_EQ(f.det.time_correct, 0.001f);
    EXPECT_EQ(zcWindowSize.load(), 200) << "time-based parameters follow only at the next setDefaults";
    // The window follows the factor: twice the samples per ms turns 200 into 400.
    f.det.setDefaults();
    EXPECT_EQ(zcWindowSize.load(), 400);
    f.det.setDelayFactor(1);
    // With the delay factor back at 1, 999 / 1000 is 0 in whole numbers, and time_correct becomes
    // 1.0f / 0, which is infinity and not a crash.
    f.det.setSamplerate(999);  // below 1000 samples per second per ms: factor 0
    EXPECT_EQ(f.det.sampleFactor, 0);
    EXPECT_TRUE(std::isinf(f.det.time_correct));
}

TEST(DetectorConditioning, OffsetIsTruncatedMeanOfFirstHalfMillionSamples) {
    Fixture f;
    {
        // A constant block has its own value as mean, so subtracting the offset in place leaves
        // zeros, and the null result means that no call was found.
        SampleBlock b = blockOf(1000, 5);
        EXPECT_EQ(f.det.getMeasuresFromData(b), nullptr);
        EXPECT_EQ(f.det.offset, 5);
        for (int64_t i = 0; i < b.sampleCount(); ++i) ASSERT_EQ(b.samples()[i], 0);
    }
    {
        std::vector<int16_t> s(600000, 100);
        // Only the first 500000 samples count for the mean, which is 2; over all 600000 it would
        // be about 18. The offset is still subtracted from the samples behind them, so the last
        // one becomes 98.
        std::fill(s.begin(), s.begin() + 500000, 2);
        SampleBlock b = SampleBlock::fromSamples(s);
        f.det.getMeasuresFromData(b);
        EXPECT_EQ(f.det.offset, 2);
        EXPECT_EQ(b.samples()[0], 0);
        EXPECT_EQ(b.samples()[599999], 98);
    }
    // Means of -3.7 and 3.7 truncate toward zero.
    for (auto [v, expected] : {std::pair<int16_t, int64_t>{-37, -3}, {37, 3}}) {
        // One sample of -37 among ten gives a mean of -3.7. Rounding down would give -4, so the
        // negative case tells truncation from flooring.
        std::vector<int16_t> s(10, 0);
        s[0] = v;
        SampleBlock b = SampleBlock::fromSamples(s);
        // getIntOffset is called directly here and works from sampleCount, so the test has to set
        // it first.
        f.det.sampleCount = b.sampleCount();
        EXPECT_EQ(f.det.getIntOffset(b), expected);
    }
    {
        // -32768 minus an offset of 5 saturates at -32768 (it used to wrap to 32763).
        std::vector<int16_t> t(100000, 5);
        // The sum is 99997 * 5 - 32768 + 32767 + 16 = 500000, and divided by 100000 samples this
        // is exactly 5. The samples checked afterwards show that getIntOffset also applies the
        // offset.
        t[0] = -32768;
        t[1] = 32767;
        t[2] = 16;  // keeps the sum at 500000
        SampleBlock b = SampleBlock::fromSamples(t);
        f.det.sampleCount = b.sampleCount();
        EXPECT_EQ(f.det.getIntOffset(b), 5);
        EXPECT_EQ(b.samples()[0], -32768);
        EXPECT_EQ(b.samples()[1], 32762);
    }
    {
        // An odd last byte is no sample and is left as it is.
        SampleBlock b(7);
        // Seven bytes make three samples of 0x0101 and one byte left over, which must not be read
        // or changed as half a sample.
        std::fill(b.bytes(), b.bytes() + 7, 0x01);
        f.det.getMeasuresFromData(b);
        EXPECT_EQ(f.det.sampleCount, 3);
        EXPECT_EQ(b.bytes()[6], 0x01);
    }
}

TEST(DetectorConditioning, SamplesWithinTheOffsetOfFullScaleSaturate) {
    // Regression: the correction wrapped to 16 bits, so a clipped 32767 minus an
    // offset of -5 became -32764 in the detector's input and in saved files.
    struct Row {
        int16_t fill;  // the block alternates fill and fill + 1 (or - 1): mean fill +- 0.5
        int64_t offset;
        std::vector<int16_t> in, out;  // the block's first samples, before and after
    };
    // Each row has values on both sides of the limit: -32764 - 5 is -32769 and clips, while -32763
    // - 5 is -32768 and just fits. The second row mirrors this at the upper end with offset -5.
    const Row rows[] = {
        {5, 5, {-32768, -32764, -32763, 32767, 0}, {-32768, -32768, -32768, 32762, -5}},
        {-5, -5, {32767, 32763, 32762, -32768, 0}, {32767, 32767, 32767, -32763, 5}},
    };
    for (const Row& r : rows) {
        // Both kernel paths must give identical samples, so they share one set of expected values.
        for (KernelPath path : {KernelPath::Scalar, KernelPath::Simd}) {
            SCOPED_TRACE(path == KernelPath::Scalar ? "scalar" : "simd");
            Fixture f;
            f.det.kernelPath = path;
            std::vector<int16_t> s(500000);
            // The alternating fill puts the mean at 5.5 or -5.5. The extreme samples planted below
            // move it by only about 0.2, to roughly 5.3 or -5.3, so it still truncates to 5 or -5.
            for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(r.fill + (i % 2 ? (r.fill > 0 ? 1 : -1) : 0));
            std::copy(r.in.begin(), r.in.end(), s.begin());
            s.back() = r.offset > 0 ? -32767 : 32766;
            SampleBlock b = SampleBlock::fromSamples(s);
            f.det.getMeasuresFromData(b);
            EXPECT_EQ(f.det.offset, r.offset);
            EXPECT_EQ(std::vector<int16_t>(b.samples(), b.samples() + r.out.size()), r.out) << "offset " << r.offset;
            // The last sample checks that the correction and its clipping reach the very end of
            // the block.
            EXPECT_EQ(b.samples()[s.size() - 1], r.offset > 0 ? -32768 : 32767) << "last sample, offset " << r.offset;
        }
    }
}

TEST(DetectorConditioning, HysteresisLevel) {
    // Both sizes are given in bytes and halved to samples: 231424 and 462848.
    const int64_t smallBlock = 0x71000 / 2, secondBlock = 0xE2000 / 2;
    auto withWindows = [&](int16_t peak) {
        // Zeros everywhere, a spike of 'peak' in each measured window, one quieter
        // window of 300 at the fifth position.
        std::vector<int16_t> s(secondBlock, 0);
        // M is 462848 - 25000 = 437848 and step is 43784. Positions run from 12500 to 12500 + 9 *
        // 43784 = 406556, and the next one, 450340, is past M, so there are ten windows.
        const int64_t M = secondBlock - 50 * 500, step = M / 10;
        int w = 0;
        for (int64_t pos = 25 * 500; pos < M; pos += step, ++w) s[pos + 500] = (w == 4) ? 300 : peak;
        EXPECT_EQ(w, 10);
        return s;
    };
    struct Row {
        const char* name;
        std::vector<int16_t> samples;
        std::vector<std::pair<const char*, const char*>> settings;
        int64_t expected;
    };
    // The level is the smallest window peak, 300, in proportion to hystThres: the default 0.5
    // gives 300 and 0.25 gives 150. It never falls below 10 in these rows. The fixed level is
    // ampThres of 16-bit full scale, truncated: 4 % is about 1310.7 and gives 1310, 10 % gives
    // 3276.
    std::vector<Row> rows = {
        {"short block takes the fixed level", std::vector<int16_t>(smallBlock, 0), {}, 1310},
        {"ten windows, smallest peak", withWindows(2000), {}, 300},
        {"hystThres 25% halves", withWindows(2000), {{"hystThres", "25"}}, 150},
        {"zeros give 10", std::vector<int16_t>(secondBlock, 0), {}, 10},
        {"zeros give 10 whatever hystThres", std::vector<int16_t>(secondBlock, 0), {{"hystThres", "300"}}, 10},
        {"hystThres 0 gives 10", withWindows(2000), {{"hystThres", "0"}}, 10},
        {"useHyst false takes ampThres", withWindows(2000), {{"useHyst", "false"}}, 1310},
        {"ampThres 10%", std::vector<int16_t>(smallBlock, 0), {{"ampThres", "10"}}, 3276},
        {"ampThres 0 gives 10", std::vector<int16_t>(smallBlock, 0), {{"ampThres", "0"}}, 10},
    };
    for (Row& r : rows) {
        Fixture f;
        // The settings are stored after the detector is built and setDefaults is not called here,
        // so getMeasuresFromData has to take them up itself.
        for (auto& [k, v] : r.settings) f.store.setObject(k, v);
        SampleBlock b = SampleBlock::fromSamples(r.samples);
        f.det.getMeasuresFromData(b);
        EXPECT_EQ(f.det.zeroThres, r.expected) << r.name;
    }
}

TEST(DetectorConditioning, DCBlockFilter) {
    Fixture f;
    struct Row {
        std::vector<int16_t> in, out;
    };
    // A jump passes at full height and a constant level then fades: 1000 stays 1000 on the first
    // sample and is 999 on the next. Results are whole numbers, and an empty block must come back
    // empty.
    const Row rows[] = {
        {{100, 100, 100}, {100, 99, 98}},
        {{7}, {7}},
        {{}, {}},
        {{0, 1000, 1000}, {0, 1000, 999}},
    };
    for (const Row& r : rows) {
        SampleBlock b = SampleBlock::fromSamples(r.in);
        f.det.DCBlockFilter(b);
        EXPECT_EQ(std::vector<int16_t>(b.samples(), b.samples() + b.sampleCount()), r.out);
    }
}

// An empty block has no samples to average, so the offset must come out as 0 without a division by
// zero, and the threshold falls back to the fixed level of 1310. A file that cannot be opened
// gives null as well, not an exception.
TEST(DetectorConditioning, EmptyAndUnreadableInputsGiveNone) {
    Fixture f;
    SampleBlock empty;
    EXPECT_EQ(f.det.getMeasuresFromData(empty), nullptr);
    EXPECT_EQ(f.det.offset, 0);
    EXPECT_EQ(f.det.zeroThres, 1310);
    EXPECT_EQ(f.det.getMeasuresFromFile("/nonexistent/batsift/file.raw"), nullptr);
}
