// Walks of several sources at once: starting them in the order of their list,
// and their text in that order, whatever order they finish in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace batsift {

// Runs walk(i) for i = 0 .. count-1, at most `parallel` at once, starting them
// in order; none is started once stop() is true. Returns when all started have
// returned.
void forEachSource(size_t count, unsigned parallel, const std::function<bool()>& stop,
                   const std::function<void(size_t)>& walk);

// Text of several sources in the order of the sources, whatever order they
// finish in: the first unfinished source writes through at once, later ones
// wait in memory until every source before them has finished. The preamble
// (a CSV header) goes before the first text, or at flushPreamble(). The sink
// returns false once it fails; nothing more is written then, and brokenAt()
// says where the text stopped: a sink that fails takes none of the text it
// was given (TableFile drops a partial write), so every text of that source
// from that block on, and of every later source, is missing. Any thread.
class OrderedText {
public:
    OrderedText(size_t sources, std::function<bool(const std::string&)> sink, std::string preamble = "");
    // text of source's blocks from `block` on (the block's number, for brokenAt()).
    void append(size_t source, const std::string& text, uint64_t block = 0);
    void finish(size_t source);
    void flushPreamble();
    bool broken() const;

    // Where the text stopped: the first source and block whose text the sink did not take.
    struct Break {
        size_t source = 0;
        uint64_t block = 0;
    };
    std::optional<Break> brokenAt() const;

private:
    void write(const std::string& text, size_t source, uint64_t block);  // under mutex_

    mutable std::mutex mutex_;
    std::function<bool(const std::string&)> sink_;
    std::string preamble_;
    bool preambleWritten_ = false;
    bool broken_ = false;
    Break break_;
    size_t head_ = 0;
    std::vector<std::string> waiting_;
    std::vector<uint64_t> waitingFrom_;  // the block of each waiting text's first piece
    std::vector<bool> finished_;
};

}  // namespace batsift
