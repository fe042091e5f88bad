// A time for every call: where a recording's start comes from, the time zone
// of readings written without an offset, and a call's local time, UTC time
// and night.
//
// A recording's start, in order of trust:
//   1. GUANO "Timestamp" (RecordingTime, as the recorder wrote it);
//   2. its file name (timeFromFileName), a reading without offset;
//   3. a start given by the user (for a raw card: when its first sample was
//      recorded), ISO 8601 with or without offset.
//
// A reading without offset is placed with the time zone given (a fixed offset
// or an IANA zone read from the system's tz database); without a zone it
// stays a local reading with no UTC time. A reading with an offset keeps it:
// the zone is for readings that have none.
//
// In an IANA zone, local readings that do not name one instant are read so:
//   - the hour that occurs twice when clocks go back (Europe/Berlin
//     2024-10-27 02:00-03:00) is taken as its first occurrence, still in
//     summer time (+02:00);
//   - a reading in the hour skipped when clocks go forward (Europe/Berlin
//     2024-03-31 02:00-03:00) is taken on the offset before the change
//     (+01:00): a clock that had not yet moved on. 02:30 is 01:30Z, which the
//     zone writes 03:30+02:00.
// A call's local time in a zone is the zone's reading at the call's instant,
// so a recording across a change of summer time shows the new offset after it.
//
// Plain value types; any thread. The tz database is read once, on first use
// of an IANA name, under the library's own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sources/RecordingTime.h"

namespace batsift {

// A recording's start time found in its file name: the last path component
// without its extension, searched for the first of
//   YYYYMMDD_HHMMSS  YYYYMMDD-HHMMSS  YYYYMMDDTHHMMSS  YYYYMMDD HHMMSS
//   YYYY-MM-DD_HH-MM-SS  YYYY-MM-DD_HH_MM_SS  YYYY-MM-DDTHH-MM-SS  YYYY-MM-DD HH-MM-SS
//   YYYY-MM-DD_HHMMSS  YYYY-MM-DDTHH:MM:SS
// (the date's dashes may be underscores, YYYY_MM_DD, one kind in a date)
// with any text before or after that is not a digit; a compact time may be
// followed by "_mmm" (three digits, milliseconds) or "T" (a triggered
// recording). Years 1990 to 2099, real dates, hours 00-23, minutes and seconds
// 00-59. Digits right before or after the pattern (a longer number such as a
// serial) make it no match. The reading has no offset.
std::optional<RecordingTime> timeFromFileName(std::string_view path);

// Where a recording's start came from (written in the tables' time_source
// column and in the provenance file).
enum class TimeSource { None, Guano, FileName, Given };
const char* timeSourceName(TimeSource s);  // "", "guano", "file name", "given"

struct RecordingStart {
    std::optional<RecordingTime> time;
    TimeSource source = TimeSource::None;
};

// The start of the recording at path: guano (the source's Timestamp) first,
// then the file name, then given.
RecordingStart recordingStart(const std::optional<RecordingTime>& guano, std::string_view path,
                              const std::optional<RecordingTime>& given);

// A time zone for readings without an offset: "+HH:MM", "-HH:MM", "+HHMM",
// "+HH", "Z", "UTC" or an IANA name ("Europe/Berlin").
class TimeZoneRule {
public:
    // Nothing, with the reason in error, when the text names no zone.
    static std::optional<TimeZoneRule> parse(std::string_view text, std::string* error);

    // The offset from UTC, in minutes, at a local reading (the readings that
    // do not name one instant as above) and at an instant.
    int offsetAtLocalMinutes(int64_t wallUs) const;
    int offsetAtUtcMinutes(int64_t utcUs) const;
    // As given on the command line.
    const std::string& text() const { return text_; }

private:
    std::string text_;
    int fixedMinutes_ = 0;
    const void* zone_ = nullptr;  // a date::time_zone of the tz database, which lives as long as the process
};

// A call's time in its three written forms.
struct CallTime {
    std::string datetime;     // local, "YYYY-MM-DDTHH:MM:SS.mmm" plus "+HH:MM"/"Z" when the offset is known
    std::string datetimeUtc;  // "YYYY-MM-DDTHH:MM:SS.mmmZ", empty when the offset is unknown
    std::string night;        // "YYYY-MM-DD": the local date 12 h before the call
};

// The times of a recording's calls from its start and the zone for readings
// without offset. Without a start every time is empty.
class CallClock {
public:
    CallClock() = default;
    CallClock(const std::optional<RecordingTime>& start, const std::optional<TimeZoneRule>& zone);

    bool known() const { return start_.has_value(); }
    // `seconds` after the recording's first sample.
    CallTime at(double seconds) const;
    // The local reading at `seconds`, with its offset when known.
    std::optional<RecordingTime> localAt(double seconds) const;

private:
    std::optional<RecordingTime> start_;
    std::optional<TimeZoneRule> zone_;
    std::optional<int64_t> startUtcUs_;  // when the offset is known
};

// The night of a local reading: the date of wallUs − 12 h, "YYYY-MM-DD".
std::string nightOf(int64_t wallUs);
// Days from 1970-01-01 of the night of a local reading.
int64_t nightDayOf(int64_t wallUs);
// "YYYY-MM-DD" of days from 1970-01-01.
std::string dateText(int64_t days);

}  // namespace batsift
