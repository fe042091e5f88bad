// GUANO, the metadata of bat recordings: a "guan" chunk of UTF-8 text that
// begins "GUANO|Version: 1.0" and holds one "Key: value" line per field. A key
// may carry a namespace before a '|' ("WA|Serial"); a newline inside a value
// is written as the two characters "\n".
//
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sources/BlockSource.h"

namespace batsift {

using GuanoFields = std::vector<std::pair<std::string, std::string>>;

// The fields of a chunk's text in their order, "GUANO|Version" included: one
// per line that holds a ':', key and value trimmed of spaces, "\n" in values
// turned back into newlines. Lines without ':', carriage returns and the NUL
// bytes that pad a chunk are passed over.
GuanoFields parseGuano(std::string_view text);

// The text of a chunk: "GUANO|Version: 1.0" first (a "GUANO|Version" among the
// fields is not repeated), then "key: value" per field, each line ending in a
// newline.
std::string formatGuano(const GuanoFields& fields);

// The value of key, or nothing.
std::optional<std::string> guanoValue(const GuanoFields& fields, std::string_view key);

// What a run's extract (a WAV file of blocks of a source) is.
struct ExtractDescription {
    uint64_t samples = 0;           // 16-bit samples in the file
    uint64_t firstOffsetBytes = 0;  // where its first block starts in the source
    uint64_t blocks = 0;
    std::optional<uint64_t> calls;  // the calls found in those blocks, when counted
};

// The GUANO fields of an extract of source: Samplerate (the source's real
// rate: the extract is written at it), Length in seconds, TE 1, Timestamp (the
// source's plus the first block's time, when the source has one), Make, Model
// and Loc Position copied from the source, and batsift's own: the source's
// absolute path, the first block's offset, the channel (of a source with
// several), the number of blocks, the calls and the program's version.
GuanoFields extractGuano(const SourceInfo& source, const ExtractDescription& extract);

}  // namespace batsift
