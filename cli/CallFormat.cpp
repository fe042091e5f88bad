#include "cli/CallFormat.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "base/Utf8.h"
#include "files/Csv.h"

namespace batsift {
namespace {

std::string floatText(float v, const char* notANumber) {
    if (!std::isfinite(v)) return notANumber;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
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

std::string secondsText(double s) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6f", s);
    return buf;
}

double secondsAt(const CallSource& src, uint64_t offset, double startMs) { return callSeconds(src, offset, startMs); }

std::string dateTimeAt(const CallSource& src, double seconds) {
    return src.clock.known() ? src.clock.at(seconds).datetime : "";
}

std::string passText(const std::vector<int>& passes, size_t i, const char* none) {
    return i < passes.size() && passes[i] > 0 ? std::to_string(passes[i]) : none;
}

}  // namespace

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

std::vector<int> blockPasses(const CallSource& source, uint64_t offset, const CallListPtr& calls,
                             PassCounter& counter) {
    std::vector<int> passes;
    if (!calls) return passes;
    for (const CallRecord& r : *calls) {
        const double t = callSeconds(source, offset, static_cast<double>(r.floatValue("Start")));
        passes.push_back(std::isfinite(t) ? counter.passOf(t) : 0);
    }
    return passes;
}

std::vector<ReviewCall> reviewCallsOf(const CallSource& source, uint64_t blockNumber, uint64_t offset,
                                      const CallListPtr& calls, double originS) {
    std::vector<ReviewCall> out;
    if (!calls) return out;
    for (const CallRecord& r : *calls) {
        const double t = callSeconds(source, offset, static_cast<double>(r.floatValue("Start")));
        if (!std::isfinite(t)) continue;
        std::vector<double> points;
        for (int p = 1;; ++p) {
            const CallValue* v = r.find("Freq" + std::to_string(p));
            if (!v) break;
            if (auto f = std::get_if<float>(v)) points.push_back(static_cast<double>(*f));
        }
        out.push_back(reviewCall(t - originS, static_cast<double>(r.floatValue("Size")) / 1000.0, points,
                                 static_cast<double>(r.floatValue("SFreq")), static_cast<double>(r.floatValue("EFreq")),
                                 reviewLabel(blockNumber, r.int64Value("Call"))));
    }
    return out;
}

std::string callsJsonLine(const CallSource& source, uint64_t blockNumber, uint64_t offset, const CallListPtr& calls,
                          const std::string& file, const std::vector<int>& passes) {
    const double blockS = secondsAt(source, offset, 0.0);
    std::string line = "{\"source\":" + jsonString(source.path) + ",\"file\":" + jsonOrNull(file) +
                       ",\"block\":" + std::to_string(blockNumber) + ",\"offset_bytes\":" + std::to_string(offset) +
                       ",\"time_s\":" + secondsText(blockS) + ",\"datetime\":" + jsonOrNull(dateTimeAt(source, blockS)) +
                       ",\"calls\":[";
    if (calls) {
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
            const CallTime when = std::isfinite(t) && source.clock.known() ? source.clock.at(t) : CallTime{};
            line += std::string(firstKey ? "" : ",") + "\"time_s\":" + (std::isfinite(t) ? secondsText(t) : "null") +
                    ",\"datetime\":" + jsonOrNull(when.datetime) + ",\"datetime_utc\":" + jsonOrNull(when.datetimeUtc) +
                    ",\"night\":" + jsonOrNull(when.night) + ",\"pass\":" + passText(passes, index++, "null") + "}";
        }
    }
    line += "]}\n";
    return line;
}

std::string callsCsvHeader() {
    return "source,file,block,offset_bytes,call,time_s,datetime,start_samples,start_ms,size_ms,size_samples,"
           "sfreq_khz,efreq_khz,freq_points_khz"
           ",datetime_utc,night,pass\n";
}

std::string callsCsvRows(const CallSource& source, uint64_t blockNumber, uint64_t offset, const CallListPtr& calls,
                         const std::string& file, const std::vector<int>& passes) {
    std::string rows;
    if (!calls) return rows;
    const std::string head = csvField(source.path) + "," + csvField(file) + "," + std::to_string(blockNumber) + "," +
                             std::to_string(offset) + ",";
    size_t index = 0;
    for (const CallRecord& r : *calls) {
        const double t = secondsAt(source, offset, static_cast<double>(r.floatValue("Start")));
        const CallTime when = std::isfinite(t) && source.clock.known() ? source.clock.at(t) : CallTime{};
        std::string points;
        for (int p = 1;; ++p) {
            const CallValue* v = r.find("Freq" + std::to_string(p));
            if (!v) break;
            if (p > 1) points += ";";
            points += valueText(*v, "");
        }
        rows += head + std::to_string(r.int64Value("Call")) + "," + (std::isfinite(t) ? secondsText(t) : "") + "," +
                csvField(when.datetime) + "," +
                std::to_string(r.intValue("Startsample")) + "," + floatText(r.floatValue("Start"), "") + "," +
                floatText(r.floatValue("Size"), "") + "," + std::to_string(r.intValue("Sizesample")) + "," +
                floatText(r.floatValue("SFreq"), "") + "," + floatText(r.floatValue("EFreq"), "") + ",\"" + points +
                "\"" + "," + csvField(when.datetimeUtc) + "," + csvField(when.night) + "," + passText(passes, index++, "") +
                "\n";
    }
    return rows;
}

}  // namespace batsift
