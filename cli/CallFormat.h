// Text forms of a block's calls: one JSON object per block (JSON Lines) and
// CSV rows per call, each saying which source and which output file the calls
// belong to and when they were made. JSON is always valid UTF-8: a byte of a
// path that is not is written as U+FFFD; CSV keeps a path's bytes as they are,
// so that its paths open the files. Integers print as integers, 32-bit floats
// with %.9g (enough to read back the same float), a value that is not a number
// as null (JSON) or empty (CSV).
//
// The CSV columns and the rows' fields: run/CallRows.h (a source's start from
// GUANO, the file name or --start-time; readings without offset placed in
// --timezone).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "detector/DetectionList.h"
#include "detector/QVFindCalls.h"
#include "results/CallTimes.h"
#include "results/Passes.h"
#include "results/ReviewExports.h"
#include "run/CallRows.h"
#include "sources/RecordingTime.h"

namespace batsift {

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

// A block's rows (tableRows) for the review tables (Raven, Audacity), with
// times from `originS` seconds of the source on: 0 for a table of the source,
// the block's place in an extract for a table of the extract. A row with a
// zero-crossing call has its measures; an event's row spans the event's
// lowest to highest frequency. Labels "block B call N" with the table's N.
std::vector<ReviewCall> reviewCallsOf(const CallSource& source, uint64_t blockNumber, uint64_t offset,
                                      const CallListPtr& calls, const BlockEvents* events, TableDetectors table,
                                      double originS = 0);

}  // namespace batsift
