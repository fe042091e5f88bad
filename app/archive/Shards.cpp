/*
 * Reads and prints shard numbers of the form K/N, divides a folder's listing into N runs of
 * recordings with about equal bytes, and words the first difference between two listings. The
 * division depends only on the listing and N, so shards that work apart from the same listing get
 * ranges that cover it without overlap.
 */
#include "archive/Shards.h"

#include <charconv>

namespace batsift {

std::optional<Shard> parseShard(std::string_view text, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<Shard> {
        if (error) *error = "shard '" + std::string(text) + "': " + why;
        return std::nullopt;
    };
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return fail("not K/N (shard K of N, e.g. 2/8)");
    // The digits are checked first because from_chars stops at the first other character without
    // an error: "2x" would read as 2. This also turns away "2/8/1", whose second half is "8/1".
    auto number = [](std::string_view digits, uint32_t* value) {
        if (digits.empty()) return std::errc::invalid_argument;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::errc::invalid_argument;
        }
        return std::from_chars(digits.data(), digits.data() + digits.size(), *value).ec;
    };
    Shard shard;
    const std::errc k = number(text.substr(0, slash), &shard.index);
    const std::errc n = number(text.substr(slash + 1), &shard.count);
    if (k == std::errc::result_out_of_range || n == std::errc::result_out_of_range) return fail("number too large");
    if (k != std::errc() || n != std::errc()) return fail("not K/N (shard K of N, e.g. 2/8)");
    if (shard.count == 0) return fail("N must be at least 1");
    if (shard.index < 1 || shard.index > shard.count) return fail("K must be from 1 to N");
    return shard;
}

std::string shardText(Shard shard) {
    return std::to_string(shard.index) + "/" + std::to_string(shard.count);
}

std::vector<IndexRange> shardRanges(const std::vector<Recording>& folder, uint32_t count) {
    using Wide = unsigned __int128;  // N * 2 * T needs more than 64 bits for large folders
    std::vector<IndexRange> ranges(count);
    // Leaves before count - 1 below could wrap around.
    if (count == 0) return ranges;
    Wide total = 0;
    for (const Recording& r : folder) total += r.size_bytes;

    // Zero-based shard of recording i; never decreases along the list.
    Wide before = 0;
    auto shardOf = [&](size_t i) -> uint32_t {
        Wide k;
        if (total == 0) {
            // With no bytes to weigh, recordings are spread by position: three empty ones over two
            // shards go to 0, 0 and 1.
            k = Wide(count) * i / folder.size();
        } else {
            // A recording goes to the shard whose share of the bytes holds its midpoint. Sizes
            // 100, 100, 200 over two shards give 200/800, 600/800 and 1200/800, so shards 0, 0 and
            // 1.
            k = Wide(count) * (2 * before + folder[i].size_bytes) / (2 * total);
        }
        // Carries the running sum to the next call, so shardOf has to be called once for each
        // recording, in order.
        before += folder[i].size_bytes;
        // An empty recording at the end of the list has its midpoint at the total, which gives k
        // == count; it belongs to the last shard.
        return k >= count ? count - 1 : static_cast<uint32_t>(k);
    };
    // Each shard's range begins where the one before it ended.
    for (size_t i = 0; i < folder.size(); ++i) {
        const uint32_t k = shardOf(i);
        ranges[k].end = i + 1;
    }
    size_t next = 0;
    for (IndexRange& range : ranges) {
        range.begin = next;
        // A shard that received no recording becomes an empty range at this point. One recording
        // over three shards goes to shard 1, and the ranges are [0, 0), [0, 1) and [1, 1).
        if (range.end < next) range.end = next;
        next = range.end;
    }
    return ranges;
}

// Shard numbers start at 1 and the ranges at 0. A number outside 1 to N gives a default range.
IndexRange shardRange(const std::vector<Recording>& folder, Shard shard) {
    if (shard.index < 1 || shard.index > shard.count) return {};
    return shardRanges(folder, shard.count)[shard.index - 1];
}

// Meant for listings that differ: when one is the start of the other, or both are equal, the
// answer is just the two lengths.
std::string listingDifference(const std::vector<Recording>& a, const std::vector<Recording>& b) {
    auto quoted = [](const std::string& s) { return "'" + s + "'"; };
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i].path != b[i].path) return "recording " + std::to_string(i + 1) + " is " + quoted(a[i].path) + ", not " + quoted(b[i].path);
        if (a[i].size_bytes != b[i].size_bytes) {
            return quoted(a[i].path) + " has " + std::to_string(a[i].size_bytes) + " bytes, not " + std::to_string(b[i].size_bytes);
        }
        if (a[i].excluded != b[i].excluded) {
            return quoted(a[i].path) + (a[i].excluded ? " is excluded, not walked" : " is walked, not excluded");
        }
    }
    return std::to_string(a.size()) + " recordings, not " + std::to_string(b.size());
}

}  // namespace batsift
