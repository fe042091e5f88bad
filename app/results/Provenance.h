// What made a table: a JSON file beside it, FILE.csv.json for FILE.csv, so
// that a table read years later still says which program, settings and time
// rules produced it.
//
//   {
//     "batsift_provenance": 1,
//     "table": "night-0612.csv",                  the table's file name
//     "version": "0.2",                           batsift's version
//     "command_line": ["batsift", "scan", ...],   the arguments as given
//     "made_utc": "2026-12-16T11:22:56Z",         when the run was made
//     "detector_settings": {"zcwindowsize": 400, ...},   every setting as used (numbers as numbers)
//     "block_size_bytes": 925696,                 omitted when not given
//     "keep_rule": "...",                         which blocks are kept, omitted when not given
//     "time": {"sources": ["guano", "file name", "given"], "start_time": "...",
//              "time_zone": "Europe/Berlin", "ambiguous_local_time": "..."},
//     "passes": {"gap_s": 1.0, "min_calls": 3},   omitted when not given
//     "inputs": ["a.csv", ...],                   tables read, omitted when none
//     ...extra                                    anything the caller adds
//   }
//
// Plain functions; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "results/Passes.h"

namespace batsift {

struct Provenance {
    std::string table;                     // the table's path (its file name is written)
    std::vector<std::string> commandLine;  // args[0] the program
    std::chrono::system_clock::time_point madeAt = std::chrono::system_clock::now();
    std::vector<std::pair<std::string, std::string>> detectorSettings;  // key, value as used
    std::optional<uint64_t> blockSizeBytes;
    std::string keepRule;
    bool timeRules = false;  // write "time" (a table with times)
    std::string startTime;   // --start-time as given, or empty
    std::string timeZone;    // --timezone as given, or empty
    std::optional<PassRule> passes;
    std::vector<std::string> inputs;
    std::vector<std::pair<std::string, std::string>> extra;  // more string fields, written last
};

// The JSON text (indented, ending in a newline).
std::string provenanceJson(const Provenance& p);

// The provenance file's path for a table: tablePath + ".json".
std::string provenancePath(const std::string& tablePath);

// Writes provenanceJson(p) to provenancePath(p.table) as a new file, through
// the no-replace writer: a file there with other bytes (an earlier run that
// made the same table) is kept and this one goes to TABLE.json.2, .3, ...; one
// holding exactly this text counts as written. replaceOwn: the table itself
// was allowed to replace an earlier one (the user's --force), and so may this
// file. The path written goes to *written; false with the reason.
bool writeProvenance(const Provenance& p, bool replaceOwn, std::string* written, std::string* error);

}  // namespace batsift
