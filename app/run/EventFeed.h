// The blocks of a walk as one stream for the event detector (EventDetector.h).
//
// The event detector measures a block from a span that reaches its context
// (EventDetector::contextSamples) before and after the block, so that an
// event crossing a block's end is measured whole, once, by the block where it
// starts. The feed keeps the samples of the blocks given to it, as read
// (before the zero-crossing detector removes a block's DC offset in place),
// and hands out a block's span once the samples after it have come in: the
// next block, or several when blocks are shorter than the context. At the end
// of the data (or when the walk stops reading) take(true) hands out the rest,
// with what there is after them.
//
// Blocks are given in source order. A block that does not follow the one
// before (a gap in the offsets) starts a stream of its own: the spans waiting
// are handed out first, with the context they have.
//
// Memory: the context before the oldest waiting block, the waiting blocks and
// the context after them; each span is a copy of its samples.
//
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "base/SampleBlock.h"
#include "detector/EventDetector.h"

namespace batsift {

class EventFeed {
public:
    explicit EventFeed(int64_t rateHz);

    // A block's span, ready to detect: span.samples is null until the
    // detector is called (pointTo()), so that the span may be moved freely.
    struct Span {
        uint64_t offset = 0;  // the block's offset in bytes
        std::vector<int16_t> samples;
        EventSpan span;
        const EventSpan& pointTo() {
            span.samples = samples.data();
            return span;
        }
    };

    // The next block of the walk, starting at byte offset, as read.
    void add(uint64_t offset, const SampleBlock& block);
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
    void release(bool atEnd);

    int64_t rate_;
    int64_t context_;
    std::vector<int16_t> buf_;  // source samples bufFirst_ .. bufFirst_ + size
    int64_t bufFirst_ = 0;
    std::deque<Pending> pending_;
    std::vector<Span> ready_;
};

}  // namespace batsift
