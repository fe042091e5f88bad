#include "Passes.h"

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
    double last = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        const double t = startSeconds[order[k]];
        const bool joins =
            k > 0 && !std::isnan(t) && !std::isnan(last) && t - last <= rule.gapSeconds + kHalfMicrosecond;
        if (!joins) a.callsInPass.push_back(0);
        a.passOfCall[order[k]] = a.passes();
        ++a.callsInPass.back();
        last = t;
    }
    return a;
}

}  // namespace batsift
