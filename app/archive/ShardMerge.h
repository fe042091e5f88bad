// Joining the table parts of a folder's shards into the folder's table.
//
// A part is a CSV table (a header line, then rows; RFC 4180 quoting, so a
// quoted field may hold commas, quotes and line breaks) and its shard's
// manifest. Merge joins the parts only when
//   - all manifests list the same folder (command, folder, shard count and
//     every recording with its size, and which are excluded),
//   - every recording of the folder not excluded is in exactly one complete
//     part, and no excluded one in any,
//   - all tables have the same header, and
//   - each part's rows name only its own recordings, as many rows for each
//     as its manifest says.
// The merged table is the header, then for each recording in the folder's
// order its rows in the order its part has them: what a one-machine walk of
// the folder writes. Otherwise merge names every problem it found: recordings
// missing or doubled, incomplete or unreadable parts, disagreeing listings or
// headers, rows that do not match. A complete part may still have ended with
// a status other than 0 (a recording, or bytes of one, could not be read, as
// a one-machine walk would report too): merge joins it and notes what was not
// read.
//
// Plain functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/ShardManifest.h"

namespace batsift {

struct MergeOptions {
    // Header name of the column holding each row's recording; empty: the first column.
    std::string path_column;
    // What the table writes before the recording's path relative to the
    // folder, e.g. the folder and a slash; empty: the relative path alone.
    std::string path_prefix;
    // The prefix is the manifests' folder and a slash (joinPath(folder, "")),
    // as a walk of the folder names its recordings; path_prefix is ignored.
    bool folder_prefix = false;
};

// What a merge noted besides the table.
struct MergeNotes {
    // One line for each part that ended with a status other than 0 and for
    // each recording of it that was not read whole.
    std::vector<std::string> not_read;
    // The output file held exactly the merged table already.
    bool already_there = false;
    // Recordings of the folder that the walk left out (--exclude).
    size_t excluded = 0;
};

// One shard's part: a name for messages (its manifest's path), the manifest,
// and the text of its table.
struct ShardPart {
    std::string name;
    ShardManifest manifest;
    std::string table;
};

// The merged table's text; or nothing, and in error a first line saying the
// merge was refused and one line for each problem.
std::optional<std::string> mergeParts(const std::vector<ShardPart>& parts, const MergeOptions& options,
                                      std::string* error, MergeNotes* notes = nullptr);

// Reads the manifests and the table parts they name (a relative "table" is
// beside its manifest), merges them and writes the result as a new file at
// outputPath (writeNewFileAt): an existing file is never replaced, one that
// holds exactly the merged table counts as written. A manifest or table that
// cannot be read is a problem of its own; the folder's recordings it should
// have held are then named as missing.
bool mergeShardFiles(const std::vector<std::string>& manifestPaths, const std::string& outputPath,
                     const MergeOptions& options, std::string* error, MergeNotes* notes = nullptr);

}  // namespace batsift
