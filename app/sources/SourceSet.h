// What a command walks when SOURCE may be a folder: the list of recordings
// (walks of several at once: run/ParallelWalks.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace batsift {

// SOURCE itself, or every recording under the folder SOURCE: recursively,
// files ending in .wav, .flac, .w64 or .raw (any case), sorted by path (byte
// order); hidden files and folders (names beginning with '.') and symbolic
// links to folders are passed over. A recording's path is SOURCE joined with
// its path relative to SOURCE (joinPath: one '/' between them), so sorting
// the paths sorts the relative paths alike, on every machine.
struct SourceSet {
    bool folder = false;
    std::vector<std::string> paths;
    std::vector<std::string> relative;  // of a folder: each path relative to SOURCE, '/'-separated
    std::vector<uint64_t> sizes_bytes;  // each file's size when listed; 0 when unknown
    std::vector<std::string> problems;  // "cannot list DIR: reason" for subfolders that could not be read

    // The recordings [begin, end) of the list, problems kept.
    SourceSet slice(size_t begin, size_t end) const;
};
SourceSet listSources(const std::string& source);

// Whether path lies inside folder (or is it), comparing their absolute,
// normalised forms with symbolic links resolved where they exist.
bool pathInside(const std::string& path, const std::string& folder);

}  // namespace batsift
