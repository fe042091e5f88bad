// What a command walks when SOURCE may be a folder: the list of recordings
// (walks of several at once: run/ParallelWalks.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace batsift {

// SOURCE itself, or every recording under the folder SOURCE: recursively,
// files ending in .wav, .flac, .w64, .rf64 or .raw (any case), symbolic links
// to such files followed, sorted by path (byte order). Hidden files and
// folders (names beginning with '.') are left out as if not there. Passed
// over, and listed with the reason: symbolic links to folders (not followed:
// a link can make a walk go round in a circle), symbolic links that lead
// nowhere or cannot be followed (whatever their names), and anything named
// like a recording that is not a regular file (a FIFO, a socket, a device).
// A recording's path is SOURCE joined with its path relative to SOURCE
// (joinPath: one '/' between them), so sorting the paths sorts the relative
// paths alike, on every machine.
struct PassedOver {
    std::string path;    // SOURCE joined with its path relative to SOURCE
    std::string reason;  // e.g. "a symbolic link to a folder, not followed"
};

struct SourceSet {
    bool folder = false;
    std::vector<std::string> paths;
    std::vector<std::string> relative;  // of a folder: each path relative to SOURCE, '/'-separated
    std::vector<uint64_t> sizes_bytes;  // each file's size when listed; 0 when unknown
    std::vector<std::string> problems;  // "cannot list DIR: reason" for subfolders that could not be read
    std::vector<PassedOver> passedOver;  // of a folder: what was passed over, by path

    // The recordings [begin, end) of the list, problems and passed over kept.
    SourceSet slice(size_t begin, size_t end) const;
};
SourceSet listSources(const std::string& source);

// "PATH: reason" for what a folder walk passed over.
std::string passedOverText(const PassedOver& p);

// Whether path lies inside folder (or is it), comparing their absolute,
// normalised forms with symbolic links resolved where they exist.
bool pathInside(const std::string& path, const std::string& folder);

}  // namespace batsift
