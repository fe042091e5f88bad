// Sunrise and sunset for a place and a date, by the NOAA solar calculator's
// algorithm (after Meeus, Astronomical Algorithms): the sun's declination and
// the equation of time from the date's Julian century, the hour angle at which
// the sun's centre is 0.833° below the horizon (refraction and the sun's
// radius), one refinement at the first estimate's time. Within about a minute
// between the polar circles.
//
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace batsift {

struct SunEvents {
    // Minutes after 00:00 UTC of the date (may fall outside 0..1440 far from
    // Greenwich); nothing when the sun does not rise or set that day.
    std::optional<double> sunriseUtcMin, sunsetUtcMin;
    bool alwaysUp = false;    // midnight sun
    bool alwaysDown = false;  // polar night
};

// days: the date as days from 1970-01-01; latitude north and longitude east
// in degrees.
SunEvents sunEvents(int64_t days, double latitudeDeg, double longitudeDeg);

struct GeoPosition {
    double latitudeDeg = 0, longitudeDeg = 0;
};

// GUANO "Loc Position": "latitude longitude" in decimal degrees, separated by
// spaces (a comma between them is accepted too); nothing when it does not read
// or lies outside ±90/±180.
std::optional<GeoPosition> parseLocPosition(std::string_view text);

}  // namespace batsift
