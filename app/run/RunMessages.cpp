/*
 * Turns a run's figures, byte ranges and failures into message strings; nothing here prints, reads
 * the source or keeps state. The longer messages are put together from readFailed and range, so a
 * change of wording in either shows in the messages built on it. Ranges are half-open in bytes,
 * and block numbers come from integer division by blockSize, which must therefore not be zero.
 */
#include "run/RunMessages.h"

#include <cinttypes>
#include <cstdio>

#include "sources/BlockSource.h"

namespace batsift {

namespace runMessages {

std::string ranges(const std::vector<ByteRange>& r, uint64_t blockSize) {
    std::string text;
    // The comma goes before each range but the first, told by text still being empty; an empty
    // list gives an empty string.
    for (const ByteRange& x : r) text += (text.empty() ? "" : ", ") + range(x.start, x.end, blockSize);
    return text;
}

std::string range(uint64_t start, uint64_t end, uint64_t blockSize) {
    // Four 64-bit numbers of at most 20 digits and the fixed words need under 100 characters, so
    // nothing is cut off.
    char buf[160];
    // The end byte is printed as given, exclusive, but the last block is inclusive, hence end - 1:
    // with blocks of 1000, bytes 1000-3000 are blocks 1-2. Without the test for 0, end - 1 would
    // wrap around to a huge number.
    std::snprintf(buf, sizeof buf, "bytes %" PRIu64 "-%" PRIu64 " (blocks %" PRIu64 "-%" PRIu64 ")", start, end,
                  start / blockSize, end == 0 ? 0 : (end - 1) / blockSize);
    return buf;
}

std::string readFailed(const std::string& source, uint64_t offset, const std::string& error) {
    return "read error at byte " + std::to_string(offset) + " of " + displayPath(source) + ": " + error;
}

std::string unreadable(const std::string& source, const ByteRange& r, uint64_t blockSize, const std::string& error) {
    return readFailed(source, r.start, error) + "; " +
           range(r.start, r.end, blockSize) + " read as zeros, the rest of the block is measured and kept";
}

std::string sourceGone(const std::string& source, uint64_t offset, uint64_t end, uint64_t blockSize,
                       const std::string& error) {
    // The skip count rounds down, so the block the fault lies in is read again whole: offset 2500
    // with blocks of 1000 gives 2, which restarts at byte 2000.
    return readFailed(source, offset, error) + "; nothing more can be read, " + range(offset, end, blockSize) + " not read; continue with --skip-blocks " +
           std::to_string(offset / blockSize);
}

std::string shrank(const std::string& source, uint64_t endedAt, uint64_t expectedEnd) {
    return displayPath(source) + " ended at byte " + std::to_string(endedAt) + ", before its size at the start (" +
           std::to_string(expectedEnd) + " bytes): it shrank or was replaced during the run";
}

std::string shrank(const std::string& source, uint64_t endedAt, uint64_t expectedEnd, uint64_t blockSize) {
    return shrank(source, endedAt, expectedEnd) + "; " + range(endedAt, expectedEnd, blockSize) +
           " not read; continue with --skip-blocks " + std::to_string(endedAt / blockSize);
}

std::string damaged(const std::string& source, const ByteRange& missing, uint64_t blockSize,
                    const std::string& damage) {
    std::string text = displayPath(source) + " is damaged or cut: " + damage;
    // An empty range has no last block to name, so the clause is left out.
    if (missing.start < missing.end) text += "; " + range(missing.start, missing.end, blockSize) + " cannot be read";
    return text + "; what is there is walked, nothing after it can be read";
}

std::string writeFailed(const WriteReport& w, uint64_t blockSize) {
    return "cannot write " + displayPath(w.path) + ": " + w.error + "; source " +
           range(w.sourceStart, w.sourceEnd, blockSize) + " not saved";
}

std::string skipPastEnd(const std::string& source, uint64_t skipBlocks, uint64_t end, uint64_t blockSize) {
    // Rounded up so that a short last block counts: 2500 bytes in blocks of 1000 are 3 blocks.
    return "--skip-blocks " + std::to_string(skipBlocks) + " passes the end of " + displayPath(source) + " (" +
           std::to_string(end) + " bytes, " + std::to_string((end + blockSize - 1) / blockSize) + " blocks)";
}

std::string eventsText(const RunStats& st) {
    if (!st.eventsMeasured) return "";
    return ", " + std::to_string(st.events) + (st.events == 1 ? " event" : " events") + " (" +
           std::to_string(st.blocksWithEvents) + " blocks with events, " + std::to_string(st.blocksKeptForEvents) +
           " kept for events alone)";
}

std::string summary(const RunStats& st, const std::string& folder) {
    auto count = [](uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string text = count(st.blocksRead, "block", "blocks") + " read, " + std::to_string(st.blocksWithCalls) +
                       " with calls, " + count(st.calls, "call", "calls") + eventsText(st) + "; " +
                       count(st.filesWritten, "file", "files") + " written to " + displayPath(folder);
    // These files are counted in filesWritten too: 3 written with 1 already there means 2 new
    // ones.
    if (st.filesAlreadyThere) text += " (" + std::to_string(st.filesAlreadyThere) + " of them already there)";
    return text;
}

}  // namespace runMessages

}  // namespace batsift
