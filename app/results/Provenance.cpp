/*
 * Describes how a table was made as a JSON text and saves it beside the table, under the table's
 * name plus ".json". provenanceJson builds the text, leaving out optional parts that are not set,
 * and writeProvenance either replaces the file at that path or writes a new one.
 */
#include "results/Provenance.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <ctime>

#include "base/Version.h"
#include "files/OutputFiles.h"


namespace batsift {
namespace {

// A setting's value as JSON: a number when the whole text reads as one,
// true/false, else the text.
nlohmann::json settingValue(const std::string& v) {
    if (v == "true") return true;
    if (v == "false") return false;
    // Whole numbers are tried first so that "5" stays 5 and does not become 5.0. The end pointer
    // must reach the end of the text: "1.5" fails here and passes as a double, while "10 kHz"
    // fails both and stays text.
    long long i = 0;
    auto [ie, iec] = std::from_chars(v.data(), v.data() + v.size(), i);
    if (iec == std::errc{} && ie == v.data() + v.size() && !v.empty()) return i;
    double d = 0;
    auto [de, dec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (dec == std::errc{} && de == v.data() + v.size() && !v.empty()) return d;
    return v;
}

std::string utcText(std::chrono::system_clock::time_point t) {
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string fileName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string provenanceJson(const Provenance& p) {
    // ordered_json keeps keys in the order they are added; the plain json type would sort them by
    // name.
    nlohmann::ordered_json j;
    j["batsift_provenance"] = 1;
    j["table"] = fileName(p.table);
    j["version"] = kVersion;
    j["command_line"] = p.commandLine;
    j["made_utc"] = utcText(p.madeAt);
    if (!p.detectorSettings.empty()) {
        nlohmann::ordered_json s = nlohmann::ordered_json::object();
        for (const auto& [k, v] : p.detectorSettings) s[k] = settingValue(v);
        j["detector_settings"] = s;
    }
    if (p.blockSizeBytes) j["block_size_bytes"] = *p.blockSizeBytes;
    if (!p.keepRule.empty()) j["keep_rule"] = p.keepRule;
    if (p.timeRules) {
        nlohmann::ordered_json t;
        // The same words as timeSourceName returns; keep the two in step, so that the table's
        // time_source column can be looked up here.
        t["sources"] = {"guano", "file name", "given"};
        t["start_time"] = p.startTime;
        t["time_zone"] = p.timeZone;
        t["ambiguous_local_time"] =
            "a local time that occurs twice is read as its first occurrence; one skipped by a change to summer "
            "time on the offset before the change";
        t["night"] = "the local date 12 hours before the time";
        j["time"] = t;
    }
    // A list made only of pairs that start with a string becomes a JSON object, not an array of
    // arrays.
    if (p.passes) j["passes"] = {{"gap_s", p.passes->gapSeconds}, {"min_calls", p.passes->minCalls}};
    if (!p.inputs.empty()) j["inputs"] = p.inputs;
    // Added last, so an extra entry with the name of an earlier key replaces its value.
    for (const auto& [k, v] : p.extra) j[k] = v;
    return j.dump(2) + "\n";
}

std::string provenancePath(const std::string& tablePath) { return tablePath + ".json"; }

bool writeProvenance(const Provenance& p, bool replaceOwn, std::string* written, std::string* error) {
    const std::string text = provenanceJson(p);
    const std::string path = provenancePath(p.table);
    if (replaceOwn) {
        // Set before the write, so the caller has the path even when replacing fails.
        if (written) *written = path;
        return replaceOwnFile(path, text, error);
    }
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = fileName(path);
    // The first name is the plain one, later ones take a number at the end: "calls.csv.json", then
    // "calls.csv.json.2". The path used comes back in r.path, so callers should read written and
    // not work the name out themselves.
    const NewFileResult r =
        writeNewFile(folder, [&](uint64_t n) { return n == 1 ? name : name + "." + std::to_string(n); }, 1,
                     {ConstBytes{reinterpret_cast<const uint8_t*>(text.data()), text.size()}});
    if (written) *written = r.path;
    if (!r.ok && error) *error = r.error;
    return r.ok;
}

}  // namespace batsift
