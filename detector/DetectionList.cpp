/*
 * Joins two detectors' results for one block into a single list and decides whether the block is
 * kept. The merge takes the zero-crossing calls first, marking each event they overlap, then adds
 * the unmarked events and sorts by start sample. Everything is compared in samples from the
 * block's start, so both inputs must belong to the same block. The name functions and the keep
 * rule stand apart from the merge and hold no state.
 */
#include "detector/DetectionList.h"

#include <algorithm>

namespace batsift {
namespace {

// Both ends are half-open, so spans that merely touch do not overlap: start 0 size 100 against
// start 100 size 50 fails, since 100 < 100 is false.
bool overlaps(int64_t aStart, int64_t aSize, int64_t bStart, int64_t bSize) {
    return aStart < bStart + bSize && bStart < aStart + aSize;
}

// The zero-crossing record's span in samples; a record without a size covers one sample.
void zcSpan(const CallRecord& r, int64_t* start, int64_t* size) {
    *start = r.intValue("Startsample");
    *size = std::max<int64_t>(1, r.intValue("Sizesample"));
}

}  // namespace

const char* detectorName(Detector d) {
    switch (d) {
        case Detector::ZeroCrossing: return "zc";
        case Detector::Event: return "event";
        case Detector::Both: return "both";
    }
    return "zc";
}

std::vector<DetectedCall> mergeDetections(const CallList* zc, const BlockEvents& events) {
    std::vector<DetectedCall> out;
    // Runs parallel to events.events; carried events need no mark because the last loop never
    // lists them.
    std::vector<bool> eventMatched(events.events.size(), false);
    if (zc) {
        for (size_t i = 0; i < zc->size(); ++i) {
            const CallRecord& r = (*zc)[i];
            DetectedCall d;
            zcSpan(r, &d.start_samples, &d.size_samples);
            d.zcIndex = static_cast<int64_t>(i);
            d.start_ms = r.floatValue("Start");
            d.size_ms = r.floatValue("Size");
            d.sfreq_khz = r.floatValue("SFreq");
            d.efreq_khz = r.floatValue("EFreq");
            // Points are numbered from 1 and reading stops at the first missing key: Freq1, Freq2,
            // Freq4 gives two points.
            for (int p = 1;; ++p) {
                const CallValue* v = r.find("Freq" + std::to_string(p));
                if (!v) break;
                d.freq_points_khz.push_back(r.floatValue("Freq" + std::to_string(p)));
            }
            const SoundEvent* loudest = nullptr;
            for (size_t j = 0; j < events.events.size(); ++j) {
                const SoundEvent& e = events.events[j];
                if (!overlaps(d.start_samples, d.size_samples, e.start_samples, e.size_samples)) continue;
                eventMatched[j] = true;
                // Strictly greater, so the earlier event wins a tie. Quieter overlapping events
                // are still marked above and get no entry of their own.
                if (!loudest || e.snr_db > loudest->snr_db) {
                    loudest = &e;
                    d.eventIndex = static_cast<int64_t>(j);
                }
            }
            for (const SoundEvent& e : events.carried) {
                if (!overlaps(d.start_samples, d.size_samples, e.start_samples, e.size_samples)) continue;
                // A louder carried event supplies the frequencies and SNR but leaves eventIndex
                // alone, as it has no place in events.events; the index may then name a quieter
                // event or stay -1.
                if (!loudest || e.snr_db > loudest->snr_db) loudest = &e;
            }
            if (loudest) {
                d.detector = Detector::Both;
                d.fmin_khz = loudest->fmin_khz;
                d.fmax_khz = loudest->fmax_khz;
                d.fpeak_khz = loudest->fpeak_khz;
                d.snr_db = loudest->snr_db;
            }
            out.push_back(std::move(d));
        }
    }
    for (size_t j = 0; j < events.events.size(); ++j) {
        if (eventMatched[j]) continue;
        const SoundEvent& e = events.events[j];
        DetectedCall d;
        d.detector = Detector::Event;
        d.start_samples = e.start_samples;
        d.size_samples = e.size_samples;
        d.start_ms = e.start_ms;
        d.size_ms = e.size_ms;
        d.sfreq_khz = e.sfreq_khz();
        d.efreq_khz = e.efreq_khz();
        d.freq_points_khz = e.freq_points_khz;
        d.fmin_khz = e.fmin_khz;
        d.fmax_khz = e.fmax_khz;
        d.fpeak_khz = e.fpeak_khz;
        d.snr_db = e.snr_db;
        d.eventIndex = static_cast<int64_t>(j);
        out.push_back(std::move(d));
    }
    // Zero-crossing entries first were in their own order; events go by start among them.
    std::stable_sort(out.begin(), out.end(), [](const DetectedCall& a, const DetectedCall& b) {
        // On equal starts, ZeroCrossing and Both rank alike ahead of Event, and the stable sort
        // keeps the calls' own order.
        if (a.start_samples != b.start_samples) return a.start_samples < b.start_samples;
        return (a.detector != Detector::Event) && (b.detector == Detector::Event);
    });
    return out;
}

const char* keepRuleName(KeepRule rule) {
    switch (rule) {
        case KeepRule::Any: return "any";
        case KeepRule::Calls: return "calls";
        case KeepRule::Events: return "events";
    }
    return "any";
}

std::optional<KeepRule> parseKeepRule(const std::string& name) {
    // The match is exact and case-sensitive; a new rule must join this list to be parsed.
    for (KeepRule r : {KeepRule::Any, KeepRule::Calls, KeepRule::Events}) {
        if (name == keepRuleName(r)) return r;
    }
    return std::nullopt;
}

bool keepBlock(KeepRule rule, bool zcFoundCalls, bool eventOverlapsBlock) {
    switch (rule) {
        case KeepRule::Any: return zcFoundCalls || eventOverlapsBlock;
        case KeepRule::Calls: return zcFoundCalls;
        case KeepRule::Events: return eventOverlapsBlock;
    }
    return zcFoundCalls || eventOverlapsBlock;
}

}  // namespace batsift
