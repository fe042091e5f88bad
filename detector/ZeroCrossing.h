// Crossing events with hysteresis, the first stage of the zero-crossing trace.
//
// A sample pair (a, b) is an upward event when a <= Z < b, else a downward
// event when a > -Z >= b. Its fraction f = |a| / (|a| + |b|) (magnitudes as
// 32-bit integers, division in float) places the zero crossing between the two
// samples, whatever Z. CrossingState turns events into recorded intervals: one
// per period, between successive crossings of the level the signal crossed
// first, in the same direction.
//
// Precision: fractions, event times and intervals in float; mid-times formed
// in double and rounded to float.
#pragma once

#include <cstdint>

namespace batsift {

enum class CrossingKind { None, Up, Down };

struct CrossingEvent {
    CrossingKind kind = CrossingKind::None;
    float fraction = 0.0f;
};

inline CrossingEvent crossingEvent(int32_t a, int32_t b, int64_t Z) {
    CrossingEvent ev;
    if (a <= Z && b > Z) {
        ev.kind = CrossingKind::Up;
    } else if (a > -Z && b <= -Z) {
        ev.kind = CrossingKind::Down;
    } else {
        return ev;
    }
    // Never 0 for an event: a = b = 0 cannot be one, whatever the sign of Z.
    const int32_t ma = a < 0 ? -a : a;
    const int32_t mb = b < 0 ? -b : b;
    ev.fraction = static_cast<float>(ma) / static_cast<float>(ma + mb);
    return ev;
}

struct CrossingState {
    bool upSeen = false;
    bool downSeen = false;
    float last = 0.0f;  // L: time of the event that opened the current interval

    // Feeds the event of pair (i, i+1). Returns true when an interval is
    // recorded, with its length (samples) and mid-time (samples).
    bool onEvent(CrossingKind kind, int64_t i, float f, float* interval, float* midTime) {
        const bool up = kind == CrossingKind::Up;
        const float t = static_cast<float>(i) + f;
        if (!upSeen && !downSeen) {
            (up ? upSeen : downSeen) = true;
            last = t;
            return false;
        }
        if (upSeen && downSeen) {
            const float w = (static_cast<float>(i) - last) + f;
            *interval = w;
            *midTime = static_cast<float>(static_cast<double>(last) + 0.5 * static_cast<double>(w));
            (up ? downSeen : upSeen) = false;
            last = t;
            return true;
        }
        if (upSeen) {
            if (!up) downSeen = true;
        } else if (up) {
            upSeen = true;
        }
        return false;
    }
};

}  // namespace batsift
