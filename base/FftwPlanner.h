// The one lock of the process around FFTW's planner.
//
// FFTW's planner (plan creation and destruction) is not thread-safe: every
// library of the program that makes or destroys an FFTW plan does so holding
// this lock. Executing a plan needs no lock. Any thread.
#pragma once

#include <mutex>

namespace batsift {

std::mutex& fftwPlannerLock();

}  // namespace batsift
