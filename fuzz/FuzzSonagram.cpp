// The sonagram and the analysis windows on arbitrary samples, lengths and overlaps.
//
// Input: 8 bytes overlap (a double, any bits), 4 bytes window length and type,
// then floats (any bits).
#include <cstdint>
#include <cstring>
#include <vector>

#include "spectrogram/FFTAnalyzer.h"

using namespace batsift;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12) return 0;
    double overlap;
    std::memcpy(&overlap, data, 8);
    const int64_t n = static_cast<int16_t>(data[8] | (data[9] << 8)) % 5000;  // window length, may be <= 0
    const int32_t type = static_cast<int8_t>(data[10]) % 10;
    std::vector<float> samples((size - 12) / 4);
    if (!samples.empty()) std::memcpy(samples.data(), data + 12, samples.size() * 4);
    FFTAnalyzer& fft = FFTAnalyzer::FFTSingleton();
    std::vector<float> window(static_cast<size_t>(n > 0 ? n : 0) + 1, 0.0f);
    fft.calculateAnalysisWindow(window.data(), n, type);
    const int64_t to = static_cast<int64_t>(samples.size());
    auto img = fft.calcFFTSonagramForCallOverviewFrom(0, to, overlap, samples.data());
    if (to < 512 && img) __builtin_trap();
    if (img && img->size() % 128 != 0) __builtin_trap();
    return 0;
}
