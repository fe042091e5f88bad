// Detector throughput against a baseline that reads every sample once.
//
// The ratio detector / baseline is what to compare across machines:
//   quiet block (low-level noise): aim at most 4x the baseline's time;
//   call-dense block (80 -> 30 kHz sweeps of 3 ms, 10 a second): at most 40x.
#include <benchmark/benchmark.h>

#include <numeric>

#include "FFTAnalyzer.h"
#include "PreviewSonagram.h"
#include "QVFindCalls.h"
#include "Signals.h"

using namespace batsift;

namespace {

constexpr size_t kBlockBytes = 925696;

SampleBlock quietBlock() {
    std::vector<int16_t> s(kBlockBytes / 2, 3);
    test::addNoise(s, 20.0, 1);
    return SampleBlock::fromSamples(s);
}

SampleBlock callDenseBlock() {
    std::vector<int16_t> s(kBlockBytes / 2, 0);
    test::addNoise(s, 20.0, 2);
    for (int64_t t = 10000; t + 2000 < static_cast<int64_t>(s.size()); t += 50000) {
        test::addSweep(s, t, 1500, 80.0, 30.0, 8000.0);
    }
    return SampleBlock::fromSamples(s);
}

void runDetector(benchmark::State& state, SampleBlock block) {
    MemorySettingsStore store;
    store.setFloat("zfthreshold", 1.5f);
    QVFindCalls det(store);
    size_t calls = 0;
    // The first call removes the block's offset; later calls subtract 0, the same work.
    for (auto _ : state) {
        CallListPtr r = det.getMeasuresFromData(block);
        calls = r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["calls"] = static_cast<double>(calls);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.length()));
}

void runBaseline(benchmark::State& state, const SampleBlock& block) {
    for (auto _ : state) {
        const int16_t* s = block.samples();
        int64_t sum = 0;
        for (int64_t i = 0; i < block.sampleCount(); ++i) sum += s[i];
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.length()));
}

void BM_Baseline_Quiet(benchmark::State& state) { runBaseline(state, quietBlock()); }
void BM_Detector_Quiet(benchmark::State& state) { runDetector(state, quietBlock()); }
void BM_Baseline_CallDense(benchmark::State& state) { runBaseline(state, callDenseBlock()); }
void BM_Detector_CallDense(benchmark::State& state) { runDetector(state, callDenseBlock()); }

// The preview's sonagram of a 2,000,000-byte block at the usual width, against
// the same number of bare 512-point FFTs (no window, no level bytes).
void BM_Sonagram_Preview(benchmark::State& state) {
    std::vector<int16_t> s(1000000, 0);
    test::addNoise(s, 200.0, 3);
    SampleBlock block = SampleBlock::fromSamples(s);
    size_t cols = 0;
    for (auto _ : state) {
        auto img = previewSonagram(block, kDefaultPreviewWidth);
        cols = img ? img->size() / 128 : 0;
        benchmark::DoNotOptimize(img);
    }
    state.counters["columns"] = static_cast<double>(cols);
}

// The sonagram alone, from the converted samples.
void BM_Sonagram_Calc(benchmark::State& state) {
    const int64_t n = 1000000;
    std::vector<float> data(static_cast<size_t>(n));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i % 97) * 0.01f;
    const double overlap = static_cast<double>(n) / (kDefaultPreviewWidth * 256.0);
    for (auto _ : state) {
        auto img = FFTAnalyzer::FFTSingleton().calcFFTSonagramForCallOverviewFrom(0, n, overlap, data.data());
        benchmark::DoNotOptimize(img);
    }
}

void BM_Sonagram_BareFFTs(benchmark::State& state);

}  // namespace

BENCHMARK(BM_Baseline_Quiet);
BENCHMARK(BM_Detector_Quiet);
BENCHMARK(BM_Baseline_CallDense);
BENCHMARK(BM_Detector_CallDense);
BENCHMARK(BM_Sonagram_Preview)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sonagram_Calc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sonagram_BareFFTs)->Unit(benchmark::kMillisecond);

#include <fftw3.h>

namespace {
void BM_Sonagram_BareFFTs(benchmark::State& state) {
    // As many transforms as the preview makes for 1,000,000 samples at 760 points.
    const int64_t n = 1000000;
    int64_t ncol = 0, hop = 0;
    FFTAnalyzer::columnsFor(n, FFTAnalyzer::hopForOverlap(static_cast<double>(n) / (kDefaultPreviewWidth * 256.0)),
                            &ncol, &hop);
    std::vector<float> data(static_cast<size_t>(n));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i % 97) * 0.01f;
    float* in = static_cast<float*>(fftwf_malloc(sizeof(float) * 512));
    fftwf_complex* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * 257));
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(512, in, out, FFTW_ESTIMATE);
    for (auto _ : state) {
        for (int64_t k = 0; k < ncol; ++k) {
            std::copy(data.begin() + k * hop, data.begin() + k * hop + 512, in);
            fftwf_execute(plan);
        }
        benchmark::DoNotOptimize(out[5][0]);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
    state.counters["columns"] = static_cast<double>(ncol);
}
}  // namespace

BENCHMARK_MAIN();
