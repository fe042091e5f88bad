// Key/value store of the detector settings.
//
// Values are kept as text, as a user would type them ("400", "1.5", "true").
// A key whose text is not a finite number (or a boolean word, for the boolean
// reader) reads as absent, so the detector falls back to its default.
//
// Readers give nothing for an absent key, else follow one rule each:
//   intValue   - the number truncated toward zero, saturated to the 32-bit range
//   floatValue - the decimal text rounded once to the nearest 32-bit float
//   boolValue  - "true"/"yes" true, "false"/"no" false, a number true when non-zero
//
// Implementations decide where values live (memory for tests and one-off
// headless runs, QSettings for the window). Not thread-safe by itself: the
// detector reads it under its measuring lock, and writers are the main thread
// or a command before it starts measuring.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace batsift {

class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    // The stored text for key, or nothing when the key is absent.
    virtual std::optional<std::string> objectForKey(const std::string& key) const = 0;
    virtual void setObject(const std::string& key, const std::string& value) = 0;
    virtual void removeObject(const std::string& key) = 0;

    std::optional<int32_t> intValue(const std::string& key) const;
    std::optional<float> floatValue(const std::string& key) const;
    std::optional<bool> boolValue(const std::string& key) const;

    // Stores a 32-bit float as the shortest text that reads back as the same float.
    void setFloat(const std::string& key, float value);

private:
    std::optional<double> numberForKey(const std::string& key) const;
};

// Parses the text of a stored value: a finite decimal number, or a boolean word
// (true/yes = 1, false/no = 0). Anything else is not a number.
std::optional<double> parseSettingNumber(const std::string& text);

// Truncates toward zero and saturates to the int32 range; NaN gives 0.
int32_t saturatingTruncToInt32(double v);
// Truncates toward zero and saturates to the int64 range; NaN gives 0.
int64_t saturatingTruncToInt64(double v);

// A store kept in memory only: tests and headless runs with overrides.
class MemorySettingsStore : public SettingsStore {
public:
    MemorySettingsStore() = default;
    // Copies every key of another store that holds one of the given keys.
    static MemorySettingsStore copyOf(const SettingsStore& other, const std::vector<std::string>& keys);

    std::optional<std::string> objectForKey(const std::string& key) const override;
    void setObject(const std::string& key, const std::string& value) override;
    void removeObject(const std::string& key) override;

private:
    std::map<std::string, std::string> values_;
};

}  // namespace batsift
