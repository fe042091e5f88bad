// The tables a walk writes besides the call table: the recording table (one
// row per recording given, results/RecordingTable.h) and the provenance file
// beside each table (results/Provenance.h).
//
// Called on the command's thread after the walks.
#pragma once

#include <string>
#include <vector>

#include "run/FolderWalk.h"

namespace batsift {

// The rows of a walk's recording table: one per source of set, in its order
// (how each fared: complete, damaged, unreadable, stopped, not walked, with
// the reason), then one per entry of a folder passed over ("not walked",
// with why). A source that could not be started keeps the start its file
// name gives.
std::vector<RecordingRow> recordingRows(const SourceSet& set, const std::vector<SourceOutcome>& outcomes,
                                        const std::vector<SourceTally>& tallies, const CallTimeRules& times);

// The recordings of a folder walk for its summary: a line per row,
// "  STATUS: PATH: B blocks, W with calls, C calls, F files" and the reason
// for a recording not complete ("  not walked: PATH: REASON"), after a line
// "recordings:".
std::string recordingSummary(const std::vector<RecordingRow>& rows);

// Writes the recording table as a new file (or, with replace, over the
// file there). False with the reason; a table that could not be completed is
// set aside as the call table is (TableFile::abandon), said in *keptAs.
bool writeRecordingTable(const WalkTable& table, const std::vector<RecordingRow>& rows, std::string* keptAs,
                         std::string* error);

// The provenance of a walk's table at path (a file, or standardOutput: the
// table went to standard output and its provenance to path itself).
struct WalkTableProvenance {
    std::string tablePath;
    bool replace = false;  // the table was let replace a file (--force): so may its provenance
    bool standardOutput = false;
};

// Writes the provenance file of table; false with the path tried and the reason.
bool writeWalkProvenance(const FolderWalkRequest& request, const WalkTableProvenance& table, std::string* path,
                         std::string* error);

}  // namespace batsift
