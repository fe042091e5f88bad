#include "files/Csv.h"

namespace batsift {

std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

bool splitCsvRecords(const std::string& text, std::vector<std::string_view>* records) {
    bool inQuotes = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            inQuotes = !inQuotes;
        } else if (text[i] == '\n' && !inQuotes) {
            records->emplace_back(text.data() + start, i - start);
            start = i + 1;
        }
    }
    if (start < text.size()) records->emplace_back(text.data() + start, text.size() - start);
    return !inQuotes;
}

std::optional<std::string> csvFieldAt(std::string_view record, size_t column) {
    size_t current = 0;
    std::string value;
    bool inQuotes = false;
    for (size_t i = 0; i < record.size(); ++i) {
        const char c = record[i];
        if (inQuotes) {
            if (c == '"' && i + 1 < record.size() && record[i + 1] == '"') {
                if (current == column) value += '"';
                ++i;
            } else if (c == '"') {
                inQuotes = false;
            } else if (current == column) {
                value += c;
            }
        } else if (c == '"') {
            inQuotes = true;
        } else if (c == ',') {
            if (current == column) return value;
            ++current;
        } else if (current == column && c != '\r') {
            value += c;
        }
    }
    if (current == column) return value;
    return std::nullopt;
}

}  // namespace batsift
