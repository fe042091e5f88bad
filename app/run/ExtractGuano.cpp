#include "run/ExtractGuano.h"

#include <cstdio>
#include <filesystem>

#include "base/Version.h"

namespace batsift {
namespace {

std::string absolutePath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

}  // namespace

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
    f.emplace_back("batsift|Version", kVersion);
    // What the recorder and the researcher said of the recording stays with
    // its extracts: the fields above that describe the recording, and every
    // namespaced field the extract does not set itself (an editor keeps what
    // it does not know).
    auto setHere = [&f](const std::string& key) {
        for (const auto& [k, v] : f) {
            if (k == key) return true;
        }
        return false;
    };
    for (const auto& [key, value] : source.metadata) {
        const bool described = key == "Serial" || key == "Species Manual ID" || key == "Species Auto ID" ||
                               key == "Tags" || key == "Note" || key == "Original Filename";
        const bool namespaced = key.find('|') != std::string::npos && key.rfind("GUANO|", 0) != 0;
        if ((described || namespaced) && !setHere(key)) f.emplace_back(key, value);
    }
    return f;
}

}  // namespace batsift
