// Bytes [start, end) of a source: what a read could not read, what a shard's
// recording left unread.
#pragma once

#include <cstdint>

namespace batsift {

struct ByteRange {
    uint64_t start = 0;
    uint64_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

}  // namespace batsift
