/*
 * Measures events one block at a time by joining the samples before it, the block and the samples
 * after it into one span for the detector. The samples before come from the caller or from the
 * tail kept by the previous call, so calls in source order carry their context along. The buffers
 * are reused between calls.
 */
#include "run/StepEvents.h"

#include <algorithm>

namespace batsift {

StepEvents::StepEvents(const SettingsStore& store, int64_t rateHz)
    : detector_(store), rate_(rateHz), context_(EventDetector::contextSamples(rateHz)) {}

std::shared_ptr<const BlockEvents> StepEvents::measure(uint64_t offset, const SampleBlock& block,
                                                       const SampleBlock& after, const SampleBlock* before) {
    // Samples are 16 bits wide, so byte offset 1000 is sample 500.
    const int64_t first = static_cast<int64_t>(offset / 2);
    const int64_t count = block.sampleCount();
    if (before) {
        const int64_t n = std::min<int64_t>(context_, before->sampleCount());
        tail_.assign(before->samples() + (before->sampleCount() - n), before->samples() + before->sampleCount());
    } else if (first != tailEnd_) {
        // The tail fits only a block that starts exactly where the last one ended. The initial -1
        // matches no block.
        tail_.clear();
    }
    span_.assign(tail_.begin(), tail_.end());
    span_.insert(span_.end(), block.samples(), block.samples() + count);
    // Taken before the read-ahead is added, so that those samples stay out of the next tail.
    const int64_t upToEnd = static_cast<int64_t>(span_.size());
    const int64_t ahead = std::min<int64_t>(context_, after.sampleCount());
    span_.insert(span_.end(), after.samples(), after.samples() + ahead);
    EventSpan span;
    span.samples = span_.data();
    span.sampleCount = static_cast<int64_t>(span_.size());
    span.firstSample = first - static_cast<int64_t>(tail_.size());
    span.blockFirst = first;
    span.blockSamples = count;
    span.rateHz = rate_;
    auto events = std::make_shared<BlockEvents>(detector_.detect(span));
    // The context of the next block: the last samples up to this block's end.
    const int64_t keep = std::min<int64_t>(context_, upToEnd);
    // Cutting from the span rather than the block keeps the context full after short blocks: with
    // a context of 100, a tail of 100 and a block of 50, the new tail is 50 old samples and the 50
    // new ones.
    tail_.assign(span_.begin() + (upToEnd - keep), span_.begin() + upToEnd);
    tailEnd_ = first + count;
    return events;
}

}  // namespace batsift
