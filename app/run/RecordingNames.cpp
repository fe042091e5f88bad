/*
 * Names each recording by its stem, or by its path once the stem is taken, so the result depends
 * on the order of the list.
 */
#include "run/RecordingNames.h"

#include <cctype>
#include <filesystem>
#include <unordered_set>

namespace batsift {
namespace {

std::string folded(const std::string& name) {
    std::string f = name;
    // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
    for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return f;
}

}  // namespace

std::vector<std::string> recordingNames(const SourceSet& set) {
    const std::vector<std::string>& listed = set.relative.empty() ? set.paths : set.relative;
    std::vector<std::string> names;
    std::unordered_set<std::string> taken;
    for (const std::string& relative : listed) {
        std::string name = std::filesystem::path(relative).stem().string();
        if (taken.count(folded(name))) {
            std::string path = relative;
            for (char& c : path) c = c == '/' ? '_' : c;
            name = path;
            // For "a.wav.flac", "a.flac", "a.wav" the stems "a.wav" and "a" are taken first, so
            // the third becomes "a.wav~2".
            for (int k = 2; taken.count(folded(name)); ++k) name = path + "~" + std::to_string(k);
        }
        taken.insert(folded(name));
        names.push_back(name);
    }
    return names;
}

std::string sourceName(const std::string& path) {
    SourceSet one;
    // With relative left empty, the listing falls back to paths.
    one.paths = {path};
    return recordingNames(one).front();
}

std::string filesPrefix(const std::string& given, const std::string& name, bool isRecording, bool inFolder) {
    if (inFolder) return given + name;
    if (given.empty() && isRecording) return name;
    return given;
}

}  // namespace batsift
