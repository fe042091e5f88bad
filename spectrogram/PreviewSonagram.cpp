#include "spectrogram/PreviewSonagram.h"

#include <algorithm>

#include "spectrogram/FFTAnalyzer.h"

namespace batsift {

std::optional<std::vector<uint8_t>> previewSonagram(const SampleBlock& block, double widthPoints) {
    const uint64_t len = std::min<uint64_t>(block.length(), kPreviewMaxBytes);
    const int64_t n = static_cast<int64_t>(len / 2);
    std::vector<float> samples(static_cast<size_t>(n));
    const int16_t* s = block.samples();
    // sample / 16384: exact in float (a 16-bit integer times a power of two),
    // so the float product equals the double product rounded to float.
    for (int64_t i = 0; i < n; ++i) samples[i] = static_cast<float>(s[i]) * 6.103515625e-05f;
    return FFTAnalyzer::FFTSingleton().calcFFTSonagramForCallOverviewFrom(0, n, previewOverlap(n, widthPoints),
                                                                          samples.data());
}

}  // namespace batsift
