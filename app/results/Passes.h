// Bat passes: consecutive calls of one recording no more than `gapSeconds`
// apart (start to start) form a pass; a pass with at least `minCalls` calls
// counts as a bat pass. Passes are numbered from 1 per recording, in the order
// of their first call.
//
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace batsift {

struct PassRule {
    double gapSeconds = 1.0;  // largest start-to-start gap within a pass (the gap itself still joins)
    int minCalls = 3;         // calls that make a pass a bat pass ("more than two calls")
};

struct PassAssignment {
    std::vector<int> passOfCall;   // per call, in the order given: its pass, from 1
    std::vector<int> callsInPass;  // per pass (index pass − 1): its calls

    int passes() const { return static_cast<int>(callsInPass.size()); }
    bool isBatPass(int pass, const PassRule& rule) const { return callsInPass[pass - 1] >= rule.minCalls; }
    int batPasses(const PassRule& rule) const;
};

// The passes of one recording's calls, given by their start in seconds from
// the recording's first sample, in any order. A start that is not a number
// joins no other call (a pass of its own, numbered after the others).
PassAssignment assignPasses(const std::vector<double>& startSeconds, const PassRule& rule);

// The same numbering for calls that arrive in time order, as a walk finds
// them: the pass of each call as it comes (a call earlier than the one before
// joins its pass when within the gap of it). One per recording; one thread.
class PassCounter {
public:
    explicit PassCounter(const PassRule& rule) : rule_(rule) {}
    int passOf(double startSeconds);
    int passes() const { return static_cast<int>(callsInPass_.size()); }
    int batPasses() const;
    const std::vector<int>& callsInPass() const { return callsInPass_; }

private:
    PassRule rule_;
    std::vector<int> callsInPass_;
    double last_ = 0;
};

}  // namespace batsift
