// The event detector for a run driven one block at a time (the window's tick).
//
// A tick shows and keeps a block as soon as it is read, so there is no look-
// ahead: a block's events are measured from the context before it (the tail
// of the blocks read before, EventDetector::contextSamples() at most) up to
// its own end. An event that reaches the block's end is measured up to there,
// and the block is kept for it; the next block lists it again among its
// carried events, so that block is kept too. Blocks given out of order (after
// navigation, or a block not following the one before) start a new context.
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

    // The events of the block starting at byte offset.
    std::shared_ptr<const BlockEvents> measure(uint64_t offset, const SampleBlock& block);

private:
    EventDetector detector_;
    int64_t rate_;
    int64_t context_;
    std::vector<int16_t> tail_;  // the samples just before tailEnd_
    int64_t tailEnd_ = -1;       // source sample after the tail; -1: none yet
    std::vector<int16_t> span_;
};

}  // namespace batsift
