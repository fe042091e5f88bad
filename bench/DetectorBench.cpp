// Detector throughput against a baseline that reads every sample once.
//
// The ratio detector / baseline is what to compare across machines; each
// detector benchmark reports it as the counter x_sum_pass (its mean CPU time
// over the sum pass's, both timed in the same run, one thread):
//   quiet block (low-level noise): aim at most 1.3x;
//   call-dense block (80 -> 30 kHz sweeps of 3 ms, 10 a second): at most 2.5x.
// BM_Detector_* measure the detector as shipped (SIMD kernels, the best
// instruction set of the machine), BM_Detector_*_Scalar the scalar reference,
// BM_Detector_*_<set> the SIMD kernels limited to one instruction set.
// BM_EventDetector_* measure the event detector on the same blocks, given with
// the context a run gives it (EventDetector::contextSamples() on either side,
// taken from the blocks before and after, counted in its time but not in its
// bytes); BM_BothDetectors_* both detectors on one block, the event detector
// first (on the samples as read), then the zero-crossing detector. Bytes per
// second are of the block: the target is 250 MB/s per core for both.
#include <benchmark/benchmark.h>

#include <ctime>
#include <numeric>
#include <string>

#include "detector/DetectorKernels.h"
#include "detector/EventDetector.h"
#include "spectrogram/FFTAnalyzer.h"
#include "spectrogram/PreviewSonagram.h"
#include "detector/QVFindCalls.h"
#include "tests/Signals.h"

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

// The baseline: one plain pass summing every sample.
[[gnu::noinline]] int64_t sumPass(const SampleBlock& block) {
    const int16_t* s = block.samples();
    int64_t sum = 0;
    for (int64_t i = 0; i < block.sampleCount(); ++i) sum += s[i];
    return sum;
}

// CPU time of this thread in ns: on a shared machine, time the thread was not
// running does not count.
double threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Mean CPU time of one sum pass over block, in ns.
double sumPassNs(const SampleBlock& block) {
    constexpr int kRuns = 300;
    const double t0 = threadCpuNs();
    for (int i = 0; i < kRuns; ++i) benchmark::DoNotOptimize(sumPass(block));
    return (threadCpuNs() - t0) / kRuns;
}

// target: 0 for the best instruction set of the machine.
void runDetector(benchmark::State& state, SampleBlock block, KernelPath path, int64_t target) {
    kernels::forceTargetForTesting(target);
    MemorySettingsStore store;
    store.setFloat("zfthreshold", 1.5f);
    QVFindCalls det(store);
    det.kernelPath = path;
    size_t calls = 0;
    const double baselineNs = sumPassNs(block);
    // The first call removes the block's offset; later calls subtract 0, the same work.
    const double t0 = threadCpuNs();
    for (auto _ : state) {
        CallListPtr r = det.getMeasuresFromData(block);
        calls = r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    const double detectorNs = (threadCpuNs() - t0) / static_cast<double>(state.iterations());
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["x_sum_pass"] = detectorNs / baselineNs;
    state.SetLabel(path == KernelPath::Scalar ? "scalar" : kernels::activeTargetName());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.length()));
    kernels::forceTargetForTesting(0);
}

// The block with context on both sides: three copies of its samples.
std::vector<int16_t> withContext(const SampleBlock& block, int64_t context) {
    std::vector<int16_t> s(static_cast<size_t>(block.sampleCount() + 2 * context));
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = block.samples()[(static_cast<int64_t>(i) + block.sampleCount() - context % block.sampleCount()) % block.sampleCount()];
    }
    return s;
}

// zc: also the zero-crossing detector on the block, after the event detector.
void runEventDetector(benchmark::State& state, const SampleBlock& block, bool zc) {
    MemorySettingsStore store;
    store.setFloat("zfthreshold", 1.5f);
    EventDetector events(store);
    QVFindCalls det(store);
    const int64_t rate = 500000;
    const int64_t context = EventDetector::contextSamples(rate);
    const std::vector<int16_t> span = withContext(block, context);
    const EventSpan es{span.data(), static_cast<int64_t>(span.size()), 0, context, block.sampleCount(), rate};
    SampleBlock work = block;
    size_t found = 0, calls = 0;
    const double baselineNs = sumPassNs(block);
    const double t0 = threadCpuNs();
    for (auto _ : state) {
        BlockEvents e = events.detect(es);
        found = e.events.size();
        benchmark::DoNotOptimize(e);
        if (zc) {
            // The block as read each time: the detector removes its offset in place.
            state.PauseTiming();
            work = block;
            state.ResumeTiming();
            CallListPtr r = det.getMeasuresFromData(work);
            calls = r ? r->size() : 0;
            benchmark::DoNotOptimize(r);
        }
    }
    const double ns = (threadCpuNs() - t0) / static_cast<double>(state.iterations());
    state.counters["events"] = static_cast<double>(found);
    if (zc) state.counters["calls"] = static_cast<double>(calls);
    state.counters["x_sum_pass"] = ns / baselineNs;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.length()));
}

void runBaseline(benchmark::State& state, const SampleBlock& block) {
    for (auto _ : state) benchmark::DoNotOptimize(sumPass(block));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.length()));
}

void BM_Baseline_Quiet(benchmark::State& state) { runBaseline(state, quietBlock()); }
void BM_Detector_Quiet(benchmark::State& state) { runDetector(state, quietBlock(), KernelPath::Simd, 0); }
void BM_Detector_Quiet_Scalar(benchmark::State& state) { runDetector(state, quietBlock(), KernelPath::Scalar, 0); }
void BM_Baseline_CallDense(benchmark::State& state) { runBaseline(state, callDenseBlock()); }
void BM_Detector_CallDense(benchmark::State& state) { runDetector(state, callDenseBlock(), KernelPath::Simd, 0); }
void BM_Detector_CallDense_Scalar(benchmark::State& state) {
    runDetector(state, callDenseBlock(), KernelPath::Scalar, 0);
}

void BM_EventDetector_Quiet(benchmark::State& state) { runEventDetector(state, quietBlock(), false); }
void BM_EventDetector_CallDense(benchmark::State& state) { runEventDetector(state, callDenseBlock(), false); }
void BM_BothDetectors_Quiet(benchmark::State& state) { runEventDetector(state, quietBlock(), true); }
void BM_BothDetectors_CallDense(benchmark::State& state) { runEventDetector(state, callDenseBlock(), true); }

// The SIMD kernels on each instruction set the machine has, below the best one.
void registerPerTargetBenchmarks() {
    const std::vector<int64_t> targets = kernels::availableTargets();
    for (size_t i = 1; i < targets.size(); ++i) {
        const int64_t target = targets[i];
        const std::string name = kernels::targetName(target);
        benchmark::RegisterBenchmark(("BM_Detector_Quiet_" + name).c_str(), [target](benchmark::State& state) {
            runDetector(state, quietBlock(), KernelPath::Simd, target);
        });
        benchmark::RegisterBenchmark(("BM_Detector_CallDense_" + name).c_str(), [target](benchmark::State& state) {
            runDetector(state, callDenseBlock(), KernelPath::Simd, target);
        });
    }
}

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
BENCHMARK(BM_Detector_Quiet_Scalar);
BENCHMARK(BM_Baseline_CallDense);
BENCHMARK(BM_Detector_CallDense);
BENCHMARK(BM_Detector_CallDense_Scalar);
BENCHMARK(BM_EventDetector_Quiet);
BENCHMARK(BM_EventDetector_CallDense);
BENCHMARK(BM_BothDetectors_Quiet);
BENCHMARK(BM_BothDetectors_CallDense);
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

int main(int argc, char** argv) {
    registerPerTargetBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
