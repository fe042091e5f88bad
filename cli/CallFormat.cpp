/*
 * Turns a block's calls into text, either one JSON object per block or CSV rows, and into the row
 * list for review tables. Zero-crossing calls and sound events arrive as two separate lists, and
 * the table's detector choice decides which are listed and how they share rows. Passes are indexed
 * by table row, so the JSON, which lists the two kinds apart, first maps each record back to its
 * row. The CSV gets its fields ready made from callRowFields and only quotes and joins them.
 */
#include "cli/CallFormat.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/Utf8.h"
#include "files/Csv.h"

namespace batsift {
namespace {

// A JSON string is UTF-8: a byte of s that is not becomes U+FFFD.
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : validUtf8(s)) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// An empty string counts as absent here, so a missing file name or date prints as null and not as
// an empty JSON string.
std::string jsonOrNull(const std::string& s) { return s.empty() ? "null" : jsonString(s); }

double secondsAt(const CallSource& src, uint64_t offset, double startMs) { return callSeconds(src, offset, startMs); }

// Unlike timeAt, this does not test the seconds for being finite; it is used for a block's start,
// which is computed from the offset with a start of 0 ms.
std::string dateTimeAt(const CallSource& src, double seconds) {
    return src.clock.known() ? src.clock.at(seconds).datetime : "";
}

// A call's time can come out as not finite, so the clock is asked only after that test. The empty
// CallTime then makes all three date keys null.
CallTime timeAt(const CallSource& src, double seconds) {
    return std::isfinite(seconds) && src.clock.known() ? src.clock.at(seconds) : CallTime{};
}

// Passes count from 1, so a 0 or a row past the end of the list gives the none text. With passes
// 1, 1, 2, row 2 gives "2" and row 3 gives none; an empty list is therefore a valid argument.
std::string passText(const std::vector<int>& passes, size_t i, const char* none) {
    return i < passes.size() && passes[i] > 0 ? std::to_string(passes[i]) : none;
}

// Joins the points without brackets, since the caller adds them: 45.5 and a NaN give 45.5,null.
std::string pointsText(const std::vector<float>& points) {
    std::string text;
    for (size_t i = 0; i < points.size(); ++i) {
        if (i) text += ",";
        text += floatText(points[i], "null");
    }
    return text;
}

// Stands in for a null event list, so that the functions below can bind a reference and treat "no
// list" and "empty list" alike.
const BlockEvents kNoEvents;

}  // namespace

std::vector<ReviewCall> reviewCallsOf(const CallSource& source, uint64_t blockNumber, uint64_t offset,
                                      const CallListPtr& calls, const BlockEvents* events, TableDetectors table,
                                      double originS) {
    std::vector<ReviewCall> out;
    for (const TableRow& row : tableRows(calls, events, table)) {
        const double t = rowSeconds(source, offset, calls, events, row);
        // A row without a usable time is left out, but the labels keep the table's own numbers, so
        // they may show gaps.
        if (!std::isfinite(t)) continue;
        const std::string label = reviewLabel(blockNumber, row.number);
        if (row.call.zcIndex >= 0) {
            // A row found by both detectors takes this branch, so the call's measures win over the
            // event's. It relies on such a row arising only when the call list is there.
            const CallRecord& r = (*calls)[static_cast<size_t>(row.call.zcIndex)];
            std::vector<double> points;
            // Points are keyed Freq1, Freq2 and so on. The first missing number ends the loop,
            // while a value that is not a float is passed over and the search goes on.
            for (int p = 1;; ++p) {
                const CallValue* v = r.find("Freq" + std::to_string(p));
                if (!v) break;
                if (auto f = std::get_if<float>(v)) points.push_back(static_cast<double>(*f));
            }
            // Size is divided by 1000 to reach seconds, the unit that the event branch gets from
            // samples over sample rate: a Size of 5 becomes 0.005.
            out.push_back(reviewCall(t - originS, static_cast<double>(r.floatValue("Size")) / 1000.0, points,
                                     static_cast<double>(r.floatValue("SFreq")),
                                     static_cast<double>(r.floatValue("EFreq")), label));
            continue;
        }
        // An event's box: its lowest to highest frequency, its length in samples.
        const SoundEvent& e = events->events[static_cast<size_t>(row.call.eventIndex)];
        ReviewCall c = reviewCall(t - originS,
                                  static_cast<double>(e.size_samples) / static_cast<double>(source.sampleRate), {},
                                  static_cast<double>(e.sfreq_khz()), static_cast<double>(e.efreq_khz()), label);
        // An event is passed without points, so the edges of its box are set here afterwards, from
        // kHz to Hz: 42.5 becomes 42500.
        c.lowHz = static_cast<double>(e.fmin_khz) * 1000.0;
        c.highHz = static_cast<double>(e.fmax_khz) * 1000.0;
        out.push_back(std::move(c));
    }
    return out;
}

std::string callsJsonLine(const CallSource& source, uint64_t blockNumber, uint64_t offset, const CallListPtr& calls,
                          const std::string& file, const BlockEvents* events, TableDetectors table,
                          const std::vector<int>& passes) {
    // Each record's row in the table (its pass): zero-crossing calls and
    // events by their index, -1 for none.
    const BlockEvents& ev = events ? *events : kNoEvents;
    std::vector<int64_t> zcRow(calls ? calls->size() : 0, -1), eventRow(ev.events.size(), -1);
    // With both detectors the rows are mergeDetections' list, numbered in order. A detection with
    // both indices puts the same row in both maps, so the call and its event print the same pass.
    if (table.detector == Detector::Both) {
        int64_t row = 0;
        for (const DetectedCall& d : mergeDetections(calls.get(), ev)) {
            if (d.zcIndex >= 0) zcRow[static_cast<size_t>(d.zcIndex)] = row;
            if (d.eventIndex >= 0) eventRow[static_cast<size_t>(d.eventIndex)] = row;
            ++row;
        }
    } else {
        // With one detector a record's index is its row; the other map keeps its -1 and would give
        // null passes.
        std::vector<int64_t>& rows = table.detector == Detector::Event ? eventRow : zcRow;
        for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int64_t>(i);
    }
    auto passOf = [&](int64_t row) {
        return row < 0 ? std::string("null") : passText(passes, static_cast<size_t>(row), "null");
    };
    auto timeKeys = [](const CallTime& when) {
        return ",\"datetime\":" + jsonOrNull(when.datetime) + ",\"datetime_utc\":" + jsonOrNull(when.datetimeUtc) +
               ",\"night\":" + jsonOrNull(when.night);
    };
    const double blockS = secondsAt(source, offset, 0.0);
    std::string line = "{\"source\":" + jsonString(source.path) + ",\"file\":" + jsonOrNull(file) +
                       ",\"block\":" + std::to_string(blockNumber) + ",\"offset_bytes\":" + std::to_string(offset) +
                       ",\"time_s\":" + secondsText(blockS) + ",\"datetime\":" + jsonOrNull(dateTimeAt(source, blockS)) +
                       ",\"calls\":[";
    if (calls && table.detector != Detector::Event) {
        bool firstCall = true;
        size_t index = 0;
        for (const CallRecord& r : *calls) {
            line += firstCall ? "{" : ",{";
            firstCall = false;
            bool firstKey = true;
            // Keys in the order they were added, "Call" last of the detector's.
            for (int pass = 0; pass < 2; ++pass) {
                for (const auto& [key, value] : r.entries()) {
                    // The first sweep leaves out "Call" and the second takes nothing else: Call,
                    // Start, Size come out as Start, Size, Call.
                    if ((key == "Call") != (pass == 1)) continue;
                    if (!firstKey) line += ",";
                    firstKey = false;
                    line += "\"" + key + "\":" + callValueText(value, "null");
                }
            }
            const double t = secondsAt(source, offset, static_cast<double>(r.floatValue("Start")));
            // A record without entries has written no key yet, so the comma is dropped. The index
            // moves on once per record, which keeps zcRow in step with the loop.
            line += std::string(firstKey ? "" : ",") + "\"time_s\":" + (std::isfinite(t) ? secondsText(t) : "null") +
                    timeKeys(timeAt(source, t)) + ",\"pass\":" + passOf(zcRow[index++]) + "}";
        }
    }
    line += "]";
    if (table.events()) {
        // An event that overlaps a call is still listed here, marked as both, although it adds no
        // row of its own to the merged table.
        const std::vector<bool> both = eventsOverlappingCalls(calls, ev);
        line += ",\"events\":[";
        for (size_t i = 0; i < ev.events.size(); ++i) {
            const SoundEvent& e = ev.events[i];
            const double t = sampleSeconds(source, offset, e.start_samples);
            line += std::string(i ? ",{" : "{") + "\"detector\":\"" + detectorName(both[i] ? Detector::Both : Detector::Event) +
                    "\",\"start_samples\":" + std::to_string(e.start_samples) +
                    ",\"start_ms\":" + floatText(e.start_ms, "null") + ",\"size_ms\":" + floatText(e.size_ms, "null") +
                    ",\"size_samples\":" + std::to_string(e.size_samples) +
                    ",\"sfreq_khz\":" + floatText(e.sfreq_khz(), "null") +
                    ",\"efreq_khz\":" + floatText(e.efreq_khz(), "null") +
                    ",\"fmin_khz\":" + floatText(e.fmin_khz, "null") + ",\"fmax_khz\":" + floatText(e.fmax_khz, "null") +
                    ",\"fpeak_khz\":" + floatText(e.fpeak_khz, "null") + ",\"snr_db\":" + floatText(e.snr_db, "null") +
                    ",\"freq_points_khz\":[" + pointsText(e.freq_points_khz) + "],\"time_s\":" + secondsText(t) +
                    timeKeys(timeAt(source, t)) + ",\"pass\":" + passOf(eventRow[i]) + "}";
        }
        line += "]";
    }
    line += "}\n";
    return line;
}

std::string callsCsvHeader(TableDetectors table) {
    std::string header;
    for (const std::string& column : callColumns(table)) header += (header.empty() ? "" : ",") + column;
    return header + "\n";
}

// Counts without building any text. With both detectors every call has a row and an event adds one
// only where no call overlaps it: 5 calls and 4 events, 3 of them overlapping, make 5 + 1 = 6.
uint64_t callsCsvRowCount(const CallListPtr& calls, const BlockEvents* events, TableDetectors table) {
    const BlockEvents& ev = events ? *events : kNoEvents;
    switch (table.detector) {
        case Detector::ZeroCrossing: return calls ? calls->size() : 0;
        case Detector::Event: return ev.events.size();
        case Detector::Both: break;
    }
    const std::vector<bool> both = eventsOverlappingCalls(calls, ev);
    return (calls ? calls->size() : 0) + static_cast<uint64_t>(std::count(both.begin(), both.end(), false));
}

std::string callsCsvRows(const CallSource& source, uint64_t blockNumber, uint64_t offset, const CallListPtr& calls,
                         const std::string& file, const BlockEvents* events, TableDetectors table,
                         const std::vector<int>& passes) {
    std::string rows;
    // The position of a field is its column number, so the fields must keep the order of
    // callColumns, which the header is made from.
    for (const CallRowFields& fields : callRowFields(source, blockNumber, offset, calls, file, events, table, passes)) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i) rows += ",";
            // The frequency points are always quoted (they hold no quote).
            rows += i == kFreqPointsColumn ? "\"" + fields[i] + "\"" : csvField(fields[i]);
        }
        rows += "\n";
    }
    return rows;
}

}  // namespace batsift
