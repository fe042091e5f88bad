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

// For a key whose stored value every run replaces at its start ("zfthreshold",
// which each run of the window stores as 1.5 and each walk uses as 1.5): a
// note that says so and how to give one walk another value, with value in the
// example ("VALUE" when empty). Empty for every other key.
std::string runOverrideNote(const std::string& key, const std::string& value = std::string());

// Checks a typed value for key: a number within the range (or a boolean word
// for the boolean key). On success returns true and the text to store: the
// number as typed, so that it is rounded once, when it is read.
bool validateSetting(const SettingInfo& info, const std::string& text, std::string* normalised, std::string* error);

}  // namespace batsift
