// What a command walks when SOURCE may be a folder: the list of recordings,
// walks of several of them at once, and their text in the order of the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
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

// Runs walk(i) for i = 0 .. count-1, at most `parallel` at once, starting them
// in order; none is started once stop() is true. Returns when all started have
// returned.
void forEachSource(size_t count, unsigned parallel, const std::function<bool()>& stop,
                   const std::function<void(size_t)>& walk);

// Text of several sources in the order of the sources, whatever order they
// finish in: the first unfinished source writes through at once, later ones
// wait in memory until every source before them has finished. The preamble
// (a CSV header) goes before the first text, or at flushPreamble(). The sink
// returns false once it fails; nothing more is written then. Any thread.
class OrderedText {
public:
    OrderedText(size_t sources, std::function<bool(const std::string&)> sink, std::string preamble = "");
    void append(size_t source, const std::string& text);
    void finish(size_t source);
    void flushPreamble();
    bool broken() const;

private:
    void write(const std::string& text);  // under mutex_

    mutable std::mutex mutex_;
    std::function<bool(const std::string&)> sink_;
    std::string preamble_;
    bool preambleWritten_ = false;
    bool broken_ = false;
    size_t head_ = 0;
    std::vector<std::string> waiting_;
    std::vector<bool> finished_;
};

}  // namespace batsift
