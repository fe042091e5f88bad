// What a run tells as it goes.
#pragma once

#include <string>

#include "base/ByteRange.h"
#include "run/RunRecords.h"

namespace batsift {

// Receives what a run does, in source order, on the thread that drives it.
class RunReporter {
public:
    virtual ~RunReporter() = default;
    virtual void blockMeasured(const MeasuredBlock& /*b*/) {}
    virtual void fileWritten(const WriteReport& /*w*/) {}
    virtual void writeFailed(const WriteReport& /*w*/) {}
    // Bytes of a block that could not be read; the block was measured with zeros there.
    virtual void unreadable(const ByteRange& /*r*/, const std::string& /*error*/) {}
    // Nothing more can be read from offset on (the source has gone, or a long
    // stretch in a row is unreadable); the run ends.
    virtual void sourceGone(uint64_t /*offset*/, const std::string& /*error*/) {}
    // The data ended before the source's size at the start.
    virtual void sourceShrank(uint64_t /*endedAt*/, uint64_t /*expectedEnd*/) {}
    // A recording ends before its header says (RunStats::damage): the bytes
    // `missing` cannot be read; what was there is walked.
    virtual void sourceDamaged(const ByteRange& /*missing*/, const std::string& /*damage*/) {}
};

}  // namespace batsift
