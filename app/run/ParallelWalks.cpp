/*
 * Runs one job per source on a few threads and puts their text back in list order. Workers draw
 * source numbers from one shared counter, so walks start in order though they may end in another.
 * In OrderedText one mutex guards the head, the waiting texts and the calls to the sink. Each
 * source needs its finish(), even without text, or everything after it stays in memory.
 */
#include "run/ParallelWalks.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace batsift {

void forEachSource(size_t count, unsigned parallel, const std::function<bool()>& stop,
                   const std::function<void(size_t)>& walk) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (;;) {
            if (stop && stop()) return;
            const size_t i = next.fetch_add(1);
            if (i >= count) return;
            walk(i);
        }
    };
    // With count 3 and parallel 8, three threads run; parallel 0 counts as 1, and a single worker
    // uses the caller's thread.
    const unsigned threads = static_cast<unsigned>(std::min<size_t>(std::max(parallel, 1u), count));
    if (threads <= 1) {
        worker();
        return;
    }
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (std::thread& t : pool) t.join();
}

OrderedText::OrderedText(size_t sources, std::function<bool(const std::string&)> sink, std::string preamble)
    : sink_(std::move(sink)),
      preamble_(std::move(preamble)),
      waiting_(sources),
      waitingFrom_(sources, 0),
      finished_(sources, false) {}

void OrderedText::write(const std::string& text, size_t source, uint64_t block) {
    // Empty text returns before the preamble, so a source with nothing waiting does not bring out
    // the header.
    if (broken_ || text.empty()) return;
    if (!preambleWritten_) {
        preambleWritten_ = true;
        if (!preamble_.empty() && !sink_(preamble_)) {
            broken_ = true;
            break_ = Break{source, 0};
            return;
        }
    }
    if (!sink_(text)) {
        broken_ = true;
        break_ = Break{source, block};
    }
}

void OrderedText::append(size_t source, const std::string& text, uint64_t block) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (source == head_) {
        write(text, source, block);
    } else {
        if (waiting_[source].empty()) waitingFrom_[source] = block;
        waiting_[source] += text;
    }
}

void OrderedText::finish(size_t source) {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_[source] = true;
    // If 1 and 2 finished before 0, finish(0) writes both in turn and stops at 3, whose text so
    // far goes out too.
    while (head_ < finished_.size() && finished_[head_]) {
        ++head_;
        if (head_ < waiting_.size()) {
            write(waiting_[head_], head_, waitingFrom_[head_]);
            // The swap gives the memory back, which clear() need not do.
            std::string().swap(waiting_[head_]);
        }
    }
}

void OrderedText::flushPreamble() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (preambleWritten_ || broken_) return;
    preambleWritten_ = true;
    if (!preamble_.empty() && !sink_(preamble_)) broken_ = true;
}

bool OrderedText::broken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return broken_;
}

std::optional<OrderedText::Break> OrderedText::brokenAt() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!broken_) return std::nullopt;
    return break_;
}

}  // namespace batsift
