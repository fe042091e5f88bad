#include "results/Passes.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace batsift {
namespace {

// Tables write times to the microsecond: a gap that reads as the limit joins,
// whatever the binary fractions of the two times make of it.
constexpr double kHalfMicrosecond = 0.5e-6;

}  // namespace

int PassAssignment::batPasses(const PassRule& rule) const {
    return static_cast<int>(
        std::count_if(callsInPass.begin(), callsInPass.end(), [&](int n) { return n >= rule.minCalls; }));
}

PassAssignment assignPasses(const std::vector<double>& startSeconds, const PassRule& rule) {
    PassAssignment a;
    a.passOfCall.assign(startSeconds.size(), 0);
    std::vector<size_t> order(startSeconds.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Times first (ties in the order given), the calls without a time last.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        const double tx = startSeconds[x], ty = startSeconds[y];
        if (std::isnan(tx) || std::isnan(ty)) return !std::isnan(tx) && std::isnan(ty);
        return tx < ty;
    });
    PassCounter counter(rule);
    for (size_t k : order) a.passOfCall[k] = counter.passOf(startSeconds[k]);
    a.callsInPass = counter.callsInPass();
    return a;
}

int PassCounter::passOf(double t) {
    const bool joins = !callsInPass_.empty() && !std::isnan(t) && !std::isnan(last_) &&
                       std::abs(t - last_) <= rule_.gapSeconds + kHalfMicrosecond;
    if (!joins) callsInPass_.push_back(0);
    ++callsInPass_.back();
    last_ = t;
    return passes();
}

int PassCounter::batPasses() const {
    return static_cast<int>(
        std::count_if(callsInPass_.begin(), callsInPass_.end(), [&](int n) { return n >= rule_.minCalls; }));
}

}  // namespace batsift
