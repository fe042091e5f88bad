// Nightly activity from call tables and recording tables: per night and per
// site, the recording effort, the calls, the bat passes, Miller's activity
// index and the calls in each hour, with what a plot of the nights needs.
//
// A call's local time is its table's "datetime" (any table batsift wrote,
// with or without the newer columns); where that is empty, the start found in
// the recording's file name (CallTimes.h) plus "time_s". Its night is the
// local date 12 h before it (CallTimes.h). Calls without any time are counted
// in a row whose night is empty.
//
// Per night and site (rows ordered by night, then site; the row without a
// night last):
//   recordings, recorded_min  the recording tables' rows whose start falls in
//                             the night, and their minutes (empty without
//                             recording tables)
//   calls                     calls
//   passes, bat_passes        passes (Passes.h, per recording) and those with at
//                             least min_calls calls, each in the night of its
//                             first call
//   positive_min              minutes of the clock (HH:MM) with at least one
//                             call: Miller's activity index
//   positive_hours            hours of the clock with at least one call
//   calls_per_recorded_hour   calls / (recorded_min / 60), empty without recorded minutes
//   first_call, last_call     the local times of the first and last call
//   calls_12h ... calls_11h   the calls in each hour of the night, 12:00 to 11:00
//
// A site is the recording's folder (the source path up to its last '/'), or,
// with siteFrom, the value of that column in the call table or, joined on
// "source", in a recording table.
//
// Plain functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "results/Passes.h"
#include "sources/RecordingTime.h"

namespace batsift {

struct TableText {
    std::string name;  // for messages
    std::string text;
};

struct ActivityOptions {
    PassRule passes;
    std::string siteFrom;  // a column naming the site, or empty: the recording's folder
};

struct NightRow {
    std::optional<int64_t> nightDay;  // days from 1970-01-01 of the night's date; none: calls without a time
    std::string site;
    std::optional<uint64_t> recordings;  // with recording tables
    double recordedMin = 0;
    uint64_t calls = 0, passes = 0, batPasses = 0, positiveMinutes = 0, positiveHours = 0;
    std::array<uint64_t, 24> callsByHour{};  // [0] 12:00-12:59 ... [23] 11:00-11:59
    std::optional<RecordingTime> firstCall, lastCall;

    // For the plot, in minutes after 12:00 of the night's date, local time.
    std::vector<float> callMinutes;
    std::vector<float> batPassMinutes;                     // each bat pass's first call
    std::vector<std::pair<float, float>> recordedMinutes;  // the recordings' spans
    std::optional<float> sunsetMinutes, sunriseMinutes;    // where a recording gave its position and an offset
};

struct ActivityResult {
    std::vector<NightRow> rows;
    bool withRecordings = false;
    uint64_t callsWithoutTime = 0;
    std::vector<std::string> notes;  // things the reader should know (sources in two tables, ...)
};

// Nothing, with the reason, when a table cannot be used (no "source" or
// "time_s" column, a quoted field left open, siteFrom in no table).
std::optional<ActivityResult> computeActivity(const std::vector<TableText>& callTables,
                                              const std::vector<TableText>& recordingTables,
                                              const ActivityOptions& options, std::string* error);

// The nights table (header and rows, columns as above).
std::string activityTableCsv(const ActivityResult& result);

}  // namespace batsift
