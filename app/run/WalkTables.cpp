/*
 * Turns the outcomes of the walks into recording rows, and writes the recording table and the
 * provenance of a table. recordingRows() comes first: its rows feed both the summary text and
 * writeRecordingTable(). Sources, outcomes and tallies are matched by index, so they must be in
 * the same order. Failures come back as false with an error text for the caller to report.
 */
#include "run/WalkTables.h"

#include "files/OutputFiles.h"
#include "files/OutputStreams.h"
#include "results/Provenance.h"
#include "sources/BlockSource.h"

namespace batsift {
namespace {

// A range's end is exclusive: 100 to 150 counts 50 bytes.
uint64_t bytesIn(const std::vector<ByteRange>& ranges) {
    uint64_t n = 0;
    for (const ByteRange& r : ranges) n += r.end - r.start;
    return n;
}

// How a walked source fared: status and reason.
void describeWalk(const SourceOutcome& o, const SourceTally& tally, RecordingRow* row) {
    // The counts are filled in whatever the outcome. The status comes from the first case that
    // applies, so a failed write or an interruption hides damage, which then shows only in
    // unreadableBytes. When no case applies, the row keeps the status it came with.
    const WalkResult& r = o.result;
    const RunStats& st = r.stats;
    row->blocks = st.blocksRead;
    row->blocksWithCalls = st.blocksWithCalls;
    row->calls = st.calls;
    row->filesWritten = st.filesWritten;
    // The unread end counts as missing only if the source itself failed: a source gone at byte
    // 8000 of 10000 adds 2000. An interrupted walk adds nothing, as its remaining bytes may well
    // be readable.
    const uint64_t missing = st.expectedEnd > st.endedAt && (r.gone || !st.damage.empty() || st.shrank())
                                 ? st.expectedEnd - st.endedAt
                                 : 0;
    row->unreadableBytes = bytesIn(st.unreadable) + missing;
    // continueFrom counts blocks, which is the unit the option takes; the interruption message
    // multiplies it by the block size to name a byte.
    const std::string cont = "; continue it with --skip-blocks " + std::to_string(r.continueFrom);
    if (r.writeFailed) {
        row->status = recordingStatus::kStopped;
        std::string why;
        // Takes the first error that has a text, since reports of unsaved files may carry none.
        for (const WriteReport& w : r.notSaved) {
            if (!w.error.empty()) {
                why = w.error;
                break;
            }
        }
        row->reason = "a write failed" + (why.empty() ? std::string() : ": " + why) + cont;
    } else if (r.interrupted) {
        row->status = recordingStatus::kStopped;
        row->reason = "interrupted at byte " + std::to_string(r.continueFrom * o.blockSize) + cont;
    } else if (r.gone) {
        row->status = recordingStatus::kDamaged;
        // The tally's own error is preferred, and the byte position stands in when there is none.
        row->reason = !tally.error.empty() ? tally.error
                                           : "nothing more could be read from byte " + std::to_string(st.endedAt);
    } else if (!st.damage.empty()) {
        row->status = recordingStatus::kDamaged;
        row->reason = st.damage;
    } else if (st.shrank()) {
        row->status = recordingStatus::kDamaged;
        row->reason = "it ended at byte " + std::to_string(st.endedAt) + " of " + std::to_string(st.expectedEnd) +
                      " (it shrank during the walk)";
    } else if (!st.unreadable.empty()) {
        // Reached only when the source neither went away, shrank nor ended damaged, so missing is
        // 0 here and the number covers just the unreadable ranges.
        row->status = recordingStatus::kDamaged;
        row->reason = std::to_string(row->unreadableBytes) + " bytes could not be read (zeros in their place)";
    }
}

}  // namespace

std::vector<RecordingRow> recordingRows(const SourceSet& set, const std::vector<SourceOutcome>& outcomes,
                                        const std::vector<SourceTally>& tallies, const CallTimeRules& times) {
    std::vector<RecordingRow> rows;
    // The start a name alone gives, for entries never opened.
    auto unopened = [&](const std::string& path, const char* status, const std::string& reason) {
        // The fields that need an opened file stay unset, and recordingSummary() relies on that
        // for the sample rate. Asking the clock for second 0.0 gives the date, UTC time and night
        // of the start itself.
        RecordingRow row;
        row.source = path;
        const RecordingStart start = recordingStart(std::nullopt, path, std::nullopt);
        const CallTime t = CallClock(start.time, times.zone).at(0.0);
        row.datetime = t.datetime;
        row.datetimeUtc = t.datetimeUtc;
        row.night = t.night;
        row.timeSource = timeSourceName(start.source);
        row.status = status;
        row.reason = reason;
        return row;
    };
    // Stops at the shorter of paths and outcomes. tallies is not checked, so it needs an entry for
    // every index reached here.
    for (size_t i = 0; i < set.paths.size() && i < outcomes.size(); ++i) {
        const SourceOutcome& o = outcomes[i];
        // Without info the source was never opened: either opening failed, and the tally says why,
        // or its turn never came.
        if (!o.info) {
            rows.push_back(o.state == SourceOutcome::State::Unreadable
                               ? unopened(set.paths[i], recordingStatus::kUnreadable, tallies[i].error)
                               : unopened(set.paths[i], recordingStatus::kNotWalked, "the walk ended before it"));
            continue;
        }
        RecordingRow row =
            recordingRowFor(*o.info, recordingStart(o.info->timestamp, o.info->path, times.startTime), times.zone);
        // The row names the source as it was given, in place of the path in its info.
        row.source = set.paths[i];
        if (o.state == SourceOutcome::State::Walked) {
            describeWalk(o, tallies[i], &row);
        } else {
            // Opened, but its walk did not take place, so the header's details stay in the row
            // while the counts are not filled in.
            row.status = recordingStatus::kNotWalked;
            row.reason = "the walk ended before it";
        }
        rows.push_back(std::move(row));
    }
    for (const PassedOver& p : set.passedOver) rows.push_back(unopened(p.path, recordingStatus::kNotWalked, p.reason));
    return rows;
}

std::string recordingSummary(const std::vector<RecordingRow>& rows) {
    auto count = [](uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string text = "recordings:\n";
    for (const RecordingRow& r : rows) {
        text += "  " + r.status + ": " + displayPath(r.source);
        // Only an opened recording has a sample rate. Counts are shown for those that were walked;
        // the others get just their reason, if there is one.
        const bool opened = r.sampleRate.has_value();
        if (opened && r.status != recordingStatus::kNotWalked) {
            text += ": " + count(r.blocks, "block", "blocks") + ", " + std::to_string(r.blocksWithCalls) +
                    " with calls, " + count(r.calls, "call", "calls") + ", " + count(r.filesWritten, "file", "files");
            if (!r.reason.empty()) text += "; " + r.reason;
        } else if (!r.reason.empty()) {
            text += ": " + r.reason;
        }
        text += "\n";
    }
    return text;
}

bool writeRecordingTable(const WalkTable& table, const std::vector<RecordingRow>& rows, std::string* keptAs,
                         std::string* error) {
    TableFile file;
    if (!file.open(table.path, table.replace, error)) return false;
    std::string text = recordingTableHeader();
    for (const RecordingRow& r : rows) text += recordingTableRow(r);
    // Closing can fail as well as writing, so the table counts as complete only after both
    // succeed. keptAs is set on this path alone; a failed open leaves it untouched.
    if (!file.append(text, error) || !file.close(error)) {
        *keptAs = file.abandon();
        return false;
    }
    return true;
}

bool writeWalkProvenance(const FolderWalkRequest& request, const WalkTableProvenance& table, std::string* path,
                         std::string* error) {
    Provenance p;
    p.table = table.tablePath;
    p.commandLine = request.provenance.commandLine;
    p.detectorSettings = request.provenance.detectorSettings;
    p.blockSizeBytes = request.start.blockSize;
    p.keepRule = request.provenance.keepRule;
    p.timeRules = true;
    p.startTime = request.times.startTimeText;
    p.timeZone = request.times.zone ? request.times.zone->text() : "";
    p.passes = request.times.passes;
    // For a table in a file, writeProvenance() is handed path to report the file it tried. For
    // standard output, tablePath is already the provenance file's own path, so it is returned as
    // it is and the table is recorded under a descriptive name.
    if (!table.standardOutput) return writeProvenance(p, table.replace, path, error);
    *path = table.tablePath;
    p.table = "standard output";
    bool already = false;
    return writeNewFileAt(table.tablePath, provenanceJson(p), &already, error);
}

}  // namespace batsift
