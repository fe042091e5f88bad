/*
 * Converts between the text of a GUANO chunk and an ordered list of key and value pairs. Parsing
 * cuts the text into lines, splits each at its first colon and undoes the newline escape;
 * formatting puts the escape back and repairs invalid UTF-8. Duplicate keys stay in the list, and
 * the lookup settles which one counts.
 */
#include "sources/Guano.h"

#include "base/Utf8.h"

namespace batsift {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string unescape(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        // Only a backslash followed by n is an escape; another backslash, or one at the very end,
        // is copied as it stands.
        if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += v[i];
        }
    }
    return out;
}

std::string escape(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\n') {
            out += "\\n";
        } else if (c != '\r') {
            out += c;
        }
    }
    return out;
}

}  // namespace

GuanoFields parseGuano(std::string_view text) {
    GuanoFields fields;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string line;
        for (char c : text.substr(pos, end - pos)) {
            if (c != '\r' && c != '\0') line += c;
        }
        pos = end + 1;
        // The first colon splits, so "Timestamp: 10:20:30" gives the value "10:20:30".
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view key = trim(std::string_view(line).substr(0, colon));
        if (key.empty()) continue;
        fields.emplace_back(std::string(key), unescape(trim(std::string_view(line).substr(colon + 1))));
    }
    return fields;
}

std::string formatGuano(const GuanoFields& fields) {
    std::string text = "GUANO|Version: 1.0\n";
    for (const auto& [key, value] : fields) {
        if (key == "GUANO|Version") continue;
        text += validUtf8(key) + ": " + escape(validUtf8(value)) + "\n";
    }
    return text;
}

std::optional<std::string> guanoValue(const GuanoFields& fields, std::string_view key) {
    std::optional<std::string> found;
    for (const auto& [k, v] : fields) {
        // No early exit: the last duplicate wins, as in openRecordingSource, where later metadata
        // values overwrite earlier ones.
        if (k == key) found = v;
    }
    return found;
}

}  // namespace batsift
