// The zero-crossing bat-call detector.
//
// getMeasuresFromData() measures one block: it re-reads the settings, removes
// the block's DC offset in place, derives the hysteresis level, scans windows
// of 250 samples for call candidates, traces each candidate's zero crossings,
// cuts the trace into calls, measures each call and filters the list. It
// returns the calls (CallRecords, see CallRecord.h for keys and kinds) or
// nullptr when none was found. A returned list is never changed afterwards.
//
// Precision: every step states whether it works in float (32-bit) or double
// (64-bit) and where it truncates; results are compared with fixed limits, so
// the types of the locals below are part of the contract. Build without
// -ffast-math and with -ffp-contract=off.
//
// Kernels: the passes over samples, the sliding fit and the segmentation's
// fits run on SIMD kernels (DetectorKernels.h) or on the plain scalar code, as
// kernelPath says; the two give the same records, bit for bit.
//
// Block conditioning: the offset correction saturates at -32768 and 32767, so
// a clipped sample stays at full scale.
//
// Units: positions and lengths in samples; sampleFactor samples per
// millisecond (500 at 500 kHz); time_correct milliseconds per sample; record
// times in ms, frequencies in kHz.
//
// Files: one per stage. DetectorParameters.cpp (scale and settings),
// QVFindCalls.cpp (creation and the measuring entry), BlockConditioning.cpp,
// CoarseScan.cpp, ZeroCrossingTrace.cpp, CallMeasures.cpp (segmentation and
// records), CallListCleanUp.cpp; DetectorKernels.cpp holds the SIMD kernels.
//
// Threads: measuring calls on one detector may come from any thread; they are
// serialised by measureLock. The block passed in must not be touched by another
// thread until the call returns. zcWindowSize and zcMse are process-wide and
// written by every setDefaults().
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "detector/CallRecord.h"
#include "detector/DetectorKernels.h"
#include "base/SampleBlock.h"
#include "base/SettingsStore.h"

namespace batsift {

// Process-wide fit parameters, shared by every detector (the last setDefaults wins).
extern std::atomic<int32_t> zcWindowSize;  // samples
extern std::atomic<float> zcMse;

// The fifteen settings keys, in the order setDefaults reads them.
extern const char* const kDetectorSettingKeys[15];

using CallListPtr = std::shared_ptr<const CallList>;

// One call in the trace: indices of its first and last trace point, and its
// size in samples (difference of trace times, truncated).
struct TraceSegment {
    int64_t start = 0;
    int64_t end = 0;
    int64_t size = 0;
};

class QVFindCalls {
public:
    // Reads settings from store at creation and at every measuring call; the
    // store must outlive the detector.
    explicit QVFindCalls(SettingsStore& store);
    ~QVFindCalls();
    QVFindCalls(const QVFindCalls&) = delete;
    QVFindCalls& operator=(const QVFindCalls&) = delete;

    // Measures block in place (its DC offset is removed). nullptr: no call.
    CallListPtr getMeasuresFromData(SampleBlock& block);
    // Reads the whole file into a block of the detector's own and measures it.
    // An unreadable file gives an empty block and nullptr; the file is not changed.
    CallListPtr getMeasuresFromFile(const std::string& path);

    int64_t samplerate() const { return samplerate_; }
    void setSamplerate(int64_t rate);  // ignored when <= 0
    int64_t delayFactor() const { return delayFactor_; }
    void setDelayFactor(int64_t factor);  // ignored when <= 0
    float zfthreshold() const { return _zfthreshold; }
    void setZfthreshold(float v) { _zfthreshold = v; }

    // Reloads every parameter from the settings store.
    void setDefaults();

    // Vector kernels or the scalar reference; results are identical. Set it
    // between measuring calls only.
    KernelPath kernelPath = defaultKernelPath();

    // Block conditioning (normally called by getMeasuresFromData). getIntOffset
    // subtracts the mean of the first sampleCount (at most 500000) samples from
    // every sample, saturating at the 16-bit limits.
    int64_t getIntOffset(SampleBlock& block);
    void getHysterese();
    void DCBlockFilter(SampleBlock& block);

    // Class of the scan window at e (samples e..e+250 of s) for level L.
    enum class WindowClass { CallLike, Quiet, Neither };
    struct WindowStats {
        WindowClass cls = WindowClass::Quiet;
        int64_t intervals = 0;  // j
        int64_t span = 0;       // samples from the first crossing to the last
        double irregularity = 0;  // S, when j >= 7
    };
    static WindowStats classifyWindow(const int16_t* s, int64_t e, int64_t L, float smooth, int64_t samplehi);

    // Coarse scan of the current block; returns the number of records in tdaten.
    int64_t findCalls();
    // Traces and measures the calls in samples from..to of the current block,
    // appends their records to tdaten; returns the end of the last call it
    // measured, or 0.
    int64_t searchForCallFrom(int64_t from, int64_t to);
    // The stages of a search, public for tests and tools: the trace of
    // from..to into zcTimeData/zcFreqData (false after an allocation failure,
    // with an empty trace), its segments (at most 199), and the records of the
    // segments of 250 samples or more appended to tdaten (the last one made, or
    // nullptr). Call restoreTraceCapacity() after the stages.
    bool buildTrace(int64_t from, int64_t to);
    std::vector<TraceSegment> segmentTrace();
    const CallRecord* measureSegments(const std::vector<TraceSegment>& segments);
    void restoreTraceCapacity();

    // The sliding fit of one window: the crossing series' pairs l..M (t: mid-times,
    // w: intervals, samples), x = t - (t[l] - 1), y = w. Float sums in index
    // order; slope, intercept and mean squared residual in double. The scalar
    // reference of kernels::fitWindows.
    struct CrossingFit {
        double slope = 0, intercept = 0, mse = 0;
    };
    static CrossingFit fitCrossingWindow(const float* t, const float* w, int64_t l, int64_t M);

    // Least-squares line through the trace points first..last; A intercept (at
    // one sample before the first point), B slope; returns the mean squared residual.
    double regressionFrom(int64_t first, int64_t last, float* A, float* B) const;
    void cleanUpTDaten();

    // State, readable for tests and tools. Fields describe the last block measured.
    const CallList& currentCalls() const { return *tdaten; }
    std::shared_ptr<CallList> tdaten;  // calls of the block being measured
    // Called by findCalls after each search with its range and result (tests, tracing).
    std::function<void(int64_t from, int64_t to, int64_t result)> onSearch;
    int64_t offset = 0;
    int64_t sampleCount = 0;
    int64_t srwindowsize = 0;
    float smooth = 0;
    int64_t samplehi = 0;
    int64_t mincalldist = 0;
    float mincalllength = 0;
    float backmse = 0;
    float formse = 0;
    int64_t mincallint = 0;
    int64_t srahead = 0;
    int64_t zeroThres = 0;
    float hystThres = 0;
    bool useHyst = true;
    float ampThres = 0;
    int64_t sampleFactor = 0;
    float time_correct = 0;

    // Trace arrays: entry 0 of zcTimeData holds the point count.
    int64_t zcDataSize = 0;
    float* zcTimeData = nullptr;
    double* zcFreqData = nullptr;
    SampleBlock* soundData = nullptr;

    // Test hook: the allocator behind the detector's scratch and trace arrays
    // (realloc semantics; nullptr restores the C library's realloc).
    using ReallocFn = void* (*)(void*, size_t);
    static void setAllocatorForTesting(ReallocFn fn);

private:
    void updateScale();
    // getIntOffset and getHysterese of the vector path in one pass over the
    // block after the offset's sum.
    void conditionBlock(SampleBlock& block);
    bool growTraceArrays(int64_t newSize);

    SettingsStore& store_;
    std::unique_ptr<SampleBlock> ownBlock_;  // block read by getMeasuresFromFile
    int64_t samplerate_ = 0;
    int64_t delayFactor_ = 0;
    float _zfthreshold = 0;
    std::mutex measureLock;
};

}  // namespace batsift
