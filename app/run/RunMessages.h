// The run's messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/ByteRange.h"
#include "run/RunRecords.h"

namespace batsift {

// The run's messages, worded once for the window and the commands. Paths are
// printed with displayPath().
namespace runMessages {
// "read error at byte N of SOURCE: error": a read that failed, as every message of one begins.
std::string readFailed(const std::string& source, uint64_t offset, const std::string& error);
std::string unreadable(const std::string& source, const ByteRange& r, uint64_t blockSize, const std::string& error);
std::string sourceGone(const std::string& source, uint64_t offset, uint64_t end, uint64_t blockSize,
                       const std::string& error);
std::string shrank(const std::string& source, uint64_t endedAt, uint64_t expectedEnd);
// The same with the --skip-blocks value that reads the rest once the source is back.
std::string shrank(const std::string& source, uint64_t endedAt, uint64_t expectedEnd, uint64_t blockSize);
// A recording that ends before its header says; no --skip-blocks value: nothing past it can be read.
std::string damaged(const std::string& source, const ByteRange& missing, uint64_t blockSize,
                    const std::string& damage);
std::string writeFailed(const WriteReport& w, uint64_t blockSize);
// A skip count that reaches the end of a source of `end` bytes.
std::string skipPastEnd(const std::string& source, uint64_t skipBlocks, uint64_t end, uint64_t blockSize);
// "bytes A-B (blocks x-y)" for the source range [start, end).
std::string range(uint64_t start, uint64_t end, uint64_t blockSize);
// Several ranges as range() gives each, joined by commas.
std::string ranges(const std::vector<ByteRange>& r, uint64_t blockSize);
// "N blocks read, M with calls, K calls; F files written to FOLDER (A of them already there)"
std::string summary(const RunStats& st, const std::string& folder);
// ", E events (B blocks with events, K kept for events alone)" when the event
// detector ran, else empty: the summary's part after the calls.
std::string eventsText(const RunStats& st);
}  // namespace runMessages

}  // namespace batsift
