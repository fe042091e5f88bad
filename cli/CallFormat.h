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
//   datetime          the call's date and time, ISO 8601 with milliseconds, when the source has a timestamp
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
// starts; with --detector zc the table is the zero-crossing detector's alone,
// as it always was.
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
#include "sources/RecordingTime.h"

namespace batsift {

// Where the calls of a walk come from.
struct CallSource {
    std::string path;
    int64_t sampleRate = 500000;  // real samples per second
    int64_t samplesPerMs = 500;   // the detector's: rate / 1000, truncated
    std::optional<RecordingTime> timestamp;

    static CallSource of(const SourceInfo& info);
};

// What a table lists: the zero-crossing calls (ZeroCrossing), the events
// (Event) or both in one list (Both).
struct TableDetectors {
    Detector detector = Detector::ZeroCrossing;
    bool events() const { return detector != Detector::ZeroCrossing; }
};

// One JSON object: {"source","file","block","offset_bytes","time_s" (the
// block's start),"datetime","calls":[{detector's keys, "Call", then "time_s"
// and "datetime" of the call}]}; file and datetime are null when absent. With
// events, "events":[{"detector" (both when a zero-crossing call overlaps it,
// else event),"start_samples","start_ms","size_ms","size_samples",
// "sfreq_khz","efreq_khz","fmin_khz","fmax_khz","fpeak_khz","snr_db",
// "freq_points_khz":[...],"time_s","datetime"}] follows (the events that start
// in the block); with Event alone "calls" is empty.
std::string callsJsonLine(const CallSource& source, uint64_t blockNumber, uint64_t offset, const CallListPtr& calls,
                          const std::string& file = "", const BlockEvents* events = nullptr,
                          TableDetectors table = {});
std::string callsCsvHeader(TableDetectors table = {});
// The rows of a block. With Both, mergeDetections' list; with Event, every
// event of the block (detector both where a zero-crossing call overlaps it).
std::string callsCsvRows(const CallSource& source, uint64_t blockNumber, uint64_t offset, const CallListPtr& calls,
                         const std::string& file = "", const BlockEvents* events = nullptr,
                         TableDetectors table = {});
// The number of rows callsCsvRows gives (the calls a table counts).
uint64_t callsCsvRowCount(const CallListPtr& calls, const BlockEvents* events, TableDetectors table);

// A 32-bit float as %.9g would print it, and seconds as %.6f (std::to_chars:
// the same text, faster).
std::string floatText(float v);
std::string secondsText(double s);

}  // namespace batsift
