// The date and time of a recording's first sample, as recorders write it in
// the GUANO field "Timestamp" (ISO 8601), and times derived from it.
//
// A time is kept as it was given: a wall-clock reading to the microsecond and,
// when the text had one, its UTC offset. Adding seconds moves the reading and
// keeps the offset, so a call's time is written in the recorder's own clock
// (no time zone rules are applied: a recording that spans a change of summer
// time keeps the offset it started with).
//
// Accepted: "YYYY-MM-DDTHH:MM:SS" (a space may stand for the T), an optional
// fraction of any length (digits past the microsecond are dropped), and an
// optional "Z", "+HH:MM", "+HHMM" or "+HH" (or '-'). Written:
// "YYYY-MM-DDTHH:MM:SS.mmm" with milliseconds rounded to nearest, followed by
// "Z" or "+HH:MM" as given, or nothing for a local time without offset.
//
// Plain value type; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace batsift {

class RecordingTime {
public:
    static std::optional<RecordingTime> parse(std::string_view text);
    // A reading of wallUs microseconds from 1970-01-01T00:00:00 of its own
    // clock, with its UTC offset when known; an offset of 0 written "Z" when zulu.
    static RecordingTime fromWall(int64_t wallUs, std::optional<int> offsetMinutes, bool zulu = false);

    // The time `seconds` later (rounded to the microsecond).
    RecordingTime plusSeconds(double seconds) const;
    std::string iso8601Milliseconds() const;

    // Microseconds from 1970-01-01T00:00:00 of the reading's own clock.
    int64_t wallMicroseconds() const { return wallUs_; }
    std::optional<int> utcOffsetMinutes() const { return offsetMinutes_; }

    bool operator==(const RecordingTime&) const = default;

private:
    int64_t wallUs_ = 0;
    std::optional<int> offsetMinutes_;
    bool zulu_ = false;  // the offset 0 was written "Z"
};

}  // namespace batsift
