// The vector kernels against the scalar reference: every record, bit for bit,
// on every instruction set this machine supports.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "detector/DetectorKernels.h"
#include "detector/QVFindCalls.h"
#include "detector/ZeroCrossing.h"
#include "tests/Signals.h"

using namespace batsift;
using batsift::test::addNoise;
using batsift::test::addSweep;
using batsift::test::addTone;

namespace {

// Runs body once per instruction set, with the kernels forced to it.
void forEachTarget(const std::function<void()>& body) {
    const std::vector<int64_t> targets = kernels::availableTargets();
    ASSERT_FALSE(targets.empty());
    for (int64_t target : targets) {
        kernels::forceTargetForTesting(target);
        SCOPED_TRACE(kernels::targetName(target));
        ASSERT_STREQ(kernels::activeTargetName(), kernels::targetName(target));
        // A fatal ASSERT inside body returns from body alone, so a mismatch on one instruction set
        // does not keep the remaining sets from running.
        body();
    }
    kernels::forceTargetForTesting(0);
}

// A value as its kind and bit pattern: equal texts mean identical bits.
std::string bitsOf(const CallValue& v) {
    // Comparing floats with == would call two NaNs different and +0 and -0 equal; the bit pattern
    // does neither. The letter in front keeps kinds apart: 1.0f gives "f1065353216", an int32_t 1
    // gives "i1" and an int64_t 1 gives "l1".
    if (auto f = std::get_if<float>(&v)) return "f" + std::to_string(std::bit_cast<uint32_t>(*f));
    if (auto i = std::get_if<int32_t>(&v)) return "i" + std::to_string(*i);
    return "l" + std::to_string(std::get<int64_t>(v));
}

void expectSameRecords(const CallList& scalar, const CallList& simd) {
    // Fatal on purpose: the loops below index both lists with the scalar's sizes, so unequal
    // lengths must stop here.
    ASSERT_EQ(scalar.size(), simd.size());
    for (size_t r = 0; r < scalar.size(); ++r) {
        const auto& a = scalar[r].entries();
        const auto& b = simd[r].entries();
        ASSERT_EQ(a.size(), b.size()) << "record " << r;
        for (size_t k = 0; k < a.size(); ++k) {
            // Keys are compared position by position, so the two paths must also write a record's
            // entries in the same order.
            ASSERT_EQ(a[k].first, b[k].first) << "record " << r;
            EXPECT_EQ(bitsOf(a[k].second), bitsOf(b[k].second)) << "record " << r << " key " << a[k].first;
        }
    }
}

struct Search {
    int64_t from, to, result;
    bool operator==(const Search&) const = default;
};

// One measuring call on its own copy of samples, on the given path.
struct Measured {
    CallList calls;
    std::vector<Search> searches;
    SampleBlock block;
    int64_t offset = 0, zeroThres = 0;
};

using Settings = std::vector<std::pair<const char*, const char*>>;

// Builds a fresh store and detector for each call, so no state carries over from one path to the
// other. Row settings are written after the 1.5 level, which lets a row name "zfthreshold" itself.
Measured measure(const std::vector<int16_t>& samples, const Settings& settings, KernelPath path,
                 int64_t samplerate = 500000, size_t extraByte = 0) {
    MemorySettingsStore store;
    store.setFloat("zfthreshold", 1.5f);
    for (auto& [k, v] : settings) store.setObject(k, v);
    QVFindCalls det(store);
    // Replaces the path the constructor chose from the environment; otherwise BATSIFT_KERNELS
    // could turn a comparison into scalar against scalar.
    det.kernelPath = path;
    det.setSamplerate(samplerate);
    Measured m;
    det.onSearch = [&](int64_t f, int64_t t, int64_t r) { m.searches.push_back({f, t, r}); };
    m.block = SampleBlock::fromSamples(samples);
    if (extraByte) m.block.resize(m.block.length() + extraByte);
    CallListPtr calls = det.getMeasuresFromData(m.block);
    // A null result leaves calls empty, so a block without calls is compared as zero records.
    if (calls) m.calls = *calls;
    m.offset = det.offset;
    m.zeroThres = det.zeroThres;
    return m;
}

// 925696 bytes of 16-bit samples make 462848 samples, about 0.926 s at 500 kHz.
constexpr int64_t kBlockSamples = 925696 / 2;

// Lays noise over a constant offset, then adds sweeps at random places. The same seed gives the
// same block, so a failing row can be reproduced.
std::vector<int16_t> sweeps(double amplitude, double noise, int64_t offset, uint32_t seed) {
    std::vector<int16_t> s(kBlockSamples, static_cast<int16_t>(offset));
    addNoise(s, noise, seed);
    std::mt19937 rng(seed);
    // Starts lie 31000 to 50999 samples apart and a sweep lasts at most 3499, so sweeps never
    // overlap, and the margin of 4000 keeps the last one inside the block.
    for (int64_t t = 9000; t + 4000 < kBlockSamples; t += 31000 + static_cast<int64_t>(rng() % 20000)) {
        // The two draws are separate declarators, which fixes their order; as arguments of one
        // call their order would be unspecified and the block could differ between compilers. f0
        // is 40 to 99 and f1 20 to 49, so a few sweeps may rise instead of fall.
        const double f0 = 40.0 + static_cast<double>(rng() % 60), f1 = 20.0 + static_cast<double>(rng() % 30);
        addSweep(s, t, 500 + static_cast<int64_t>(rng() % 3000), f0, f1, amplitude);
    }
    return s;
}

}  // namespace

TEST(DetectorKernels, RecordsBitIdenticalToScalarOnSyntheticBlocks) {
    std::vector<int16_t> tones(kBlockSamples, 0);
    // The period grows with the start: 6 samples at 20000, 9 at 60000, and so on up to 36 at
    // 420000. The next start, 460000, would fail the bound.
    for (int64_t t = 20000, p = 6; t + 3000 < kBlockSamples; t += 40000, p += 3) addTone(tones, t, 2500, p, 3000.0);
    addNoise(tones, 15.0, 1);
    std::vector<int16_t> clipped = sweeps(60000.0, 30.0, 0, 7);  // clamped at full scale by the generator
    // Shifts the first 200000 samples by 9 so that the clipped signal has an offset in one part
    // only. The clamp comes before the cast because 32760 + 9 = 32769 would otherwise wrap to
    // -32767.
    for (size_t i = 0; i < 200000; ++i) clipped[i] = static_cast<int16_t>(std::clamp<int>(clipped[i] + 9, -32768, 32767));
    std::vector<int16_t> noise(kBlockSamples, 0);
    addNoise(noise, 3000.0, 11);
    std::vector<int16_t> denseInNoise = sweeps(6000.0, 150.0, -40, 5);
    std::vector<int16_t> shortBlock = sweeps(8000.0, 20.0, 0, 4);
    shortBlock.resize(123457);
    std::vector<int16_t> tiny = sweeps(8000.0, 20.0, 0, 12);
    // The first sweep starts at 9000 and the second no earlier than 40000, so the cut leaves at
    // most 1000 samples of a single sweep.
    tiny.resize(10000);

    struct Row {
        const char* name;
        std::vector<int16_t> samples;
        Settings settings;
        int64_t samplerate = 500000;
        size_t extraByte = 0;
    };
    const std::vector<Row> rows = {
        {"tones of 6 .. 45 samples per period", tones, {}},
        {"FM sweeps in noise, DC offset", sweeps(8000.0, 20.0, 37, 2), {}},
        {"faint sweeps", sweeps(700.0, 60.0, -3, 3), {}},
        {"clipped sweeps, offset near full scale", clipped, {}},
        {"loud noise", noise, {}},
        {"silence", std::vector<int16_t>(kBlockSamples, 0), {}},
        {"DC only, odd byte", std::vector<int16_t>(300001, -1234), {}, 500000, 1},
        {"short block, not a multiple of any lane count", shortBlock, {}},
        // A low fixed level in noise: nearly every pair is an event, fit windows of many points.
        {"dense trace in noise", denseInNoise, {{"useHyst", "false"}, {"ampThres", "0.05"}, {"zcmse", "1000"}}},
        {"long fit windows", denseInNoise, {{"zcwindowsize", "3000"}, {"zcmse", "50"}}},
        {"one-sample fit windows", sweeps(8000.0, 20.0, 0, 6), {{"zcwindowsize", "1"}}},
        {"negative scan level", sweeps(8000.0, 20.0, 0, 8), {{"zfthreshold", "-2"}, {"samplehi", "0"}, {"smooth", "50"}}},
        {"scan level beyond full scale", tones, {{"zfthreshold", "150"}}},
        {"trace level beyond 16 bits", denseInNoise, {{"useHyst", "false"}, {"ampThres", "150"}}},
        {"negative trace level", denseInNoise, {{"useHyst", "false"}, {"ampThres", "-1"}}},
        {"segmentation extremes", sweeps(8000.0, 20.0, 0, 9), {{"srahead", "2"}, {"mincallint", "0.05"}, {"formse", "5"}}},
        {"250 kHz sample rate", sweeps(8000.0, 20.0, 0, 10), {}, 250000},
        {"15 kHz sample rate, 10000 samples: hysteresis windows overlap", tiny, {}, 15000},
    };
    size_t records = 0;
    for (const Row& r : rows) {
        // The scalar result is computed once per row, outside the loop over instruction sets, and
        // serves as the reference for each of them.
        const Measured scalar = measure(r.samples, r.settings, KernelPath::Scalar, r.samplerate, r.extraByte);
        records += scalar.calls.size();
        forEachTarget([&] {
            SCOPED_TRACE(r.name);
            const Measured simd = measure(r.samples, r.settings, KernelPath::Simd, r.samplerate, r.extraByte);
            // The checks follow the measurement from its early values to its records, so the first
            // one to fail points at the stage where the paths part.
            EXPECT_EQ(simd.offset, scalar.offset);
            EXPECT_EQ(simd.zeroThres, scalar.zeroThres);
            EXPECT_TRUE(simd.block == scalar.block) << "corrected samples differ";
            EXPECT_EQ(simd.searches, scalar.searches);
            expectSameRecords(scalar.calls, simd.calls);
        });
    }
    // The rows must exercise the measures, not only agree on finding nothing.
    EXPECT_GT(records, 100u);
}

TEST(DetectorKernels, TraceBitIdenticalToScalar) {
    // Ranges searched directly: noise dense in events, sweeps, and one long enough
    // to double the trace arrays. Both trace arrays are compared entry by entry.
    std::vector<int16_t> s(400000, 0);
    addNoise(s, 400.0, 21);
    // Sweeps fill just the first 200000 samples; behind them is plain noise, which the longest
    // range below also covers.
    for (int64_t t = 1000; t + 3000 < 200000; t += 7000) addSweep(s, t, 2500, 90.0, 25.0, 6000.0);
    struct Row {
        const char* name;
        int64_t from, to, Z;
        const char* windowUs;
    };
    const Row rows[] = {
        {"sweeps, level above the noise", 1, 200000, 1500, "400"},
        {"noise, level inside it", 1, 60000, 100, "400"},
        {"noise, level 0", 7, 40001, 0, "400"},
        {"noise, negative level", 3, 30000, -50, "400"},
        {"noise, window of 601 samples", 1, 50000, 30, "1202"},
        {"trace arrays double", 1, 399999, 1, "400"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Runs buildTrace alone on a new detector and returns the trace as raw bits, so that == on
        // two results is an exact comparison, length included.
        auto trace = [&](KernelPath path) {
            MemorySettingsStore store;
            store.setObject("zcwindowsize", r.windowUs);
            store.setObject("zcmse", "1000000");  // accept every fit: compare every window
            QVFindCalls det(store);
            det.kernelPath = path;
            SampleBlock block = SampleBlock::fromSamples(s);
            det.setDefaults();
            // Without a call to getMeasuresFromData, the test itself supplies the block, its
            // sample count and the level. The detector gets a pointer, so block has to outlive the
            // buildTrace call.
            det.soundData = &block;
            det.sampleCount = block.sampleCount();
            det.zeroThres = r.Z;
            EXPECT_TRUE(det.buildTrace(r.from, r.to));
            // Element 0 of the time array holds the number of entries, stored as a float; the
            // entries themselves run from 1 to m.
            const int64_t m = static_cast<int64_t>(det.zcTimeData[0]);
            std::vector<uint64_t> bits;
            for (int64_t j = 1; j <= m; ++j) {
                // Times are floats and frequencies doubles. Both are widened to 64 bits and
                // alternate in one vector: entry j sits at 2(j - 1) and 2(j - 1) + 1.
                bits.push_back(std::bit_cast<uint32_t>(det.zcTimeData[j]));
                bits.push_back(std::bit_cast<uint64_t>(det.zcFreqData[j]));
            }
            det.restoreTraceCapacity();
            return bits;
        };
        const std::vector<uint64_t> scalar = trace(KernelPath::Scalar);
        // Two values per entry, so this asks for more than 100 trace entries and keeps two empty
        // traces from passing as equal.
        EXPECT_GT(scalar.size(), 200u);
        forEachTarget([&] { EXPECT_TRUE(trace(KernelPath::Simd) == scalar); });
    }
}

TEST(DetectorKernels, FitWindowsMatchTheScalarFit) {
    // A crossing series with irregular mid-times and intervals; windows of 1 to
    // 400 points, neighbours of very different lengths. Slope, intercept and
    // mean squared residual must match bit for bit (one-point windows: NaN).
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> step(0.3f, 30.0f), interval(1.0f, 40.0f);
    std::vector<float> t(5000), w(5000);
    // Floats near 123456 are 1/128 apart, so the times carry visible rounding, yet steps of at
    // least 0.3 still keep them strictly increasing.
    float now = 123456.7f;
    for (size_t i = 0; i < t.size(); ++i) {
        now += step(rng);
        t[i] = now;
        // Each run of 50 points is half random intervals and half a slow ramp from 10.25 to 10.49,
        // so windows meet both large and tiny residuals.
        w[i] = (i % 50 < 25) ? interval(rng) : 10.0f + 0.01f * static_cast<float>(i % 50);
    }
    // A NaN's sign and payload may depend on the instructions that made it, so any two NaNs count
    // as equal. Other values must agree in each bit, which also tells +0 from -0.
    auto same = [](double a, double b) {
        return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    };
    forEachTarget([&] {
        const int64_t lanes = static_cast<int64_t>(kernels::fitLanes());
        // The lane count changes with the forced instruction set. It is checked before use because
        // the arrays below have room for kMaxFitLanes results.
        ASSERT_GE(lanes, 1);
        ASSERT_LE(lanes, static_cast<int64_t>(kernels::kMaxFitLanes));
        int64_t ends[kernels::kMaxFitLanes];
        double slope[kernels::kMaxFitLanes], intercept[kernels::kMaxFitLanes], mse[kernels::kMaxFitLanes];
        // The last lane starts at l0 + lanes - 1 and spans at most 400 points, so its end is at
        // most l0 + lanes + 398, inside the series.
        for (int64_t l0 = 0; l0 + lanes + 400 < static_cast<int64_t>(t.size()); l0 += 37) {
            for (int64_t i = 0; i < lanes; ++i) {
                // Starts divisible by 11 get a single point, which puts a one-point window beside
                // lanes of up to 400. The generator is shared between instruction sets, so each
                // set sees other lengths; that is fine because the scalar fit is recomputed from
                // the same ends.
                const int64_t len = (l0 + i) % 11 == 0 ? 1 : 1 + static_cast<int64_t>(rng() % 400);
                // Ends are inclusive: a window of 5 points starting at 10 ends at 14.
                ends[i] = l0 + i + len - 1;
            }
            kernels::fitWindows(t.data(), w.data(), l0, ends, slope, intercept, mse);
            for (int64_t i = 0; i < lanes; ++i) {
                const auto fit = QVFindCalls::fitCrossingWindow(t.data(), w.data(), l0 + i, ends[i]);
                ASSERT_TRUE(same(slope[i], fit.slope)) << "window " << l0 + i << " to " << ends[i];
                ASSERT_TRUE(same(intercept[i], fit.intercept)) << "window " << l0 + i << " to " << ends[i];
                ASSERT_TRUE(same(mse[i], fit.mse)) << "window " << l0 + i << " to " << ends[i];
            }
        }
    });
}

TEST(DetectorKernels, TraceFitsMatchRegression) {
    // The segmentation's fits against regressionFrom, window by window; runs of
    // equal times give 0/0 and infinite slopes, one-point windows NaN.
    MemorySettingsStore store;
    QVFindCalls det(store);
    std::mt19937 rng(8);
    const int64_t m = 3000;
    float now = 40000.0f;
    for (int64_t j = 1; j <= m; ++j) {
        // The time stands still for j % 100 of 0, 1 and 2, so points 99 to 102 share one time.
        // Steps are otherwise 0 to 19.95, so times never decrease.
        if (j % 100 >= 3) now += static_cast<float>(rng() % 400) * 0.05f;
        // The trace arrays are filled directly, without growing them, so a new detector must
        // already have room for indices 0 to 3000.
        det.zcTimeData[j] = now;
        det.zcFreqData[j] = (j % 7 == 0) ? 50.0 : 20.0 + static_cast<double>(rng() % 100000) * 0.001;
    }
    det.zcTimeData[0] = static_cast<float>(m);
    auto same = [](double a, double b) {
        return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    };
    forEachTarget([&] {
        const int64_t lanes = static_cast<int64_t>(kernels::traceFitLanes());
        // Half of kMaxFitLanes is enough only while traceFitLanes() stays within that; a kernel
        // with more trace lanes needs a larger array here.
        double mse[kernels::kMaxFitLanes / 2];
        for (int64_t points : {1, 2, 5, 6, 17}) {
            // Groups of starts follow each other without overlap. The bound is the last point of
            // the last lane: with 4 lanes and 5 points, first + 7 must not pass m.
            for (int64_t first = 1; first + lanes - 1 + points - 1 <= m; first += lanes) {
                kernels::traceFitErrors(det.zcTimeData, det.zcFreqData, first, points, mse);
                for (int64_t i = 0; i < lanes; ++i) {
                    float A, B;
                    // regressionFrom takes inclusive ends and returns the error. A and B receive
                    // the line's coefficients, which are not compared here.
                    const double want = det.regressionFrom(first + i, first + i + points - 1, &A, &B);
                    ASSERT_TRUE(same(mse[i], want)) << points << " points from " << first + i;
                }
            }
        }
    });
}

TEST(DetectorKernels, SamplePassesAtTheLimitsOfTheirTypes) {
    // Lengths around every lane count, extreme samples and offsets.
    std::mt19937 rng(5);
    std::vector<int16_t> s(600000);
    for (auto& v : s) v = static_cast<int16_t>(rng());
    // 97 is odd, so the overwritten positions alternate between even and odd and thus between
    // -32768 and 32767.
    for (size_t i = 0; i < s.size(); i += 97) s[i] = (i % 2) ? 32767 : -32768;
    const std::vector<int16_t> top(500000, 32767), bottom(500000, -32768);
    forEachTarget([&] {
        // Lengths such as 15, 31 and 33 fall just beside a power of two, leaving a long or a
        // one-sample tail after the full vectors. Length 0 must give a sum and a peak of 0.
        for (int64_t n : {0, 1, 7, 15, 16, 31, 33, 63, 65, 1000, 599999}) {
            int64_t sum = 0;
            for (int64_t i = 0; i < n; ++i) sum += s[i];
            EXPECT_EQ(kernels::sumSamples(s.data(), n), sum) << n;
            for (int16_t off : {int16_t{-32768}, int16_t{-5}, int16_t{0}, int16_t{9}, int16_t{32767}}) {
                std::vector<int16_t> want(s.begin(), s.begin() + n), got = want, got2 = want;
                int32_t peak = 0;
                for (auto& v : want) {
                    // Subtracts in 32 bits and saturates: -32768 - 9 becomes -32768, and 32767 -
                    // (-32768) = 65535 becomes 32767.
                    v = static_cast<int16_t>(std::clamp<int32_t>(v - off, -32768, 32767));
                    // The magnitude of -32768 is 32768, which does not fit in 16 bits, so the peak
                    // is kept in 32.
                    peak = std::max(peak, std::abs(static_cast<int32_t>(v)));
                }
                kernels::subtractOffset(got.data(), n, off);
                EXPECT_EQ(got, want) << n << " offset " << off;
                // The combined pass must return the peak of the corrected samples and also leave
                // them corrected in place, hence the second copy.
                EXPECT_EQ(kernels::subtractOffsetPeak(got2.data(), n, off), peak) << n << " offset " << off;
                EXPECT_EQ(got2, want) << n << " offset " << off;
                EXPECT_EQ(kernels::peakMagnitude(want.data(), n), peak) << n << " offset " << off;
            }
        }
        // Half a million samples at either limit: the 32-bit lanes must not overflow.
        EXPECT_EQ(kernels::sumSamples(top.data(), 500000), 32767LL * 500000);
        // At -32768 a 32-bit lane is exactly full after 65536 additions, at 32767 after 65538, so
        // partial sums have to be widened before that.
        EXPECT_EQ(kernels::sumSamples(bottom.data(), 500000), -32768LL * 500000);
    });
}

TEST(DetectorKernels, CrossingsAndEventsAtTheLimitsOfTheirTypes) {
    std::mt19937 rng(9);
    std::vector<int16_t> s(20000);
    // About four samples in five lie in -100 to 99, giving many crossings near the small levels;
    // the others span the whole 16-bit range. The unsigned wrap of rng() % 200 - 100 is undone by
    // the cast to int16_t.
    for (auto& v : s) v = static_cast<int16_t>(rng() % 5 == 0 ? rng() : rng() % 200 - 100);
    for (size_t i = 0; i < s.size(); i += 13) s[i] = (i % 2) ? 32767 : -32768;
    forEachTarget([&] {
        // The highest level is 32766 because no sample can rise above 32767.
        for (int32_t L : {-32768, -100, 0, 37, 32766}) {
            // The step varies from 250 to 256, so windows start at changing alignments.
            for (int64_t e = 0; e + 251 < static_cast<int64_t>(s.size()); e += 250 + (e % 7)) {
                uint64_t bits[4], want[4] = {};
                for (int64_t p = 0; p < 250; ++p) {
                    // Bit p stands for the pair of samples p and p + 1, so 250 pairs read 251
                    // samples. Pair 70 is bit 6 of word 1. The last word uses 58 bits, and its
                    // upper 6 must be zero to match.
                    if (s[e + p] <= L && s[e + p + 1] > L) want[p / 64] |= uint64_t{1} << (p % 64);
                }
                kernels::windowCrossings(s.data(), e, static_cast<int16_t>(L), bits);
                ASSERT_TRUE(std::equal(bits, bits + 4, want)) << "level " << L << " window " << e;
                // The first window from e with at least minCount crossings.
                for (int minCount : {1, 8, 40}) {
                    int64_t expected = e;
                    while (expected < 19000) {
                        int count = 0;
                        for (int64_t p = 0; p < 250; ++p) count += s[expected + p] <= L && s[expected + p + 1] > L;
                        if (count >= minCount) break;
                        expected += 250;
                    }
                    const int64_t got = kernels::nextBusyWindow(s.data(), e, 19000, static_cast<int16_t>(L), minCount);
                    // Results from 19000 on mean that nothing was found, and the two sides may
                    // stop at different places there: from 18900 the reference steps to 19150.
                    // Both are cut to 19000 before comparing.
                    EXPECT_EQ(std::min<int64_t>(got, 19000), std::min<int64_t>(expected, 19000))
                        << "level " << L << " from " << e << " min " << minCount;
                }
            }
        }
        // Starts at -32767 because the rule also needs -Z, and 32768 would not fit in 16 bits.
        for (int32_t Z : {-32767, -300, 0, 1, 300, 32767}) {
            // The last range ends at 19999, whose pair partner is the final sample; {5, 6} is a
            // single pair.
            for (auto [from, to] : {std::pair<int64_t, int64_t>{0, 4096}, {5, 6}, {17, 4000}, {15903, 19999}}) {
                uint16_t offsets[kernels::kEventChunk];
                std::vector<int64_t> want, got;
                for (int64_t i = from; i < to; ++i) {
                    const int32_t a = s[i], b = s[i + 1];
                    // With Z = 300, 250 to 310 is an upward event and -250 to -310 a downward one.
                    // A pair is never both: for Z >= 0 the two conditions on b exclude each other,
                    // for negative Z those on a.
                    if ((a <= Z && b > Z) || (a > -Z && b <= -Z)) want.push_back(i - from);
                }
                const int64_t n = kernels::findEvents(s.data(), from, to, static_cast<int16_t>(Z), offsets);
                got.assign(offsets, offsets + n);
                EXPECT_EQ(got, want) << "level " << Z << " range " << from << ".." << to;
                // Each event's kind and fraction, bit for bit those of the scalar rule.
                int32_t up[kernels::kEventChunk];
                float fraction[kernels::kEventChunk];
                kernels::crossingFractions(s.data(), from, offsets, n, static_cast<int16_t>(Z), up, fraction);
                for (int64_t q = 0; q < n; ++q) {
                    const int64_t i = from + offsets[q];
                    const CrossingEvent ev = crossingEvent(s[static_cast<size_t>(i)], s[static_cast<size_t>(i) + 1], Z);
                    // The kernel may report an upward event with any nonzero value, so just zero
                    // or nonzero is compared.
                    ASSERT_EQ(up[q] != 0, ev.kind == CrossingKind::Up) << "level " << Z << " pair " << i;
                    ASSERT_EQ(std::bit_cast<uint32_t>(fraction[q]), std::bit_cast<uint32_t>(ev.fraction))
                        << "level " << Z << " pair " << i;
                }
            }
        }
    });
}

TEST(DetectorKernelsDeathTest, EnvironmentChoosesThePath) {
    // The choice is made once per process: each row runs in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The list is taken as ordered from best to worst. With one entry, both names are the same and
    // the unset row expects the scalar path.
    const std::vector<int64_t> targets = kernels::availableTargets();
    const std::string best = kernels::targetName(targets.front());
    const std::string worst = kernels::targetName(targets.back());
    struct Row {
        const char* value;  // nullptr: unset
        KernelPath path;
        std::string target;
    };
    // An unknown name still selects the vector path with the best set, while naming a set picks
    // exactly that one, even if it is the only one. The "scalar" value leaves the active target at
    // the best set.
    const Row rows[] = {
        {nullptr, targets.size() > 1 ? KernelPath::Simd : KernelPath::Scalar, best},
        {"scalar", KernelPath::Scalar, best},
        {"no such set", KernelPath::Simd, best},
        {worst.c_str(), KernelPath::Simd, worst},
    };
    for (const Row& r : rows) {
        // Variables are changed in the child process, so rows do not affect each other or later
        // tests. The child reports through its exit code: 0 if both path and target match,
        // otherwise 1, which fails the row.
        EXPECT_EXIT(
            {
                if (r.value) {
                    setenv("BATSIFT_KERNELS", r.value, 1);
                } else {
                    // Removes a value the test run itself may have inherited, which would
                    // otherwise decide the unset row.
                    unsetenv("BATSIFT_KERNELS");
                }
                MemorySettingsStore store;
                QVFindCalls det(store);
                std::exit(det.kernelPath == r.path && kernels::activeTargetName() == r.target ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << (r.value ? r.value : "unset");
    }
}
