// CSV as the call tables hold it (RFC 4180): fields with a comma, a quote or
// a line break are quoted, a quote inside doubled; records end in '\n'.
//
// Plain functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace batsift {

// s as one field: unchanged, or quoted when it holds ',', '"', '\r' or '\n'.
std::string csvField(const std::string& s);

// The records of a CSV text: each without its line break, quotes kept, so
// that a record is written back byte for byte. False when the text ends
// inside a quoted field.
bool splitCsvRecords(const std::string& text, std::vector<std::string_view>* records);

// Field `column` of a record, unquoted; nothing when the record is shorter.
std::optional<std::string> csvFieldAt(std::string_view record, size_t column);

}  // namespace batsift
