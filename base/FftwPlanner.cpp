/*
 * Hands every caller the same mutex, constructed thread-safely on first use.
 */
#include "base/FftwPlanner.h"

namespace batsift {

std::mutex& fftwPlannerLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace batsift
