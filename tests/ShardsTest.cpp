/*
 * Checks how a folder of recordings is divided into N shards: the text form "K/N", the rule that
 * places each recording by its middle byte, and the properties that hold for randomly made
 * folders. folderOf turns bare sizes into recordings and shardSizes reduces the ranges from
 * shardRanges to a count per shard, so the tables can be read as plain numbers. The random test
 * also holds shardRange, asked for one shard, against the same entry of shardRanges.
 */
#include "archive/Shards.h"

#include <gtest/gtest.h>

#include <random>

namespace batsift {
namespace {

std::vector<Recording> folderOf(const std::vector<uint64_t>& sizes) {
    std::vector<Recording> folder;
    for (size_t i = 0; i < sizes.size(); ++i) folder.push_back({"r" + std::to_string(i) + ".wav", sizes[i]});
    return folder;
}

// Keeps one count per shard in shard order, with 0 for an empty range, so a recording that lands
// in the wrong shard changes the result even when the total stays right.
std::vector<size_t> shardSizes(const std::vector<uint64_t>& sizes, uint32_t count) {
    std::vector<size_t> counts;
    for (const IndexRange& r : shardRanges(folderOf(sizes), count)) counts.push_back(r.size());
    return counts;
}

TEST(ShardText, ReadsKOfNAndRefusesTheRest) {
    struct Row {
        const char* text;
        std::optional<Shard> expected;
    };
    const Row rows[] = {
        {"1/1", Shard{1, 1}},
        {"2/8", Shard{2, 8}},
        {"8/8", Shard{8, 8}},
        {"03/10", Shard{3, 10}},
        {"4294967295/4294967295", Shard{4294967295u, 4294967295u}},
        {"", std::nullopt},
        {"2", std::nullopt},
        {"/4", std::nullopt},
        {"2/", std::nullopt},
        {"0/4", std::nullopt},
        {"5/4", std::nullopt},
        {"1/0", std::nullopt},
        {"0/0", std::nullopt},
        {"-1/4", std::nullopt},
        {"+1/4", std::nullopt},
        {" 1/4", std::nullopt},
        {"1/4 ", std::nullopt},
        {"1/4/4", std::nullopt},
        {"1.0/4", std::nullopt},
        {"a/b", std::nullopt},
        {"1/4294967296", std::nullopt},
    };
    for (const Row& row : rows) {
        std::string error;
        EXPECT_EQ(parseShard(row.text, &error), row.expected) << "'" << row.text << "'";
        if (row.expected) {
            // An accepted text must come back unchanged, except that numbers are written without
            // leading zeros: "03/10" is expected as "3/10", hence the skipped first character.
            EXPECT_EQ(shardText(*row.expected), std::string(row.text[0] == '0' ? row.text + 1 : row.text));
        } else {
            // Quotes included, so a stray blank as in '1/4 ' can be seen in the message.
            EXPECT_NE(error.find(std::string("'") + row.text + "'"), std::string::npos) << error;
        }
    }
    std::string error;
    parseShard("5/4", &error);
    EXPECT_EQ(error, "shard '5/4': K must be from 1 to N");
    // 2/0 breaks the rule for K as well, yet the message must name N.
    parseShard("2/0", &error);
    EXPECT_EQ(error, "shard '2/0': N must be at least 1");
}

TEST(ShardSplit, RecordingsGoToTheShareHoldingTheirMiddleByte) {
    // 2^63 bytes. Four recordings of half, half, half / 2 and half / 2 total 1.5 x 2^64, which 64
    // bits would wrap to 2^63. Unwrapped, each of two shares is 1.5 x half; the second recording's
    // middle is exactly there, so it opens shard 2 and the counts are 1 and 3.
    constexpr uint64_t half = uint64_t(1) << 63;
    struct Row {
        std::vector<uint64_t> sizes;
        uint32_t count;
        std::vector<size_t> expected;  // recordings in shard 1, 2, ...
    };
    const Row rows[] = {
        {{100, 100, 100, 100}, 1, {4}},
        {{100, 100, 100, 100}, 2, {2, 2}},
        {{100, 100, 100, 100}, 4, {1, 1, 1, 1}},
        // Middles 50, 150, 250, 350 of 400 against shares of 133.3.
        {{100, 100, 100, 100}, 3, {1, 2, 1}},
        // More shards than recordings: middles 50 and 150 of 200 fall in shares 2 and 4.
        {{100, 100}, 4, {0, 1, 0, 1}},
        // One large recording fills its share and most of the next.
        {{1000, 10, 10, 10}, 2, {1, 3}},
        {{10, 10, 1000, 10}, 3, {2, 1, 1}},
        // A middle on a share's first byte belongs to that share.
        {{0, 100, 0}, 2, {1, 2}},
        {{}, 3, {0, 0, 0}},
        // Nothing to weigh: split by count.
        {{0, 0, 0}, 2, {2, 1}},
        {{0, 0, 0, 0, 0}, 5, {1, 1, 1, 1, 1}},
        // Regression: the folder's total past 2^64 bytes must not wrap.
        {{half, half, half / 2, half / 2}, 2, {1, 3}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(shardSizes(row.sizes, row.count), row.expected)
            << "recordings " << row.sizes.size() << ", shards " << row.count;
    }
}

// Every list: the shards tile the list in order, and no shard holds more than
// its share plus one recording.
TEST(ShardSplit, ShardsTileTheListAndBalanceBytes) {
    // A fixed seed gives the same folders on each run, so the trial number in a failure message
    // leads back to its case.
    std::mt19937_64 random(18);
    for (int trial = 0; trial < 500; ++trial) {
        // Between 0 and 59 recordings against 1 to 12 shards, so empty folders and more shards
        // than recordings can both come up.
        std::vector<uint64_t> sizes(random() % 60);
        uint64_t largest = 0;
        for (uint64_t& s : sizes) {
            s = random() % 4 == 0 ? 0 : random() % 2000000000;
            largest = std::max(largest, s);
        }
        const uint32_t count = 1 + static_cast<uint32_t>(random() % 12);
        const std::vector<Recording> folder = folderOf(sizes);
        const std::vector<IndexRange> ranges = shardRanges(folder, count);
        ASSERT_EQ(ranges.size(), count);
        uint64_t total = 0;
        for (uint64_t s : sizes) total += s;
        size_t next = 0;
        for (uint32_t k = 0; k < count; ++k) {
            // Each shard must begin where the one before ended, which rules out gaps and overlaps;
            // the check after the loop adds that the last one reaches the end of the list.
            ASSERT_EQ(ranges[k].begin, next) << "trial " << trial << " shard " << k + 1;
            ASSERT_GE(ranges[k].end, ranges[k].begin);
            next = ranges[k].end;
            uint64_t bytes = 0;
            for (size_t i = ranges[k].begin; i < ranges[k].end; ++i) bytes += sizes[i];
            if (total > 0) {
                // A recording whose middle lies in the share sticks out by at most half its size
                // at either end, together one largest recording. The 1 makes up for the division
                // rounding down.
                EXPECT_LE(bytes, total / count + 1 + largest) << "trial " << trial;
            }
            EXPECT_EQ(shardRange(folder, Shard{k + 1, count}), ranges[k]);
        }
        ASSERT_EQ(next, sizes.size()) << "trial " << trial;
    }
}

// parseShard refuses such numbers, but a Shard can also be filled in directly; it then gets no
// recordings instead of another shard's.
TEST(ShardSplit, ShardOutsideItsCountIsEmpty) {
    const std::vector<Recording> folder = folderOf({1, 2, 3});
    EXPECT_EQ(shardRange(folder, Shard{0, 2}).size(), 0u);
    EXPECT_EQ(shardRange(folder, Shard{3, 2}).size(), 0u);
}

}  // namespace
}  // namespace batsift
