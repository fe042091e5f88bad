/*
 * Quotes fields for CSV and reads CSV text back with small quote-tracking scans. Two paths lead
 * in: splitCsvRecords cuts a text into raw records from which csvFieldAt unquotes one field, while
 * CsvReader walks the text once and hands out all fields of a record. CsvColumns keeps copies of
 * the header names, so it outlives the views it was built from, and turns a name into a field
 * index.
 */
#include "files/Csv.h"

namespace batsift {

std::string csvField(std::string_view s) {
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
    std::string out = "\"";
    for (char c : s) {
        // A quote is written twice and the whole field wrapped, so a"b becomes "a""b".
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
            // A doubled quote flips this twice and leaves it as it was, so a line break counts as
            // a record's end only outside quotes.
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
            // The pair is tested before the single quote; otherwise the first of two would close
            // the field.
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
    // The last field has no comma after it, so it is returned here; an empty record still has an
    // empty field 0.
    if (current == column) return value;
    return std::nullopt;
}

bool CsvReader::next(std::vector<std::string_view>* fields) {
    fields->clear();
    unquoted_.clear();
    if (broken_ || pos_ >= text_.size()) return false;
    // Counted before parsing, so after a broken record recordNumber() gives that record's number.
    ++record_;
    const size_t n = text_.size();
    while (true) {
        if (pos_ < n && text_[pos_] == '"') {
            // A quoted field: up to the quote not followed by another.
            const size_t begin = ++pos_;
            bool doubled = false;
            while (true) {
                const size_t q = text_.find('"', pos_);
                if (q == std::string_view::npos) {
                    broken_ = true;
                    return false;
                }
                if (q + 1 < n && text_[q + 1] == '"') {
                    doubled = true;
                    pos_ = q + 2;
                    continue;
                }
                pos_ = q + 1;
                break;
            }
            std::string_view raw = text_.substr(begin, pos_ - 1 - begin);
            if (doubled) {
                // The fields are views, so unquoted text needs storage that stays put: a deque's
                // emplace_back leaves its earlier strings where they are, which a vector would
                // not.
                std::string& u = unquoted_.emplace_back();
                for (size_t i = 0; i < raw.size(); ++i) {
                    u += raw[i];
                    if (raw[i] == '"') ++i;
                }
                raw = u;
            }
            fields->push_back(raw);
            // Text between the closing quote and the separator is kept out.
            while (pos_ < n && text_[pos_] != ',' && text_[pos_] != '\n') ++pos_;
        } else {
            size_t end = pos_;
            while (end < n && text_[end] != ',' && text_[end] != '\n') ++end;
            std::string_view f = text_.substr(pos_, end - pos_);
            // A '\r' is dropped only as part of the record's end; one before a comma stays in the
            // field.
            if (!f.empty() && f.back() == '\r' && (end == n || text_[end] == '\n')) f.remove_suffix(1);
            fields->push_back(f);
            pos_ = end;
        }
        if (pos_ >= n) return true;
        // After a comma the loop runs again even at the end of the text, so "a," gives two fields,
        // the second empty.
        if (text_[pos_++] == '\n') return true;
    }
}

CsvColumns::CsvColumns(const std::vector<std::string_view>& header) {
    for (std::string_view h : header) names_.emplace_back(h);
    // A byte-order mark before the first name (a table saved by a spreadsheet).
    if (!names_.empty() && names_[0].rfind("\xEF\xBB\xBF", 0) == 0) names_[0].erase(0, 3);
}

std::optional<size_t> CsvColumns::find(std::string_view name) const {
    // The match is exact, and the first of two equal names wins.
    for (size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) return i;
    }
    return std::nullopt;
}

}  // namespace batsift
