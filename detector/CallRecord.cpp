/*
 * Keeps a call's values as a list of key and value pairs in the order they were first added,
 * searched from the front. The typed getters all go through find() and convert whichever of the
 * three number types is stored.
 */
#include "detector/CallRecord.h"

#include <cassert>
#include <cmath>
#include <limits>

#include "base/SettingsStore.h"

namespace batsift {

void CallRecord::set(const std::string& key, CallValue v) {
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = v;
            return;
        }
    }
    entries_.emplace_back(key, v);
}

void CallRecord::add(const std::string& key, CallValue v) {
    // Where NDEBUG removes the assert, a repeated key would be appended and stay hidden, since
    // find() returns the first match.
    assert(!find(key));
    entries_.emplace_back(key, v);
}

const CallValue* CallRecord::find(const std::string& key) const {
    for (const auto& entry : entries_) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

int32_t CallRecord::intValue(const std::string& key) const {
    const CallValue* v = find(key);
    if (!v) return 0;
    if (auto p = std::get_if<int32_t>(v)) return *p;
    // A float loses its fraction, so 3.9 reads as 3.
    if (auto p = std::get_if<float>(v)) return saturatingTruncToInt32(*p);
    return static_cast<int32_t>(std::get<int64_t>(*v));
}

int64_t CallRecord::int64Value(const std::string& key) const {
    const CallValue* v = find(key);
    if (!v) return 0;
    if (auto p = std::get_if<int32_t>(v)) return *p;
    if (auto p = std::get_if<float>(v)) return saturatingTruncToInt64(*p);
    return std::get<int64_t>(*v);
}

float CallRecord::floatValue(const std::string& key) const {
    const CallValue* v = find(key);
    // NaN marks a missing key, and any ordering comparison with it is false.
    if (!v) return std::numeric_limits<float>::quiet_NaN();
    if (auto p = std::get_if<int32_t>(v)) return static_cast<float>(*p);
    if (auto p = std::get_if<float>(v)) return *p;
    return static_cast<float>(std::get<int64_t>(*v));
}

}  // namespace batsift
