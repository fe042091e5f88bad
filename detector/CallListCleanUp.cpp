// Call list clean-up: too-short calls and calls too close to the last kept
// one are dropped; the rest are numbered from 1.
#include <algorithm>

#include "detector/QVFindCalls.h"

namespace batsift {

void QVFindCalls::cleanUpTDaten() {
    CallList& list = *tdaten;
    // Duration filter: NaN sizes stay (the comparison is false).
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const CallRecord& r) { return r.floatValue("Size") < mincalllength; }),
               list.end());
    if (list.size() >= 2) {
        auto endOf = [](const CallRecord& r) {
            return static_cast<int32_t>(static_cast<uint32_t>(r.intValue("Startsample")) +
                                        static_cast<uint32_t>(r.intValue("Sizesample")));
        };
        CallList kept;
        kept.reserve(list.size());
        int32_t refEnd = endOf(list.front());
        kept.push_back(std::move(list.front()));
        for (size_t i = 1; i < list.size(); ++i) {
            const int64_t gap = static_cast<int64_t>(list[i].intValue("Startsample")) - static_cast<int64_t>(refEnd);
            if (gap < mincalldist) continue;
            refEnd = endOf(list[i]);
            kept.push_back(std::move(list[i]));
        }
        list = std::move(kept);
    }
    int64_t number = 1;
    for (CallRecord& r : list) r.setInt64("Call", number++);
}

}  // namespace batsift
