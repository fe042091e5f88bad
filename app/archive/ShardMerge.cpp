/*
 * Joins the tables of a folder's shards into one, or refuses with a list of what is wrong.
 * mergeShardFiles loads manifests and tables into ShardParts, hands them to mergeParts, which
 * works in memory, and writes the text it returns. mergeParts first requires one common folder
 * listing, then uses positions in that listing as the key for everything else: which part owns a
 * recording, and which rows belong to it. Problems are gathered through all the later checks
 * before it refuses, so one run can report many of them.
 */
#include "archive/ShardMerge.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "files/Csv.h"
#include "files/OutputFiles.h"

namespace batsift {
namespace {

// Recordings named in one message at most; the rest are counted.
constexpr size_t kNamesShown = 20;

// Gathers messages so that a check can go on after a failure. mergeShardFiles cuts the heading of
// text() off by its length, so the heading there has to stay the same as this one.
struct Problems {
    std::vector<std::string> lines;
    void add(std::string line) { lines.push_back(std::move(line)); }
    bool any() const { return !lines.empty(); }
    std::string text() const {
        std::string t = "merge refused:";
        for (const std::string& l : lines) t += "\n  " + l;
        return t;
    }
};

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string plural(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// With 23 names this gives the first 20 and then ", and 3 more".
std::string nameList(const std::vector<std::string>& names) {
    std::string t;
    for (size_t i = 0; i < names.size() && i < kNamesShown; ++i) t += (i ? ", " : "") + names[i];
    if (names.size() > kNamesShown) t += ", and " + std::to_string(names.size() - kNamesShown) + " more";
    return t;
}


// Checks that every part lists the folder as the first one does.
void checkSameFolder(const std::vector<ShardPart>& parts, Problems* problems) {
    // Needs at least one part; mergeParts turns an empty list away before calling. The first part
    // is also compared with itself, which finds nothing.
    const ShardPart& first = parts.front();
    for (const ShardPart& p : parts) {
        const ShardManifest& m = p.manifest;
        const ShardManifest& f = first.manifest;
        if (m.command != f.command) {
            problems->add(p.name + ": command " + quoted(m.command) + ", " + first.name + ": " + quoted(f.command));
        }
        // Only N is compared, since K is expected to differ from part to part.
        if (m.shard.count != f.shard.count) {
            problems->add(p.name + ": shard " + shardText(m.shard) + ", " + first.name + ": shard " + shardText(f.shard));
        }
        if (m.folder != f.folder) {
            problems->add(p.name + ": folder " + quoted(m.folder) + ", " + first.name + ": " + quoted(f.folder));
        } else if (m.folder_recordings != f.folder_recordings) {
            // Reached only when the folder names agree, because listings of different folders
            // would differ anyway. Only the first difference is named.
            problems->add(p.name + " lists the folder otherwise than " + first.name + ": " +
                          listingDifference(m.folder_recordings, f.folder_recordings));
        }
    }
}

}  // namespace

std::optional<std::string> mergeParts(const std::vector<ShardPart>& parts, const MergeOptions& options,
                                      std::string* error, MergeNotes* notes) {
    Problems problems;
    auto refuse = [&]() -> std::optional<std::string> {
        if (error) *error = problems.text();
        return std::nullopt;
    };
    if (parts.empty()) {
        problems.add("no parts");
        return refuse();
    }
    checkSameFolder(parts, &problems);
    // Without one listing there is nothing to check the parts against.
    if (problems.any()) return refuse();

    const std::vector<Recording>& folder = parts.front().manifest.folder_recordings;
    // This is what stands before the relative path in the tables' path column. It is taken off
    // each row's value before the lookup, as manifests hold relative paths.
    const std::string prefix = options.folder_prefix ? joinPath(parts.front().manifest.folder, "") : options.path_prefix;
    std::unordered_map<std::string, size_t> indexOf;
    for (size_t i = 0; i < folder.size(); ++i) {
        // emplace keeps the first position when a path comes again. The repeat is a problem, so no
        // merge goes through with an ambiguous position.
        if (!indexOf.emplace(folder[i].path, i).second) problems.add("the folder lists " + quoted(folder[i].path) + " twice");
    }

    // Which complete part holds each recording; -1 none.
    std::vector<int> owner(folder.size(), -1);
    // Stays empty for a recording held once. The second holder adds the first owner as well as
    // itself, so parts 0 and 2 holding the same recording give {0, 2}, while owner stays 0.
    std::vector<std::vector<size_t>> ownersOfDoubled(folder.size());
    for (size_t p = 0; p < parts.size(); ++p) {
        const ShardManifest& m = parts[p].manifest;
        // An incomplete part becomes owner of nothing, so its recordings are also named as missing
        // unless another complete part holds them.
        if (!m.complete) {
            std::string line = parts[p].name + " (shard " + shardText(m.shard) + ") is incomplete, status " +
                               std::to_string(m.exit_status);
            for (const std::string& e : m.errors) line += "; " + e;
            problems.add(line);
            continue;
        }
        for (const WalkedRecording& r : m.recordings) {
            const auto it = indexOf.find(r.path);
            if (it == indexOf.end()) {
                problems.add(parts[p].name + ": " + quoted(r.path) + " is not a recording of the folder");
                continue;
            }
            if (folder[it->second].excluded) {
                problems.add(parts[p].name + ": " + quoted(r.path) + " is excluded from the walk, yet walked");
                continue;
            }
            // A wrong size is reported but the part still becomes the owner; otherwise the same
            // recording would be listed as missing too.
            if (r.size_bytes != folder[it->second].size_bytes) {
                problems.add(parts[p].name + ": " + quoted(r.path) + " walked with " + std::to_string(r.size_bytes) +
                             " bytes, listed with " + std::to_string(folder[it->second].size_bytes));
            }
            int& o = owner[it->second];
            if (o < 0) {
                o = static_cast<int>(p);
            } else {
                if (ownersOfDoubled[it->second].empty()) ownersOfDoubled[it->second].push_back(static_cast<size_t>(o));
                ownersOfDoubled[it->second].push_back(p);
            }
        }
    }
    std::vector<std::string> missing, doubled;
    for (size_t i = 0; i < folder.size(); ++i) {
        // An excluded recording is expected to have no owner.
        if (owner[i] < 0 && !folder[i].excluded) missing.push_back(folder[i].path);
        if (!ownersOfDoubled[i].empty()) {
            std::string in;
            for (size_t p : ownersOfDoubled[i]) in += (in.empty() ? "" : ", ") + parts[p].name;
            doubled.push_back(folder[i].path + " (in " + in + ")");
        }
    }
    if (!missing.empty()) {
        problems.add(plural(missing.size(), "recording", "recordings") + " in no complete part: " + nameList(missing));
    }
    if (!doubled.empty()) {
        problems.add(plural(doubled.size(), "recording", "recordings") + " in more than one part: " + nameList(doubled));
    }

    // The rows of each recording, from its own part.
    std::vector<std::vector<std::string_view>> rowsOf(folder.size());
    // Taken from the first complete part whose table splits and is not empty, and the others must
    // equal it byte for byte. It and the row views refer to text held in parts, so no table is
    // copied until the merged string is built.
    std::optional<std::string_view> header;
    std::string headerPart;
    for (size_t p = 0; p < parts.size(); ++p) {
        const ShardPart& part = parts[p];
        if (!part.manifest.complete) continue;
        std::vector<std::string_view> records;
        if (!splitCsvRecords(part.table, &records)) {
            problems.add(part.name + ": its table ends inside a quoted field");
            continue;
        }
        if (records.empty()) {
            problems.add(part.name + ": its table has no header");
            continue;
        }
        if (!header) {
            header = records[0];
            headerPart = part.name;
        } else if (records[0] != *header) {
            problems.add(part.name + ": its table's header differs from " + headerPart + "'s");
            continue;
        }
        std::optional<size_t> column;
        if (options.path_column.empty()) column = 0;
        // Skipped when the column is already set to 0. Otherwise it tries the header's fields in
        // turn and stops at the first match, or when csvFieldAt has no field at that position.
        for (size_t c = 0; !column; ++c) {
            const std::optional<std::string> name = csvFieldAt(records[0], c);
            if (!name) break;
            if (*name == options.path_column) column = c;
        }
        if (!column) {
            problems.add(part.name + ": its table has no column " + quoted(options.path_column));
            continue;
        }
        // Starts each of the part's recordings at 0. A path absent from this map is not the part's
        // own, and a recording without rows still has a count to compare below.
        std::unordered_map<std::string, uint64_t> rowsIn;
        for (const WalkedRecording& r : part.manifest.recordings) rowsIn[r.path] = 0;
        // Record 0 is the header, so row 1 in a message is the first row of data.
        for (size_t row = 1; row < records.size(); ++row) {
            const std::optional<std::string> value = csvFieldAt(records[row], *column);
            std::string path = value.value_or("");
            // An empty prefix matches every value, and a value shorter than the prefix does not
            // match. With prefix "/data/s/", "/data/s/a/1.wav" is looked up as "a/1.wav".
            const bool prefixed = path.compare(0, prefix.size(), prefix) == 0;
            if (prefixed) path.erase(0, prefix.size());
            const auto mine = rowsIn.find(path);
            // value is empty when the row has too few fields to reach the path column.
            if (!value || !prefixed || mine == rowsIn.end()) {
                problems.add(part.name + ": row " + std::to_string(row) + " names " + quoted(value.value_or("")) +
                             ", not a recording of its shard");
                continue;
            }
            ++mine->second;
            // A recording doubled across parts is reported above; its rows
            // come from the part that holds it first.
            const auto at = indexOf.find(path);
            if (at != indexOf.end() && owner[at->second] == static_cast<int>(p)) rowsOf[at->second].push_back(records[row]);
        }
        for (const WalkedRecording& r : part.manifest.recordings) {
            // Catches a table that was cut off at a line end or has extra rows, which would still
            // split as good CSV.
            if (rowsIn[r.path] != r.rows) {
                problems.add(part.name + ": " + quoted(r.path) + " has " + std::to_string(rowsIn[r.path]) +
                             " rows in the table, " + std::to_string(r.rows) + " in the manifest");
            }
        }
    }
    if (problems.any()) return refuse();
    if (!header) {
        problems.add("no complete part has a table");
        return refuse();
    }

    // Filled only once no refusal can follow in this function, so a merge refused here leaves the
    // caller's notes as they were. Lines are appended to not_read, which is not cleared first.
    if (notes) {
        notes->excluded = static_cast<size_t>(
            std::count_if(folder.begin(), folder.end(), [](const Recording& r) { return r.excluded; }));
        for (const ShardPart& part : parts) {
            const ShardManifest& m = part.manifest;
            // The part's own status decides: for a part with status 0 the errors and unread ranges
            // of its recordings are not looked at.
            if (m.exit_status == 0) continue;
            std::string line = part.name + " (shard " + shardText(m.shard) + ") ended with status " +
                               std::to_string(m.exit_status);
            for (const std::string& e : m.errors) line += "; " + e;
            notes->not_read.push_back(line);
            for (const WalkedRecording& r : m.recordings) {
                if (!r.error.empty()) notes->not_read.push_back(quoted(r.path) + ": " + r.error);
                for (const ByteRange& b : r.unreadable) {
                    // The end is exclusive, as in the manifest: "bytes 4096-4608" means 512 bytes,
                    // the last of them 4607.
                    notes->not_read.push_back(quoted(r.path) + ": bytes " + std::to_string(b.start) + "-" +
                                              std::to_string(b.end) + " not read");
                }
            }
        }
    }

    std::string merged(*header);
    merged += '\n';
    // rowsOf is in listing order, so the result does not depend on the order in which the parts
    // were given. A recording with no rows adds nothing.
    for (const std::vector<std::string_view>& rows : rowsOf) {
        for (std::string_view row : rows) {
            merged += row;
            merged += '\n';
        }
    }
    return merged;
}

bool mergeShardFiles(const std::vector<std::string>& manifestPaths, const std::string& outputPath,
                     const MergeOptions& options, std::string* error, MergeNotes* notes) {
    Problems problems;
    std::vector<ShardPart> parts;
    for (const std::string& path : manifestPaths) {
        std::string why;
        std::optional<ShardManifest> manifest = readManifest(path, &why);
        if (!manifest) {
            problems.add(why);
            continue;
        }
        const std::string tablePath = tablePathOf(path, *manifest);
        std::string table;
        // An incomplete part's table is not read: its recordings count as
        // missing anyway. A part without its table is left out, and so are
        // its recordings.
        if (manifest->complete && !readWholeFile(tablePath, &table, &why)) {
            problems.add(path + ": its table " + tablePath + ": " + why);
            continue;
        }
        parts.push_back({path, std::move(*manifest), std::move(table)});
    }
    std::string mergeError;
    std::optional<std::string> merged;
    // Merging is tried even after a read failure, because that is what names the recordings the
    // lost part leaves missing.
    if (!parts.empty()) {
        merged = mergeParts(parts, options, &mergeError, notes);
    } else {
        problems.add("no manifest could be read, so the folder's recordings are not known");
    }
    // A read problem refuses the merge even when the remaining parts cover the folder by
    // themselves, for example when the unreadable part held no recordings.
    if (!merged || problems.any()) {
        // The merge's own lines follow the read problems, under one heading.
        std::string text = problems.text();
        const std::string heading = "merge refused:";
        // mergeError is "merge refused:" and then lines that each begin with a line break, so what
        // is left after the heading can be appended as it is. It is empty when mergeParts
        // succeeded or was not called, and substr would throw on an empty string.
        if (!mergeError.empty()) text += mergeError.substr(heading.size());
        if (error) *error = text;
        return false;
    }
    std::string why;
    bool alreadyThere = false;
    if (!writeNewFileAt(outputPath, *merged, &alreadyThere, &why)) {
        // The reason arrives as text, so the case of an existing file is recognised by comparing
        // with the system's message for EEXIST.
        if (error) *error = "the merged table is not saved: " + outputPath + ": " + why +
                            (why == std::strerror(EEXIST) ? " with other contents; it is not replaced" : "");
        return false;
    }
    // Set only after a successful write; on the failure paths above it keeps the caller's value.
    if (notes) notes->already_there = alreadyThere;
    return true;
}

}  // namespace batsift
