// The map of the blocks that a folder's files hold, kept in the folder as
// ".batsift-map", so that a rerun or a continuation of a walk into the folder
// never writes a block again that an earlier run wrote there whole (the way a
// data-recovery tool keeps a map of what it has rescued). A walk interrupted
// while a group of blocks was pending writes the group as it stands, under a
// name of its own (the read percent is in the name); the map lets a rerun
// find those blocks where they are.
//
// The file is text: a first line "batsift written blocks 1", then one line
// per output file, appended once the file is durable, never changed:
//
//   F name bytes counter source size head channel block-size format offsets check
//
// separated by tabs: the file's name in the folder, its size in bytes and the
// counter of its name; the source's absolute path, its size in bytes, a hash
// of its first MiB (so that another card or recording under the same path is
// told apart) and its channel (from 0); the size of the walk's blocks, the
// files' format ("raw", "wav"); the source offsets of the blocks the file
// holds, comma-separated; and a check of the line (FNV-1a, 32 bits, hex). A
// tab, newline, carriage return or '%' in a path is written as %XX. A line
// that is cut (a run killed while appending) or fails its check is passed
// over. Lines are only ever appended (one write each, O_APPEND), so two walks
// into one folder at once keep each other's lines; a file of that name that
// does not begin with the first line is not batsift's and is left alone.
//
// Any thread: one map may serve several walks of a folder at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace batsift {

// What tells one source from another: the same path, size and first MiB.
struct SourceIdentity {
    std::string path;  // absolute, normalised
    uint64_t sizeBytes = 0;
    std::string head;  // FNV-1a (64 bits, hex) of the first MiB, or of all of a smaller source
    int channel = 0;
};

// The identity of the file or device node at path; nothing when its first
// bytes cannot be read (a walk then writes as if there were no map).
std::optional<SourceIdentity> identifySource(const std::string& path, int channel);

// One output file of the map.
struct WrittenFile {
    std::string name;  // in the map's folder
    uint64_t bytes = 0;
    uint64_t counter = 0;
};

// Which source, cut into which blocks, written in which format.
struct WrittenKey {
    SourceIdentity source;
    uint64_t blockSize = 0;
    std::string format;
};

class WrittenMap {
public:
    static constexpr const char* kFileName = ".batsift-map";

    // The map of folder as it is now (none yet: empty). A file of the map's
    // name that is not a map leaves the map unused (problem() says so).
    static std::shared_ptr<WrittenMap> load(const std::string& folder);

    const std::string& folder() const { return folder_; }

    // The file that holds the block at offset of key's source, when the map
    // has one that is still in the folder with its size.
    std::optional<WrittenFile> fileHolding(const WrittenKey& key, uint64_t offset) const;
    // Whether file is still in the folder with its size.
    bool stillThere(const WrittenFile& file) const;

    // Adds a line for a durable file that holds the blocks at offsets of key's
    // source (nothing when the map has that line already). False when the line
    // could not be added; problem() says why.
    bool record(const WrittenKey& key, const WrittenFile& file, const std::vector<uint64_t>& offsets);

    // The first reason the map could not be read or added to; empty when none.
    std::string problem() const;
    // The map file's path.
    std::string path() const;

private:
    explicit WrittenMap(std::string folder) : folder_(std::move(folder)) {}
    // The text of a key as its line holds it (source to format, tab-separated).
    static std::string keyText(const WrittenKey& key);
    void add(const std::string& key, const WrittenFile& file, const std::vector<uint64_t>& offsets);  // under mutex_
    bool appendLine(const std::string& line);  // under mutex_
    void fail(const std::string& why);         // under mutex_

    std::string folder_;
    mutable std::mutex mutex_;
    bool usable_ = true;    // false: the map cannot be read, or is not batsift's
    bool writable_ = true;  // false: adding a line failed once
    std::string problem_;
    std::vector<WrittenFile> files_;
    std::unordered_set<std::string> lines_;  // the lines' text before the check, to add none twice
    // Per key: block offset -> index into files_ (the latest file that holds it).
    std::unordered_map<std::string, std::map<uint64_t, size_t>> blocks_;
};

}  // namespace batsift
