/*
 * Turns ISO 8601 text into a wall-clock reading in microseconds with an optional UTC offset, and
 * writes it back with milliseconds. Parsing moves one cursor, pos, from left to right through
 * small helpers that advance it only when they match, and gives nullopt at the first thing that
 * does not fit. The offset is carried beside the reading and is never added to it, so shifting and
 * formatting work on the reading alone.
 */
#include "sources/RecordingTime.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace batsift {
namespace {

constexpr int64_t kUsPerSecond = 1000000;
constexpr int64_t kUsPerDay = 86400 * kUsPerSecond;

// Reads exactly n digits at text[pos]; false when they are not all digits.
bool digits(std::string_view text, size_t& pos, size_t n, int* value) {
    // A failure at any point leaves both pos and *value as they were. Callers ask for at most 4
    // digits, so v cannot overflow.
    if (pos + n > text.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += n;
    *value = v;
    return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// Integer division rounds toward zero; this takes off 1 when the signs differ and there is a
// remainder, so floorDiv(-1, 1000) is -1 and not 0. Times before 1970 depend on it.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::optional<RecordingTime> RecordingTime::parse(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    size_t pos = 0;
    int y, mo, d, h, mi, s;
    if (!digits(text, pos, 4, &y) || !expect(text, pos, '-') || !digits(text, pos, 2, &mo) ||
        !expect(text, pos, '-') || !digits(text, pos, 2, &d)) {
        return std::nullopt;
    }
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != ' ')) return std::nullopt;
    ++pos;
    if (!digits(text, pos, 2, &h) || !expect(text, pos, ':') || !digits(text, pos, 2, &mi) ||
        !expect(text, pos, ':') || !digits(text, pos, 2, &s)) {
        return std::nullopt;
    }
    // A leap second (60) is taken as the first second of the next minute.
    if (h > 23 || mi > 59 || s > 60) return std::nullopt;
    int64_t micro = 0;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        // The first digit is worth 100000 microseconds, so ".5" gives 500000. After six digits
        // scale is 0 and further ones add nothing: ".1234567" gives 123456.
        int64_t scale = 100000;
        size_t n = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            micro += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
            ++n;
        }
        if (n == 0) return std::nullopt;
    }
    const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                          std::chrono::day{static_cast<unsigned>(d)}};
    // Refuses days such as 30 February, which passed the digit checks; it has to come before the
    // conversion to sys_days.
    if (!ymd.ok()) return std::nullopt;
    RecordingTime t;
    const int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
    // The time of day is at most 86400 seconds, so 23:59:60 runs over into 00:00:00 of the next
    // day without a special case.
    t.wallUs_ = days * kUsPerDay + ((h * 60 + mi) * 60 + s) * kUsPerSecond + micro;
    if (pos == text.size()) return t;
    if (text[pos] == 'Z' && pos + 1 == text.size()) {
        t.offsetMinutes_ = 0;
        t.zulu_ = true;
        return t;
    }
    if (text[pos] != '+' && text[pos] != '-') return std::nullopt;
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!digits(text, pos, 2, &oh)) return std::nullopt;
    if (pos < text.size()) {
        // The result is ignored because the colon is optional: "+05:30" and "+0530" both give 330.
        // A colon with nothing after it still fails on the missing digits.
        expect(text, pos, ':');
        if (!digits(text, pos, 2, &om) || pos != text.size()) return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    t.offsetMinutes_ = sign * (oh * 60 + om);
    return t;
}

RecordingTime RecordingTime::fromWall(int64_t wallUs, std::optional<int> offsetMinutes, bool zulu) {
    RecordingTime t;
    t.wallUs_ = wallUs;
    t.offsetMinutes_ = offsetMinutes;
    // "Z" is kept only with a known offset of 0, since the flag wins over the offset when the time
    // is written.
    t.zulu_ = zulu && offsetMinutes == 0;
    return t;
}

RecordingTime RecordingTime::plusSeconds(double seconds) const {
    RecordingTime t = *this;
    t.wallUs_ += static_cast<int64_t>(std::llround(seconds * 1e6));
    return t;
}

std::string RecordingTime::iso8601Milliseconds() const {
    // Milliseconds rounded to nearest (a half up), carried into the seconds.
    const int64_t ms = floorDiv(wallUs_ + 500, 1000);
    const int64_t days = floorDiv(ms, 86400000);
    // With days rounded down this lies in 0 to 86399999 even before 1970: a reading of -1000 µs
    // gives ms -1, day -1 and 23:59:59.999 on 1969-12-31.
    const int64_t msOfDay = ms - days * 86400000;
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(msOfDay / 3600000), static_cast<int>(msOfDay / 60000 % 60),
                  static_cast<int>(msOfDay / 1000 % 60), static_cast<int>(msOfDay % 1000));
    std::string out = buf;
    if (zulu_) {
        out += "Z";
    } else if (offsetMinutes_) {
        const int m = *offsetMinutes_;
        // The sign is written once and both parts come from the absolute value, so -210 becomes
        // "-03:30".
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", m < 0 ? '-' : '+', std::abs(m) / 60, std::abs(m) % 60);
        out += buf;
    }
    return out;
}

}  // namespace batsift
