// The manifest of one shard: what the shard walked, for merge and resubmission.
//
// A shard writes it beside its table part, as JSON:
//   {
//     "batsift_shard_manifest": 1,          format version
//     "command": "calls",                   or "scan"
//     "shard": "2/4",
//     "folder": "/data/site 3",             the folder as the shard was given it
//     "table": "part-2.csv",                the table part, beside the manifest
//     "complete": true,                     every recording of the shard walked
//                                           to its end (or passed over as
//                                           unreadable, as a one-machine walk
//                                           does) and the table part written
//     "exit_status": 0,                     the shard's exit status
//     "errors": ["cannot list ..."],        problems of the shard as a whole
//     "folder_recordings": [                ALL recordings of the folder, in its
//       {"path": "a/1.wav", "size_bytes": 1000}, ...],   order, as this shard
//                                           listed them (merge checks the parts
//                                           agree and nothing is missing);
//                                           "excluded": true for one the walk
//                                           leaves out (--exclude)
//     "recordings": [                       the recordings of this shard that
//                                           were walked to their end (or to a
//                                           damaged end: its error and the
//                                           bytes not read say so), in order
//       {"path": "b/2.wav", "size_bytes": 2000,
//        "rows": 3,                         rows of the table part for it
//        "calls": 3,
//        "files": ["/out/b-2-40-00001.raw"],   files written for it (or found
//                                           holding its bytes), as the table names them
//        "unreadable": [{"start_bytes": 4096, "end_bytes": 4608}],
//        "error": "",                       why it was not read, or ""
//        "exit_status": 1}, ...]            0, or 1 when something was not read
//   }
// A path or message that is not valid UTF-8 (JSON text must be) is written as
// {"hex": "<its bytes in hex>"} in place of the string.
//
// Plain values and functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ByteRange.h"
#include "archive/Shards.h"

namespace batsift {

// What the shard did with one of its recordings.
struct WalkedRecording {
    std::string path;
    uint64_t size_bytes = 0;
    uint64_t rows = 0;
    uint64_t calls = 0;
    std::vector<std::string> files;
    std::vector<ByteRange> unreadable;  // bytes [start, end) of the recording
    std::string error;
    int exit_status = 0;

    bool operator==(const WalkedRecording&) const = default;
};

struct ShardManifest {
    std::string command;
    Shard shard;
    std::string folder;
    std::string table;
    bool complete = false;
    int exit_status = 0;
    std::vector<std::string> errors;
    std::vector<Recording> folder_recordings;
    std::vector<WalkedRecording> recordings;

    bool operator==(const ShardManifest&) const = default;
};

std::string manifestText(const ShardManifest& manifest);

// Reads manifestText's form. On failure nothing, and the reason in error.
std::optional<ShardManifest> parseManifest(std::string_view text, std::string* error);

// Writes the manifest at path, replacing in one step a manifest there (a
// shard rewrites its own), never a file that is not one: a reader sees the
// old manifest or the new one, never half of one. False with "PATH: reason".
bool writeManifest(const std::string& path, const ShardManifest& manifest, std::string* error);

// The path of the manifest's table part: "table" as it is when absolute,
// else beside the manifest at manifestPath.
std::string tablePathOf(const std::string& manifestPath, const ShardManifest& manifest);

// Whether the manifest says its shard is complete and its table part is there.
bool completeWithTable(const std::string& manifestPath, const ShardManifest& manifest);

// Reads a manifest file; on failure nothing, and "PATH: reason" in error.
std::optional<ShardManifest> readManifest(const std::string& path, std::string* error);

}  // namespace batsift
