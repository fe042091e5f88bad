// The event detector's feed: a walk's blocks given one after the other come
// out as the spans a detector wants, each block with the context before and
// after it that the source has, as soon as that context has come in.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "detector/EventDetector.h"
#include "run/EventFeed.h"

using namespace batsift;

namespace {

SampleBlock blockOf(const std::vector<int16_t>& s, int64_t first, int64_t count) {
    return SampleBlock::fromBytes(s.data() + first, static_cast<size_t>(count) * 2);
}

}  // namespace

TEST(EventFeed, SpansAreTheSourceAroundEachBlock) {
    const int64_t rate = 500000;
    const int64_t ctx = EventDetector::contextSamples(rate);
    const int64_t total = 700001;
    std::vector<int16_t> s(static_cast<size_t>(total));
    for (int64_t i = 0; i < total; ++i) s[static_cast<size_t>(i)] = static_cast<int16_t>(i * 7919 % 65536 - 32768);
    // Blocks much shorter than the context, about as long, longer than it, and the whole source.
    for (int64_t blockSamples : std::vector<int64_t>{1000, 50000, ctx, ctx + 1, 300000, total}) {
        auto owned = std::make_unique<EventFeed>(rate);
        EventFeed& feed = *owned;
        std::vector<EventFeed::Span> spans;
        for (int64_t first = 0; first < total; first += blockSamples) {
            const int64_t count = std::min(blockSamples, total - first);
            feed.add(static_cast<uint64_t>(first) * 2, blockOf(s, first, count));
            for (EventFeed::Span& sp : feed.take(false)) {
                // Handed out as soon as the context after it is in, not before.
                EXPECT_GE(first + count, std::min(total, sp.span.blockFirst + sp.span.blockSamples + ctx));
                EXPECT_LT(first, sp.span.blockFirst + sp.span.blockSamples + ctx) << blockSamples;
                spans.push_back(std::move(sp));
            }
            EXPECT_LE(feed.waiting(), static_cast<size_t>(ctx / blockSamples + 2));
        }
        for (EventFeed::Span& sp : feed.take(true)) spans.push_back(std::move(sp));
        EXPECT_EQ(feed.waiting(), 0u);
        ASSERT_EQ(static_cast<int64_t>(spans.size()), (total + blockSamples - 1) / blockSamples) << blockSamples;
        // Spans hold their blocks: they are gathered after the feed has gone,
        // every other one into one buffer used again (as a detector's thread does).
        owned.reset();
        std::vector<int16_t> reused(3, -1);
        for (size_t k = 0; k < spans.size(); ++k) {
            EventFeed::Span& sp = spans[k];
            const int64_t first = static_cast<int64_t>(k) * blockSamples;
            const int64_t count = std::min(blockSamples, total - first);
            const int64_t from = std::max<int64_t>(0, first - ctx), to = std::min(total, first + count + ctx);
            const EventSpan& e = k % 2 ? sp.pointTo(reused) : sp.pointTo();
            EXPECT_EQ(sp.offset, static_cast<uint64_t>(first) * 2);
            EXPECT_EQ(e.blockFirst, first);
            EXPECT_EQ(e.blockSamples, count);
            EXPECT_EQ(e.firstSample, from);
            ASSERT_EQ(e.sampleCount, to - from) << blockSamples << " block " << k;
            EXPECT_TRUE(std::equal(e.samples, e.samples + e.sampleCount, s.begin() + from)) << k;
            EXPECT_EQ(e.rateHz, rate);
        }
    }
}

// A block that does not follow the one before starts a stream of its own:
// the spans waiting go out with the context they have, and no span reaches
// across the gap.
TEST(EventFeed, AGapStartsAStreamOfItsOwn) {
    const int64_t rate = 250000;
    std::vector<int16_t> s(400000, 5);
    EventFeed feed(rate);
    feed.add(0, blockOf(s, 0, 100000));
    EXPECT_TRUE(feed.take(false).empty());
    feed.add(2 * 250000, blockOf(s, 250000, 100000));  // samples 100000 .. 250000 skipped
    std::vector<EventFeed::Span> first = feed.take(false);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].span.firstSample, 0);
    EXPECT_EQ(first[0].span.sampleCount, 100000);
    std::vector<EventFeed::Span> rest = feed.take(true);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].span.firstSample, 250000);
    EXPECT_EQ(rest[0].span.blockFirst, 250000);
    EXPECT_EQ(rest[0].span.sampleCount, 100000);
}
