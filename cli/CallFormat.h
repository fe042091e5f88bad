// Text forms of a block's calls: one JSON object per block (JSON Lines) and
// CSV rows per call, each saying which source and which output file the calls
// belong to and when they were made. JSON is always valid UTF-8: a byte of a
// path that is not is written as U+FFFD; CSV keeps a path's bytes as they are,
// so that its paths open the files. Integers print as integers, 32-bit floats
// with %.9g (enough to read back the same float), a value that is not a number
// as null (JSON) or empty (CSV).
//
// CSV columns, units in their names:
//   source            the source's path as given
//   file              the output file that holds the call's block; empty when not saved
//   block             the block's number, from 0
//   offset_bytes      where the block starts in the source's 16-bit stream (sample = bytes / 2)
//   call              the call's number in its block
//   time_s            the call's start in seconds from the source's first sample
//   datetime          the call's local date and time, ISO 8601 with milliseconds and the UTC offset
//                     when known (results/CallTimes.h: the start from GUANO, the file name or
//                     --start-time; readings without offset placed in --timezone)
//   start_samples, start_ms, size_ms, size_samples, sfreq_khz, efreq_khz
//                     the detector's measures (start from the block's first sample)
//   freq_points_khz   the frequency every 0.1 ms, ';'-separated
// and, when the table lists events (--detector event or both):
//   detector          zc (the zero-crossing detector alone), both (a
//                     zero-crossing call an event overlaps: its measures are
//                     the zero-crossing ones), event (an event no
//                     zero-crossing call overlaps: the event's measures)
//   fmin_khz, fmax_khz, fpeak_khz, snr_db
//                     the event's lowest, highest and peak frequency and its
//                     peak's level over the noise floor; empty for zc rows
// With events the rows of a block are numbered (call) in the order of their
// starts; with --detector zc the table lists the zero-crossing detector's
// calls alone, in the columns above as they always were.
// and then, always:
//   datetime_utc      the same instant in UTC ("...Z"), empty when the offset is unknown
//   night             the local date 12 h before the call ("YYYY-MM-DD")
//   pass              the call's pass in its source, from 1 (results/Passes.h)
// The time columns are empty when nothing gives the source's start.
// Fields holding a comma, a quote or a line break are quoted (RFC 4180).
//
// A call's time: t = (offset_bytes / 2 + start_ms × samplesPerMs) / sampleRate
// seconds, where samplesPerMs is the detector's whole number of samples per
// millisecond (floor(rate / 1000)), so that t is exact at rates that are not
// whole kHz too, while the detector's ms and kHz carry its rounding (at
// 312.5 kHz: 312 samples per ms, times 0.16 % long, frequencies 0.16 % low).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sources/BlockSource.h"
#include "detector/DetectionList.h"
#include "detector/QVFindCalls.h"
#include "results/CallTimes.h"
#include "results/Passes.h"
#include "results/ReviewExports.h"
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

// The passes of a block's rows (as callsCsvRows lists them), counted on from
// the blocks before it (blocks in source order).
std::vector<int> blockPasses(const CallSource& source, uint64_t offset, const CallListPtr& calls,
                             PassCounter& counter, const BlockEvents* events = nullptr, TableDetectors table = {});

// One JSON object: {"source","file","block","offset_bytes","time_s" (the
// block's start),"datetime","calls":[{detector's keys, "Call", then "time_s",
// "datetime", "datetime_utc", "night" and "pass" of the call}]}; file, the
// times and the pass are null when absent. With events,
// "events":[{"detector" (both when a zero-crossing call overlaps it, else
// event),"start_samples","start_ms","size_ms","size_samples","sfreq_khz",
// "efreq_khz","fmin_khz","fmax_khz","fpeak_khz","snr_db",
// "freq_points_khz":[...],"time_s","datetime","datetime_utc","night","pass"}]
// follows (the events that start in the block); with Event alone "calls" is
// empty. passes: per row (blockPasses), or empty.
std::string callsJsonLine(const CallSource& source, uint64_t blockNumber, uint64_t offset, const CallListPtr& calls,
                          const std::string& file = "", const BlockEvents* events = nullptr,
                          TableDetectors table = {}, const std::vector<int>& passes = {});
std::string callsCsvHeader(TableDetectors table = {});
// The rows of a block. With Both, mergeDetections' list; with Event, every
// event of the block (detector both where a zero-crossing call overlaps it).
std::string callsCsvRows(const CallSource& source, uint64_t blockNumber, uint64_t offset, const CallListPtr& calls,
                         const std::string& file = "", const BlockEvents* events = nullptr,
                         TableDetectors table = {}, const std::vector<int>& passes = {});
// The number of rows callsCsvRows gives (the calls a table counts).
uint64_t callsCsvRowCount(const CallListPtr& calls, const BlockEvents* events, TableDetectors table);

// The rows of a block's table, in order: with ZeroCrossing each zero-crossing
// call (numbered by its "Call"); with Event each event starting in the block
// (detector both where a zero-crossing call overlaps it, else event); with
// Both mergeDetections' entries; numbered from 1 in that order (with
// ZeroCrossing by their "Call"). A row shows the zero-crossing call's measures where call.zcIndex is set, else the
// event's (call.eventIndex). The CSV rows, their passes and the review tables
// are all made from this one list.
struct TableRow {
    DetectedCall call;  // with Both the merged entry; otherwise its detector and index
    int64_t number = 0; // the row's "call" column
};
std::vector<TableRow> tableRows(const CallListPtr& calls, const BlockEvents* events, TableDetectors table);

// A block's rows (tableRows) for the review tables (Raven, Audacity), with
// times from `originS` seconds of the source on: 0 for a table of the source,
// the block's place in an extract for a table of the extract. A row with a
// zero-crossing call has its measures; an event's row spans the event's
// lowest to highest frequency. Labels "block B call N" with the table's N.
std::vector<ReviewCall> reviewCallsOf(const CallSource& source, uint64_t blockNumber, uint64_t offset,
                                      const CallListPtr& calls, const BlockEvents* events, TableDetectors table,
                                      double originS = 0);

// A 32-bit float as %.9g would print it, and seconds as %.6f (std::to_chars:
// the same text, faster).
std::string floatText(float v);
std::string secondsText(double s);

}  // namespace batsift
