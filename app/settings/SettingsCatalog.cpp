/*
 * Holds one static table describing the detector's settings and answers questions about it. A
 * typed value takes a path through three steps: findSetting turns the key into a row,
 * validateSetting checks the text against that row and yields the text to store, and
 * runOverrideNote supplies a warning where a stored value would not last. Nothing here reads or
 * writes the settings store. The table is the only shared state and is constant once built.
 */
#include "settings/SettingsCatalog.h"

#include <cmath>
#include <cstdio>

#include "base/SettingsStore.h"

namespace batsift {

const std::vector<SettingInfo>& detectorSettings() {
    // Built on the first call and kept until the program ends, so references and row pointers
    // handed out stay valid. Rows are filled by position in the order of SettingInfo's fields;
    // swapping the two limits or the two flags would still compile.
    static const std::vector<SettingInfo> table = {
        {"zcwindowsize", "Length of the line fit over zero crossings", "microseconds", "400", 2, 100000, false, true},
        {"srwindowsize", "Search window (kept, not used)", "microseconds", "200", 0, 100000, false, true},
        {"zcmse", "Largest mean squared error of a zero-crossing fit", "samples squared", "2", 0, 1e6, false, false},
        {"smooth", "Largest irregularity of a call-like window", "samples", "2", 0, 1000, false, false},
        {"samplehi", "Smallest span of crossings in a call-like window", "samples", "200", 0, 250, false, true},
        {"zfthreshold", "Level for the coarse scan (a run stores 1.5)", "percent of full scale", "4", 0, 100, false, false},
        {"mincalldist", "Smallest gap between calls", "milliseconds", "50", 0, 10000, false, true},
        {"mincalllength", "Shortest call", "milliseconds", "0.75", 0, 1000, false, false},
        {"backmse", "Back-fit error limit (kept, not used)", "kHz squared", "0.16", 0, 1e6, false, false},
        {"formse", "Largest error of a call segmentation fit", "kHz squared", "0.1", 0, 1e6, false, false},
        {"srahead", "Trace points per segmentation fit", "count", "6", 1, 1000, false, true},
        {"mincallint", "Largest gap inside one call", "milliseconds", "0.2", 0, 1000, false, false},
        {"hystThres", "Hysteresis level, share of the quietest peak x 2", "percent", "50", 0, 1000, false, false},
        {"useHyst", "Measure the hysteresis level from each block", "true/false", "true", 0, 1, true, false},
        {"ampThres", "Fixed hysteresis level when not measured", "percent of full scale", "4", 0, 100, false, false},
        // The event detector (EventDetector.h).
        {"eventLowKhz", "Events: lower edge of the band", "kHz", "15", 0, 500, false, false},
        {"eventHighKhz", "Events: upper edge of the band (at most half the rate)", "kHz", "150", 0, 500, false, false},
        {"eventStartDb", "Events: level over the noise floor that starts an event", "dB", "13", 3, 60, false, false},
        {"eventEndDb", "Events: level over the noise floor an event keeps (at most the start)", "dB", "11", 0, 60, false,
         false},
        {"eventMinMs", "Events: shortest event", "milliseconds", "0.5", 0, 50, false, false},
        {"eventMaxMs", "Events: longest event; longer sound is steady noise", "milliseconds", "100", 1, 100, false, false},
        {"eventGapMs", "Events: longest gap bridged inside an event", "milliseconds", "2", 0, 10, false, false},
        {"eventEchoMs", "Events: an echo this close to its call is part of it", "milliseconds", "15", 0, 20, false, false},
        {"eventMinSnrDb", "Events: least level of an event's peak over the noise floor", "dB", "14", 0, 60, false, false},
    };
    return table;
}

// Returns null for an unknown key, so a caller must test the result before passing the row on by
// reference.
const SettingInfo* findSetting(const std::string& key) {
    for (const SettingInfo& s : detectorSettings()) {
        // Compares the characters, not the pointers, and is case-sensitive: "hystthres" does not
        // find "hystThres".
        if (key == s.key) return &s;
    }
    return nullptr;
}

std::string runOverrideNote(const std::string& key, const std::string& value) {
    if (key != "zfthreshold") return std::string();
    // The value goes into the example command as given, without a range check here.
    const std::string v = value.empty() ? "VALUE" : value;
    return "Every run stores 1.5 under zfthreshold when it starts (walks of 'batsift calls' and 'batsift scan' "
           "use 1.5 likewise), so a stored level lasts only until the next start. For a walk with another level: "
           "batsift calls SOURCE --set zfthreshold=" + v + " (scan takes --set too).";
}

// Either output pointer may be null. Only the one matching the result is written: on failure
// normalised keeps its old content, on success error does.
bool validateSetting(const SettingInfo& info, const std::string& text, std::string* normalised, std::string* error) {
    std::optional<double> v = parseSettingNumber(text);
    if (info.isBool) {
        // The missing value is tested first, since reading an empty optional is undefined. Boolean
        // rows return from this branch, so their limits are not consulted.
        if (!v || (*v != 0.0 && *v != 1.0)) {
            if (error) *error = std::string(info.key) + " takes true or false";
            return false;
        }
        if (normalised) *normalised = *v != 0.0 ? "true" : "false";
        return true;
    }
    if (!v) {
        if (error) *error = std::string(info.key) + " takes a number, not '" + text + "'";
        return false;
    }
    if (*v < info.minimum || *v > info.maximum) {
        char buf[160];
        // Limits print in %g form, so 1e6 appears as "1e+06" while 100000 stays in full.
        std::snprintf(buf, sizeof buf, "%s must lie between %g and %g %s", info.key, info.minimum, info.maximum,
                      info.unit);
        if (error) *error = buf;
        return false;
    }
    // Tests the value, not the spelling: 400.5 truncates to 400 and is refused, while 400.0
    // passes.
    if (info.isInteger && std::trunc(*v) != *v) {
        if (error) *error = std::string(info.key) + " takes a whole number";
        return false;
    }
    // Stored as typed (without surrounding blanks): every reader rounds the
    // decimal text itself, once, to the precision it reads.
    if (normalised) {
        // For " 0.75 " the first non-blank is at 1 and the last at 4, giving a length of 4 and the
        // text "0.75".
        const size_t b = text.find_first_not_of(" \t\r\n");
        const size_t e = text.find_last_not_of(" \t\r\n");
        *normalised = text.substr(b, e - b + 1);
    }
    return true;
}

}  // namespace batsift
