#include "cli/CallFormat.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "base/Utf8.h"
#include "files/Csv.h"

namespace batsift {
namespace {

std::string floatText(float v, const char* notANumber) {
    if (!std::isfinite(v)) return notANumber;
    return batsift::floatText(v);
}

std::string valueText(const CallValue& v, const char* notANumber) {
    if (auto p = std::get_if<float>(&v)) return floatText(*p, notANumber);
    if (auto p = std::get_if<int32_t>(&v)) return std::to_string(*p);
    return std::to_string(std::get<int64_t>(v));
}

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

std::string jsonOrNull(const std::string& s) { return s.empty() ? "null" : jsonString(s); }

double secondsAt(const CallSource& src, uint64_t offset, double startMs) { return callSeconds(src, offset, startMs); }

std::string dateTimeAt(const CallSource& src, double seconds) {
    return src.clock.known() ? src.clock.at(seconds).datetime : "";
}

CallTime timeAt(const CallSource& src, double seconds) {
    return std::isfinite(seconds) && src.clock.known() ? src.clock.at(seconds) : CallTime{};
}

std::string passText(const std::vector<int>& passes, size_t i, const char* none) {
    return i < passes.size() && passes[i] > 0 ? std::to_string(passes[i]) : none;
}

// Seconds from the source's first sample to the sample `samples` after offset.
double secondsAtSample(const CallSource& src, uint64_t offset, int64_t samples) {
    return static_cast<double>(static_cast<int64_t>(offset / 2) + samples) / static_cast<double>(src.sampleRate);
}

// Which events of a block a zero-crossing call overlaps (samples in common).
std::vector<bool> overlapsCall(const CallListPtr& calls, const BlockEvents& events) {
    std::vector<bool> out(events.events.size(), false);
    if (!calls) return out;
    for (size_t i = 0; i < events.events.size(); ++i) {
        const SoundEvent& e = events.events[i];
        for (const CallRecord& r : *calls) {
            const int64_t start = r.intValue("Startsample");
            const int64_t end = start + r.intValue("Sizesample");
            if (start < e.end_samples() && e.start_samples < end) {
                out[i] = true;
                break;
            }
        }
    }
    return out;
}

std::string pointsText(const std::vector<float>& points, const char* separator) {
    std::string text;
    for (size_t i = 0; i < points.size(); ++i) {
        if (i) text += separator;
        text += floatText(points[i], separator[0] == ',' ? "null" : "");
    }
    return text;
}

const BlockEvents kNoEvents;

}  // namespace

std::string floatText(float v) {
    char buf[32];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v),
                                                 std::chars_format::general, 9);
    if (r.ec == std::errc()) return std::string(buf, r.ptr);
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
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
    s.sampleRate = info.sampleRate > 0 ? info.sampleRate : 1;
    s.samplesPerMs = info.sampleRate / 1000;
    s.clock = CallClock(recordingStart(info.timestamp, info.path, given).time, zone);
    return s;
}

// Seconds from the source's first sample to sample offset/2 + startMs × samplesPerMs.
double callSeconds(const CallSource& src, uint64_t offset, double startMs) {
    const double samples = static_cast<double>(offset / 2) + startMs * static_cast<double>(src.samplesPerMs);
    return samples / static_cast<double>(src.sampleRate);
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
                    r.number = (*calls)[i].int64Value("Call");
                    rows.push_back(std::move(r));
                }
            }
            return rows;
        case Detector::Event: {
            const std::vector<bool> both = overlapsCall(calls, ev);
            for (size_t i = 0; i < ev.events.size(); ++i) {
                TableRow r;
                r.call.detector = both[i] ? Detector::Both : Detector::Event;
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
        r.number = static_cast<int64_t>(rows.size()) + 1;
        rows.push_back(std::move(r));
    }
    return rows;
}

namespace {

// When a row's call starts, in seconds from the source's first sample.
double rowSeconds(const CallSource& source, uint64_t offset, const CallListPtr& calls, const BlockEvents* events,
                  const TableRow& row) {
    if (row.call.zcIndex >= 0) {
        return callSeconds(source, offset,
                           static_cast<double>((*calls)[static_cast<size_t>(row.call.zcIndex)].floatValue("Start")));
    }
    return secondsAtSample(source, offset, events->events[static_cast<size_t>(row.call.eventIndex)].start_samples);
}

}  // namespace

std::vector<int> blockPasses(const CallSource& source, uint64_t offset, const CallListPtr& calls,
                             PassCounter& counter, const BlockEvents* events, TableDetectors table) {
    std::vector<int> passes;
    for (const TableRow& row : tableRows(calls, events, table)) {
        const double t = rowSeconds(source, offset, calls, events, row);
        passes.push_back(std::isfinite(t) ? counter.passOf(t) : 0);
    }
    return passes;
}

std::vector<ReviewCall> reviewCallsOf(const CallSource& source, uint64_t blockNumber, uint64_t offset,
                                      const CallListPtr& calls, const BlockEvents* events, TableDetectors table,
                                      double originS) {
    std::vector<ReviewCall> out;
    for (const TableRow& row : tableRows(calls, events, table)) {
        const double t = rowSeconds(source, offset, calls, events, row);
        if (!std::isfinite(t)) continue;
        const std::string label = reviewLabel(blockNumber, row.number);
        if (row.call.zcIndex >= 0) {
            const CallRecord& r = (*calls)[static_cast<size_t>(row.call.zcIndex)];
            std::vector<double> points;
            for (int p = 1;; ++p) {
                const CallValue* v = r.find("Freq" + std::to_string(p));
                if (!v) break;
                if (auto f = std::get_if<float>(v)) points.push_back(static_cast<double>(*f));
            }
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
    if (table.detector == Detector::Both) {
        int64_t row = 0;
        for (const DetectedCall& d : mergeDetections(calls.get(), ev)) {
            if (d.zcIndex >= 0) zcRow[static_cast<size_t>(d.zcIndex)] = row;
            if (d.eventIndex >= 0) eventRow[static_cast<size_t>(d.eventIndex)] = row;
            ++row;
        }
    } else {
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
                    if ((key == "Call") != (pass == 1)) continue;
                    if (!firstKey) line += ",";
                    firstKey = false;
                    line += "\"" + key + "\":" + valueText(value, "null");
                }
            }
            const double t = secondsAt(source, offset, static_cast<double>(r.floatValue("Start")));
            line += std::string(firstKey ? "" : ",") + "\"time_s\":" + (std::isfinite(t) ? secondsText(t) : "null") +
                    timeKeys(timeAt(source, t)) + ",\"pass\":" + passOf(zcRow[index++]) + "}";
        }
    }
    line += "]";
    if (table.events()) {
        const std::vector<bool> both = overlapsCall(calls, ev);
        line += ",\"events\":[";
        for (size_t i = 0; i < ev.events.size(); ++i) {
            const SoundEvent& e = ev.events[i];
            const double t = secondsAtSample(source, offset, e.start_samples);
            line += std::string(i ? ",{" : "{") + "\"detector\":\"" + detectorName(both[i] ? Detector::Both : Detector::Event) +
                    "\",\"start_samples\":" + std::to_string(e.start_samples) +
                    ",\"start_ms\":" + floatText(e.start_ms, "null") + ",\"size_ms\":" + floatText(e.size_ms, "null") +
                    ",\"size_samples\":" + std::to_string(e.size_samples) +
                    ",\"sfreq_khz\":" + floatText(e.sfreq_khz(), "null") +
                    ",\"efreq_khz\":" + floatText(e.efreq_khz(), "null") +
                    ",\"fmin_khz\":" + floatText(e.fmin_khz, "null") + ",\"fmax_khz\":" + floatText(e.fmax_khz, "null") +
                    ",\"fpeak_khz\":" + floatText(e.fpeak_khz, "null") + ",\"snr_db\":" + floatText(e.snr_db, "null") +
                    ",\"freq_points_khz\":[" + pointsText(e.freq_points_khz, ",") + "],\"time_s\":" + secondsText(t) +
                    timeKeys(timeAt(source, t)) + ",\"pass\":" + passOf(eventRow[i]) + "}";
        }
        line += "]";
    }
    line += "}\n";
    return line;
}

std::string callsCsvHeader(TableDetectors table) {
    return std::string("source,file,block,offset_bytes,call,time_s,datetime,start_samples,start_ms,size_ms,size_samples,"
                       "sfreq_khz,efreq_khz,freq_points_khz") +
           (table.events() ? ",detector,fmin_khz,fmax_khz,fpeak_khz,snr_db" : "") + ",datetime_utc,night,pass\n";
}

uint64_t callsCsvRowCount(const CallListPtr& calls, const BlockEvents* events, TableDetectors table) {
    const BlockEvents& ev = events ? *events : kNoEvents;
    switch (table.detector) {
        case Detector::ZeroCrossing: return calls ? calls->size() : 0;
        case Detector::Event: return ev.events.size();
        case Detector::Both: break;
    }
    const std::vector<bool> both = overlapsCall(calls, ev);
    return (calls ? calls->size() : 0) + static_cast<uint64_t>(std::count(both.begin(), both.end(), false));
}

std::string callsCsvRows(const CallSource& source, uint64_t blockNumber, uint64_t offset, const CallListPtr& calls,
                         const std::string& file, const BlockEvents* events, TableDetectors table,
                         const std::vector<int>& passes) {
    std::string rows;
    size_t index = 0;  // the row's place in the block, for its pass
    // The time columns that end every row.
    auto timeColumns = [&](double t) {
        const CallTime when = timeAt(source, t);
        return "," + csvField(when.datetimeUtc) + "," + csvField(when.night) + "," + passText(passes, index++, "");
    };
    const std::string head = csvField(source.path) + "," + csvField(file) + "," + std::to_string(blockNumber) + "," +
                             std::to_string(offset) + ",";
    // The event's columns of a row (with events), empty where not known.
    auto eventColumns = [](Detector d, const float* f) {
        std::string text = std::string(",") + detectorName(d);
        for (int i = 0; i < 4; ++i) text += "," + floatText(f ? f[i] : NAN, "");
        return text;
    };
    auto zcRow = [&](const CallRecord& r, uint64_t number, const std::string& tail) {
        const double t = secondsAt(source, offset, static_cast<double>(r.floatValue("Start")));
        std::string points;
        for (int p = 1;; ++p) {
            const CallValue* v = r.find("Freq" + std::to_string(p));
            if (!v) break;
            if (p > 1) points += ";";
            points += valueText(*v, "");
        }
        rows += head + std::to_string(number) + "," + (std::isfinite(t) ? secondsText(t) : "") + "," +
                csvField(std::isfinite(t) ? dateTimeAt(source, t) : "") + "," +
                std::to_string(r.intValue("Startsample")) + "," + floatText(r.floatValue("Start"), "") + "," +
                floatText(r.floatValue("Size"), "") + "," + std::to_string(r.intValue("Sizesample")) + "," +
                floatText(r.floatValue("SFreq"), "") + "," + floatText(r.floatValue("EFreq"), "") + ",\"" + points +
                "\"" + tail + timeColumns(t) + "\n";
    };
    auto eventRow = [&](const SoundEvent& e, uint64_t number, Detector d) {
        const double t = secondsAtSample(source, offset, e.start_samples);
        const float f[4] = {e.fmin_khz, e.fmax_khz, e.fpeak_khz, e.snr_db};
        rows += head + std::to_string(number) + "," + secondsText(t) + "," + csvField(dateTimeAt(source, t)) + "," +
                std::to_string(e.start_samples) + "," + floatText(e.start_ms, "") + "," + floatText(e.size_ms, "") +
                "," + std::to_string(e.size_samples) + "," + floatText(e.sfreq_khz(), "") + "," +
                floatText(e.efreq_khz(), "") + ",\"" + pointsText(e.freq_points_khz, ";") + "\"" +
                eventColumns(d, f) + timeColumns(t) + "\n";
    };
    for (const TableRow& row : tableRows(calls, events, table)) {
        const DetectedCall& d = row.call;
        if (d.zcIndex >= 0) {
            const float f[4] = {d.fmin_khz, d.fmax_khz, d.fpeak_khz, d.snr_db};
            zcRow((*calls)[static_cast<size_t>(d.zcIndex)], static_cast<uint64_t>(row.number),
                  table.events() ? eventColumns(d.detector, f) : "");
        } else {
            eventRow(events->events[static_cast<size_t>(d.eventIndex)], static_cast<uint64_t>(row.number), d.detector);
        }
    }
    return rows;
}

}  // namespace batsift
