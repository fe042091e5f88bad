// GUANO, the metadata of bat recordings: a "guan" chunk of UTF-8 text that
// begins "GUANO|Version: 1.0" and holds one "Key: value" line per field. A key
// may carry a namespace before a '|' ("WA|Serial"); a newline inside a value
// is written as the two characters "\n".
//
// Plain functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace batsift {

using GuanoFields = std::vector<std::pair<std::string, std::string>>;

// The fields of a chunk's text in their order, "GUANO|Version" included: one
// per line that holds a ':', key and value trimmed of spaces, "\n" in values
// turned back into newlines. Lines without ':', carriage returns and the NUL
// bytes that pad a chunk are passed over.
GuanoFields parseGuano(std::string_view text);

// The text of a chunk: "GUANO|Version: 1.0" first (a "GUANO|Version" among the
// fields is not repeated), then "key: value" per field, each line ending in a
// newline. Always valid UTF-8, as GUANO must be: a byte of a key or value that
// is not is written as U+FFFD (base/Utf8.h).
std::string formatGuano(const GuanoFields& fields);

// The value of key, or nothing.
std::optional<std::string> guanoValue(const GuanoFields& fields, std::string_view key);

}  // namespace batsift
