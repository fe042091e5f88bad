/*
 * Places a recording on the clock and writes each call's local time, UTC time and night.
 * recordingStart picks the start, reading the file name where the recording carries no time of its
 * own; TimeZoneRule supplies offsets; CallClock works out the start's UTC instant once and adds
 * each call's seconds to it. Times are 64-bit microseconds from 1970-01-01. A wall value counts
 * the local clock as if it were UTC, so subtracting the offset gives the instant, and the two
 * kinds must not be mixed.
 */
#include "results/CallTimes.h"

#include <date/tz.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace batsift {
namespace {

constexpr int64_t kUsPerSecond = 1000000;
constexpr int64_t kUsPerMinute = 60 * kUsPerSecond;
constexpr int64_t kUsPerDay = 86400 * kUsPerSecond;

// Rounds down where plain integer division rounds toward zero, so moments before 1970 fall in the
// right day or second: -1 µs divided by a day gives day -1, not day 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads n digits at s[pos]; false when they are not all digits.
bool readDigits(std::string_view s, size_t& pos, size_t n, int* value) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!isDigit(s[pos + i])) return false;
        v = v * 10 + (s[pos + i] - '0');
    }
    // pos moves only once all n digits are read. patternAt depends on this: after a failed compact
    // month it tries the dashed form from the same place.
    pos += n;
    *value = v;
    return true;
}

bool readOneOf(std::string_view s, size_t& pos, std::string_view chars, char* got) {
    if (pos >= s.size() || chars.find(s[pos]) == std::string_view::npos) return false;
    *got = s[pos++];
    return true;
}

// The numbers as read from a name; patternAt checks their ranges before it returns them.
struct Reading {
    int y, mo, d, h, mi, s, ms = 0;
};

// One of the file-name patterns at stem[pos] (a digit that follows no digit);
// nothing when none matches with a non-digit (or the end) after it.
std::optional<Reading> patternAt(std::string_view stem, size_t pos) {
    Reading r{};
    size_t p = pos;
    if (!readDigits(stem, p, 4, &r.y)) return std::nullopt;
    char sep = 0;
    bool compact = false;
    // Two digits straight after the year mean the compact form. In "2024-05-11" the read stops at
    // the dash with p unmoved, and the dashed form is tried.
    if (readDigits(stem, p, 2, &r.mo)) {
        // YYYYMMDD?HHMMSS
        if (!readDigits(stem, p, 2, &r.d) || !readOneOf(stem, p, "_-T ", &sep) || !readDigits(stem, p, 2, &r.h) ||
            !readDigits(stem, p, 2, &r.mi) || !readDigits(stem, p, 2, &r.s)) {
            return std::nullopt;
        }
        compact = true;
    } else {
        // YYYY-MM-DD?HH#MM#SS or YYYY-MM-DD?HHMMSS, # one of - _ : .
        char dateSep = 0;
        // The second separator must equal the first, so "2024-05_11" is no date. The test of p
        // against the size guards the direct index that follows it.
        if (!readOneOf(stem, p, "-_", &dateSep) || !readDigits(stem, p, 2, &r.mo) || p >= stem.size() ||
            stem[p++] != dateSep || !readDigits(stem, p, 2, &r.d) || !readOneOf(stem, p, "_-T ", &sep) ||
            !readDigits(stem, p, 2, &r.h)) {
            return std::nullopt;
        }
        char timeSep = 0;
        if (readDigits(stem, p, 2, &r.mi)) {
            if (!readDigits(stem, p, 2, &r.s)) return std::nullopt;
            compact = true;
        } else if (!readOneOf(stem, p, "-_:.", &timeSep) || !readDigits(stem, p, 2, &r.mi) || p >= stem.size() ||
                   stem[p++] != timeSep || !readDigits(stem, p, 2, &r.s)) {
            return std::nullopt;
        }
    }
    // Exactly three digits count as milliseconds: "213000_123" gives 123 ms. In "213000_1234" the
    // suffix is left alone and the time still matches with 0 ms, since an underscore follows it.
    if (compact && p + 4 <= stem.size() && stem[p] == '_' && isDigit(stem[p + 1]) && isDigit(stem[p + 2]) &&
        isDigit(stem[p + 3]) && (p + 4 == stem.size() || !isDigit(stem[p + 4]))) {
        // "_mmm": milliseconds
        r.ms = (stem[p + 1] - '0') * 100 + (stem[p + 2] - '0') * 10 + (stem[p + 3] - '0');
        p += 4;
    }
    if (p < stem.size() && isDigit(stem[p])) return std::nullopt;
    // Month and day are left to ymd.ok(), which knows month lengths and leap years: 2023-02-29 is
    // refused, 2024-02-29 passes.
    if (r.y < 1990 || r.y > 2099 || r.h > 23 || r.mi > 59 || r.s > 59) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year{r.y}, std::chrono::month{static_cast<unsigned>(r.mo)},
                                          std::chrono::day{static_cast<unsigned>(r.d)}};
    if (!ymd.ok()) return std::nullopt;
    return r;
}

const date::time_zone* zoneOf(const void* p) { return static_cast<const date::time_zone*>(p); }

}  // namespace

std::optional<RecordingTime> timeFromFileName(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    std::string_view stem = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = stem.find_last_of('.');
    // A dot in first place starts the name rather than an extension, so such a name is kept whole.
    if (dot != std::string_view::npos && dot > 0) stem = stem.substr(0, dot);
    for (size_t i = 0; i < stem.size(); ++i) {
        // Tries only the first digit of each run, so a date is never cut out of a longer number.
        // In "SN12345678_20240511_213000" the try at 1 fails, because a digit follows the six read
        // as a time, and the search goes on to 20240511.
        if (!isDigit(stem[i]) || (i > 0 && isDigit(stem[i - 1]))) continue;
        if (std::optional<Reading> r = patternAt(stem, i)) {
            const std::chrono::year_month_day ymd{std::chrono::year{r->y},
                                                  std::chrono::month{static_cast<unsigned>(r->mo)},
                                                  std::chrono::day{static_cast<unsigned>(r->d)}};
            const int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
            const int64_t us = days * kUsPerDay + ((r->h * 60 + r->mi) * 60 + r->s) * kUsPerSecond + r->ms * 1000;
            return RecordingTime::fromWall(us, std::nullopt);
        }
    }
    return std::nullopt;
}

const char* timeSourceName(TimeSource s) {
    switch (s) {
        case TimeSource::Guano: return "guano";
        case TimeSource::FileName: return "file name";
        case TimeSource::Given: return "given";
        case TimeSource::None: break;
    }
    return "";
}

RecordingStart recordingStart(const std::optional<RecordingTime>& guano, std::string_view path,
                              const std::optional<RecordingTime>& given) {
    // A Timestamp wins even when it has no offset and the given start has one; CallClock then
    // places it with the zone.
    if (guano) return {guano, TimeSource::Guano};
    if (std::optional<RecordingTime> t = timeFromFileName(path)) return {t, TimeSource::FileName};
    if (given) return {given, TimeSource::Given};
    return {};
}

std::optional<TimeZoneRule> TimeZoneRule::parse(std::string_view text, std::string* error) {
    TimeZoneRule rule;
    rule.text_ = std::string(text);
    // The rule is returned with 0 minutes and a null zone_. The null is what tells the offset
    // methods to use fixedMinutes_.
    if (text == "Z" || text == "UTC") return rule;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        // A reading "2000-01-01T00:00:00" with this offset parses only when the offset is well formed.
        const std::optional<RecordingTime> probe = RecordingTime::parse("2000-01-01T00:00:00" + std::string(text));
        if (!probe || !probe->utcOffsetMinutes()) {
            if (error) *error = "'" + std::string(text) + "' is no UTC offset (+HH:MM or -HH:MM)";
            return std::nullopt;
        }
        rule.fixedMinutes_ = *probe->utcOffsetMinutes();
        return rule;
    }
    try {
        // The rule keeps a pointer into the tz database and owns nothing, so copies of it are
        // cheap. An unknown name, the empty text included, makes locate_zone throw, which becomes
        // the error text below.
        rule.zone_ = date::locate_zone(std::string(text));
    } catch (const std::exception&) {
        if (error) {
            *error = "'" + std::string(text) +
                     "' names no time zone (give +HH:MM, -HH:MM or a name of the tz database such as Europe/Berlin)";
        }
        return std::nullopt;
    }
    return rule;
}

int TimeZoneRule::offsetAtLocalMinutes(int64_t wallUs) const {
    if (!zone_) return fixedMinutes_;
    using namespace std::chrono;
    const date::local_seconds local{seconds{floorDiv(wallUs, kUsPerSecond)}};
    // get_info reports a repeated or skipped hour as a result, where a direct conversion to UTC
    // would throw.
    const date::local_info info = zoneOf(zone_)->get_info(local);
    // unique: its one offset; ambiguous: the first occurrence (first);
    // nonexistent: the offset before the change (first).
    return static_cast<int>(duration_cast<minutes>(info.first.offset).count());
}

int TimeZoneRule::offsetAtUtcMinutes(int64_t utcUs) const {
    if (!zone_) return fixedMinutes_;
    using namespace std::chrono;
    const date::sys_seconds instant{seconds{floorDiv(utcUs, kUsPerSecond)}};
    return static_cast<int>(duration_cast<minutes>(zoneOf(zone_)->get_info(instant).offset).count());
}

CallClock::CallClock(const std::optional<RecordingTime>& start, const std::optional<TimeZoneRule>& zone)
    : start_(start), zone_(zone) {
    if (!start_) return;
    // The reading's own offset comes before the zone. With neither, startUtcUs_ stays empty and
    // calls get local times only.
    if (std::optional<int> off = start_->utcOffsetMinutes()) {
        startUtcUs_ = start_->wallMicroseconds() - *off * kUsPerMinute;
    } else if (zone_) {
        startUtcUs_ =
            start_->wallMicroseconds() - zone_->offsetAtLocalMinutes(start_->wallMicroseconds()) * kUsPerMinute;
    }
}

std::optional<RecordingTime> CallClock::localAt(double seconds) const {
    if (!start_) return std::nullopt;
    // A reading with its own offset keeps it (the recorder's clock); one placed
    // by a zone takes the zone's offset at the call's instant.
    if (start_->utcOffsetMinutes() || !zone_) return start_->plusSeconds(seconds);
    // startUtcUs_ is set here: the constructor fills it whenever there is a start and a zone.
    // Counting in UTC carries a call over a clock change: a Europe/Berlin start at 02:59:50+02:00
    // on 2024-10-27 is 00:59:50Z, and a call 20 s later, at 01:00:10Z, reads 02:00:10+01:00.
    const int64_t utc = *startUtcUs_ + static_cast<int64_t>(std::llround(seconds * 1e6));
    const int off = zone_->offsetAtUtcMinutes(utc);
    return RecordingTime::fromWall(utc + off * kUsPerMinute, off, false);
}

CallTime CallClock::at(double seconds) const {
    CallTime t;
    const std::optional<RecordingTime> local = localAt(seconds);
    if (!local || !std::isfinite(seconds)) return t;
    // The night below comes from the time rounded to the nearest millisecond, so that both columns
    // agree at noon: 11:59:59.9996 becomes 12:00:00.000 and belongs to the night starting that
    // day.
    t.datetime = local->iso8601Milliseconds();
    // The night of the reading as written (to the millisecond).
    t.night = nightOf(floorDiv(local->wallMicroseconds() + 500, 1000) * 1000);
    if (std::optional<int> off = local->utcOffsetMinutes()) {
        t.datetimeUtc =
            RecordingTime::fromWall(local->wallMicroseconds() - *off * kUsPerMinute, 0, true).iso8601Milliseconds();
    }
    return t;
}

// Noon is the border: 03:00 on 12 May less 12 h is 15:00 on 11 May, so the night is 11 May, while
// 12:00 on 12 May already starts the night of 12 May.
int64_t nightDayOf(int64_t wallUs) { return floorDiv(wallUs - 12 * 3600 * kUsPerSecond, kUsPerDay); }

std::string nightOf(int64_t wallUs) { return dateText(nightDayOf(wallUs)); }

std::string dateText(int64_t days) {
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

}  // namespace batsift
