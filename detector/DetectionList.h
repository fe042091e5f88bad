// One list of a block's calls from both detectors, and which blocks are kept.
//
// mergeDetections() joins the zero-crossing calls of a block with the events
// of the same block (EventDetector): a zero-crossing call that overlaps an
// event in time is one entry with the zero-crossing measures, detector Both,
// and the frequencies and SNR of the loudest event it overlaps; an event that
// no zero-crossing call overlaps is an entry with the event's measures,
// detector Event; a zero-crossing call that no event overlaps is an entry
// with its own measures only, detector ZeroCrossing. Overlap: the two spans
// of samples [start, start + size) share at least one sample. Events carried
// from the block before count for overlap but make no entry (the block where
// they start lists them). Entries are in order of start, then zero-crossing
// before event; the zero-crossing calls keep their order and their records.
//
// The keep rule: a block is kept when the zero-crossing detector finds calls
// in it or an event overlaps it (Any), only the former (Calls, the recorder's
// original rule) or only the latter (Events).
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "detector/CallRecord.h"
#include "detector/EventDetector.h"

namespace batsift {

enum class Detector { ZeroCrossing, Event, Both };
// "zc", "event", "both": the table's detector column.
const char* detectorName(Detector d);

struct DetectedCall {
    Detector detector = Detector::ZeroCrossing;
    // The call's measures, from the zero-crossing record where there is one.
    int64_t start_samples = 0;  // from the block's first sample
    int64_t size_samples = 0;
    float start_ms = 0;
    float size_ms = 0;
    float sfreq_khz = 0;
    float efreq_khz = 0;
    std::vector<float> freq_points_khz;  // every 0.1 ms
    // From the event; NaN where no event overlaps (detector ZeroCrossing).
    float fmin_khz = std::numeric_limits<float>::quiet_NaN();
    float fmax_khz = std::numeric_limits<float>::quiet_NaN();
    float fpeak_khz = std::numeric_limits<float>::quiet_NaN();
    float snr_db = std::numeric_limits<float>::quiet_NaN();
    // Where the entry comes from: the index of the zero-crossing call in its
    // list, and of the event in BlockEvents::events (-1 for none).
    int64_t zcIndex = -1;
    int64_t eventIndex = -1;
};

// zc may be null (no calls).
std::vector<DetectedCall> mergeDetections(const CallList* zc, const BlockEvents& events);

enum class KeepRule { Any, Calls, Events };
// "any", "calls", "events".
const char* keepRuleName(KeepRule rule);
std::optional<KeepRule> parseKeepRule(const std::string& name);
bool keepBlock(KeepRule rule, bool zcFoundCalls, bool eventOverlapsBlock);

}  // namespace batsift
