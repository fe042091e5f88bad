#include "spectrogram/FFTAnalyzer.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/FftwPlanner.h"
#include "base/PlatformLog.h"

namespace batsift {
namespace {

// 2k*pi in double, k = 1..6.
constexpr double K[7] = {0.0, 6.283185307179586, 12.566370614359172, 18.84955592153876,
                         25.132741228718345, 31.41592653589793, 37.69911184307752};

[[noreturn]] void failAllocation() {
    platformLog("\nmalloc failed to allocate memory for the real FFT section of the sample.\n");
    std::exit(0);
}

// Working storage of one sonagram call: plan and buffers, released on scope exit.
struct FFTWork {
    float* frame = nullptr;     // 512 windowed samples
    float* window = nullptr;    // 512 window values
    fftwf_complex* spectrum = nullptr;  // 257 bins
    fftwf_plan plan = nullptr;

    FFTWork() {
        frame = static_cast<float*>(fftwf_malloc(sizeof(float) * FFTAnalyzer::kFrame));
        window = static_cast<float*>(fftwf_malloc(sizeof(float) * FFTAnalyzer::kFrame));
        spectrum = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (FFTAnalyzer::kFrame / 2 + 1)));
        if (!frame || !window || !spectrum) failAllocation();
        std::lock_guard<std::mutex> lock(fftwPlannerLock());
        plan = fftwf_plan_dft_r2c_1d(FFTAnalyzer::kFrame, frame, spectrum, FFTW_ESTIMATE);
        if (!plan) failAllocation();
    }
    ~FFTWork() {
        {
            std::lock_guard<std::mutex> lock(fftwPlannerLock());
            if (plan) fftwf_destroy_plan(plan);
        }
        fftwf_free(frame);
        fftwf_free(window);
        fftwf_free(spectrum);
    }
    FFTWork(const FFTWork&) = delete;
    FFTWork& operator=(const FFTWork&) = delete;
};

}  // namespace

FFTAnalyzer& FFTAnalyzer::FFTSingleton() {
    static FFTAnalyzer* shared = new FFTAnalyzer();
    return *shared;
}

void FFTAnalyzer::calculateAnalysisWindow(float* window, int64_t n, int32_t type) const {
    if (type < 0 || type > 6) return;
    if (n <= 0) return;
    if (type == 0) {
        for (int64_t i = 0; i < n; ++i) window[i] = 1.0f;
        return;
    }
    // A one-point window is neutral for every type (its formulas divide by 0).
    if (n == 1) {
        window[0] = 1.0f;
        return;
    }
    if (type == 3) {
        // Triangle in single: height 1 at the centre (n-1)/2, half-width h = n div 2.
        const float h = static_cast<float>(n / 2);
        const float mid = static_cast<float>(n - 1) * 0.5f;
        for (int64_t i = 0; i < n; ++i) window[i] = 1.0f - std::fabs(static_cast<float>(i) - mid) / h;
        return;
    }
    const double D = static_cast<double>(static_cast<float>(n - 1));
    for (int64_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(static_cast<float>(i));
        auto c = [&](int k) { return std::cos((x * K[k]) / D); };
        double w = 0.0;
        switch (type) {
            case 1: w = 0.5 - 0.5 * c(1); break;
            case 2: w = 0.54 - 0.46 * c(1); break;
            case 4: w = 0.42 - 0.5 * c(1); w += 0.08 * c(2); break;
            case 5:
                w = 1.0 - 1.933 * c(1);
                w += 1.286 * c(2);
                w -= 0.388 * c(3);
                w += 0.032 * c(4);
                break;
            case 6:
                w = 0.27122036 - 0.4334461 * c(1);
                w += 0.2180041 * c(2);
                w -= 0.0657853 * c(3);
                w += 0.010761867 * c(4);
                w -= 0.000770012 * c(5);
                w += 0.0000136 * c(6);
                break;
            default: break;
        }
        window[i] = static_cast<float>(w);
    }
}

int32_t FFTAnalyzer::hopForOverlap(double overlap) {
    const double h = (overlap / -15.0) * 512.0 + 512.0;
    int32_t t = -1;  // not a number or outside the 32-bit range counts as negative
    if (!std::isnan(h) && h > -2147483649.0 && h < 2147483648.0) t = static_cast<int32_t>(h);
    if (t == 0) return 32;
    if (t < 0) return 512;
    return t;
}

void FFTAnalyzer::columnsFor(int64_t to, int32_t hopIn, int64_t* ncol, int64_t* hop) {
    const int64_t S = to - 512;
    int64_t h = hopIn;
    int64_t n = S / h;
    if (n > kMaxColumns) {
        n = kMaxColumns;
        h = S / kMaxColumns;
    }
    *ncol = n;
    *hop = h;
}

uint8_t FFTAnalyzer::levelByte(float m) {
    const float v = std::log10(m * 0.00390625f);
    const float L = static_cast<float>(static_cast<double>(v) * 20.0 * 2.65625);
    if (L < -255.0f) return 255;
    const float neg = -L;
    if (!(neg > 0.0f)) return 0;  // at or above the reference (and NaN)
    if (neg >= 255.0f) return 255;
    return static_cast<uint8_t>(static_cast<int>(neg));
}

namespace {

// levelByte(sqrt(s)) is a non-increasing step function of the float s. The
// table holds its value at the lowest float of each bucket of 2^16 bit patterns
// (sign, exponent and the top 7 mantissa bits); one bucket spans a factor of
// at most 1 + 2^-7 in s, 0.09 of a level step, so at most one step falls inside
// it. thresholds[k] is the smallest s whose byte is k or less: comparing with
// it settles the byte exactly.
struct LevelTable {
    uint8_t bucket[65536];
    float thresholds[256];

    static uint32_t bits(float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return u;
    }
    static float fromBits(uint32_t u) {
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
    static uint8_t slow(float s) { return FFTAnalyzer::levelByte(std::sqrt(s)); }

    LevelTable() {
        for (uint32_t i = 0; i < 65536; ++i) bucket[i] = slow(fromBits(i << 16));
        // Bisection over the positive floats, ordered like their bit patterns.
        for (int k = 0; k < 256; ++k) {
            uint32_t lo = 0, hi = bits(std::numeric_limits<float>::infinity());
            while (lo < hi) {
                const uint32_t mid = lo + (hi - lo) / 2;
                if (slow(fromBits(mid)) <= k) hi = mid; else lo = mid + 1;
            }
            thresholds[k] = fromBits(lo);
        }
    }
    uint8_t byteOf(float s) const {
        const uint8_t b = bucket[bits(s) >> 16];
        if (b > 0 && s >= thresholds[b - 1]) return static_cast<uint8_t>(b - 1);
        return b;
    }
};

const LevelTable& levelTable() {
    static const LevelTable* table = new LevelTable();
    return *table;
}

}  // namespace

uint8_t FFTAnalyzer::levelByteOfSquare(float s) {
    // Negative and NaN squares do not come from a transform; give them the plain path.
    if (!(s >= 0.0f)) return levelByte(std::sqrt(s));
    return levelTable().byteOf(s);
}

std::optional<std::vector<uint8_t>> FFTAnalyzer::calcFFTSonagramForCallOverviewFrom(int64_t from, int64_t to,
                                                                                   double overlap,
                                                                                   const float* data) const {
    if (to < kFrame) return std::nullopt;
    int64_t ncol = 0, hop = 0;
    columnsFor(to, hopForOverlap(overlap), &ncol, &hop);
    std::vector<uint8_t> image(static_cast<size_t>(kRows * ncol), 0);
    if (ncol == 0) return image;

    const LevelTable& table = levelTable();
    FFTWork work;
    calculateAnalysisWindow(work.window, kFrame, 6);
    // Levels of a run of columns are gathered column by column, then stored
    // row by row, so that the image is written sequentially.
    constexpr int64_t kRun = 64;
    std::vector<uint8_t> levels(static_cast<size_t>(kRun * 128));
    for (int64_t k0 = 0; k0 < ncol; k0 += kRun) {
        const int64_t run = std::min(kRun, ncol - k0);
        for (int64_t c = 0; c < run; ++c) {
            const float* src = data + from + (k0 + c) * hop;
            for (int i = 0; i < kFrame; ++i) work.frame[i] = src[i] * work.window[i];
            fftwf_execute(work.plan);
            uint8_t* col = &levels[static_cast<size_t>(c * 128)];
            for (int b = 1; b <= 127; ++b) {
                // The packed real FFT of the reference scaling returns 2 X[b].
                const float re = 2.0f * work.spectrum[b][0];
                const float im = 2.0f * work.spectrum[b][1];
                col[b] = table.byteOf(re * re + im * im);
            }
        }
        for (int b = 1; b <= 127; ++b) {
            uint8_t* row = &image[static_cast<size_t>((127 - b) * ncol + k0)];
            for (int64_t c = 0; c < run; ++c) row[c] = levels[static_cast<size_t>(c * 128 + b)];
        }
        // Row 127 stays 0 from the zero-filled image.
    }
    return image;
}

}  // namespace batsift
