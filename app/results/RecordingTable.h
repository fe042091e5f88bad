// The recording table: one row per recording a walk was given, also those
// without calls and those damaged, not readable or not walked, so that "no
// bats" can be told from "not analysed" and the recording effort is known.
//
// Columns, units in their names:
//   source             the recording's path as the walk was given it
//   status             complete | damaged | unreadable | stopped | not walked (below)
//   duration_s         seconds of recording at its real rate
//   sample_rate        real samples per second (file rate × TE)
//   channel            the channel read, from 1
//   datetime           the recording's start, local, ISO 8601 with milliseconds and its offset when known
//   datetime_utc       the start in UTC ("…Z"), empty when the offset is unknown
//   night              the local date 12 h before the start ("YYYY-MM-DD")
//   time_source        where the start came from: guano | file name | given | empty (none)
//   blocks             blocks read
//   blocks_with_calls  blocks in which the detector found calls
//   calls              calls found
//   files_written      output files written from it (scan)
//   unreadable_bytes   bytes that could not be read (zeros in their place)
//   loc_position       GUANO "Loc Position" ("latitude longitude", decimal degrees), empty when absent
//   reason             why it is not complete: the message the walk gave
// then any extra columns the writer was given (for instance GUANO fields).
//
// Statuses:
//   complete     walked to its end, every byte read
//   damaged      walked to its end with unreadable bytes (unreadable_bytes)
//   unreadable   could not be opened or read (reason)
//   stopped      the walk stopped inside it: interrupted, or a write failed (reason)
//   not walked   the walk ended before it (interrupted, or passed over: reason)
//
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/BlockSource.h"
#include "results/CallTimes.h"

namespace batsift {

struct RecordingRow {
    std::string source;
    std::string status = "complete";
    std::optional<double> durationS;
    std::optional<int64_t> sampleRate;
    std::optional<int> channel;  // from 1
    std::string datetime, datetimeUtc, night, timeSource;
    uint64_t blocks = 0, blocksWithCalls = 0, calls = 0, filesWritten = 0, unreadableBytes = 0;
    std::string locPosition;
    std::string reason;
    std::map<std::string, std::string> extra;  // extra columns by name

    bool operator==(const RecordingRow&) const = default;
};

namespace recordingStatus {
inline constexpr const char* kComplete = "complete";
inline constexpr const char* kDamaged = "damaged";
inline constexpr const char* kUnreadable = "unreadable";
inline constexpr const char* kStopped = "stopped";
inline constexpr const char* kNotWalked = "not walked";
}  // namespace recordingStatus

// A source's row before its walk: source, duration, rate, channel (of a
// recording), its start's datetime, datetime_utc and night (CallClock at 0),
// time_source and GUANO "Loc Position"; status complete and zero counts,
// for the walk to fill in.
RecordingRow recordingRowFor(const SourceInfo& info, const RecordingStart& start,
                             const std::optional<TimeZoneRule>& zone);

// The header line and a row line (each ending in "\n"); extraColumns are
// appended after the fixed ones in the order given.
std::string recordingTableHeader(const std::vector<std::string>& extraColumns = {});
std::string recordingTableRow(const RecordingRow& row, const std::vector<std::string>& extraColumns = {});

// The rows of a recording table's text: the fixed columns by name (any order,
// missing ones left empty, so tables of older versions read too) and every
// other column into extra. Nothing, with the reason, when the text is no
// recording table (no "source" or "status" column, a broken quoted field, a
// number that does not read).
std::optional<std::vector<RecordingRow>> readRecordingTable(std::string_view text, std::string* error);

}  // namespace batsift
