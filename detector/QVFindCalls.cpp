// Precision: float is 32-bit and double 64-bit IEEE throughout; every local's
// type is the precision of its step. Truncations toward zero go through the
// saturating helpers so that odd settings cannot produce undefined conversions.
#include "QVFindCalls.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

#include "PlatformLog.h"
#include "ZeroCrossing.h"

namespace batsift {

std::atomic<int32_t> zcWindowSize{200};
std::atomic<float> zcMse{2.0f};

const char* const kDetectorSettingKeys[15] = {
    "zcwindowsize", "srwindowsize", "zcmse",   "smooth",    "samplehi",
    "zfthreshold",  "mincalldist",  "mincalllength", "backmse", "formse",
    "srahead",      "mincallint",   "hystThres", "useHyst",  "ampThres"};

namespace {

constexpr int64_t kTraceCapacity = 60000;  // entries of the trace arrays between searches
constexpr int64_t kMaxSegments = 199;      // segments per search (lists hold 200)

std::atomic<QVFindCalls::ReallocFn> allocator{nullptr};

void* reallocate(void* p, size_t bytes) {
    QVFindCalls::ReallocFn fn = allocator.load();
    return fn ? fn(p, bytes) : std::realloc(p, bytes);
}

inline int32_t magnitude(int32_t s) { return s < 0 ? -s : s; }

// A float array owned by one search, released with free().
struct Scratch {
    float* data = nullptr;
    ~Scratch() { std::free(data); }
};

}  // namespace

void QVFindCalls::setAllocatorForTesting(ReallocFn fn) { allocator.store(fn); }

QVFindCalls::QVFindCalls(SettingsStore& store) : store_(store) {
    setSamplerate(500000);
    setDelayFactor(1);
    tdaten = std::make_shared<CallList>();
    zcDataSize = kTraceCapacity;
    zcTimeData = static_cast<float*>(reallocate(nullptr, sizeof(float) * kTraceCapacity));
    zcFreqData = static_cast<double*>(reallocate(nullptr, sizeof(double) * kTraceCapacity));
    // A detector whose trace arrays could not be made measures no calls.
    if (zcTimeData) zcTimeData[0] = 0.0f;
    setDefaults();
}

QVFindCalls::~QVFindCalls() {
    std::free(zcTimeData);
    std::free(zcFreqData);
}

void QVFindCalls::setSamplerate(int64_t rate) {
    if (rate <= 0) return;
    samplerate_ = rate;
    updateScale();
}

void QVFindCalls::setDelayFactor(int64_t factor) {
    if (factor <= 0) return;
    delayFactor_ = factor;
    updateScale();
}

void QVFindCalls::updateScale() {
    int64_t product = 0;
    if (__builtin_mul_overflow(samplerate_, delayFactor_, &product)) {
        product = std::numeric_limits<int64_t>::max();
    }
    sampleFactor = product / 1000;
    time_correct = 1.0f / static_cast<float>(sampleFactor);  // +inf while sampleFactor is 0
}

void QVFindCalls::setDefaults() {
    const double sf = static_cast<double>(sampleFactor);
    // Each key is looked up once; absent (or not a number) gives nothing.
    auto intKey = [&](const char* key) { return store_.intValue(key); };
    auto floatKey = [&](const char* key) { return store_.floatValue(key); };

    // Window keys are in microseconds: v / 1000 ms times samples per ms, in double.
    const std::optional<int32_t> zcw = intKey("zcwindowsize");
    zcWindowSize.store(zcw ? saturatingTruncToInt32(sf * (static_cast<double>(*zcw) / 1000.0))
                           : saturatingTruncToInt32(sf * 0.4));
    const std::optional<int32_t> srw = intKey("srwindowsize");
    srwindowsize = srw ? saturatingTruncToInt64(sf * (static_cast<double>(*srw) / 1000.0))
                       : saturatingTruncToInt64(sf * 0.2);
    zcMse.store(floatKey("zcmse").value_or(2.0f));
    smooth = floatKey("smooth").value_or(2.0f);
    samplehi = intKey("samplehi").value_or(200);
    // Percent keys: v / 100 in single.
    const std::optional<float> zf = floatKey("zfthreshold");
    setZfthreshold(zf ? *zf / 100.0f : 0.04f);
    // Whole milliseconds times samples per ms, in 64-bit integers.
    {
        const int64_t ms = intKey("mincalldist").value_or(50);
        int64_t samples = 0;
        if (__builtin_mul_overflow(ms, sampleFactor, &samples)) {
            samples = (ms < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        }
        mincalldist = samples;
    }
    mincalllength = floatKey("mincalllength").value_or(0.75f);
    backmse = floatKey("backmse").value_or(0.16f);
    formse = floatKey("formse").value_or(0.1f);
    srahead = intKey("srahead").value_or(6);
    // Stored value: samples = sf * ms in single; default: in double.
    const std::optional<float> mci = floatKey("mincallint");
    mincallint = mci ? saturatingTruncToInt64(static_cast<float>(sampleFactor) * *mci) : saturatingTruncToInt64(sf * 0.2);
    const std::optional<float> hyst = floatKey("hystThres");
    hystThres = hyst ? *hyst / 100.0f : 0.5f;
    useHyst = store_.boolValue("useHyst").value_or(true);
    const std::optional<float> amp = floatKey("ampThres");
    ampThres = amp ? *amp / 100.0f : 0.04f;
}

CallListPtr QVFindCalls::getMeasuresFromData(SampleBlock& block) {
    std::shared_ptr<CallList> result;
    {
        std::lock_guard<std::mutex> lock(measureLock);
        tdaten = std::make_shared<CallList>();
        setDefaults();
        soundData = &block;
        sampleCount = block.sampleCount();
        offset = getIntOffset(block);
        getHysterese();
        findCalls();
        cleanUpTDaten();
        result = tdaten;
    }
    if (result->empty()) return nullptr;
    return result;
}

CallListPtr QVFindCalls::getMeasuresFromFile(const std::string& path) {
    auto block = std::make_unique<SampleBlock>();
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) bytes.clear();
        *block = SampleBlock::fromBytes(bytes.data(), bytes.size());
    }
    ownBlock_ = std::move(block);
    return getMeasuresFromData(*ownBlock_);
}

int64_t QVFindCalls::getIntOffset(SampleBlock& block) {
    const int64_t n = std::min<int64_t>(sampleCount, 500000);
    int64_t off = 0;
    if (n > 0) {
        const int16_t* s = block.samples();
        int64_t sum = 0;
        for (int64_t i = 0; i < n; ++i) sum += s[i];
        // Mean in single precision, truncated toward zero.
        const float mean = static_cast<float>(sum) / static_cast<float>(n);
        off = static_cast<int64_t>(mean);
    }
    offset = off;
    // Subtract from every sample in 32-bit integers; keep the low 16 bits (wraps).
    const int32_t o = static_cast<int32_t>(off);
    int16_t* s = block.samples();
    const int64_t all = block.sampleCount();
    for (int64_t i = 0; i < all; ++i) {
        s[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(s[i] - o)));
    }
    return off;
}

void QVFindCalls::getHysterese() {
    const int64_t N = soundData ? soundData->sampleCount() : 0;
    const int64_t sf = sampleFactor;
    int64_t level = 32769;  // above any 16-bit magnitude: no window measured yet
    if (useHyst && N - 50 * sf > 500 * sf) {
        const int16_t* s = soundData->samples();
        const int64_t M = N - 50 * sf;
        const int64_t step = std::max<int64_t>(M / 10, 1);
        for (int64_t pos = 25 * sf; pos < M; pos += step) {
            // A window never reaches past the last sample (only odd sample factors get near it).
            const int64_t end = std::min<int64_t>(pos + 1000, N);
            int32_t peak = 0;
            for (int64_t i = pos; i < end; ++i) peak = std::max(peak, magnitude(s[i]));
            if (peak > 0 && peak < level) level = peak;
        }
        if (level == 32769) {
            level = 10;
        } else {
            const float doubled = static_cast<float>(2 * level);
            level = saturatingTruncToInt64(doubled * hystThres);
        }
    } else {
        level = saturatingTruncToInt64(ampThres * 32768.0f);
    }
    if (level == 0 || level == 32769) level = 10;
    zeroThres = level;
}

void QVFindCalls::DCBlockFilter(SampleBlock& block) {
    const int64_t n = block.sampleCount();
    if (n < 2) return;
    int16_t* s = block.samples();
    int16_t prevIn = s[0];
    int16_t prevOut = s[0];
    for (int64_t i = 1; i < n; ++i) {
        const int16_t in = s[i];
        const int32_t diff = static_cast<int32_t>(in) - static_cast<int32_t>(prevIn);
        const float y = static_cast<float>(diff) + 0.99954f * static_cast<float>(prevOut);
        const int32_t t = saturatingTruncToInt32(y);
        s[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(t)));
        prevIn = in;
        prevOut = s[i];
    }
}

int64_t QVFindCalls::findCalls() {
    const int64_t N = soundData ? soundData->sampleCount() : 0;
    // Sample factors below 10 (sample rates under 10 kHz) cannot hold bat calls and
    // would leave the 0.1 ms steps of the measures without length: no scan.
    if (N - 251 <= 0 || sampleFactor < 10 || !zcTimeData || !zcFreqData) {
        return static_cast<int64_t>(tdaten->size());
    }
    const int16_t* s = soundData->samples();
    // Level in single, truncated; compared with samples as 64-bit integers.
    const int64_t L = saturatingTruncToInt64(zfthreshold() * 32768.0f);
    const int64_t back = 30 * sampleFactor;  // 30 ms in samples

    int64_t e = 0, pendingStart = 0, quietCount = 0, lastEnd = 0;
    do {
        const WindowStats w = classifyWindow(s, e, L, smooth, samplehi);
        const bool callLike = w.cls == WindowClass::CallLike;
        const bool quiet = w.cls == WindowClass::Quiet;
        if (callLike) {
            if (pendingStart == 0) {
                int64_t start = e - back;
                if (start < 1) start = 1;
                if (lastEnd != 0 && start < lastEnd) start = lastEnd + 1;
                pendingStart = start;
                quietCount = 0;
            }
        } else if (quiet && pendingStart != 0) {
            if (quietCount < 2) {
                ++quietCount;
            } else {
                int64_t to = e + back;
                if (to >= N) to = N - 1;
                const int64_t from = pendingStart;
                const int64_t result = searchForCallFrom(from, to);
                if (onSearch) onSearch(from, to, result);
                lastEnd = result;
                pendingStart = 0;
                quietCount = 0;
                // The end of a measured call lies after from; should odd settings
                // break that, the scan goes on from 'to' so that it always advances.
                e = (result != 0 && result > from) ? result : to;
            }
        }
        e += 250;
    } while (e < N - 251);
    return static_cast<int64_t>(tdaten->size());
}

QVFindCalls::WindowStats QVFindCalls::classifyWindow(const int16_t* s, int64_t e, int64_t L, float smooth,
                                                    int64_t samplehi) {
    // Upward crossings of L in pairs (s[i], s[i+1]), i = e .. e+249; at most 124
    // intervals fit in a window, 150 are kept.
    int64_t intervals[150];
    WindowStats w;
    // Most windows of a recording hold no crossing of the level at all: count
    // them first with a loop the compiler vectorises, and follow positions only
    // where there are two or more.
    if (L >= -32768 && L < 32767) {
        const int16_t l16 = static_cast<int16_t>(L);
        int count = 0;
        for (int64_t i = e; i < e + 250; ++i) count += (s[i] <= l16) & (s[i + 1] > l16);
        if (count < 2) {
            w.cls = WindowClass::Quiet;
            return w;
        }
    }
    int64_t j = 0, span = 0, lastPos = -1;
    for (int64_t i = e; i < e + 250; ++i) {
        if (s[i] <= L && s[i + 1] > L) {
            const int64_t pos = i + 1;
            if (lastPos >= 0 && j < 150) {
                intervals[j++] = pos - lastPos;
                span += pos - lastPos;
            }
            lastPos = pos;
        }
    }
    w.intervals = j;
    w.span = span;
    if (j < 7) {
        w.cls = WindowClass::Quiet;
        return w;
    }
    // Mean absolute second difference over k = 3 .. j-1 (j - 3 terms), in double.
    double sum = 0.0;
    for (int64_t k = 3; k <= j - 1; ++k) {
        sum += static_cast<double>(std::llabs(intervals[k - 1] - 2 * intervals[k - 2] + intervals[k - 3]));
    }
    const double S = sum / static_cast<double>(j - 3);
    const double smoothD = static_cast<double>(smooth);
    w.irregularity = S;
    if (S <= smoothD && span >= samplehi) {
        w.cls = WindowClass::CallLike;
    } else if (S > smoothD && span < samplehi) {
        w.cls = WindowClass::Quiet;
    } else {
        w.cls = WindowClass::Neither;
    }
    return w;
}

bool QVFindCalls::growTraceArrays(int64_t newSize) {
    float* t = static_cast<float*>(reallocate(zcTimeData, sizeof(float) * static_cast<size_t>(newSize)));
    if (!t) {
        platformLog("Remalloc bug in TimeData");
        return false;
    }
    zcTimeData = t;
    double* f = static_cast<double*>(reallocate(zcFreqData, sizeof(double) * static_cast<size_t>(newSize)));
    if (!f) {
        platformLog("Remalloc bug in FreqData");
        return false;
    }
    zcFreqData = f;
    return true;
}

void QVFindCalls::restoreTraceCapacity() {
    if (zcDataSize <= kTraceCapacity) return;
    zcDataSize = kTraceCapacity;
    // Shrinking: on failure the larger array stays in use, which is still large enough.
    if (float* t = static_cast<float*>(reallocate(zcTimeData, sizeof(float) * kTraceCapacity))) {
        zcTimeData = t;
    } else {
        platformLog("Remalloc bug in TimeData");
    }
    if (double* f = static_cast<double*>(reallocate(zcFreqData, sizeof(double) * kTraceCapacity))) {
        zcFreqData = f;
    } else {
        platformLog("Remalloc bug in FreqData");
    }
}

int64_t QVFindCalls::searchForCallFrom(int64_t from, int64_t to) {
    if (!buildTrace(from, to)) return 0;
    const CallRecord* lastRecord = measureSegments(segmentTrace());
    restoreTraceCapacity();
    if (!lastRecord) return 0;
    // Two truncated 32-bit values added as 32-bit integers (wrapping), then widened.
    const uint32_t end = static_cast<uint32_t>(lastRecord->intValue("Startsample")) +
                         static_cast<uint32_t>(tdaten->back().intValue("Sizesample"));
    return static_cast<int64_t>(static_cast<int32_t>(end));
}

bool QVFindCalls::buildTrace(int64_t from, int64_t to) {
    if (!soundData || !zcTimeData || !zcFreqData) return false;
    const int64_t N = soundData->sampleCount();
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, N - 1);
    const int16_t* s = soundData->samples();
    // Levels beyond twice full scale compare with 16-bit samples as full scale
    // twice would; limiting them keeps -Z representable for any setting.
    const int64_t Z = std::clamp<int64_t>(zeroThres, -65536, 65536);
    // Window sizes below one sample are taken as one sample: such windows hold at
    // most one crossing interval, are never accepted, and give no trace.
    const int32_t W = std::max<int32_t>(zcWindowSize.load(), 1);
    const float mseLimit = zcMse.load();

    // ---- Crossing extraction with hysteresis at +-Z.
    Scratch timeS, waveS;
    timeS.data = static_cast<float*>(reallocate(nullptr, sizeof(float) * static_cast<size_t>(zcDataSize)));
    if (!timeS.data) {
        platformLog("Malloc problem for time");
        zcTimeData[0] = 0.0f;
        return false;
    }
    waveS.data = static_cast<float*>(reallocate(nullptr, sizeof(float) * static_cast<size_t>(zcDataSize)));
    if (!waveS.data) {
        platformLog("Malloc problem for wave");
        zcTimeData[0] = 0.0f;
        return false;
    }

    int64_t k = 0;
    CrossingState state;
    for (int64_t i = from; i < to; ++i) {
        const CrossingEvent ev = crossingEvent(s[i], s[i + 1], Z);
        if (ev.kind != CrossingKind::None &&
            state.onEvent(ev.kind, i, ev.fraction, &waveS.data[k], &timeS.data[k])) {
            ++k;
        }
        if (k == zcDataSize) {
            const int64_t newSize = zcDataSize * 2;
            float* t = static_cast<float*>(reallocate(timeS.data, sizeof(float) * static_cast<size_t>(newSize)));
            if (!t) {
                platformLog("Malloc problem for time");
                restoreTraceCapacity();
                zcTimeData[0] = 0.0f;
                return false;
            }
            timeS.data = t;
            float* w = static_cast<float*>(reallocate(waveS.data, sizeof(float) * static_cast<size_t>(newSize)));
            if (!w) {
                platformLog("Malloc problem for wave");
                restoreTraceCapacity();
                zcTimeData[0] = 0.0f;
                return false;
            }
            waveS.data = w;
            if (!growTraceArrays(newSize)) {
                // Both arrays still hold at least zcDataSize entries.
                restoreTraceCapacity();
                zcTimeData[0] = 0.0f;
                return false;
            }
            zcDataSize = newSize;
        }
    }

    // ---- Sliding fit over the crossing series.
    const float* tt = timeS.data;
    const float* ww = waveS.data;
    const float Wf = static_cast<float>(W);
    const double Wd = static_cast<double>(W);
    const float halfW = static_cast<float>(W / 2);
    int64_t m = 0;
    if (k > 0) {
        int64_t M = 0;
        for (int64_t l = 0; l < k; ++l) {
            const float base = std::trunc(tt[l]);
            if (M < l) M = l;
            while (M + 1 <= k - 1 && tt[M + 1] - base <= Wf) ++M;

            const float c = tt[l] - 1.0f;
            float Sx = 0.0f, Sxx = 0.0f, Sy = 0.0f, Sxy = 0.0f;
            for (int64_t j = l; j <= M; ++j) {
                const float x = tt[j] - c;
                Sx += x;
                Sxx += x * x;
                Sy += ww[j];
                Sxy += x * ww[j];
            }
            const double n = static_cast<double>(M - l + 1);
            const float P = Sx * Sy;
            const float Q = Sx * Sx;
            const double bSlope = (static_cast<double>(Sxy) - static_cast<double>(P) / n) /
                                  (static_cast<double>(Sxx) - static_cast<double>(Q) / n);
            const double aInt = (static_cast<double>(Sy) - static_cast<double>(Sx) * bSlope) / n;
            double sq = 0.0;
            for (int64_t j = l; j <= M; ++j) {
                const float x = tt[j] - c;
                const double v = static_cast<double>(static_cast<float>(static_cast<double>(x) * bSlope));
                const double r = static_cast<double>(ww[j]) - (v + aInt);
                sq += r * r;
            }
            const double mse = sq / n;
            if (static_cast<double>(mseLimit) >= mse) {
                const double h = static_cast<double>((halfW + tt[l]) - c);
                const double R = aInt + bSlope * h;
                if (0.0 < R && R < 60.0) {
                    zcTimeData[m + 1] = static_cast<float>(static_cast<double>(tt[l]) + 0.5 * Wd);
                    zcFreqData[m + 1] = 1.0 / (R * static_cast<double>(time_correct));
                    ++m;
                }
            }
            if (M == k - 1 && 0.75 * Wd > static_cast<double>(tt[k - 1] - tt[l])) break;
        }
    }
    zcTimeData[0] = static_cast<float>(m);
    return true;  // the scratch arrays are released here, by their owners

}

std::vector<TraceSegment> QVFindCalls::segmentTrace() {
    const int64_t m = std::clamp<int64_t>(saturatingTruncToInt64(zcTimeData[0]), 0, zcDataSize - 1);
    const float* T = zcTimeData;
    const int64_t S = srahead;
    const int64_t G = mincallint;
    const float E = formse;
    std::vector<TraceSegment> segments;
    int64_t b = 0;

    // Largest neighbour difference over first..last, truncated; 0 for one point.
    auto gapOver = [&](int64_t first, int64_t last) -> int64_t {
        float gmax = 0.0f;
        for (int64_t j = first; j < last; ++j) gmax = std::max(gmax, T[j + 1] - T[j]);
        return saturatingTruncToInt64(gmax);
    };
    auto firstGapIndex = [&](int64_t first, int64_t last) -> int64_t {
        const float Gf = static_cast<float>(G);
        for (int64_t j = first; j < last; ++j) {
            if (T[j + 1] - T[j] > Gf) return j;
        }
        return last;
    };
    auto pushSegment = [&](int64_t start, int64_t end, int64_t size) {
        segments.push_back({start, end, size});
        ++b;
    };

    // srahead below 1 is taken as 1: a one-point fit has no error, so no call opens.
    if (S >= 1 && S <= m) {
        bool open = false;
        int64_t openIdx = 0;
        float startTime = 0.0f;
        int64_t Nw = 1;
        for (;;) {
            const int64_t Lw = Nw + S - 1;
            float A, B;
            const float err = static_cast<float>(regressionFrom(Nw, Lw, &A, &B));
            const int64_t gap = gapOver(Nw, Lw);
            if (gap > G) {
                if (open) {
                    const int64_t j = firstGapIndex(Nw, Lw);
                    pushSegment(openIdx, j, saturatingTruncToInt64(T[j] - startTime));
                    open = false;
                }
            } else if (E >= err) {
                if (!open) {
                    open = true;
                    openIdx = Nw;
                    startTime = T[Nw];
                }
            } else if (err > E && open) {
                pushSegment(openIdx, Lw - 1, saturatingTruncToInt64(T[Lw - 1] - startTime));
                open = false;
            }
            if (Nw + S > m) break;
            ++Nw;
            if (b >= kMaxSegments) break;
        }
        if (open) {
            if (Nw + 1 < m) {
                float A, B;
                const float err = static_cast<float>(regressionFrom(Nw + 1, m, &A, &B));
                const int64_t gap = gapOver(Nw + 1, m);
                if (gap > G) {
                    const int64_t j = firstGapIndex(Nw + 1, m);
                    pushSegment(openIdx, j, saturatingTruncToInt64(T[j] - startTime));
                } else if (E >= err) {
                    pushSegment(openIdx, m, saturatingTruncToInt64(T[m] - startTime));
                } else {
                    pushSegment(openIdx, m, saturatingTruncToInt64(T[m - 1] - startTime));
                }
            } else {
                pushSegment(openIdx, m, saturatingTruncToInt64(T[m] - startTime));
            }
        }
    }
    return segments;
}

const CallRecord* QVFindCalls::measureSegments(const std::vector<TraceSegment>& segments) {
    const float* T = zcTimeData;
    const int64_t m = std::clamp<int64_t>(saturatingTruncToInt64(zcTimeData[0]), 0, zcDataSize - 1);
    const int32_t W = std::max<int32_t>(zcWindowSize.load(), 1);
    const double Wd = static_cast<double>(W);
    const float halfW = static_cast<float>(W / 2);
    const int64_t sf = sampleFactor;
    const int64_t d10 = sf / 10, d20 = sf / 20;  // 0.1 ms and 0.05 ms in samples
    const float D10 = static_cast<float>(d10), D20 = static_cast<float>(d20);
    const float tc = time_correct;
    const CallRecord* lastRecord = nullptr;

    // Fit over first..last clamped to the trace; the line value at x is ((x - o) * B) + A.
    struct Line {
        float A = 0, B = 0, o = 0;
        float at(float x) const { return ((x - o) * B) + A; }
    };
    auto fitLine = [&](int64_t first, int64_t last) {
        first = std::clamp<int64_t>(first, 1, m);
        last = std::clamp<int64_t>(last, first, m);
        Line line;
        regressionFrom(first, last, &line.A, &line.B);
        line.o = T[first] - 1.0f;
        return line;
    };
    // Five points from the cursor on, or the last five of the segment.
    auto fitAtCursor = [&](int64_t c, int64_t e) {
        return (c + 4 > e) ? fitLine(e - 4, e) : fitLine(c, c + 4);
    };

    for (const TraceSegment& seg : segments) {
        const int64_t sIdx = seg.start, eIdx = seg.end, z = seg.size;
        if (z < 250) continue;

        const float ss = static_cast<float>(Wd * (-0.5) + static_cast<double>(T[sIdx]));
        const float startMs = tc * ss;
        int64_t e1 = sIdx + 1;
        while (e1 < m && !(T[e1] - T[sIdx] > D10)) ++e1;
        const Line first = fitLine(sIdx, e1);

        CallRecord rec;
        rec.setInt("Startsample", saturatingTruncToInt32(ss));
        rec.setFloat("Start", startMs);
        rec.setFloat("SFreq", first.at(ss));
        const float x1 = ss + D10;
        rec.setFloat("Freq1", first.at(x1));
        rec.setFloat("Time1", (tc * x1) - startMs);
        const float x2 = ss + static_cast<float>(2 * d10);
        rec.setFloat("Freq2", first.at(x2));
        rec.setFloat("Time2", (tc * x2) - startMs);

        int64_t p = 3;
        int64_t c = sIdx;
        float tp = static_cast<float>(static_cast<double>(sf) * (static_cast<double>(startMs) + 0.2));
        float pt = x2;
        for (;;) {
            if (T[eIdx] <= T[c]) break;
            if (T[eIdx] + D20 < tp + D10) break;
            bool moved = false;
            if (tp + D10 > T[c]) {
                ++c;
                moved = true;
            }
            if (T[c] < pt) {
                if (!moved) break;  // the cursor could never move on: no further point
                continue;
            }
            const float et = static_cast<float>(static_cast<double>(sf) *
                                                (static_cast<double>(p) * 0.1 + static_cast<double>(startMs)));
            while (T[c] > et && c > 1) --c;
            const Line line = fitAtCursor(c, eIdx);
            rec.setFloat("Freq" + std::to_string(p), line.at(et));
            rec.setFloat("Time" + std::to_string(p), (tc * et) - startMs);
            pt = et;
            tp = et;
            ++p;
        }

        const float tEnd = tp + D10;
        const Line endLine = (c + 4 <= eIdx) ? fitLine(c, c + 4) : fitLine(eIdx - 4, eIdx);
        const float eFreq = endLine.at(tEnd);
        const float len = tEnd - ss;
        rec.setFloat("EFreq", eFreq);
        rec.setFloat("Size", tc * len);
        rec.setInt("Sizesample", saturatingTruncToInt32(len));

        if ((T[eIdx] + halfW) - D10 > tEnd) {
            rec.setFloat("Freq" + std::to_string(p), eFreq);
            rec.setFloat("Time" + std::to_string(p), (tc * tEnd) - startMs);
            const Line tail = fitLine(eIdx - 4, eIdx);
            const float tEnd2 = tEnd + D10;
            const float len2 = tEnd2 - ss;
            rec.setFloat("EFreq", tail.at(tEnd2));
            rec.setFloat("Size", tc * len2);
            rec.setInt("Sizesample", saturatingTruncToInt32(len2));
        }
        tdaten->push_back(std::move(rec));
        lastRecord = &tdaten->back();
    }

    return lastRecord;
}

double QVFindCalls::regressionFrom(int64_t first, int64_t last, float* A, float* B) const {
    const float* T = zcTimeData;
    const double* F = zcFreqData;
    const double c = static_cast<double>(T[first] - 1.0f);
    const double n = static_cast<double>(last - first + 1);
    double Sx = 0, Sxx = 0, Sy = 0, Sxy = 0;
    for (int64_t j = first; j <= last; ++j) {
        const double x = static_cast<double>(T[j]) - c;
        const double y = F[j];
        Sx += x;
        Sxx += x * x;
        Sy += y;
        Sxy += x * y;
    }
    const double b = (Sxy - Sx * Sy / n) / (Sxx - Sx * Sx / n);
    const double a = (Sy - Sx * b) / n;
    double sq = 0;
    for (int64_t j = first; j <= last; ++j) {
        const double x = static_cast<double>(T[j]) - c;
        const double r = F[j] - (x * b + a);
        sq += r * r;
    }
    *A = static_cast<float>(a);
    *B = static_cast<float>(b);
    return sq / n;
}

void QVFindCalls::cleanUpTDaten() {
    CallList& list = *tdaten;
    // Duration filter: NaN sizes stay (the comparison is false).
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const CallRecord& r) { return r.floatValue("Size") < mincalllength; }),
               list.end());
    if (list.size() >= 2) {
        auto endOf = [](const CallRecord& r) {
            return static_cast<int32_t>(static_cast<uint32_t>(r.intValue("Startsample")) +
                                        static_cast<uint32_t>(r.intValue("Sizesample")));
        };
        CallList kept;
        kept.reserve(list.size());
        int32_t refEnd = endOf(list.front());
        kept.push_back(std::move(list.front()));
        for (size_t i = 1; i < list.size(); ++i) {
            const int64_t gap = static_cast<int64_t>(list[i].intValue("Startsample")) - static_cast<int64_t>(refEnd);
            if (gap < mincalldist) continue;
            refEnd = endOf(list[i]);
            kept.push_back(std::move(list[i]));
        }
        list = std::move(kept);
    }
    int64_t number = 1;
    for (CallRecord& r : list) r.setInt64("Call", number++);
}

}  // namespace batsift
