#include "detector/DetectorGate.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace batsift {
namespace {

class Gate {
public:
    // Waits until no detector of another scale works and none waits to (so
    // that turns alternate), then counts one more of `scale` at work.
    void enter(int64_t scale) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_[scale];
        cv_.wait(lock, [&] { return working_ == 0 || (scale_ == scale && !othersWaiting(scale)); });
        if (--waiting_[scale] == 0) waiting_.erase(scale);
        scale_ = scale;
        ++working_;
    }
    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--working_ == 0) cv_.notify_all();
    }

private:
    bool othersWaiting(int64_t scale) const {
        return waiting_.size() > (waiting_.count(scale) ? 1u : 0u);
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    int64_t scale_ = 0;
    int working_ = 0;
    std::map<int64_t, int> waiting_;
};

Gate& gate() {
    static Gate g;
    return g;
}

struct Turn {
    explicit Turn(int64_t scale) { gate().enter(scale); }
    ~Turn() { gate().leave(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
};

// Samples per ms of a new detector: its creation runs at 500 kHz.
constexpr int64_t kCreationScale = 500;

}  // namespace

std::unique_ptr<QVFindCalls> makeDetector(SettingsStore& store, int64_t rateHz) {
    std::unique_ptr<QVFindCalls> d;
    {
        Turn turn(kCreationScale);
        d = std::make_unique<QVFindCalls>(store);
    }
    d->setSamplerate(rateHz);
    d->setDelayFactor(1);
    return d;
}

CallListPtr measureGated(QVFindCalls& detector, SampleBlock& block) {
    Turn turn(detector.sampleFactor);
    return detector.getMeasuresFromData(block);
}

}  // namespace batsift
