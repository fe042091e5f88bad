// The file name extensions of recordings: the one list that the source
// factory, the folder listing and the window's file chooser read.
//
// Plain functions and constants; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace batsift {

struct RecordingExtension {
    std::string_view name;  // lower case, without the dot
    bool walkedInFolders;   // a folder walk picks such files up
};

// A file named like one of these that does not begin like a recording is
// refused by the source factory rather than read as raw samples. A folder walk
// takes .wav, .flac, .w64 and .rf64 files (and .raw files as raw sources).
inline constexpr std::array<RecordingExtension, 5> kRecordingExtensions{{
    {"wav", true},
    {"wave", false},
    {"flac", true},
    {"w64", true},
    {"rf64", true},
}};

// The raw recordings' extension: what a folder walk takes besides recordings.
inline constexpr std::string_view kRawExtension = "raw";

// The extension of path's last name, lower case, without the dot; empty when it has none.
std::string lowerExtension(const std::string& path);

// Whether path ends in a recording's extension (any case).
bool hasRecordingExtension(const std::string& path);

// Whether a folder walk takes a file of this name: a walked recording's
// extension or .raw (any case).
bool walkedInFolders(const std::string& path);

// The extensions a folder walk takes, for messages: ".wav, .flac, .w64, .rf64, .raw".
std::string walkedExtensionsText();

}  // namespace batsift
