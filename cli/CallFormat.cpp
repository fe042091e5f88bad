#include "CallFormat.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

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

}  // namespace

std::string callsJsonLine(uint64_t blockNumber, uint64_t offset, const CallListPtr& calls) {
    std::string line = "{\"block\":" + std::to_string(blockNumber) + ",\"offset\":" + std::to_string(offset) +
                       ",\"calls\":[";
    if (calls) {
        bool firstCall = true;
        for (const CallRecord& r : *calls) {
            line += firstCall ? "{" : ",{";
            firstCall = false;
            bool firstKey = true;
            // Keys in the order they were added, "Call" last.
            for (int pass = 0; pass < 2; ++pass) {
                for (const auto& [key, value] : r.entries()) {
                    if ((key == "Call") != (pass == 1)) continue;
                    if (!firstKey) line += ",";
                    firstKey = false;
                    line += "\"" + key + "\":" + valueText(value, "null");
                }
            }
            line += "}";
        }
    }
    line += "]}\n";
    return line;
}

std::string callsCsvHeader() {
    return "block,offset,call,time_s,startsample,start_ms,size_ms,sizesample,sfreq_khz,efreq_khz,freq_points_khz\n";
}

std::string callsCsvRows(uint64_t blockNumber, uint64_t offset, const CallListPtr& calls) {
    std::string rows;
    if (!calls) return rows;
    for (const CallRecord& r : *calls) {
        // Time in the source: the block's first sample (offset / 2 bytes per sample
        // / 500000 samples per second) plus the call's start in ms.
        const double timeS = static_cast<double>(offset) / 2.0 / 500000.0 +
                             static_cast<double>(r.floatValue("Start")) / 1000.0;
        char t[40];
        std::snprintf(t, sizeof t, "%.6f", timeS);
        std::string points;
        for (int p = 1;; ++p) {
            const CallValue* v = r.find("Freq" + std::to_string(p));
            if (!v) break;
            if (p > 1) points += ";";
            points += valueText(*v, "");
        }
        rows += std::to_string(blockNumber) + "," + std::to_string(offset) + "," +
                std::to_string(r.int64Value("Call")) + "," + t + "," + std::to_string(r.intValue("Startsample")) +
                "," + floatText(r.floatValue("Start"), "") + "," + floatText(r.floatValue("Size"), "") + "," +
                std::to_string(r.intValue("Sizesample")) + "," + floatText(r.floatValue("SFreq"), "") + "," +
                floatText(r.floatValue("EFreq"), "") + ",\"" + points + "\"\n";
    }
    return rows;
}

}  // namespace batsift
