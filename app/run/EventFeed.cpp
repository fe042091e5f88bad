/*
 * Turns blocks given in order into spans with context on both sides. add() shares a block in held_
 * and queues it in pending_; release() moves queued blocks, oldest first, to ready_ once enough
 * samples follow them, and take() empties ready_. pointTo() later joins a span's pieces in one
 * buffer.
 */
#include "run/EventFeed.h"

#include <algorithm>
#include <cstring>

namespace batsift {

EventFeed::EventFeed(int64_t rateHz) : rate_(rateHz), context_(EventDetector::contextSamples(rateHz)) {}

const EventSpan& EventFeed::Span::pointTo(std::vector<int16_t>& buffer) {
    buffer.resize(static_cast<size_t>(span.sampleCount));
    const int64_t from = span.firstSample, to = span.firstSample + span.sampleCount;
    for (const Piece& p : pieces) {
        // The overlap of span and piece, in samples of the source: a span from 900 to 2100 and a
        // block from 0 to 1000 give 900 to 1000, copied to the buffer's start from the block's
        // sample 900.
        const int64_t a = std::max(from, p.first);
        const int64_t b = std::min(to, p.first + p.block->sampleCount());
        if (a >= b) continue;
        std::memcpy(buffer.data() + (a - from), p.block->samples() + (a - p.first), static_cast<size_t>(b - a) * 2);
    }
    span.samples = buffer.data();
    return span;
}

void EventFeed::add(uint64_t offset, std::shared_ptr<const SampleBlock> block) {
    const int64_t first = static_cast<int64_t>(offset / 2);
    const int64_t count = block->sampleCount();
    if ((!held_.empty() || !pending_.empty()) && first != heldEnd()) {
        release(true);
        held_.clear();
    }
    if (held_.empty()) streamFirst_ = first;
    if (count > 0) held_.push_back(Held{first, count, std::move(block)});
    pending_.push_back(Pending{offset, first, count});
    release(false);
}

std::vector<EventFeed::Span> EventFeed::take(bool atEnd) {
    if (atEnd) release(true);
    std::vector<Span> out;
    out.swap(ready_);
    return out;
}

void EventFeed::release(bool atEnd) {
    const int64_t end = heldEnd();
    while (!pending_.empty()) {
        const Pending p = pending_.front();
        // With a context of 100, a block of samples 0 to 999 waits until the held samples reach
        // 1100.
        if (!atEnd && end < p.first + p.count + context_) break;
        // At a stream's edges the context is cut short, so that the span covers only samples that
        // are held.
        const int64_t from = std::max(streamFirst_, p.first - context_);
        const int64_t to = std::min(end, p.first + p.count + context_);
        Span s;
        s.offset = p.offset;
        for (const Held& h : held_) {
            if (h.first + h.count <= from || h.first >= to) continue;
            s.pieces.push_back(Span::Piece{h.first, h.block});
        }
        s.span.sampleCount = to - from;
        s.span.firstSample = from;
        s.span.blockFirst = p.first;
        s.span.blockSamples = p.count;
        s.span.rateHz = rate_;
        ready_.push_back(std::move(s));
        pending_.pop_front();
    }
    // What the waiting blocks (or the next one) still need before them:
    // blocks that end before it are let go.
    const int64_t keepFrom = (pending_.empty() ? end : pending_.front().first) - context_;
    while (!held_.empty() && held_.front().first + held_.front().count <= keepFrom) held_.pop_front();
}

}  // namespace batsift
