/*
 * Turns a ShardManifest into JSON text and back, and keeps that text in a file. manifestText and
 * parseManifest mirror each other key by key, so a key added to one is needed in the other, and
 * pathJson and pathFrom are the matching pair for strings that may hold bytes JSON cannot. The
 * small readers report bad values by throwing, and parseManifest is where those exceptions become
 * an empty result and a message. Both file functions go through parseManifest: readManifest to
 * load, writeManifest to learn whether the file it is about to replace is a manifest.
 */
#include "archive/ShardManifest.h"

#include <sys/stat.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "files/OutputFiles.h"

namespace batsift {
namespace {

using nlohmann::json;

// Compared for equality on reading. After a change of this number manifests already on disk no
// longer parse, and writeManifest then declines to replace them too.
constexpr int kFormatVersion = 1;

// nlohmann accepts any bytes when a string is stored and checks them only in dump(), which throws
// type_error on invalid UTF-8, so a trial dump is the test.
bool isUtf8(const std::string& s) {
    try {
        (void)json(s).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

// A valid string stays readable. Otherwise the whole string goes to hex, not just the bad bytes:
// the two bytes 61 ff become {"hex": "61ff"}.
json pathJson(const std::string& path) {
    if (isUtf8(path)) return path;
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Taken as unsigned char because a plain char may be negative for bytes from 0x80 up, and c >>
    // 4 would then index before the digits.
    for (unsigned char c : path) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return json{{"hex", hex}};
}

// Undoes pathJson. Only lower-case hex digits are accepted, as pathJson writes no others; a value
// that is neither a string nor an object with "hex" makes at() throw.
std::string pathFrom(const json& j) {
    if (j.is_string()) return j.get<std::string>();
    const std::string hex = j.at("hex").get<std::string>();
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw std::invalid_argument("bad hex digit in path");
    };
    // An even length gives each hex[i] in the loop below its partner hex[i + 1].
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits in path");
    std::string path;
    // "61ff" gives 6 * 16 + 1 = 97, then 15 * 16 + 15 = 255.
    for (size_t i = 0; i < hex.size(); i += 2) path += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
    return path;
}

// nlohmann converts a negative number to a huge unsigned one; a count or a
// size must be written as a whole number of zero or more.
uint64_t count(const json& j, const char* key) {
    const json& v = j.at(key);
    // The parser stores 3 as unsigned, -3 as signed and 3.0 as floating point, so only the first
    // passes.
    if (!v.is_number_unsigned()) throw std::invalid_argument(std::string(key) + " is not a whole number of 0 or more");
    return v.get<uint64_t>();
}

// Negative values are allowed as long as they fit an int. 2147483647 passes and 2147483648 throws,
// before get<int>() could narrow it to another number.
int status(const json& j, const char* key) {
    const json& v = j.at(key);
    // Compared as int64_t: nlohmann compares a large unsigned number with a
    // signed one after casting it to signed.
    const bool fits = v.is_number_unsigned() ? v.get<uint64_t>() <= uint64_t(std::numeric_limits<int>::max())
                      : v.is_number_integer() ? v.get<int64_t>() >= std::numeric_limits<int>::min() &&
                                                    v.get<int64_t>() <= std::numeric_limits<int>::max()
                                              : false;
    if (!fits) {
        throw std::invalid_argument(std::string(key) + " is not a status number");
    }
    return v.get<int>();
}

}  // namespace

std::string manifestText(const ShardManifest& m) {
    json listing = json::array();
    for (const Recording& r : m.folder_recordings) {
        json entry = {{"path", pathJson(r.path)}, {"size_bytes", r.size_bytes}};
        // Written only when true; parseManifest takes a missing key as false.
        if (r.excluded) entry["excluded"] = true;
        listing.push_back(entry);
    }
    json walked = json::array();
    for (const WalkedRecording& r : m.recordings) {
        json files = json::array();
        for (const std::string& f : r.files) files.push_back(pathJson(f));
        json unreadable = json::array();
        for (const ByteRange& b : r.unreadable) unreadable.push_back({{"start_bytes", b.start}, {"end_bytes", b.end}});
        walked.push_back({{"path", pathJson(r.path)},
                          {"size_bytes", r.size_bytes},
                          {"rows", r.rows},
                          {"calls", r.calls},
                          {"files", files},
                          {"unreadable", unreadable},
                          {"error", pathJson(r.error)},
                          {"exit_status", r.exit_status}});
    }
    // Keys in the order a reader wants them: the summary before the long lists.
    std::string text = "{\n";
    // The top level is put together by hand because a json object would dump its keys sorted. The
    // objects nested in a value still come out that way.
    auto field = [&](const char* key, const json& value, bool last = false) {
        text += "  " + json(key).dump() + ": " + value.dump() + (last ? "\n" : ",\n");
    };
    // One item to a line. The separator goes before each item but the first, so no comma trails,
    // and an empty list closes at once as [].
    auto list = [&](const char* key, const json& items, bool last) {
        text += "  " + json(key).dump() + ": [";
        for (size_t i = 0; i < items.size(); ++i) text += (i ? ",\n    " : "\n    ") + items[i].dump();
        text += items.empty() ? "]" : "\n  ]";
        text += last ? "\n" : ",\n";
    };
    field("batsift_shard_manifest", kFormatVersion);
    // Written as a plain string, without pathJson, so the command must be valid UTF-8; dump()
    // throws otherwise.
    field("command", m.command);
    field("shard", shardText(m.shard));
    field("folder", pathJson(m.folder));
    field("table", pathJson(m.table));
    field("complete", m.complete);
    field("exit_status", m.exit_status);
    json errors = json::array();
    for (const std::string& e : m.errors) errors.push_back(pathJson(e));
    field("errors", errors);
    list("folder_recordings", listing, false);
    list("recordings", walked, true);
    text += "}\n";
    return text;
}

std::optional<ShardManifest> parseManifest(std::string_view text, std::string* error) {
    try {
        const json j = json::parse(text);
        // Read before the other keys, so a manifest of another format is reported by its version
        // and not by whichever key it happens to lack.
        const int version = status(j, "batsift_shard_manifest");
        if (version != kFormatVersion) {
            if (error) *error = "manifest format " + std::to_string(version) + ", this batsift reads " + std::to_string(kFormatVersion);
            return std::nullopt;
        }
        ShardManifest m;
        m.command = j.at("command").get<std::string>();
        std::string shardError;
        // parseShard also checks the range, so a parsed manifest has a shard with 1 <= index <=
        // count.
        const std::optional<Shard> shard = parseShard(j.at("shard").get<std::string>(), &shardError);
        if (!shard) {
            if (error) *error = shardError;
            return std::nullopt;
        }
        m.shard = *shard;
        m.folder = pathFrom(j.at("folder"));
        m.table = pathFrom(j.at("table"));
        m.complete = j.at("complete").get<bool>();
        m.exit_status = status(j, "exit_status");
        for (const json& e : j.at("errors")) m.errors.push_back(pathFrom(e));
        for (const json& r : j.at("folder_recordings")) {
            m.folder_recordings.push_back(
                {pathFrom(r.at("path")), count(r, "size_bytes"), r.contains("excluded") && r.at("excluded").get<bool>()});
        }
        for (const json& r : j.at("recordings")) {
            WalkedRecording w;
            w.path = pathFrom(r.at("path"));
            w.size_bytes = count(r, "size_bytes");
            w.rows = count(r, "rows");
            w.calls = count(r, "calls");
            for (const json& f : r.at("files")) w.files.push_back(pathFrom(f));
            for (const json& b : r.at("unreadable")) {
                w.unreadable.push_back({count(b, "start_bytes"), count(b, "end_bytes")});
            }
            w.error = pathFrom(r.at("error"));
            w.exit_status = status(r, "exit_status");
            m.recordings.push_back(std::move(w));
        }
        return m;
    } catch (const std::exception& e) {
        // Collects bad JSON, missing keys, wrong types and the invalid_argument of the helpers
        // above under one message.
        if (error) *error = std::string("not a shard manifest: ") + e.what();
        return std::nullopt;
    }
}

bool writeManifest(const std::string& path, const ShardManifest& manifest, std::string* error) {
    std::string text;
    // Only a file that can be read and does not parse stops the write. When nothing can be read,
    // as when no file is there yet, the attempt goes on and replaceOwnFile reports its own
    // failure.
    if (readWholeFile(path, &text, nullptr) && !parseManifest(text, nullptr)) {
        if (error) *error = path + ": it exists and is not a shard manifest; it is not replaced";
        return false;
    }
    std::string why;
    if (replaceOwnFile(path, manifestText(manifest), &why)) return true;
    if (error) *error = path + ": " + why;
    return false;
}

std::string tablePathOf(const std::string& manifestPath, const ShardManifest& manifest) {
    if (!manifest.table.empty() && manifest.table[0] == '/') return manifest.table;
    const size_t slash = manifestPath.find_last_of('/');
    // The slash is kept with the directory: "/out/p2.json" and "part-2.csv" give
    // "/out/part-2.csv". A manifest path without a slash leaves the table name relative to the
    // working directory.
    return slash == std::string::npos ? manifest.table : manifestPath.substr(0, slash + 1) + manifest.table;
}

// Looks only for a regular file at the table's path; its contents are not read or compared with
// the manifest's row counts.
bool completeWithTable(const std::string& manifestPath, const ShardManifest& manifest) {
    struct stat st {};
    return manifest.complete && ::stat(tablePathOf(manifestPath, manifest).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<ShardManifest> readManifest(const std::string& path, std::string* error) {
    std::string text, why;
    if (!readWholeFile(path, &text, &why)) {
        if (error) *error = path + ": " + why;
        return std::nullopt;
    }
    // parseManifest's reason comes without a path, so the path is put before it here.
    std::optional<ShardManifest> m = parseManifest(text, &why);
    if (!m && error) *error = path + ": " + why;
    return m;
}

}  // namespace batsift
