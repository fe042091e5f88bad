// The detector settings as a researcher sees them: key, caption, unit of the
// stored value, default, and the range a value must lie in to be accepted by
// the settings dialog and the settings command.
#pragma once

#include <string>
#include <vector>

namespace batsift {

struct SettingInfo {
    const char* key;
    const char* caption;
    const char* unit;         // unit of the stored value
    const char* defaultText;  // the value the detector uses when the key is absent
    double minimum;           // accepted range when typing a value
    double maximum;
    bool isBool;
    bool isInteger;
};

const std::vector<SettingInfo>& detectorSettings();
const SettingInfo* findSetting(const std::string& key);

// Checks a typed value for key: a number within the range (or a boolean word
// for the boolean key). On success returns true and the text to store: the
// number as typed, so that it is rounded once, when it is read.
bool validateSetting(const SettingInfo& info, const std::string& text, std::string* normalised, std::string* error);

}  // namespace batsift
