// The measures of one call: an ordered map from key text to a number.
//
// Each value keeps its kind: a 32-bit integer ("Startsample", "Sizesample"),
// a 32-bit float (times in ms, frequencies in kHz) or, for "Call", a 64-bit
// integer. Keys keep the order in which they were first set; setting an
// existing key replaces its value in place. Readers may read any kind as an
// integer (a float truncates toward zero) or as a float.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace batsift {

using CallValue = std::variant<int32_t, float, int64_t>;

class CallRecord {
public:
    void setInt(const std::string& key, int32_t v) { set(key, CallValue(v)); }
    void setFloat(const std::string& key, float v) { set(key, CallValue(v)); }
    void setInt64(const std::string& key, int64_t v) { set(key, CallValue(v)); }
    void set(const std::string& key, CallValue v);
    // Appends a key the record does not hold yet, without looking for it: for a
    // maker that knows its keys are new. The key must be absent.
    void addInt(const std::string& key, int32_t v) { add(key, CallValue(v)); }
    void addFloat(const std::string& key, float v) { add(key, CallValue(v)); }
    void add(const std::string& key, CallValue v);

    bool has(const std::string& key) const { return find(key) != nullptr; }
    const CallValue* find(const std::string& key) const;
    // Read as a 32-bit integer (floats truncate toward zero, saturated); 0 when absent.
    int32_t intValue(const std::string& key) const;
    // Read as a 64-bit integer; 0 when absent.
    int64_t int64Value(const std::string& key) const;
    // Read as a 32-bit float; NaN when absent.
    float floatValue(const std::string& key) const;

    const std::vector<std::pair<std::string, CallValue>>& entries() const { return entries_; }
    size_t size() const { return entries_.size(); }

private:
    std::vector<std::pair<std::string, CallValue>> entries_;
};

using CallList = std::vector<CallRecord>;

}  // namespace batsift
