/*
 * Runs a timer's handlers and jobs on one worker thread that loops over a state shared with the
 * callers under a mutex. The public methods change that state under the lock, and those that may
 * give the thread something to do also wake it through cv. The loop does one thing per pass, with
 * the lock released while a handler or job runs, and then judges the state afresh: jobs first,
 * then cancellation, then the next event.
 */
#include "run/DispatchTimer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace batsift {

struct DispatchTimer::State {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::condition_variable cv;
    Handler event, cancelHandler;
    Clock::time_point next = Clock::time_point::max();
    Nanoseconds period{0};
    int suspendCount = 1;  // starts suspended once
    bool cancelled = false;
    bool cancelHandled = false;
    bool stopping = false;
    std::deque<Handler> jobs;

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (!jobs.empty()) {
                Handler job = std::move(jobs.front());
                jobs.pop_front();
                lock.unlock();
                job();
                lock.lock();
                continue;
            }
            if (cancelled) {
                if (!cancelHandled) {
                    // Set before the lock is released, so that a later pass cannot call the
                    // handler a second time.
                    cancelHandled = true;
                    lock.unlock();
                    if (cancelHandler) cancelHandler();
                    lock.lock();
                    continue;
                }
                // Reached only with jobs empty and the cancel handler run, so ending here drops
                // neither.
                if (stopping) break;
                cv.wait(lock);
                continue;
            }
            if (suspendCount > 0 || next == Clock::time_point::max()) {
                cv.wait(lock);
                continue;
            }
            if (Clock::now() < next) {
                cv.wait_until(lock, next);
                continue;
            }
            lock.unlock();
            event();
            lock.lock();
            const Clock::time_point now = Clock::now();
            next += period;
            // With a period of 10 ms, an event due at 100 ms that returns at 135 moves next to
            // 110, which has passed, so next becomes 135 and one event follows at once; a return
            // at 104 leaves next at 110.
            if (next < now) next = now;  // missed periods fold into one event
        }
    }
};

DispatchTimer::DispatchTimer(Handler event, Handler cancelHandler) : state_(std::make_unique<State>()) {
    state_->event = std::move(event);
    state_->cancelHandler = std::move(cancelHandler);
    thread_ = std::thread([s = state_.get()] { s->run(); });
}

DispatchTimer::~DispatchTimer() { stop(); }

void DispatchTimer::stop() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->cancelled = true;
        state_->stopping = true;
        state_->cv.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void DispatchTimer::setTimer(Nanoseconds firstDelay, Nanoseconds period, Nanoseconds /*leeway*/) {
    // The leeway lets the system move an event by up to that much; this timer
    // keeps to the schedule and has no use for it.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->next = State::Clock::now() + firstDelay;
    state_->period = period;
    state_->cv.notify_all();
}

void DispatchTimer::resume() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    --state_->suspendCount;
    state_->cv.notify_all();
}

void DispatchTimer::suspend() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // No wake-up is needed: a thread waiting for next sees the count when it wakes and goes on
    // waiting.
    ++state_->suspendCount;
}

void DispatchTimer::cancel() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->cancelled = true;
    state_->cv.notify_all();
}

void DispatchTimer::async(Handler job) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    state_->cv.notify_all();
}

}  // namespace batsift
