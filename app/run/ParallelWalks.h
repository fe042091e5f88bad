// Walks of several sources at once: starting them in the order of their list,
// and their text in that order, whatever order they finish in.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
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
// returns false once it fails; nothing more is written then. Any thread.
class OrderedText {
public:
    OrderedText(size_t sources, std::function<bool(const std::string&)> sink, std::string preamble = "");
    void append(size_t source, const std::string& text);
    void finish(size_t source);
    void flushPreamble();
    bool broken() const;

private:
    void write(const std::string& text);  // under mutex_

    mutable std::mutex mutex_;
    std::function<bool(const std::string&)> sink_;
    std::string preamble_;
    bool preambleWritten_ = false;
    bool broken_ = false;
    size_t head_ = 0;
    std::vector<std::string> waiting_;
    std::vector<bool> finished_;
};

}  // namespace batsift
