// A repeating timer whose events run on a worker thread of its own.
//
// Created suspended. setTimer() sets the first event (delay from now), the
// period and the leeway. resume() and suspend() are counted: events flow only
// while the timer has been resumed as often as it has been suspended (and once
// more, for the suspension it starts with); a handler already running is not
// interrupted. Periods missed while a handler runs fold into one event: the
// next event follows at once, and handlers never run side by side. cancel()
// stops further events; the cancel handler then runs once on the timer's
// thread, after the last event handler has returned.
//
// async() hands the timer's thread a job of its own, run once, in the order
// given, between events and never beside one, whether the timer is suspended
// or not; after cancel() the thread stays to run jobs until stop(), and jobs
// given before stop() still run before the thread ends. An owner can so keep
// all the work on one piece of state on one thread.
//
// Threads: suspend(), resume() and cancel() may be called from any thread,
// including from inside the handlers, and never wait. The timer owns its
// thread: destroying it cancels the timer and waits until a running handler
// and the cancel handler have returned (so never destroy it from a handler).
// stop() does the same (and runs the jobs given) while the timer stays alive, so that an owner can
// drop its pointer to the timer only once no handler can read it any more.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace batsift {

class DispatchTimer {
public:
    using Handler = std::function<void()>;
    using Nanoseconds = std::chrono::nanoseconds;

    DispatchTimer(Handler event, Handler cancelHandler);
    ~DispatchTimer();  // cancels the timer if nobody did, and joins its thread
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    void setTimer(Nanoseconds firstDelay, Nanoseconds period, Nanoseconds leeway);
    void resume();
    void suspend();
    void cancel();
    // Runs job on the timer's thread (see above); any thread, never waits.
    void async(Handler job);
    // Cancels and waits for the thread to end (see above); never from a handler.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
    std::thread thread_;
};

}  // namespace batsift
