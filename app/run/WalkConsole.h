// What the walks of one command tell on standard error: one message at a time,
// the progress line cleared first; and on a terminal one progress line over
// every source, each weighing by its size.
//
// Any thread: the walks of a folder's recordings call it at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "run/AnalysisRun.h"

namespace batsift {

class WalkConsole {
public:
    // err: standard error; progressLine: draw the progress line (a terminal);
    // weights: each source's size; afterBlock: called after each block of any
    // source (tests interrupt a walk at a chosen block with it).
    WalkConsole(std::ostream& err, bool progressLine, std::vector<double> weights,
                std::function<void(const RunStats&)> afterBlock = {});

    // "batsift: MESSAGE" on a line of its own.
    void say(const std::string& message);
    void clearLine();
    // Source i has walked `fraction` of its bytes to analyse, `bytes` of them.
    void progress(size_t i, double fraction, uint64_t bytes, const RunStats& stats);
    void finished(size_t i);
    // Seconds since the console was made.
    double seconds() const;
    void afterBlock(const RunStats& stats) const {
        if (afterBlock_) afterBlock_(stats);
    }

private:
    struct Share {
        double weight = 1, fraction = 0;
        uint64_t bytes = 0, calls = 0, files = 0;
    };
    using Clock = std::chrono::steady_clock;
    void draw();  // under mutex_

    std::ostream& err_;
    bool progressLine_;
    std::function<void(const RunStats&)> afterBlock_;
    std::mutex mutex_;
    std::vector<Share> shares_;
    Clock::time_point started_;
    Clock::time_point lastDraw_{};
    bool drawn_ = false;
};

}  // namespace batsift
