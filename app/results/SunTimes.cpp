/*
 * Computes sunrise and sunset in minutes of UTC and reads the position they need from text.
 * sunEvents turns the date into a Julian day and asks eventUtc for each event; that takes the
 * sun's place from sunAt and the hour angle from cosHourAngle. NaN carries "no such event" inside
 * the file and becomes an empty optional at its edge.
 */
#include "results/SunTimes.h"

#include <charconv>
#include <cmath>
#include <string>

namespace batsift {
namespace {

constexpr double kPi = 3.14159265358979323846;
double rad(double deg) { return deg * kPi / 180.0; }
double deg(double r) { return r * 180.0 / kPi; }

struct SunAt {
    double declinationDeg;
    double equationOfTimeMin;
};

// The sun's declination and the equation of time at Julian day jd.
SunAt sunAt(double jd) {
    const double t = (jd - 2451545.0) / 36525.0;                                        // Julian centuries from J2000.0
    const double l0 = std::fmod(280.46646 + t * (36000.76983 + t * 0.0003032), 360.0);  // mean longitude
    const double m = 357.52911 + t * (35999.05029 - 0.0001537 * t);                     // mean anomaly
    const double e = 0.016708634 - t * (0.000042037 + 0.0000001267 * t);                // orbit's eccentricity
    const double c = std::sin(rad(m)) * (1.914602 - t * (0.004817 + 0.000014 * t)) +
                     std::sin(rad(2 * m)) * (0.019993 - 0.000101 * t) + std::sin(rad(3 * m)) * 0.000289;
    const double omega = 125.04 - 1934.136 * t;
    const double lambda = l0 + c - 0.00569 - 0.00478 * std::sin(rad(omega));  // apparent longitude
    // The arcseconds of the mean obliquity, added below to 23° 26′: at t = 0 that is 23 + (26 +
    // 21.448 / 60) / 60 = 23.4393°.
    const double seconds = 21.448 - t * (46.8150 + t * (0.00059 - t * 0.001813));
    const double epsilon = 23.0 + (26.0 + seconds / 60.0) / 60.0 + 0.00256 * std::cos(rad(omega));  // obliquity
    SunAt s;
    s.declinationDeg = deg(std::asin(std::sin(rad(epsilon)) * std::sin(rad(lambda))));
    const double y = std::pow(std::tan(rad(epsilon) / 2.0), 2);
    const double eot = y * std::sin(2 * rad(l0)) - 2 * e * std::sin(rad(m)) +
                       4 * e * y * std::sin(rad(m)) * std::cos(2 * rad(l0)) - 0.5 * y * y * std::sin(4 * rad(l0)) -
                       1.25 * e * e * std::sin(2 * rad(m));
    // The earth turns 1° in 4 minutes (1440 / 360), which makes minutes of the angle.
    s.equationOfTimeMin = deg(eot) * 4.0;
    return s;
}

// The cosine of the hour angle at sunrise (> 1: the sun stays down; < −1: up).
double cosHourAngle(double latitudeDeg, double declinationDeg) {
    return std::cos(rad(90.833)) / (std::cos(rad(latitudeDeg)) * std::cos(rad(declinationDeg))) -
           std::tan(rad(latitudeDeg)) * std::tan(rad(declinationDeg));
}

// Minutes after 00:00 UTC of the day at jd0 (its 0h), or NaN.
double eventUtc(bool rise, double jd0, double lat, double lon) {
    // Noon UTC is the first guess of the time; the second pass takes the sun's place at the time
    // the first one found.
    double minutes = 720.0;
    for (int pass = 0; pass < 2; ++pass) {
        const SunAt s = sunAt(jd0 + minutes / 1440.0);
        const double cosHa = cosHourAngle(lat, s.declinationDeg);
        // No hour angle has such a cosine: the sun does not cross the horizon that day. Either
        // pass can end here.
        if (cosHa > 1.0 || cosHa < -1.0) return NAN;
        const double ha = deg(std::acos(cosHa)) * (rise ? 1.0 : -1.0);
        // East longitudes and the positive hour angle of a sunrise make the event earlier. At
        // latitude and longitude 0, with declination and equation of time 0, the angle is 90.833°:
        // sunrise at 720 − 363.3 = 356.7 minutes, sunset at 1083.3.
        minutes = 720.0 - 4.0 * (lon + ha) - s.equationOfTimeMin;
    }
    return minutes;
}

// Takes the number off the front of text, so that a second call goes on behind it. The plus sign
// is removed by hand because from_chars does not accept one.
bool readNumber(std::string_view& text, double* v) {
    while (!text.empty() && (text.front() == ' ' || text.front() == ',' || text.front() == '\t')) text.remove_prefix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *v);
    if (ec != std::errc{}) return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return true;
}

}  // namespace

SunEvents sunEvents(int64_t days, double latitudeDeg, double longitudeDeg) {
    SunEvents ev;
    // 2440587.5 is the Julian day of 1970-01-01 00:00 UTC; the half is there because Julian days
    // begin at noon.
    const double jd0 = static_cast<double>(days) + 2440587.5;
    const double rise = eventUtc(true, jd0, latitudeDeg, longitudeDeg);
    const double set = eventUtc(false, jd0, latitudeDeg, longitudeDeg);
    if (!std::isnan(rise)) ev.sunriseUtcMin = rise;
    if (!std::isnan(set)) ev.sunsetUtcMin = set;
    if (std::isnan(rise) || std::isnan(set)) {
        // Noon's sun decides which: above the horizon, midnight sun.
        const SunAt s = sunAt(jd0 + 0.5);
        // At latitude 80° a declination of 23.4° gives about −2.5, sun up; −23.4° gives about 2.4,
        // sun down.
        const bool up = cosHourAngle(latitudeDeg, s.declinationDeg) < -1.0;
        ev.alwaysUp = up;
        ev.alwaysDown = !up;
    }
    return ev;
}

std::optional<GeoPosition> parseLocPosition(std::string_view text) {
    GeoPosition p;
    if (!readNumber(text, &p.latitudeDeg) || !readNumber(text, &p.longitudeDeg)) return std::nullopt;
    // Trailing blanks and a carriage return are allowed; other text after the longitude refuses
    // the position.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    if (!text.empty() || std::abs(p.latitudeDeg) > 90.0 || std::abs(p.longitudeDeg) > 180.0) return std::nullopt;
    return p;
}

}  // namespace batsift
