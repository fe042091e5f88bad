#include "run/EventFeed.h"

#include <algorithm>

namespace batsift {

EventFeed::EventFeed(int64_t rateHz) : rate_(rateHz), context_(EventDetector::contextSamples(rateHz)) {}

void EventFeed::add(uint64_t offset, const SampleBlock& block) {
    const int64_t first = static_cast<int64_t>(offset / 2);
    const int64_t count = block.sampleCount();
    const int64_t bufEnd = bufFirst_ + static_cast<int64_t>(buf_.size());
    if ((!buf_.empty() || !pending_.empty()) && first != bufEnd) {
        release(true);
        buf_.clear();
    }
    if (buf_.empty()) bufFirst_ = first;
    buf_.insert(buf_.end(), block.samples(), block.samples() + count);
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
    const int64_t bufEnd = bufFirst_ + static_cast<int64_t>(buf_.size());
    while (!pending_.empty()) {
        const Pending p = pending_.front();
        if (!atEnd && bufEnd < p.first + p.count + context_) break;
        const int64_t from = std::max(bufFirst_, p.first - context_);
        const int64_t to = std::min(bufEnd, p.first + p.count + context_);
        Span s;
        s.offset = p.offset;
        s.samples.assign(buf_.begin() + (from - bufFirst_), buf_.begin() + (to - bufFirst_));
        s.span.sampleCount = to - from;
        s.span.firstSample = from;
        s.span.blockFirst = p.first;
        s.span.blockSamples = p.count;
        s.span.rateHz = rate_;
        ready_.push_back(std::move(s));
        pending_.pop_front();
    }
    // What the waiting blocks (or the next one) still need before them.
    const int64_t keepFrom = (pending_.empty() ? bufEnd : pending_.front().first) - context_;
    if (keepFrom > bufFirst_) {
        const int64_t drop = std::min<int64_t>(keepFrom - bufFirst_, static_cast<int64_t>(buf_.size()));
        buf_.erase(buf_.begin(), buf_.begin() + drop);
        bufFirst_ += drop;
    }
}

}  // namespace batsift
