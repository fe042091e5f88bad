// A synthetic set of bat calls and non-bat sound with known truth, for the
// event detector's tests and its quality figures.
//
// Calls are tones whose frequency follows a piecewise-linear contour (kHz over
// ms) with continuous phase, raised-cosine fades of 0.2 ms at both ends, and
// optional harmonics. Amplitudes are given as SNR in dB over the background
// noise: the call's peak amplitude over the noise's standard deviation
// (20 log10(A / sigma)). Everything is deterministic (fixed seeds).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace batsift::test {

struct Contour {
    std::vector<double> ms;   // times from the call's start, first 0
    std::vector<double> khz;  // frequency at each time
};

struct TruthCall {
    std::string kind;
    int64_t start_samples = 0;
    int64_t end_samples = 0;
    double fmin_khz = 0;
    double fmax_khz = 0;
};

// A signal being built at rateHz, with its truth.
class SyntheticSignal {
public:
    SyntheticSignal(int64_t rateHz, double seconds, double noiseSigma, uint32_t seed)
        : rate_(rateHz), sigma_(noiseSigma), x_(static_cast<size_t>(seconds * static_cast<double>(rateHz)), 0.0) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> nd(0.0, noiseSigma);
        for (double& v : x_) v = nd(rng);
    }

    int64_t rate() const { return rate_; }
    double sigma() const { return sigma_; }
    double khz() const { return static_cast<double>(rate_) / 1000.0; }
    int64_t at(double ms) const { return static_cast<int64_t>(std::llround(ms * khz())); }
    const std::vector<TruthCall>& truth() const { return truth_; }
    // Non-bat sound: insect bursts and clicks (kind noise-insect, noise-click).
    const std::vector<TruthCall>& noise() const { return noise_; }

    // A call at startMs following contour, its harmonics h = 2, 3, ... with
    // relative amplitudes harmonicGains (0 dB = the fundamental's), at snrDb.
    // Recorded in the truth as kind, its frequencies spanning the fundamental
    // unless truthHarmonic names the harmonic (1-based) that is dominant.
    void addCall(const std::string& kind, double startMs, const Contour& c, double snrDb,
                 const std::vector<double>& harmonicGainsDb = {}, int truthHarmonic = 1, bool record = true) {
        const double amp = sigma_ * std::pow(10.0, snrDb / 20.0);
        const int64_t s0 = at(startMs);
        const int64_t len = at(c.ms.back());
        const int64_t fade = std::max<int64_t>(1, at(0.2));
        std::vector<double> phase(1 + harmonicGainsDb.size(), 0.0);
        size_t seg = 0;
        for (int64_t i = 0; i < len && s0 + i < static_cast<int64_t>(x_.size()); ++i) {
            const double t = static_cast<double>(i) / khz();
            while (seg + 2 < c.ms.size() && t >= c.ms[seg + 1]) ++seg;
            const double u = std::clamp((t - c.ms[seg]) / (c.ms[seg + 1] - c.ms[seg]), 0.0, 1.0);
            const double f = c.khz[seg] + (c.khz[seg + 1] - c.khz[seg]) * u;
            double g = 1.0;
            if (i < fade) g = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / static_cast<double>(fade));
            if (len - 1 - i < fade) {
                g = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(len - 1 - i) / static_cast<double>(fade));
            }
            double v = 0.0;
            for (size_t h = 0; h < phase.size(); ++h) {
                const double fh = f * static_cast<double>(h + 1);
                phase[h] += 2.0 * std::numbers::pi * fh / khz();
                if (fh >= khz() / 2.0) continue;
                const double gain = h == 0 ? 1.0 : std::pow(10.0, harmonicGainsDb[h - 1] / 20.0);
                v += gain * std::sin(phase[h]);
            }
            if (s0 + i >= 0) x_[static_cast<size_t>(s0 + i)] += g * amp * v;
        }
        if (!record) return;
        const auto [lo, hi] = std::minmax_element(c.khz.begin(), c.khz.end());
        truth_.push_back({kind, s0, s0 + len, *lo * truthHarmonic, *hi * truthHarmonic});
    }

    // Band noise between loKhz and hiKhz (a sum of many sines of random
    // frequency and phase) in bursts of burstMs every periodMs from startMs to
    // endMs, at snrDb (the sum's standard deviation over the background's).
    void addInsect(double loKhz, double hiKhz, double startMs, double endMs, double burstMs, double periodMs, double snrDb,
                   uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> uf(loKhz, hiKhz), up(0.0, 2.0 * std::numbers::pi);
        constexpr int kSines = 48;
        std::vector<double> f(kSines), ph(kSines);
        for (int k = 0; k < kSines; ++k) {
            f[k] = uf(rng);
            ph[k] = up(rng);
        }
        const double amp = sigma_ * std::pow(10.0, snrDb / 20.0) * std::sqrt(2.0 / kSines);
        for (int64_t i = at(startMs); i < at(endMs) && i < static_cast<int64_t>(x_.size()); ++i) {
            const double t = static_cast<double>(i) / khz();
            const double inPeriod = std::fmod(t - startMs, periodMs);
            if (inPeriod >= burstMs) continue;
            const double g = std::sin(std::numbers::pi * inPeriod / burstMs);
            double v = 0.0;
            for (int k = 0; k < kSines; ++k) v += std::sin(2.0 * std::numbers::pi * f[k] * t + ph[k]);
            x_[static_cast<size_t>(i)] += g * amp * v;
        }
        for (double b = startMs; b < endMs; b += periodMs) {
            noise_.push_back({"noise-insect", at(b), at(std::min(b + burstMs, endMs)), loKhz, hiKhz});
        }
    }

    // A click: a spike of three samples, peak amplitude amp; its spectrum is
    // flat within 3 dB up to half the rate.
    void addClick(double atMs, double amp) {
        const int64_t s = at(atMs);
        const double shape[3] = {1.0, -0.3, 0.1};
        for (int64_t i = 0; i < 3 && s + i < static_cast<int64_t>(x_.size()); ++i) {
            x_[static_cast<size_t>(s + i)] += amp * shape[i];
        }
        noise_.push_back({"noise-click", s, s + 3, 0.0, khz() / 2.0});
    }

    // A steady tone at khz over the whole signal, at snrDb.
    void addTone(double toneKhz, double snrDb) {
        const double amp = sigma_ * std::pow(10.0, snrDb / 20.0);
        for (size_t i = 0; i < x_.size(); ++i) {
            x_[i] += amp * std::sin(2.0 * std::numbers::pi * toneKhz * static_cast<double>(i) / khz());
        }
    }

    // The samples, rounded to nearest and saturated to 16 bits.
    std::vector<int16_t> samples() const {
        std::vector<int16_t> s(x_.size());
        for (size_t i = 0; i < x_.size(); ++i) {
            s[i] = static_cast<int16_t>(std::lround(std::clamp(x_[i], -32768.0, 32767.0)));
        }
        return s;
    }

private:
    int64_t rate_;
    double sigma_;
    std::vector<double> x_;
    std::vector<TruthCall> truth_;
    std::vector<TruthCall> noise_;
};

// Contours of the set's call types.
inline Contour steepFm() { return {{0, 3.0}, {100, 35}}; }                  // Myotis-like
inline Contour fmQcf() { return {{0, 1.5, 6.0}, {75, 50, 46}}; }           // Pipistrellus-like
inline Contour horseshoe() { return {{0, 1.5, 58.5, 60.0}, {36, 40, 40, 33}}; }  // fundamental; 2nd harmonic dominant
inline Contour shortFm() { return {{0, 1.2}, {90, 45}}; }
inline Contour lowQcf() { return {{0, 2.0, 10.0}, {40, 26, 24}}; }          // Nyctalus-like, near the band's foot

// The standard set at rateHz: 4 s of noise (sigma 30) holding every call type
// at clear and faint levels, echoes, harmonics, insect noise, clicks and an
// electrical tone. Calls stay below 0.4 of the rate (inside the band).
inline SyntheticSignal standardSet(int64_t rateHz, uint32_t seed) {
    SyntheticSignal s(rateHz, 4.0, 30.0, seed);
    const double top = std::min(150.0, static_cast<double>(rateHz) / 2000.0 * 0.8);
    const double scale = std::min(1.0, top / 100.0);  // FM calls are scaled down at low rates
    auto scaled = [&](Contour c) {
        for (double& k : c.khz) k = std::max(20.0, k * scale);
        return c;
    };
    s.addTone(std::min(62.5, top * 0.6), 20.0);  // electrical, all along
    double t = 50.0;
    // Clear calls of every type.
    for (int i = 0; i < 4; ++i, t += 90.0) s.addCall("steep FM", t, scaled(steepFm()), 30.0);
    for (int i = 0; i < 4; ++i, t += 90.0) s.addCall("FM-QCF", t, scaled(fmQcf()), 30.0);
    for (int i = 0; i < 3; ++i, t += 110.0) {
        if (top >= 85.0) {
            s.addCall("CF with harmonics", t, horseshoe(), 18.0, {15.0}, 2);
        } else {
            s.addCall("CF with harmonics", t, {{0, 1.5, 58.5, 60.0}, {28, 32, 32, 26}}, 18.0, {15.0}, 2);
        }
    }
    for (int i = 0; i < 4; ++i, t += 70.0) s.addCall("short FM", t, scaled(shortFm()), 26.0);
    for (int i = 0; i < 3; ++i, t += 90.0) s.addCall("low QCF", t, lowQcf(), 28.0);
    // Faint calls, 6 to 20 dB.
    for (double snr : {20.0, 16.0, 12.0, 9.0, 6.0}) {
        s.addCall("faint FM-QCF", t, scaled(fmQcf()), snr);
        t += 80.0;
        s.addCall("faint steep FM", t, scaled(steepFm()), snr);
        t += 80.0;
    }
    // Calls with an echo 3 to 17 ms later, 6 to 12 dB weaker.
    for (double lag : {3.0, 7.0, 12.0, 17.0}) {
        s.addCall("call with echo", t, scaled(fmQcf()), 30.0);
        s.addCall("echo", t + lag, scaled(fmQcf()), 30.0 - 6.0 - lag / 3.0, {}, 1, false);
        t += 100.0;
    }
    // Non-bat sound between calls: insect bursts (5-35 kHz), clicks.
    s.addInsect(5.0, 35.0, t, t + 600.0, 25.0, 60.0, 26.0, seed + 1);
    t += 650.0;
    for (int i = 0; i < 6; ++i, t += 40.0) s.addClick(t, 12000.0);
    return s;
}

// Six blocks of blockMs at rateHz, noise throughout: a loud call in block 0
// (both detectors find it), a faint one in block 2 (below the zero-crossing
// detector's amplitude threshold: only the event detector finds it), a long
// CF call from block 3 into block 4, nothing in blocks 1 and 5.
inline std::vector<int16_t> sixBlocksOfCalls(int64_t rateHz, double blockMs) {
    SyntheticSignal sig(rateHz, 6 * blockMs / 1000.0, 30.0, 7);
    sig.addCall("steep FM", 100.0, steepFm(), 45.0);
    sig.addCall("faint FM-QCF", 2 * blockMs + 200.0, fmQcf(), 20.0);
    sig.addCall("CF", 4 * blockMs - 25.0, horseshoe(), 10.0, {15.0}, 2);
    return sig.samples();
}

}  // namespace batsift::test
