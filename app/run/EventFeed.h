// The blocks of a walk as one stream for the event detector (EventDetector.h).
//
// The event detector measures a block from a span that reaches its context
// (EventDetector::contextSamples) before and after the block, so that an
// event crossing a block's end is measured whole, once, by the block where it
// starts. The feed keeps the blocks given to it, as read (before the
// zero-crossing detector removes a block's DC offset: the feed shares each
// block, const, and the walk gives the zero-crossing detector a copy of its
// own), and hands out a block's span once the samples after it have come in:
// the next block, or several when blocks are shorter than the context. At the
// end of the data (or when the walk stops reading) take(true) hands out the
// rest, with what there is after them.
//
// Blocks are given in source order. A block that does not follow the one
// before (a gap in the offsets) starts a stream of its own: the spans waiting
// are handed out first, with the context they have.
//
// A span holds the blocks it covers, shared; its samples are gathered into
// one buffer by pointTo(), on the thread that detects, so that the thread
// feeding the blocks copies nothing.
//
// Memory: the blocks from the context before the oldest waiting block to the
// newest, and the blocks held by spans not yet detected.
//
// Threads: one thread at a time feeds; a span, once taken, may go to another
// thread (the blocks it shares are never changed).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "base/SampleBlock.h"
#include "detector/EventDetector.h"

namespace batsift {

class EventFeed {
public:
    explicit EventFeed(int64_t rateHz);

    // A block's span, ready to detect: span.samples is null until pointTo()
    // gathers the samples, so that the span may be moved freely.
    struct Span {
        // A block the span covers: its first sample in the source, shared.
        struct Piece {
            int64_t first = 0;
            std::shared_ptr<const SampleBlock> block;
        };
        uint64_t offset = 0;  // the block's offset in bytes
        std::vector<Piece> pieces;
        std::vector<int16_t> samples;
        EventSpan span;
        // Gathers the span's samples into buffer (resized to them) and points
        // the span at them.
        const EventSpan& pointTo(std::vector<int16_t>& buffer);
        // The same into the span's own buffer.
        const EventSpan& pointTo() { return pointTo(samples); }
    };

    // The next block of the walk, starting at byte offset, as read: the feed
    // keeps it shared, and it must not change afterwards.
    void add(uint64_t offset, std::shared_ptr<const SampleBlock> block);
    // The same with a copy of block.
    void add(uint64_t offset, const SampleBlock& block) { add(offset, std::make_shared<const SampleBlock>(block)); }
    // The spans complete so far, in block order; with atEnd all the blocks waiting.
    std::vector<Span> take(bool atEnd);
    // Blocks given and not yet taken.
    size_t waiting() const { return pending_.size(); }

private:
    struct Pending {
        uint64_t offset;
        int64_t first;
        int64_t count;
    };
    struct Held {
        int64_t first;
        int64_t count;
        std::shared_ptr<const SampleBlock> block;
    };
    void release(bool atEnd);
    int64_t heldEnd() const { return held_.empty() ? streamFirst_ : held_.back().first + held_.back().count; }

    int64_t rate_;
    int64_t context_;
    std::deque<Held> held_;     // consecutive blocks of the current stream, in order
    int64_t streamFirst_ = 0;   // the current stream's first sample
    std::deque<Pending> pending_;
    std::vector<Span> ready_;
};

}  // namespace batsift
