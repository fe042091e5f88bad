// Synthetic test signals: tones and FM sweeps with known frequencies.
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "base/SampleBlock.h"

namespace batsift::test {

// Adds a sine of periodSamples samples per period and the given amplitude on
// samples [start, start+length) of s (abrupt on and off).
inline void addTone(std::vector<int16_t>& s, int64_t start, int64_t length, double periodSamples, double amplitude) {
    for (int64_t i = 0; i < length && start + i < static_cast<int64_t>(s.size()); ++i) {
        double v = s[start + i] + amplitude * std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / periodSamples);
        s[start + i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
}

// Adds a linear FM sweep from f0 to f1 kHz (at rateKhz, 500 kHz unless given)
// on [start, start+length) with a short raised-cosine fade of fadeSamples at
// both ends.
inline void addSweep(std::vector<int16_t>& s, int64_t start, int64_t length, double f0Khz, double f1Khz,
                     double amplitude, int64_t fadeSamples = 50, double rateKhz = 500.0) {
    double phase = 0.0;
    for (int64_t i = 0; i < length && start + i < static_cast<int64_t>(s.size()); ++i) {
        const double f = f0Khz + (f1Khz - f0Khz) * static_cast<double>(i) / static_cast<double>(length);
        phase += 2.0 * std::numbers::pi * f / rateKhz;
        double g = 1.0;
        if (i < fadeSamples) g = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / fadeSamples);
        if (length - 1 - i < fadeSamples) g = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(length - 1 - i) / fadeSamples);
        double v = s[start + i] + g * amplitude * std::sin(phase);
        s[start + i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
}

// Sweeps of 3 ms from 80 to 30 kHz at rateHz, every 100 ms (the detector
// keeps calls 50 ms apart) from 40 ms into each block, in blocks of
// blockSamples; a DC level of dc.
inline std::vector<int16_t> sweepsAt(int rateHz, int64_t blocks, int64_t blockSamples, const std::set<int64_t>& withCalls,
                              int16_t dc = 0) {
    std::vector<int16_t> s(static_cast<size_t>(blocks * blockSamples), dc);
    const double rateKhz = rateHz / 1000.0;
    const int64_t len = static_cast<int64_t>(3.0 * rateKhz);
    for (int64_t b : withCalls) {
        for (int64_t t = static_cast<int64_t>(40 * rateKhz); t + len < blockSamples - static_cast<int64_t>(40 * rateKhz);
             t += static_cast<int64_t>(100 * rateKhz)) {
            addSweep(s, b * blockSamples + t, len, 80.0, 30.0, 6000.0, static_cast<int64_t>(0.1 * rateKhz), rateKhz);
        }
    }
    return s;
}

inline void addNoise(std::vector<int16_t>& s, double amplitude, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd(0.0, amplitude);
    for (auto& x : s) {
        double v = x + nd(rng);
        x = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
}

}  // namespace batsift::test
