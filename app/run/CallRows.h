// The rows of a block's call table: which calls and events make a row, in
// which order and with which number, and each row's fields as text. The
// commands' tables (CSV, JSON Lines, review tables) and the window's call
// table are all made from these rows, so a row reads the same everywhere.
//
// Columns, units in their names:
//   source            the source's path as given
//   file              the output file that holds the call's block; empty when not saved
//   block             the block's number, from 0
//   offset_bytes      where the block starts in the source's 16-bit stream (sample = bytes / 2)
//   call              the call's number in its block
//   time_s            the call's start in seconds from the source's first sample
//   datetime          the call's local date and time, ISO 8601 with milliseconds and the UTC offset
//                     when known (results/CallTimes.h: the start from GUANO, the file name or
//                     a start given; readings without offset placed in the zone given)
//   start_samples, start_ms, size_ms, size_samples, sfreq_khz, efreq_khz
//                     the detector's measures (start from the block's first sample)
//   freq_points_khz   the frequency every 0.1 ms, ';'-separated
// and, when the table lists events (detector event or both):
//   detector          zc (the zero-crossing detector alone), both (a
//                     zero-crossing call an event overlaps: its measures are
//                     the zero-crossing ones), event (an event no
//                     zero-crossing call overlaps: the event's measures)
//   fmin_khz, fmax_khz, fpeak_khz, snr_db
//                     the event's lowest, highest and peak frequency and its
//                     peak's level over the noise floor; empty for zc rows
// With events the rows of a block are numbered (call) in the order of their
// starts; with the zero-crossing detector alone the table lists its calls
// alone, in the columns above as they always were.
// and then, always:
//   datetime_utc      the same instant in UTC ("...Z"), empty when the offset is unknown
//   night             the local date 12 h before the call ("YYYY-MM-DD")
//   pass              the call's pass in its source, from 1 (results/Passes.h)
// The time columns are empty when nothing gives the source's start.
// Integers print as integers, 32-bit floats with %.9g (enough to read back
// the same float), a value that is not a number as an empty field.
//
// A call's time: t = (offset_bytes / 2 + start_ms × samplesPerMs) / sampleRate
// seconds, where samplesPerMs is the detector's whole number of samples per
// millisecond (floor(rate / 1000)), so that t is exact at rates that are not
// whole kHz too, while the detector's ms and kHz carry its rounding (at
// 312.5 kHz: 312 samples per ms, times 0.16 % long, frequencies 0.16 % low).
//
// Plain functions on values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "detector/DetectionList.h"
#include "detector/QVFindCalls.h"
#include "results/CallTimes.h"
#include "results/Passes.h"
#include "sources/BlockSource.h"
#include "sources/RecordingTime.h"

namespace batsift {

// Where the calls of a walk come from.
struct CallSource {
    std::string path;
    int64_t sampleRate = 500000;  // real samples per second
    int64_t samplesPerMs = 500;   // the detector's: rate / 1000, truncated
    CallClock clock;  // the times of its calls (none known: empty)

    // A source with its start found as recordingStart does (GUANO, file
    // name, given) and readings without offset placed in zone.
    static CallSource of(const SourceInfo& info, const std::optional<RecordingTime>& given = std::nullopt,
                         const std::optional<TimeZoneRule>& zone = std::nullopt);
};

// What a table lists: the zero-crossing calls (ZeroCrossing), the events
// (Event) or both in one list (Both).
struct TableDetectors {
    Detector detector = Detector::ZeroCrossing;
    bool events() const { return detector != Detector::ZeroCrossing; }
};

// Seconds from the source's first sample to a call that starts startMs into
// the block at offset.
double callSeconds(const CallSource& source, uint64_t offset, double startMs);
// Seconds from the source's first sample to the sample `samples` after offset:
// (offset / 2 + samples) / sampleRate.
double sampleSeconds(const CallSource& source, uint64_t offset, int64_t samples);

// Which events of a block a zero-crossing call overlaps (samples in common).
std::vector<bool> eventsOverlappingCalls(const CallListPtr& calls, const BlockEvents& events);

// The rows of a block's table, in order: with ZeroCrossing each zero-crossing
// call (numbered by its "Call"); with Event each event starting in the block
// (detector both where a zero-crossing call overlaps it, else event); with
// Both mergeDetections' entries; numbered from 1 in that order (with
// ZeroCrossing by their "Call"). A row shows the zero-crossing call's measures
// where call.zcIndex is set, else the event's (call.eventIndex).
struct TableRow {
    DetectedCall call;  // with Both the merged entry; otherwise its detector and index
    int64_t number = 0; // the row's "call" column
};
std::vector<TableRow> tableRows(const CallListPtr& calls, const BlockEvents* events, TableDetectors table);

// When a row's call starts, in seconds from the source's first sample.
double rowSeconds(const CallSource& source, uint64_t offset, const CallListPtr& calls, const BlockEvents* events,
                  const TableRow& row);

// The passes of a block's rows (as tableRows lists them), counted on from
// the blocks before it (blocks in source order).
std::vector<int> blockPasses(const CallSource& source, uint64_t offset, const CallListPtr& calls,
                             PassCounter& counter, const BlockEvents* events = nullptr, TableDetectors table = {});

// The table's column names, in order.
std::vector<std::string> callColumns(TableDetectors table = {});
// The column that holds the frequency points (the CSV always quotes it).
constexpr size_t kFreqPointsColumn = 13;

// The fields of a block's rows, one vector per row in the order of
// tableRows, each as many fields as callColumns(table), unquoted. passes:
// per row (blockPasses), or empty (the pass column empty).
using CallRowFields = std::vector<std::string>;
std::vector<CallRowFields> callRowFields(const CallSource& source, uint64_t blockNumber, uint64_t offset,
                                         const CallListPtr& calls, const std::string& file = "",
                                         const BlockEvents* events = nullptr, TableDetectors table = {},
                                         const std::vector<int>& passes = {});

// A 32-bit float as %.9g would print it, and seconds as %.6f (std::to_chars:
// the same text, faster).
std::string floatText(float v);
std::string secondsText(double s);
// A 32-bit float as floatText, or notANumber for NaN and infinities.
std::string floatText(float v, const char* notANumber);
// A detector's value as text: a float as floatText, an integer as an integer.
std::string callValueText(const CallValue& v, const char* notANumber);

}  // namespace batsift
