// Parameters of the detector: the sample-rate scale and the settings keys.
//
// Precision: the window keys convert in double, "mincallint" in float when
// stored and in double by default; "mincalldist" multiplies whole milliseconds
// in 64-bit integers. Truncations go through the saturating helpers so that odd
// settings cannot produce undefined conversions.
#include <limits>
#include <optional>

#include "detector/QVFindCalls.h"

namespace batsift {

std::atomic<int32_t> zcWindowSize{200};
std::atomic<float> zcMse{2.0f};

const char* const kDetectorSettingKeys[15] = {
    "zcwindowsize", "srwindowsize", "zcmse",   "smooth",    "samplehi",
    "zfthreshold",  "mincalldist",  "mincalllength", "backmse", "formse",
    "srahead",      "mincallint",   "hystThres", "useHyst",  "ampThres"};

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

}  // namespace batsift
