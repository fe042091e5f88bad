// The event detector's spectrum, floor, frame levels, events and measures.
// Single precision throughout (float); see EventDetector.h.
#include "detector/EventDetector.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include "base/FftwPlanner.h"

namespace batsift {

const char* const kEventSettingKeys[9] = {"eventLowKhz", "eventHighKhz", "eventStartDb", "eventEndDb",
                                          "eventMinMs",  "eventMaxMs",   "eventGapMs",   "eventEchoMs",
                                          "eventMinSnrDb"};

namespace {

// Floors below this power (a frame of digital silence) count as this power, so
// that a ratio over the floor is always defined. One LSB of white noise gives a
// power of about 96 per bin at 256 samples a frame.
constexpr float kFloorMinimum = 1.0f;
// A chunk level at or below this is digital silence (a power of 0.05 is far
// below the rounding noise of 16-bit samples).
constexpr float kSilentLevel = 0.05f;
// A run whose bins within 20 dB of its peak cover more than this share of the
// band is flat: a click, not a call.
constexpr float kFlatShare = 0.5f;
constexpr float kFlatRatio = 0.01f;  // -20 dB
// A run's frequencies are its bins within 20 dB of its loudest.
constexpr float kExtentRatio = 0.01f;
// A run reaching the band's lower edge that goes on this far below it
// (kHz, and at least two bins) is low-frequency or insect noise.
constexpr float kBelowBandKhz = 3.0f;
// The chunk levels of white noise (the lowest of four means of eight
// exponentially distributed powers), their third lowest of 13, come to about
// 0.5 of the noise's mean power: scaled by kLevelToFloor the floor comes to
// about 0.8 of it (-1 dB), and thresholds are levels over that floor.
constexpr float kLevelToFloor = 1.59f;
// An echo (or the call before it) differs from its call by at least 3 dB.
constexpr float kEchoRatio = 2.0f;

float orDefault(float v, float d) { return std::isnan(v) ? d : v; }

// An insect's pulses, not a call: sound below kInsectTopKhz whose ridge stays
// below kInsectRidgeKhz half of the time and that no frame shows unbroken for
// kInsectToneMs (frames on in their own view, one after another). A bat calling
// that low makes a tone of several milliseconds; crickets and katydids make
// trains of short pulses.
constexpr float kInsectTopKhz = 50.0f;
constexpr float kInsectRidgeKhz = 35.0f;
constexpr double kInsectToneMs = 2.0;

}  // namespace

EventSettings EventSettings::fromStore(const SettingsStore& store) {
    EventSettings s;
    float* fields[9] = {&s.lowKhz, &s.highKhz, &s.startDb, &s.endDb, &s.minMs,
                        &s.maxMs,  &s.gapMs,   &s.echoMs,  &s.minSnrDb};
    for (int i = 0; i < 9; ++i) {
        if (std::optional<float> v = store.floatValue(kEventSettingKeys[i])) *fields[i] = *v;
    }
    return s;
}

EventSettings EventSettings::limited(int64_t rateHz) const {
    const EventSettings d;
    EventSettings s;
    const int64_t n = EventDetector::frameSamples(rateHz);
    const float frameMs = rateHz > 0 ? static_cast<float>(1000.0 * static_cast<double>(n) / static_cast<double>(rateHz)) : 0.5f;
    const float nyquistKhz = rateHz > 0 ? static_cast<float>(static_cast<double>(rateHz) / 2000.0) : 0.0f;
    s.lowKhz = std::clamp(orDefault(lowKhz, d.lowKhz), 0.0f, nyquistKhz);
    s.highKhz = std::clamp(orDefault(highKhz, d.highKhz), 0.0f, nyquistKhz);
    s.startDb = std::clamp(orDefault(startDb, d.startDb), -100.0f, 200.0f);
    s.endDb = std::clamp(orDefault(endDb, d.endDb), -100.0f, s.startDb);
    s.minMs = std::clamp(orDefault(minMs, d.minMs), 0.0f, frameMs * EventDetector::kMaxEventFrames);
    s.maxMs = std::clamp(orDefault(maxMs, d.maxMs), 0.0f, frameMs * EventDetector::kMaxEventFrames);
    s.gapMs = std::clamp(orDefault(gapMs, d.gapMs), 0.0f, frameMs * EventDetector::kMaxGapFrames);
    s.echoMs = std::clamp(orDefault(echoMs, d.echoMs), 0.0f, frameMs * EventDetector::kMaxEchoFrames);
    s.minSnrDb = std::clamp(orDefault(minSnrDb, d.minSnrDb), -100.0f, 200.0f);
    return s;
}

int64_t EventDetector::frameSamples(int64_t rateHz) {
    if (rateHz <= 0) return 16;
    const double n = std::round(static_cast<double>(rateHz) * 0.000512 / 16.0) * 16.0;
    return std::max<int64_t>(16, static_cast<int64_t>(std::min(n, 1048576.0)));
}

// Plan and buffers for one frame length, kept from span to span.
struct EventDetector::Work {
    int64_t n = 0;
    float* frame = nullptr;
    fftwf_complex* spectrum = nullptr;
    fftwf_plan plan = nullptr;
    std::vector<float> window;

    std::vector<float> power;       // frames x bins
    std::vector<float> chunkLevel;  // chunks x bins
    std::vector<float> floor;       // chunks x bins
    std::vector<float> invFloor3;   // chunks x bins: 1 / the floor summed over three bins
    std::vector<float> sum;         // one quarter chunk's power sums
    std::vector<float> low[3];      // per bin: the three lowest chunk levels, in order
    std::vector<int32_t> heard;     // per bin: chunks that are not silent
    std::vector<float> smoothAll;   // frames x bins: the frames' own view
    std::vector<float> smooth;      // one frame's averaged view
    std::vector<float> timeSum;     // one frame's power summed with its neighbours'
    std::vector<uint8_t> click;     // per frame: a click
    std::vector<uint8_t> own;       // per frame: a run on in the frame's own view
    // Per frame: the level (ratio over the floor) of its loudest run that may be
    // a call, 0 when none; its bins; the peak's unsmoothed ratio and frequency.
    std::vector<float> level;
    std::vector<int32_t> runLo, runHi;
    std::vector<float> peakRatio, peakKhz;

    ~Work() { release(); }
    void release() {
        if (plan) {
            std::lock_guard<std::mutex> lock(fftwPlannerLock());
            fftwf_destroy_plan(plan);
        }
        plan = nullptr;
        fftwf_free(frame);
        fftwf_free(spectrum);
        frame = nullptr;
        spectrum = nullptr;
        n = 0;
    }
    void prepare(int64_t frameSamples) {
        if (frameSamples == n) return;
        release();
        frame = static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<size_t>(frameSamples)));
        spectrum = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * static_cast<size_t>(frameSamples / 2 + 1)));
        if (!frame || !spectrum) throw std::bad_alloc();
        {
            std::lock_guard<std::mutex> lock(fftwPlannerLock());
            plan = fftwf_plan_dft_r2c_1d(static_cast<int>(frameSamples), frame, spectrum, FFTW_ESTIMATE);
        }
        if (!plan) throw std::bad_alloc();
        n = frameSamples;
        // Periodic Hann window, its cosine in double, rounded once to float.
        window.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            window[static_cast<size_t>(i)] = static_cast<float>(
                0.5 - 0.5 * std::cos(2.0 * 3.14159265358979323846 * static_cast<double>(i) / static_cast<double>(n)));
        }
    }
};

bool EventDetector::isInsectTrain(const Work& w, int64_t first, int64_t last, float tEnd, double khzPerBin,
                                  double frameMs) {
    int64_t on = 0, below = 0, top = 0, longest = 0, stretch = 0;
    for (int64_t f = first; f <= last; ++f) {
        const size_t i = static_cast<size_t>(f);
        stretch = w.own[i] ? stretch + 1 : 0;
        longest = std::max(longest, stretch);
        if (w.level[i] < tEnd) continue;
        ++on;
        below += w.peakKhz[i] < kInsectRidgeKhz;
        top = std::max<int64_t>(top, w.runHi[i]);
    }
    return static_cast<double>(top) * khzPerBin < kInsectTopKhz && 2 * below >= on &&
           static_cast<double>(longest) * frameMs < kInsectToneMs;
}

EventDetector::EventDetector(const SettingsStore& store) : store_(store), work_(std::make_unique<Work>()) {}
EventDetector::~EventDetector() = default;

BlockEvents EventDetector::detect(const EventSpan& span) {
    EventSettings settings;
    {
        std::lock_guard<std::mutex> guard(lock_);
        settings = EventSettings::fromStore(store_);
    }
    return detect(span, settings);
}

BlockEvents EventDetector::detect(const EventSpan& span, const EventSettings& given) {
    std::lock_guard<std::mutex> guard(lock_);
    BlockEvents out;
    if (span.rateHz <= 0 || span.samples == nullptr || span.sampleCount <= 0 || span.firstSample < 0) return out;
    const EventSettings s = given.limited(span.rateHz);
    const int64_t n = frameSamples(span.rateHz);
    const int64_t bins = n / 2 + 1;
    const double rate = static_cast<double>(span.rateHz);
    const double khzPerBin = rate / static_cast<double>(n) / 1000.0;  // bin b is b * rate / N Hz
    const double frameMs = 1000.0 * static_cast<double>(n) / rate;
    // The call table's whole samples per millisecond (see CallFormat): start_ms = samples / that.
    const double samplesPerMs = std::max<double>(1.0, std::floor(rate / 1000.0));

    // Frames wholly inside the span, on the source's grid.
    const int64_t k0 = (span.firstSample + n - 1) / n;
    const int64_t k1 = (span.firstSample + span.sampleCount) / n;
    const int64_t frames = k1 - k0;
    if (frames <= 0) return out;
    // Band bins; the Nyquist bin is never used.
    const int64_t bLo = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(s.lowKhz / khzPerBin)));
    const int64_t bHi = std::min<int64_t>(bins - 2, static_cast<int64_t>(std::floor(s.highKhz / khzPerBin)));
    if (bHi < bLo) return out;
    const int64_t belowBins = std::max<int64_t>(2, static_cast<int64_t>(std::ceil(kBelowBandKhz / khzPerBin)));
    const int64_t bFirst = std::max<int64_t>(1, bLo - belowBins);  // lowest bin looked at

    Work& w = *work_;
    w.prepare(n);
    const size_t B = static_cast<size_t>(bins);
    const size_t F = static_cast<size_t>(frames);
    w.power.resize(F * B);

    // 1. Spectra.
    for (int64_t f = 0; f < frames; ++f) {
        const int16_t* src = span.samples + ((k0 + f) * n - span.firstSample);
        for (int64_t i = 0; i < n; ++i) w.frame[i] = static_cast<float>(src[i]) * w.window[static_cast<size_t>(i)];
        fftwf_execute(w.plan);
        float* p = &w.power[static_cast<size_t>(f) * B];
        for (int64_t b = 0; b < bins; ++b) p[b] = w.spectrum[b][0] * w.spectrum[b][0] + w.spectrum[b][1] * w.spectrum[b][1];
    }

    // 2. Chunk levels and floors. A chunk's level of a bin is the lowest of the
    // mean powers of its four quarters (kChunkFrames / 4 frames each, on the
    // same grid): a call in up to three quarters leaves it at the noise. The
    // floor of a chunk is the third lowest level of the chunks within
    // kFloorChunks (of 13; proportionally lower where the span has fewer),
    // times kLevelToFloor. Chunks of digital silence (zero padding, a muted
    // input) say nothing of the noise and are left out; a floor with no other
    // chunk is kFloorMinimum. Work per bin and frame: one addition, and per
    // chunk a handful of comparisons.
    const int64_t c0 = k0 / kChunkFrames;
    const int64_t chunks = (k1 - 1) / kChunkFrames - c0 + 1;
    const size_t C = static_cast<size_t>(chunks);
    const int64_t quarter = kChunkFrames / 4;
    const size_t lo0 = static_cast<size_t>(bFirst - 1), hi0 = static_cast<size_t>(bHi + 1);
    w.chunkLevel.resize(C * B);
    w.floor.resize(C * B);
    w.invFloor3.resize(C * B);
    w.sum.resize(B);
    for (std::vector<float>& l : w.low) l.resize(B);
    w.heard.resize(B);
    for (int64_t c = 0; c < chunks; ++c) {
        float* level = &w.chunkLevel[static_cast<size_t>(c) * B];
        std::fill(level, level + B, std::numeric_limits<float>::max());
        for (int64_t qa = (c0 + c) * kChunkFrames; qa < (c0 + c + 1) * kChunkFrames; qa += quarter) {
            const int64_t fa = std::max<int64_t>(0, qa - k0);
            const int64_t fb = std::min<int64_t>(frames, qa + quarter - k0);
            if (fb <= fa) continue;
            float* sum = w.sum.data();
            std::fill(sum + lo0, sum + hi0 + 1, 0.0f);
            for (int64_t f = fa; f < fb; ++f) {
                const float* p = &w.power[static_cast<size_t>(f) * B];
                for (size_t b = lo0; b <= hi0; ++b) sum[b] += p[b];
            }
            const float inv = 1.0f / static_cast<float>(fb - fa);
            for (size_t b = lo0; b <= hi0; ++b) level[b] = std::min(level[b], sum[b] * inv);
        }
    }
    for (int64_t c = 0; c < chunks; ++c) {
        const int64_t ca = std::max<int64_t>(0, c - kFloorChunks);
        const int64_t cb = std::min<int64_t>(chunks, c + kFloorChunks + 1);
        float* fl = &w.floor[static_cast<size_t>(c) * B];
        // The three lowest levels, in order, of the chunks that are not silent:
        // each level goes through a min/max ladder (a silent one enters as the
        // largest float and changes nothing), bin by bin across the row.
        float* l0 = w.low[0].data();
        float* l1 = w.low[1].data();
        float* l2 = w.low[2].data();
        int32_t* heard = w.heard.data();
        std::fill(l0 + lo0, l0 + hi0 + 1, std::numeric_limits<float>::max());
        std::fill(l1 + lo0, l1 + hi0 + 1, std::numeric_limits<float>::max());
        std::fill(l2 + lo0, l2 + hi0 + 1, std::numeric_limits<float>::max());
        std::fill(heard + lo0, heard + hi0 + 1, 0);
        for (int64_t j = ca; j < cb; ++j) {
            const float* row = &w.chunkLevel[static_cast<size_t>(j) * B];
            for (size_t b = lo0; b <= hi0; ++b) {
                const bool loud = row[b] > kSilentLevel;
                const float v = loud ? row[b] : std::numeric_limits<float>::max();
                heard[b] += loud;
                const float a = std::min(l0[b], v), up0 = std::max(l0[b], v);
                const float bb = std::min(l1[b], up0), up1 = std::max(l1[b], up0);
                l0[b] = a;
                l1[b] = bb;
                l2[b] = std::min(l2[b], up1);
            }
        }
        for (size_t b = lo0; b <= hi0; ++b) {
            const int64_t m = heard[b];
            const int64_t q = (m * 2) / (2 * kFloorChunks + 1);
            const float lowest = q == 0 ? l0[b] : q == 1 ? l1[b] : l2[b];
            fl[b] = m > 0 ? std::max(kFloorMinimum, lowest * kLevelToFloor) : kFloorMinimum;
        }
        float* inv3 = &w.invFloor3[static_cast<size_t>(c) * B];
        for (size_t b = lo0 + 1; b < hi0; ++b) inv3[b] = 1.0f / (fl[b - 1] + fl[b] + fl[b + 1]);
    }

    // 3. Frame levels. Two views of each bin over its floor: the frame's own,
    // smoothed over three bins (sm), and the same averaged over the frame and
    // its two neighbours (sa, nine cells), whose noise varies less: it shows
    // long faint calls that no single frame lifts over the threshold. A bin is
    // on when either view reaches the end threshold; a run's level is the
    // higher of the two views' peaks.
    const float tStart = std::pow(10.0f, s.startDb / 10.0f);
    const float tEnd = std::pow(10.0f, s.endDb / 10.0f);
    const int64_t bandBins = bHi - bLo + 1;
    w.level.assign(F, 0.0f);
    w.runLo.assign(F, 0);
    w.runHi.assign(F, 0);
    w.peakRatio.assign(F, 0.0f);
    w.peakKhz.assign(F, 0.0f);
    w.smoothAll.resize(F * B);
    w.smooth.resize(B);
    w.timeSum.resize(B);
    // The frame's own view of every frame; a click: a frame whose band is on
    // over more than kFlatShare of its bins, flat within 20 dB. Clicks are
    // left out of the levels and of their neighbours' averages.
    w.click.assign(F, 0);
    w.own.assign(F, 0);
    for (int64_t f = 0; f < frames; ++f) {
        const float* p = &w.power[static_cast<size_t>(f) * B];
        const float* inv3 = &w.invFloor3[static_cast<size_t>((k0 + f) / kChunkFrames - c0) * B];
        float* sm = &w.smoothAll[static_cast<size_t>(f) * B];
        int64_t on = 0;
        for (int64_t b = bFirst; b <= bHi; ++b) sm[b] = (p[b - 1] + p[b] + p[b + 1]) * inv3[b];
        for (int64_t b = bLo; b <= bHi; ++b) on += sm[b] >= tEnd;
        if (static_cast<float>(on) <= kFlatShare * static_cast<float>(bandBins)) continue;
        float peak = 0.0f;
        for (int64_t b = bLo; b <= bHi; ++b) peak = std::max(peak, sm[b]);
        int64_t flat = 0;
        for (int64_t b = bLo; b <= bHi; ++b) flat += sm[b] >= tEnd && sm[b] >= peak * kFlatRatio;
        w.click[static_cast<size_t>(f)] = static_cast<float>(flat) > kFlatShare * static_cast<float>(bandBins);
    }
    for (int64_t f = 0; f < frames; ++f) {
        if (w.click[static_cast<size_t>(f)]) continue;
        const float* p = &w.power[static_cast<size_t>(f) * B];
        const float* pPrev = f > 0 && !w.click[static_cast<size_t>(f - 1)] ? p - B : nullptr;
        const float* pNext = f + 1 < frames && !w.click[static_cast<size_t>(f + 1)] ? p + B : nullptr;
        const float count = 1.0f + (pPrev ? 1.0f : 0.0f) + (pNext ? 1.0f : 0.0f);
        const float* fl = &w.floor[static_cast<size_t>((k0 + f) / kChunkFrames - c0) * B];
        const float* inv3 = &w.invFloor3[static_cast<size_t>((k0 + f) / kChunkFrames - c0) * B];
        const float* sm = &w.smoothAll[static_cast<size_t>(f) * B];
        float* sa = w.smooth.data();
        float* ts = w.timeSum.data();  // power summed over the three frames
        for (int64_t b = bFirst - 1; b <= bHi + 1; ++b) ts[b] = p[b];
        if (pPrev) {
            for (int64_t b = bFirst - 1; b <= bHi + 1; ++b) ts[b] += pPrev[b];
        }
        if (pNext) {
            for (int64_t b = bFirst - 1; b <= bHi + 1; ++b) ts[b] += pNext[b];
        }
        const float invCount = 1.0f / count;
        int64_t bins = 0;
        for (int64_t b = bFirst; b <= bHi; ++b) {
            sa[b] = (ts[b - 1] + ts[b] + ts[b + 1]) * inv3[b] * invCount;
            bins += (sm[b] >= tEnd) | (sa[b] >= tEnd);
        }
        if (bins == 0) continue;
        auto on = [&](int64_t b) { return sm[b] >= tEnd || sa[b] >= tEnd; };
        float best = 0.0f;
        for (int64_t b = bLo; b <= bHi;) {
            if (!on(b)) {
                ++b;
                continue;
            }
            const int64_t r0 = b;
            float peakSm = 0.0f, peakSa = 0.0f;
            while (b <= bHi && on(b)) {
                peakSm = std::max(peakSm, sm[b]);
                peakSa = std::max(peakSa, sa[b]);
                ++b;
            }
            const int64_t r1 = b - 1;
            if (r0 == bLo) {
                int64_t j = bLo - 1;
                while (j >= bFirst && on(j)) --j;
                if (bLo - 1 - j >= belowBins) continue;  // goes on below the band
            }
            const float level = std::max(peakSm, peakSa);
            if (peakSm >= tEnd) w.own[static_cast<size_t>(f)] = 1;
            if (level <= best) continue;
            best = level;
            // The run's bins on without smoothing over frequency, and its loudest
            // bin: in the frame's own power where the frame shows the run, else
            // in the three frames' sum.
            const bool own = peakSm >= tEnd;
            int64_t lo = r1 + 1, hi = r0 - 1, pb = r0;
            float pr = 0.0f, pp = -1.0f;
            for (int64_t j = r0; j <= r1; ++j) {
                pr = std::max(pr, p[j] / fl[j]);
                const float v = own ? p[j] : ts[j];
                if (v > pp) {
                    pp = v;
                    pb = j;
                }
            }
            // The run's extent: bins on without smoothing over frequency and
            // within kExtentRatio of its loudest (a loud call's window skirts
            // are not its frequencies).
            for (int64_t j = r0; j <= r1; ++j) {
                const float r = p[j] / fl[j];
                const bool onHere = own ? r >= tEnd : ts[j] / (count * fl[j]) >= tEnd;
                if (onHere && (own ? p[j] : ts[j]) >= pp * kExtentRatio) {
                    lo = std::min(lo, j);
                    hi = std::max(hi, j);
                }
            }
            if (lo > hi) lo = hi = pb;
            // Parabola through the dB levels of the loudest bin and its neighbours.
            const float* q = own ? p : ts;
            double delta = 0.0;
            const double a = 10.0 * std::log10(static_cast<double>(q[pb - 1]) + 1e-20);
            const double c = 10.0 * std::log10(static_cast<double>(q[pb]) + 1e-20);
            const double e = 10.0 * std::log10(static_cast<double>(q[pb + 1]) + 1e-20);
            const double den = a - 2.0 * c + e;
            if (den < 0.0) delta = std::clamp(0.5 * (a - e) / den, -0.5, 0.5);
            w.runLo[static_cast<size_t>(f)] = static_cast<int32_t>(lo);
            w.runHi[static_cast<size_t>(f)] = static_cast<int32_t>(hi);
            w.peakRatio[static_cast<size_t>(f)] = pr;
            w.peakKhz[static_cast<size_t>(f)] = static_cast<float>((static_cast<double>(pb) + delta) * khzPerBin);
        }
        w.level[static_cast<size_t>(f)] = best;
    }

    // 4. Runs of frames, gaps bridged; events; echoes joined.
    const int64_t gapFrames = static_cast<int64_t>(std::floor(s.gapMs / frameMs + 1e-6));
    const int64_t echoFrames = static_cast<int64_t>(std::floor(s.echoMs / frameMs + 1e-6));
    const int64_t minFrames = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(s.minMs / frameMs - 1e-6)));
    const int64_t maxFrames = static_cast<int64_t>(std::floor(s.maxMs / frameMs + 1e-6));
    struct Run {
        int64_t first, last;  // frames
        float peak;           // loudest frame level
        int32_t lo, hi;       // bins
    };
    std::vector<Run> runs;
    // Runs of frames at or above threshold within first .. last (inclusive),
    // gaps up to gapFrames bridged; those with a frame at or above tStart and
    // of minFrames .. maxFrames frames are kept. A longer run is looked at
    // again with tStart as its end threshold: calls that noise joined come
    // apart, steady sound (a tone's onset, a chorus) stays too long and goes.
    auto findRuns = [&](int64_t from, int64_t to, float threshold, auto& self) -> void {
        for (int64_t f = from; f <= to;) {
            if (w.level[static_cast<size_t>(f)] < threshold) {
                ++f;
                continue;
            }
            Run r{f, f, 0.0f, std::numeric_limits<int32_t>::max(), 0};
            bool core = false;
            for (int64_t g = f; g <= to; ++g) {
                const float l = w.level[static_cast<size_t>(g)];
                if (l >= threshold) {
                    r.last = g;
                    r.peak = std::max(r.peak, l);
                    r.lo = std::min(r.lo, w.runLo[static_cast<size_t>(g)]);
                    r.hi = std::max(r.hi, w.runHi[static_cast<size_t>(g)]);
                    core |= l >= tStart;
                } else if (g - r.last > gapFrames) {
                    break;
                }
            }
            f = r.last + 1;
            const int64_t len = r.last - r.first + 1;
            // The average spreads a sound over one more frame on either side:
            // the sound lasts the frames on in their own view, or two fewer
            // than the run, whichever is longer.
            int64_t ownFirst = r.first, ownLast = r.last;
            while (ownFirst <= r.last && !w.own[static_cast<size_t>(ownFirst)]) ++ownFirst;
            while (ownLast >= ownFirst && !w.own[static_cast<size_t>(ownLast)]) --ownLast;
            const int64_t soundLen = std::max(ownLast - ownFirst + 1, len - 2);
            if (!core || soundLen < minFrames) continue;
            if (len <= maxFrames) {
                runs.push_back(r);
            } else if (threshold < tStart) {
                self(r.first, r.last, tStart, self);
            }
        }
    };
    findRuns(0, frames - 1, tEnd, findRuns);
    std::vector<Run> events;
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run& r = runs[i];
        if (i > 0 && !events.empty()) {
            const Run& prev = runs[i - 1];
            const bool near = r.first - prev.last - 1 <= echoFrames;
            const bool sameBand = r.lo <= prev.hi && prev.lo <= r.hi;
            const bool unequal = r.peak * kEchoRatio <= prev.peak || prev.peak * kEchoRatio <= r.peak;
            if (near && sameBand && unequal && events.back().last == prev.last) {
                Run& e = events.back();
                e.last = r.last;
                e.peak = std::max(e.peak, r.peak);
                e.lo = std::min(e.lo, r.lo);
                e.hi = std::max(e.hi, r.hi);
                continue;
            }
        }
        events.push_back(r);
    }

    // 5. Measures.
    const int64_t blockEnd = span.blockFirst + span.blockSamples;
    for (const Run& r : events) {
        const int64_t startAbs = (k0 + r.first) * n;
        const int64_t endAbs = (k0 + r.last + 1) * n;
        const bool starts = startAbs >= span.blockFirst && startAbs < blockEnd;
        const bool carried = startAbs < span.blockFirst && endAbs > span.blockFirst;
        if (!starts && !carried) continue;
        if (isInsectTrain(w, r.first, r.last, tEnd, khzPerBin, frameMs)) continue;
        SoundEvent ev;
        ev.start_samples = startAbs - span.blockFirst;
        ev.size_samples = endAbs - startAbs;
        ev.start_ms = static_cast<float>(static_cast<double>(ev.start_samples) / samplesPerMs);
        ev.size_ms = static_cast<float>(static_cast<double>(ev.size_samples) / samplesPerMs);
        float bestRatio = 0.0f;
        int64_t lo = std::numeric_limits<int64_t>::max(), hi = 0;
        for (int64_t f = r.first; f <= r.last; ++f) {
            const size_t i = static_cast<size_t>(f);
            if (w.level[i] < tEnd) continue;
            lo = std::min<int64_t>(lo, w.runLo[i]);
            hi = std::max<int64_t>(hi, w.runHi[i]);
            if (w.peakRatio[i] > bestRatio) {
                bestRatio = w.peakRatio[i];
                ev.fpeak_khz = w.peakKhz[i];
            }
        }
        ev.fmin_khz = static_cast<float>(static_cast<double>(lo) * khzPerBin);
        ev.fmax_khz = static_cast<float>(static_cast<double>(hi) * khzPerBin);
        ev.snr_db = 10.0f * std::log10(std::max(bestRatio, 1e-30f));
        // An event whose loudest point hardly stands out is the noise's own
        // ripple (a faint dashed tone, the edge of an insect's band) more often
        // than a call: a call found at the start threshold in a smoothed view
        // still has a peak above it.
        if (ev.snr_db < s.minSnrDb) continue;
        // The ridge every 0.1 ms: the frames' peak frequencies at their centres,
        // linear between them, the nearest one's beyond the first and last.
        const int64_t points = std::max<int64_t>(1, static_cast<int64_t>(std::floor(static_cast<double>(ev.size_samples) / rate * 10000.0 + 1e-6)));
        ev.freq_points_khz.reserve(static_cast<size_t>(points));
        int64_t prevF = -1;
        int64_t nextF = r.first;
        while (nextF <= r.last && w.level[static_cast<size_t>(nextF)] < tEnd) ++nextF;
        for (int64_t j = 0; j < points; ++j) {
            // Position in frames from the centre of the event's first frame
            // (relative, so that it does not depend on where the span begins).
            const double t = static_cast<double>(j) * 0.1 / frameMs - 0.5;
            while (nextF <= r.last && static_cast<double>(nextF - r.first) <= t) {
                prevF = nextF;
                ++nextF;
                while (nextF <= r.last && w.level[static_cast<size_t>(nextF)] < tEnd) ++nextF;
            }
            float v;
            if (prevF < 0) {
                v = w.peakKhz[static_cast<size_t>(nextF)];
            } else if (nextF > r.last) {
                v = w.peakKhz[static_cast<size_t>(prevF)];
            } else {
                const double a = w.peakKhz[static_cast<size_t>(prevF)];
                const double b = w.peakKhz[static_cast<size_t>(nextF)];
                const double x = (t - static_cast<double>(prevF - r.first)) / static_cast<double>(nextF - prevF);
                v = static_cast<float>(a + (b - a) * x);
            }
            ev.freq_points_khz.push_back(v);
        }
        (starts ? out.events : out.carried).push_back(std::move(ev));
    }
    return out;
}

}  // namespace batsift
