// The event detector for a run driven one block at a time (the window's tick).
//
// A tick shows and keeps a block as soon as it is read, so it measures the
// block with the context around it at once: the tail of the blocks read
// before (EventDetector::contextSamples() at most) and the head of what
// follows, which the tick reads ahead (AnalysisRun::readAhead()), the
// detector's context after the block; none at the source's end. An event
// that crosses the block's end is thus measured whole, once, by the block
// where it starts, and the next block lists it among its carried events: the
// same events and the same blocks kept as scan's walk (EventFeed.h). Blocks
// given out of order (after navigation, or a block not following the one
// before) start a new context.
//
// Give the samples as read, before the zero-crossing detector removes the
// block's DC offset in place (EventDetector.h).
//
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/SampleBlock.h"
#include "base/SettingsStore.h"
#include "detector/EventDetector.h"

namespace batsift {

class StepEvents {
public:
    StepEvents(const SettingsStore& store, int64_t rateHz);

    // The events of the block starting at byte offset; after: the samples
    // that follow it in the source (the head of the next block, empty at the
    // end), as read.
    // before, when given: the samples just before the block, its context
    // before in place of the blocks measured before (a block out of order).
    std::shared_ptr<const BlockEvents> measure(uint64_t offset, const SampleBlock& block, const SampleBlock& after,
                                               const SampleBlock* before = nullptr);

private:
    EventDetector detector_;
    int64_t rate_;
    int64_t context_;
    std::vector<int16_t> tail_;  // the samples just before tailEnd_
    int64_t tailEnd_ = -1;       // source sample after the tail; -1: none yet
    std::vector<int16_t> span_;
};

}  // namespace batsift
