// The blocks of a group to be written, as they were read.
#pragma once

#include <cstddef>
#include <vector>

#include "base/SampleBlock.h"

namespace batsift {

// Blocks back to back, kept as the buffers they were read into: a group is
// written from them as they are, never copied into one buffer first.
class BlockList {
public:
    void append(SampleBlock&& block) {
        length_ += block.length();
        blocks_.push_back(std::move(block));
    }
    size_t length() const { return length_; }
    bool empty() const { return length_ == 0; }
    void clear() {
        blocks_.clear();
        length_ = 0;
    }
    const std::vector<SampleBlock>& blocks() const { return blocks_; }
    // All the bytes in one buffer (for encoders that want them so).
    SampleBlock joined() const {
        SampleBlock all;
        all.reserve(length_);
        for (const SampleBlock& b : blocks_) all.append(b);
        return all;
    }

private:
    std::vector<SampleBlock> blocks_;
    size_t length_ = 0;
};

}  // namespace batsift
