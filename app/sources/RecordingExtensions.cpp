/*
 * Takes the extension from a path and matches it, in lower case, against the shared table, so that
 * the checks and the message text follow from one list.
 */
#include "sources/RecordingExtensions.h"

#include <cctype>

namespace batsift {

std::string lowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder: "/a.b/rec" has its slash at 4 and its dot
    // at 2, so no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

bool hasRecordingExtension(const std::string& path) {
    const std::string ext = lowerExtension(path);
    for (const RecordingExtension& e : kRecordingExtensions) {
        if (ext == e.name) return true;
    }
    return false;
}

bool walkedInFolders(const std::string& path) {
    const std::string ext = lowerExtension(path);
    if (ext == kRawExtension) return true;
    for (const RecordingExtension& e : kRecordingExtensions) {
        // "wave" fails here: it counts as a recording's name, yet is not walked.
        if (e.walkedInFolders && ext == e.name) return true;
    }
    return false;
}

std::string walkedExtensionsText() {
    std::string text;
    for (const RecordingExtension& e : kRecordingExtensions) {
        if (e.walkedInFolders) text += "." + std::string(e.name) + ", ";
    }
    return text + "." + std::string(kRawExtension);
}

}  // namespace batsift
