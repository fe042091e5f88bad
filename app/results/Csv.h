// CSV text as the tables write it (RFC 4180): fields separated by commas,
// a field holding a comma, a quote or a line break quoted, a quote inside
// doubled. Records end in "\n" or "\r\n".
//
// CsvReader walks a text held by the caller; the fields of the record just
// read stay valid until the next call of next(). One thread per reader.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace batsift {

// The field as written in a table: quoted when it must be.
std::string csvField(std::string_view s);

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
