#include "sources/Guano.h"

#include <cstdio>
#include <filesystem>

#ifndef BATSIFT_VERSION
#define BATSIFT_VERSION "0"
#endif

namespace batsift {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string unescape(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += v[i];
        }
    }
    return out;
}

std::string escape(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\n') {
            out += "\\n";
        } else if (c != '\r') {
            out += c;
        }
    }
    return out;
}

std::string absolutePath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

}  // namespace

GuanoFields parseGuano(std::string_view text) {
    GuanoFields fields;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string line;
        for (char c : text.substr(pos, end - pos)) {
            if (c != '\r' && c != '\0') line += c;
        }
        pos = end + 1;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view key = trim(std::string_view(line).substr(0, colon));
        if (key.empty()) continue;
        fields.emplace_back(std::string(key), unescape(trim(std::string_view(line).substr(colon + 1))));
    }
    return fields;
}

std::string formatGuano(const GuanoFields& fields) {
    std::string text = "GUANO|Version: 1.0\n";
    for (const auto& [key, value] : fields) {
        if (key == "GUANO|Version") continue;
        text += key + ": " + escape(value) + "\n";
    }
    return text;
}

std::optional<std::string> guanoValue(const GuanoFields& fields, std::string_view key) {
    std::optional<std::string> found;
    for (const auto& [k, v] : fields) {
        if (k == key) found = v;
    }
    return found;
}

GuanoFields extractGuano(const SourceInfo& source, const ExtractDescription& extract) {
    const double rate = static_cast<double>(source.sampleRate);
    char buf[64];
    GuanoFields f;
    f.emplace_back("Samplerate", std::to_string(source.sampleRate));
    // Seconds = samples / samples per second.
    std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(extract.samples) / rate);
    f.emplace_back("Length", buf);
    f.emplace_back("TE", "1");
    if (source.timestamp) {
        // The first block's sample (offset / 2 bytes per sample) at the real rate.
        const double seconds = static_cast<double>(extract.firstOffsetBytes / 2) / rate;
        f.emplace_back("Timestamp", source.timestamp->plusSeconds(seconds).iso8601Milliseconds());
    }
    for (const char* key : {"Make", "Model", "Loc Position"}) {
        if (auto it = source.metadata.find(key); it != source.metadata.end()) f.emplace_back(key, it->second);
    }
    f.emplace_back("batsift|Source", absolutePath(source.path));
    f.emplace_back("batsift|Source Offset Bytes", std::to_string(extract.firstOffsetBytes));
    if (source.channels > 1) f.emplace_back("batsift|Source Channel", std::to_string(source.channel + 1));
    f.emplace_back("batsift|Blocks", std::to_string(extract.blocks));
    if (extract.calls) f.emplace_back("batsift|Calls", std::to_string(*extract.calls));
    f.emplace_back("batsift|Version", BATSIFT_VERSION);
    return f;
}

}  // namespace batsift
