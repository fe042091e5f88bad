// CSV as the tables hold it (RFC 4180): fields with a comma, a quote or a
// line break are quoted, a quote inside doubled; records end in '\n' (a
// reader also takes "\r\n").
//
// Plain functions: any thread. CsvReader walks a text held by the caller; the
// fields of the record just read stay valid until the next call of next().
// One thread per reader.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace batsift {

// s as one field: unchanged, or quoted when it holds ',', '"', '\r' or '\n'.
std::string csvField(std::string_view s);

// The records of a CSV text: each without its line break, quotes kept, so
// that a record is written back byte for byte. False when the text ends
// inside a quoted field.
bool splitCsvRecords(const std::string& text, std::vector<std::string_view>* records);

// Field `column` of a record, unquoted; nothing when the record is shorter.
std::optional<std::string> csvFieldAt(std::string_view record, size_t column);

// A table read record by record.
class CsvReader {
public:
    explicit CsvReader(std::string_view text) : text_(text) {}

    // The next record's fields; false at the end of the text. A record whose
    // quoted field is not closed sets broken() and ends the walk.
    bool next(std::vector<std::string_view>* fields);
    bool broken() const { return broken_; }
    // The number of the record last read, from 1 (the header).
    size_t recordNumber() const { return record_; }

private:
    std::string_view text_;
    size_t pos_ = 0;
    size_t record_ = 0;
    bool broken_ = false;
    std::deque<std::string> unquoted_;  // fields whose quotes had to be undone
};

// The columns of a header record, by name.
class CsvColumns {
public:
    explicit CsvColumns(const std::vector<std::string_view>& header);
    // The index of column name, or nothing.
    std::optional<size_t> find(std::string_view name) const;

private:
    std::vector<std::string> names_;
};

// Field i of a record, or "" when the record is shorter.
inline std::string_view fieldAt(const std::vector<std::string_view>& fields, std::optional<size_t> i) {
    return i && *i < fields.size() ? fields[*i] : std::string_view{};
}

}  // namespace batsift
