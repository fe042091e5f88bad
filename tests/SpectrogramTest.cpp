// Analysis windows and the overview sonagram.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "spectrogram/ExamineSonagram.h"
#include "spectrogram/FFTAnalyzer.h"
#include "tests/Signals.h"

using namespace batsift;
using batsift::test::addTone;

namespace {

std::vector<float> window(int64_t n, int32_t type) {
    std::vector<float> w(static_cast<size_t>(std::max<int64_t>(n, 0)) + 1, -7.0f);  // sentinel after the end
    FFTAnalyzer::FFTSingleton().calculateAnalysisWindow(w.data(), n, type);
    EXPECT_EQ(w.back(), -7.0f) << "wrote past n";
    w.pop_back();
    return w;
}

size_t argmax(const std::vector<float>& w) {
    return static_cast<size_t>(std::max_element(w.begin(), w.end()) - w.begin());
}

}  // namespace

TEST(AnalysisWindows, KnownValues) {
    EXPECT_EQ(window(5, 1), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f, 0.0f}));
    EXPECT_EQ(window(2, 1), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(window(512, 0), std::vector<float>(512, 1.0f));
    {
        std::vector<float> w = window(512, 2);
        EXPECT_EQ(w[0], 0.08f);
        EXPECT_EQ(w[511], 0.08f);
        EXPECT_LT(w[255], 1.0f);
        EXPECT_EQ(w[255], w[256]);
        EXPECT_TRUE(argmax(w) == 255 || argmax(w) == 256);
    }
    {
        std::vector<float> w = window(512, 5);
        EXPECT_NEAR(w[0], -0.003f, 1e-6);
        EXPECT_NEAR(w[511], -0.003f, 1e-6);
        EXPECT_TRUE(argmax(w) == 255 || argmax(w) == 256);
        EXPECT_LT(*std::min_element(w.begin() + 50, w.begin() + 200), 0.0f) << "negative flank";
    }
    {
        std::vector<float> w = window(512, 6);
        EXPECT_LT(w[0], 0.0f);
        EXPECT_NEAR(w[0], -0.000001485f, 1e-9f);  // the coefficients summed with alternating signs
        EXPECT_EQ(w[0], w[511]);
        EXPECT_LT(w[255], 1.0f);
        EXPECT_GT(w[255], 0.99f);
        EXPECT_TRUE(argmax(w) == 255 || argmax(w) == 256);
        // Cosine terms in double, one rounding to float: a direct double evaluation agrees.
        const double D = 511.0, x = 100.0;
        auto c = [&](int k) { return std::cos((x * (2.0 * k * std::numbers::pi)) / D); };
        const double ref = 0.27122036 - 0.4334461 * c(1) + 0.2180041 * c(2) - 0.0657853 * c(3) +
                           0.010761867 * c(4) - 0.000770012 * c(5) + 0.0000136 * c(6);
        EXPECT_EQ(w[100], static_cast<float>(ref));
    }
    {
        // Blackman reaches zero at both ends; the triangle peaks at the centre.
        std::vector<float> b = window(9, 4);
        EXPECT_NEAR(b[0], 0.0f, 1e-7);
        EXPECT_NEAR(b[8], 0.0f, 1e-7);
        EXPECT_EQ(window(5, 3), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f, 0.0f}));
        for (int type = 1; type <= 6; ++type) EXPECT_EQ(window(1, type), std::vector<float>{1.0f}) << type;
    }
}

TEST(AnalysisWindows, GuardsWriteNothing) {
    for (int32_t type : {7, -1, 100}) EXPECT_EQ(window(4, type), std::vector<float>(4, -7.0f)) << type;
    std::vector<float> one{-7.0f};
    for (int64_t n : {0, -3}) {
        FFTAnalyzer::FFTSingleton().calculateAnalysisWindow(one.data(), n, 1);
        EXPECT_EQ(one[0], -7.0f);
    }
}

TEST(Sonagram, HopColumnsAndLimit) {
    struct Hop {
        double overlap;
        int32_t hop;
    };
    for (Hop h : {Hop{0, 512}, {7.5, 256}, {14.97, 1}, {15, 32}, {15.02, 32}, {16, 512},
                  {std::numeric_limits<double>::infinity(), 512}, {std::nan(""), 512}, {-1e300, 512}}) {
        EXPECT_EQ(FFTAnalyzer::hopForOverlap(h.overlap), h.hop) << h.overlap;
    }
    FFTAnalyzer& fft = FFTAnalyzer::FFTSingleton();
    std::vector<float> data(2000000, 0.0f);
    EXPECT_FALSE(fft.calcFFTSonagramForCallOverviewFrom(0, 511, 0, data.data()));
    EXPECT_EQ(fft.calcFFTSonagramForCallOverviewFrom(0, 512, 0, data.data())->size(), 0u);
    EXPECT_EQ(fft.calcFFTSonagramForCallOverviewFrom(0, 2048, 0, data.data())->size(), 384u);
    int64_t ncol = 0, hop = 0;
    FFTAnalyzer::columnsFor(1000000, 1, &ncol, &hop);
    EXPECT_EQ(ncol, 32500);
    EXPECT_EQ(hop, (1000000 - 512) / 32500);
    EXPECT_EQ(fft.calcFFTSonagramForCallOverviewFrom(0, 1000000, 14.97, data.data())->size(), 128u * 32500u);
}

TEST(Sonagram, LevelBytes) {
    struct Row {
        float m;
        uint8_t byte;
    };
    for (Row r : {Row{256, 0}, {25.6f, 53}, {2.56f, 106}, {1, 127}, {0.01f, 234}, {0.004f, 255}, {300, 0},
                  {0, 255}}) {
        EXPECT_EQ(FFTAnalyzer::levelByte(r.m), r.byte) << r.m;
    }
}

TEST(Sonagram, SilenceAndFullScaleTone) {
    FFTAnalyzer& fft = FFTAnalyzer::FFTSingleton();
    // Frame 0 silent, frame 1 a full-scale tone on bin 40 (40 periods in 512 samples).
    std::vector<float> data(1536, 0.0f);
    for (int i = 512; i < 1536; ++i) data[i] = 2.0f * std::sin(2.0 * std::numbers::pi * 40.0 * i / 512.0);
    std::vector<uint8_t> img = *fft.calcFFTSonagramForCallOverviewFrom(0, 1536, 0, data.data());
    ASSERT_EQ(img.size(), 256u);
    const int ncol = 2;
    for (int row = 0; row < 127; ++row) EXPECT_EQ(img[row * ncol + 0], 255) << row;
    EXPECT_EQ(img[127 * ncol + 0], 0);
    EXPECT_EQ(img[127 * ncol + 1], 0);
    EXPECT_EQ(img[(127 - 40) * ncol + 1], 0) << "a tone above the reference is black";
    EXPECT_GT(img[(127 - 100) * ncol + 1], 200);
}

TEST(Sonagram, MatchesThePlainTransform) {
    // |X[b]| / 128 of a plain DFT of the windowed frame gives the same bytes.
    std::vector<float> data(512);
    for (int i = 0; i < 512; ++i) data[i] = 0.3f * std::sin(0.37 * i) + 0.05f * std::cos(2.1 * i);
    std::vector<float> frame(1024, 0.0f);
    std::copy(data.begin(), data.end(), frame.begin());
    std::vector<uint8_t> img = *FFTAnalyzer::FFTSingleton().calcFFTSonagramForCallOverviewFrom(0, 1024, 0, frame.data());
    std::vector<float> w(512);
    FFTAnalyzer::FFTSingleton().calculateAnalysisWindow(w.data(), 512, 6);
    int mismatches = 0;
    for (int b = 1; b <= 127; ++b) {
        double re = 0, im = 0;
        for (int n = 0; n < 512; ++n) {
            const double y = static_cast<double>(frame[n] * w[n]);
            re += y * std::cos(2 * std::numbers::pi * b * n / 512.0);
            im -= y * std::sin(2 * std::numbers::pi * b * n / 512.0);
        }
        const uint8_t expected = FFTAnalyzer::levelByte(static_cast<float>(2.0 * std::hypot(re, im)));
        if (std::abs(int(img[(127 - b) * 1]) - int(expected)) > 1) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Sonagram, LevelTableMatchesTheFormula) {
    // Every 101st float between 1e-7 and 1e7 (the steps lie between 1.6e-5 and
    // 65536), and the floats next to each step.
    auto check = [](float s) {
        ASSERT_EQ(FFTAnalyzer::levelByteOfSquare(s), FFTAnalyzer::levelByte(std::sqrt(s))) << s;
    };
    uint32_t lo, hi;
    float flo = 1e-7f, fhi = 1e7f;
    std::memcpy(&lo, &flo, 4);
    std::memcpy(&hi, &fhi, 4);
    for (uint32_t u = lo; u < hi; u += 101) {
        float s;
        std::memcpy(&s, &u, 4);
        check(s);
    }
    for (float m = 0.003f; m < 300.0f; m *= 1.0005f) {
        float s = m * m;
        for (int k = 0; k < 3; ++k) s = std::nextafter(s, 0.0f);
        for (int k = 0; k < 6; ++k, s = std::nextafter(s, 1e30f)) check(s);
    }
    for (float s : {0.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min()}) check(s);
}

// The examination picture: bins up to half the rate, every call kept however
// many samples a column stands for, nothing outside the block.
TEST(ExamineSonagram, BinsToHalfTheRateAndNoCallLostBetweenColumns) {
    // A tone on bin 200 (200 periods in 512 samples) over the whole stretch:
    // row 255 - 200 is the darkest of every column; a quarter of the rate is
    // bin 128, so the overview would not show it.
    std::vector<int16_t> tone(20000, 0);
    addTone(tone, 0, 20000, 512.0 / 200.0, 8000.0);
    const std::vector<uint8_t> img = examineSonagram(tone.data(), 20000, 1000, 19000, 6);
    ASSERT_EQ(img.size(), static_cast<size_t>(kExamineRows * 6));
    for (int c = 0; c < 6; ++c) {
        int darkest = 0;
        for (int r = 0; r < kExamineRows; ++r) {
            if (img[static_cast<size_t>(r * 6 + c)] < img[static_cast<size_t>(darkest * 6 + c)]) darkest = r;
        }
        EXPECT_EQ(darkest, kExamineRows - 1 - 200) << c;
        EXPECT_GT(img[static_cast<size_t>((kExamineRows - 1 - 100) * 6 + c)], 200) << c;
    }

    // A 600-sample call in 2,000,000 samples drawn 10 columns wide (200,000
    // samples a column): its column is dark at its bin, the others silent.
    std::vector<int16_t> quiet(2000000, 0);
    addTone(quiet, 1234567, 600, 512.0 / 64.0, 8000.0);
    const std::vector<uint8_t> wide = examineSonagram(quiet.data(), 2000000, 0, 2000000, 10);
    for (int c = 0; c < 10; ++c) {
        const uint8_t level = wide[static_cast<size_t>((kExamineRows - 1 - 64) * 10 + c)];
        if (c == 6) {
            EXPECT_LT(level, 60) << "the call between the column's middles";
        } else {
            EXPECT_EQ(level, 255) << c;
        }
    }

    // Beyond the block's ends: silence; no stretch or no columns: nothing.
    const std::vector<uint8_t> out = examineSonagram(tone.data(), 20000, -40000, 60000, 5);
    for (int c : {0, 4}) {
        for (int r = 0; r < kExamineRows; ++r) EXPECT_EQ(out[static_cast<size_t>(r * 5 + c)], 255) << c << " " << r;
    }
    EXPECT_LT(out[static_cast<size_t>((kExamineRows - 1 - 200) * 5 + 2)], 60);
    EXPECT_TRUE(examineSonagram(tone.data(), 20000, 500, 500, 5).empty());
    EXPECT_TRUE(examineSonagram(tone.data(), 20000, 0, 500, 0).empty());
}
