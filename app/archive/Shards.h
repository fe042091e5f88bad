// Splitting a folder's recordings into N shards, one for each machine.
//
// The recordings come in the folder's order, the order a one-machine walk
// takes them. Shard K of N (K from 1 to N) is a contiguous run of that list
// holding about total/N of the bytes: with T the folder's total bytes and
// before_i the bytes of the recordings ahead of recording i, recording i goes
// to the shard whose share [(K-1)T/N, KT/N) holds its middle byte
// before_i + size_i/2, that is
//     K - 1 = floor(N * (2*before_i + size_i) / (2*T)), at most N - 1,
// in exact integer arithmetic. Middles only grow along the list, so shards are
// contiguous and in order, every recording is in exactly one, and any machine
// that lists the same folder gets the same shards. A shard may be empty (N
// larger than the count, or one recording larger than several shares). When
// T is 0 the split is by count: K - 1 = floor(N * i / count).
//
// Plain functions of their arguments; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace batsift {

// One recording of a folder: its path relative to the folder, its size, and
// whether the walk leaves it out (--exclude).
struct Recording {
    std::string path;
    uint64_t size_bytes = 0;
    bool excluded = false;

    bool operator==(const Recording&) const = default;
};

// Shard `index` of `count`, written "K/N"; 1 <= index <= count.
struct Shard {
    uint32_t index = 1;
    uint32_t count = 1;

    bool operator==(const Shard&) const = default;
};

// Reads "K/N": two whole numbers in decimal digits only, 1 <= K <= N. On
// failure returns nothing and, when error is given, a message naming the text.
std::optional<Shard> parseShard(std::string_view text, std::string* error);

// "K/N".
std::string shardText(Shard shard);

// Indices [begin, end) into the folder's list.
struct IndexRange {
    size_t begin = 0;
    size_t end = 0;

    size_t size() const { return end - begin; }
    bool operator==(const IndexRange&) const = default;
};

// The ranges of all `count` shards of the list, shard K at [K - 1]; count >= 1.
std::vector<IndexRange> shardRanges(const std::vector<Recording>& folder, uint32_t count);

// The range of one shard of the list.
IndexRange shardRange(const std::vector<Recording>& folder, Shard shard);

// Where listing a first differs from listing b, for a message ("recording 3
// is 'x.wav', not 'y.wav'"); meant for listings that differ.
std::string listingDifference(const std::vector<Recording>& a, const std::vector<Recording>& b);

}  // namespace batsift
