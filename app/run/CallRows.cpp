/*
 * Turns one block's zero-crossing calls and events into numbered rows, then into text fields.
 * tableRows alone decides which detections make a row and in which order; blockPasses and
 * callRowFields both walk its result, so the pass list from one lines up by index with the rows of
 * the other, provided both get the same calls, events and table. A row holds indexes into those
 * lists, not the measures, so the lists must stay unchanged while rows are in use. The state
 * carried from block to block is the caller's PassCounter, which makes the order of blocks matter.
 */
#include "run/CallRows.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace batsift {
namespace {

// Stands in for a null events pointer, so tableRows can bind a reference without copying.
const BlockEvents kNoEvents;

// A point that is not finite leaves its place empty and keeps its separator, so later points hold
// their position: 45, NaN, 43.5 gives "45;;43.5".
std::string pointsText(const std::vector<float>& points) {
    std::string text;
    for (size_t i = 0; i < points.size(); ++i) {
        if (i) text += ";";
        text += floatText(points[i], "");
    }
    return text;
}

}  // namespace

std::string floatText(float v) {
    char buf[32];
    // Nine significant digits tell any two floats apart; 0.1f comes out as 0.100000001.
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v),
                                                 std::chars_format::general, 9);
    // to_chars writes no terminating null, so the string is built from the end pointer it returns.
    if (r.ec == std::errc()) return std::string(buf, r.ptr);
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
}

std::string floatText(float v, const char* notANumber) {
    if (!std::isfinite(v)) return notANumber;
    return floatText(v);
}

std::string callValueText(const CallValue& v, const char* notANumber) {
    // The alternatives are tried in turn; the last std::get throws if the value holds none of the
    // three types.
    if (auto p = std::get_if<float>(&v)) return floatText(*p, notANumber);
    if (auto p = std::get_if<int32_t>(&v)) return std::to_string(*p);
    return std::to_string(std::get<int64_t>(v));
}

std::string secondsText(double s) {
    char buf[64];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::fixed, 6);
    if (r.ec == std::errc()) return std::string(buf, r.ptr);
    std::snprintf(buf, sizeof buf, "%.6f", s);
    return buf;
}

CallSource CallSource::of(const SourceInfo& info, const std::optional<RecordingTime>& given,
                          const std::optional<TimeZoneRule>& zone) {
    CallSource s;
    s.path = info.path;
    // The rate is a divisor in callSeconds and sampleSeconds, so a rate of zero or less becomes 1.
    s.sampleRate = info.sampleRate > 0 ? info.sampleRate : 1;
    // Integer division drops the remainder: 312500 gives 312.
    s.samplesPerMs = info.sampleRate / 1000;
    s.clock = CallClock(recordingStart(info.timestamp, info.path, given).time, zone);
    return s;
}

// Seconds from the source's first sample to sample offset/2 + startMs × samplesPerMs.
double callSeconds(const CallSource& src, uint64_t offset, double startMs) {
    // Two bytes make a sample. At 312500 Hz, offset 625000 is sample 312500; a start of 10 ms adds
    // 10 × 312 = 3120, giving 315620 / 312500 = 1.009984 s.
    const double samples = static_cast<double>(offset / 2) + startMs * static_cast<double>(src.samplesPerMs);
    return samples / static_cast<double>(src.sampleRate);
}

double sampleSeconds(const CallSource& src, uint64_t offset, int64_t samples) {
    // The sum is made in signed 64-bit, so a negative sample count moves back from the offset
    // instead of wrapping around.
    return static_cast<double>(static_cast<int64_t>(offset / 2) + samples) / static_cast<double>(src.sampleRate);
}

std::vector<bool> eventsOverlappingCalls(const CallListPtr& calls, const BlockEvents& events) {
    std::vector<bool> out(events.events.size(), false);
    if (!calls) return out;
    for (size_t i = 0; i < events.events.size(); ++i) {
        const SoundEvent& e = events.events[i];
        for (const CallRecord& r : *calls) {
            const int64_t start = r.intValue("Startsample");
            const int64_t end = start + r.intValue("Sizesample");
            // Both spans exclude their end: a call over samples 100 to 150 does not overlap an
            // event that starts at 150. One match settles the event, so the search stops there.
            if (start < e.end_samples() && e.start_samples < end) {
                out[i] = true;
                break;
            }
        }
    }
    return out;
}

std::vector<TableRow> tableRows(const CallListPtr& calls, const BlockEvents* events, TableDetectors table) {
    std::vector<TableRow> rows;
    const BlockEvents& ev = events ? *events : kNoEvents;
    switch (table.detector) {
        case Detector::ZeroCrossing:
            if (calls) {
                rows.reserve(calls->size());
                for (size_t i = 0; i < calls->size(); ++i) {
                    TableRow r;
                    r.call.zcIndex = static_cast<int64_t>(i);
                    // The number comes from the record itself, not from its place in the list.
                    r.number = (*calls)[i].int64Value("Call");
                    rows.push_back(std::move(r));
                }
            }
            return rows;
        case Detector::Event: {
            const std::vector<bool> both = eventsOverlappingCalls(calls, ev);
            for (size_t i = 0; i < ev.events.size(); ++i) {
                TableRow r;
                // Calls only set the label here; a call that no event overlaps gets no row in this
                // mode.
                r.call.detector = both[i] ? Detector::Both : Detector::Event;
                // zcIndex stays at its default, which must be negative, because readers of a row
                // test zcIndex >= 0 before they look at eventIndex.
                r.call.eventIndex = static_cast<int64_t>(i);
                r.number = static_cast<int64_t>(i) + 1;
                rows.push_back(std::move(r));
            }
            return rows;
        }
        case Detector::Both: break;
    }
    std::vector<DetectedCall> merged = mergeDetections(calls.get(), ev);
    rows.reserve(merged.size());
    for (DetectedCall& d : merged) {
        TableRow r;
        r.call = std::move(d);
        // Taken before the push, so the first row gets 1.
        r.number = static_cast<int64_t>(rows.size()) + 1;
        rows.push_back(std::move(r));
    }
    return rows;
}

// The row must come from tableRows with these same calls and events, since its index is used
// unchecked. A merged row that has both indexes takes its time from the call.
double rowSeconds(const CallSource& source, uint64_t offset, const CallListPtr& calls, const BlockEvents* events,
                  const TableRow& row) {
    if (row.call.zcIndex >= 0) {
        return callSeconds(source, offset,
                           static_cast<double>((*calls)[static_cast<size_t>(row.call.zcIndex)].floatValue("Start")));
    }
    return sampleSeconds(source, offset, events->events[static_cast<size_t>(row.call.eventIndex)].start_samples);
}

std::vector<int> blockPasses(const CallSource& source, uint64_t offset, const CallListPtr& calls,
                             PassCounter& counter, const BlockEvents* events, TableDetectors table) {
    std::vector<int> passes;
    for (const TableRow& row : tableRows(calls, events, table)) {
        const double t = rowSeconds(source, offset, calls, events, row);
        // A row without a finite time still gets an entry, 0, to keep the list aligned with the
        // rows; it does not reach the counter, and callRowFields prints it as an empty field.
        passes.push_back(std::isfinite(t) ? counter.passOf(t) : 0);
    }
    return passes;
}

std::vector<std::string> callColumns(TableDetectors table) {
    // This order must match the order in which callRowFields appends fields: 7 from begin, 7
    // measures, 5 event columns when listed, 3 from end. The points sit at index 13, which
    // kFreqPointsColumn repeats.
    std::vector<std::string> columns = {"source",       "file",     "block",   "offset_bytes", "call",
                                        "time_s",       "datetime", "start_samples", "start_ms", "size_ms",
                                        "size_samples", "sfreq_khz", "efreq_khz", "freq_points_khz"};
    if (table.events()) columns.insert(columns.end(), {"detector", "fmin_khz", "fmax_khz", "fpeak_khz", "snr_db"});
    columns.insert(columns.end(), {"datetime_utc", "night", "pass"});
    return columns;
}

std::vector<CallRowFields> callRowFields(const CallSource& source, uint64_t blockNumber, uint64_t offset,
                                         const CallListPtr& calls, const std::string& file,
                                         const BlockEvents* events, TableDetectors table,
                                         const std::vector<int>& passes) {
    std::vector<CallRowFields> rows;
    // The fields every row starts with, and its time and pass that end it.
    auto begin = [&](uint64_t number, double t) {
        // The clock is asked only when it is known and the time is finite; otherwise the date
        // stays empty.
        const bool known = std::isfinite(t) && source.clock.known();
        return CallRowFields{source.path,
                             file,
                             std::to_string(blockNumber),
                             std::to_string(offset),
                             std::to_string(number),
                             std::isfinite(t) ? secondsText(t) : "",
                             known ? source.clock.at(t).datetime : ""};
    };
    auto end = [&](CallRowFields& f, double t) {
        const CallTime when = std::isfinite(t) && source.clock.known() ? source.clock.at(t) : CallTime{};
        // The row is not yet in rows, so the size is its own index. Calling end after the push
        // would give it the next row's pass.
        const size_t index = rows.size();
        f.push_back(when.datetimeUtc);
        f.push_back(when.night);
        f.push_back(index < passes.size() && passes[index] > 0 ? std::to_string(passes[index]) : "");
    };
    // The event's columns of a row (with events), empty where not known.
    auto eventColumns = [&](CallRowFields& f, Detector d, const float* v) {
        if (!table.events()) return;
        f.push_back(detectorName(d));
        // v holds lowest, highest, peak and level in column order; NAN prints as an empty field.
        for (int i = 0; i < 4; ++i) f.push_back(floatText(v ? v[i] : NAN, ""));
    };
    for (const TableRow& row : tableRows(calls, events, table)) {
        const DetectedCall& d = row.call;
        const uint64_t number = static_cast<uint64_t>(row.number);
        if (d.zcIndex >= 0) {
            const CallRecord& r = (*calls)[static_cast<size_t>(d.zcIndex)];
            const double t = callSeconds(source, offset, static_cast<double>(r.floatValue("Start")));
            std::string points;
            // Points are named Freq1, Freq2 and so on; the first missing name ends the list, so
            // any after a gap would be left out.
            for (int p = 1;; ++p) {
                const CallValue* v = r.find("Freq" + std::to_string(p));
                if (!v) break;
                if (p > 1) points += ";";
                points += callValueText(*v, "");
            }
            CallRowFields f = begin(number, t);
            f.insert(f.end(), {std::to_string(r.intValue("Startsample")), floatText(r.floatValue("Start"), ""),
                               floatText(r.floatValue("Size"), ""), std::to_string(r.intValue("Sizesample")),
                               floatText(r.floatValue("SFreq"), ""), floatText(r.floatValue("EFreq"), ""), points});
            // These come from the row's DetectedCall, as the zero-crossing record supplies only
            // the measures before them.
            const float v[4] = {d.fmin_khz, d.fmax_khz, d.fpeak_khz, d.snr_db};
            eventColumns(f, d.detector, v);
            end(f, t);
            rows.push_back(std::move(f));
        } else {
            const SoundEvent& e = events->events[static_cast<size_t>(d.eventIndex)];
            const double t = sampleSeconds(source, offset, e.start_samples);
            CallRowFields f = begin(number, t);
            f.insert(f.end(), {std::to_string(e.start_samples), floatText(e.start_ms, ""), floatText(e.size_ms, ""),
                               std::to_string(e.size_samples), floatText(e.sfreq_khz(), ""),
                               floatText(e.efreq_khz(), ""), pointsText(e.freq_points_khz)});
            const float v[4] = {e.fmin_khz, e.fmax_khz, e.fpeak_khz, e.snr_db};
            eventColumns(f, d.detector, v);
            end(f, t);
            rows.push_back(std::move(f));
        }
    }
    return rows;
}

}  // namespace batsift
