#include "base/SettingsStore.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace batsift {

namespace {

// The text without surrounding blanks.
std::string trimmed(const std::string& raw) {
    const size_t b = raw.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    const size_t e = raw.find_last_not_of(" \t\r\n");
    return raw.substr(b, e - b + 1);
}

}  // namespace

std::optional<double> parseSettingNumber(const std::string& raw) {
    // Surrounding blanks are tolerated; the rest must be one number.
    const std::string text = trimmed(raw);
    if (text.empty()) return std::nullopt;
    if (text == "true" || text == "yes" || text == "YES" || text == "TRUE") return 1.0;
    if (text == "false" || text == "no" || text == "NO" || text == "FALSE") return 0.0;
    // strtod would accept "inf", "nan" and hex floats; a setting is a decimal number.
    for (char ch : text) {
        bool ok = (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' || ch == '+' || ch == 'e' || ch == 'E';
        if (!ok) return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || end == text.c_str()) return std::nullopt;
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

int32_t saturatingTruncToInt32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

int64_t saturatingTruncToInt64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

std::optional<double> SettingsStore::numberForKey(const std::string& key) const {
    std::optional<std::string> text = objectForKey(key);
    if (!text) return std::nullopt;
    return parseSettingNumber(*text);
}

std::optional<int32_t> SettingsStore::intValue(const std::string& key) const {
    if (std::optional<double> v = numberForKey(key)) return saturatingTruncToInt32(*v);
    return std::nullopt;
}

std::optional<float> SettingsStore::floatValue(const std::string& key) const {
    std::optional<std::string> text = objectForKey(key);
    if (!text) return std::nullopt;
    std::optional<double> v = parseSettingNumber(*text);
    if (!v) return std::nullopt;
    // The decimal text rounded to float once: through a double first, a value
    // near the middle of two floats could round to the other one.
    const std::string t = trimmed(*text);
    char* end = nullptr;
    const float f = std::strtof(t.c_str(), &end);
    if (end == t.c_str() + t.size() && std::isfinite(f)) return f;
    return static_cast<float>(*v);  // a boolean word, or a number beyond the float range
}

std::optional<bool> SettingsStore::boolValue(const std::string& key) const {
    if (std::optional<double> v = numberForKey(key)) return *v != 0.0;
    return std::nullopt;
}

void SettingsStore::setFloat(const std::string& key, float value) {
    // %.9g always round-trips a float; try shorter forms first so 1.5 stays "1.5".
    char buf[32];
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(buf, nullptr) == value) break;
    }
    setObject(key, buf);
}

MemorySettingsStore MemorySettingsStore::copyOf(const SettingsStore& other,
                                                const std::vector<std::string>& keys) {
    MemorySettingsStore copy;
    for (const std::string& key : keys) {
        if (std::optional<std::string> v = other.objectForKey(key)) copy.setObject(key, *v);
    }
    return copy;
}

std::optional<std::string> MemorySettingsStore::objectForKey(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MemorySettingsStore::setObject(const std::string& key, const std::string& value) {
    values_[key] = value;
}

void MemorySettingsStore::removeObject(const std::string& key) {
    values_.erase(key);
}

}  // namespace batsift
