/*
 * Draws a grey picture of a stretch of 16-bit samples, column by column. Each column's 512-sample
 * frames are windowed, transformed with FFTW and turned into level bytes, and the smallest byte of
 * each bin is kept. One ExamineWork supplies the plan and buffers for the whole call, so frames
 * are processed one after another in the same memory. The image starts white, so columns without
 * sound need no writing.
 */
#include "spectrogram/ExamineSonagram.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/FftwPlanner.h"
#include "spectrogram/FFTAnalyzer.h"

namespace batsift {
namespace {

constexpr int kFrame = FFTAnalyzer::kFrame;
constexpr double kFrameSpacing = 256.0;  // samples: the most between a column's frames

// Plan and buffers of one call, released on scope exit.
struct ExamineWork {
    float* frame = static_cast<float*>(fftwf_malloc(sizeof(float) * kFrame));
    fftwf_complex* spectrum = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (kFrame / 2 + 1)));
    fftwf_plan plan = nullptr;

    ExamineWork() {
        // A failed allocation leaves plan null, which examineSonagram answers with an all-white
        // image.
        if (!frame || !spectrum) return;
        std::lock_guard<std::mutex> lock(fftwPlannerLock());
        // The plan is tied to these two buffers: each fftwf_execute reads frame and overwrites
        // spectrum.
        plan = fftwf_plan_dft_r2c_1d(kFrame, frame, spectrum, FFTW_ESTIMATE);
    }
    ~ExamineWork() {
        {
            std::lock_guard<std::mutex> lock(fftwPlannerLock());
            if (plan) fftwf_destroy_plan(plan);
        }
        fftwf_free(frame);
        fftwf_free(spectrum);
    }
    ExamineWork(const ExamineWork&) = delete;
    ExamineWork& operator=(const ExamineWork&) = delete;
};

}  // namespace

std::vector<uint8_t> examineSonagram(const int16_t* samples, int64_t sampleCount, double fromSample,
                                     double toSample, int columns) {
    // The negated comparison also turns away a NaN bound.
    if (columns <= 0 || !(toSample > fromSample)) return {};
    const auto ncol = static_cast<size_t>(columns);
    std::vector<uint8_t> image(static_cast<size_t>(kExamineRows) * ncol, 255);
    ExamineWork work;
    if (!work.plan) return image;
    float window[kFrame];
    FFTAnalyzer::FFTSingleton().calculateAnalysisWindow(window, kFrame, 6);
    const double step = (toSample - fromSample) / static_cast<double>(columns);
    // A step of 1000 samples gives ceil(3.9) = 4 frames, centred at -375, -125, 125 and 375 from
    // the column's middle.
    const int frames = std::max(1, static_cast<int>(std::ceil(step / kFrameSpacing)));
    std::vector<uint8_t> levels(kExamineRows);
    for (size_t k = 0; k < ncol; ++k) {
        std::fill(levels.begin(), levels.end(), uint8_t{255});
        bool any = false;
        const double middle = fromSample + (static_cast<double>(k) + 0.5) * step;
        for (int j = 0; j < frames; ++j) {
            // The frames share the column's stretch equally.
            const double centre = middle + (j + 0.5 - frames / 2.0) * step / frames;
            const int64_t start = static_cast<int64_t>(std::llround(centre)) - kFrame / 2;
            if (start + kFrame <= 0 || start >= sampleCount) continue;
            bool sound = false;
            for (int i = 0; i < kFrame; ++i) {
                const int64_t s = start + i;
                const float v = s >= 0 && s < sampleCount ? static_cast<float>(samples[s]) * 6.103515625e-05f : 0.0f;
                sound = sound || v != 0.0f;
                work.frame[i] = v * window[i];
            }
            // An all-zero frame would give 255 in every bin, so skipping it saves a transform
            // without changing the minimum.
            if (!sound) continue;  // silence: white
            any = true;
            fftwf_execute(work.plan);
            // The transform yields 257 bins; the last, at half the sample rate, is not drawn.
            for (int b = 0; b < kExamineRows; ++b) {
                // The packed real FFT returns X[b]; the overview's levels are of 2 X[b].
                const float re = 2.0f * work.spectrum[b][0];
                const float im = 2.0f * work.spectrum[b][1];
                // Lower bytes are louder, so the minimum keeps the loudest frame for each bin.
                levels[static_cast<size_t>(b)] =
                    std::min(levels[static_cast<size_t>(b)], FFTAnalyzer::levelByteOfSquare(re * re + im * im));
            }
        }
        if (!any) continue;
        for (int b = 0; b < kExamineRows; ++b) {
            image[static_cast<size_t>(kExamineRows - 1 - b) * ncol + k] = levels[static_cast<size_t>(b)];
        }
    }
    return image;
}

}  // namespace batsift
