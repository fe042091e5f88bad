#include "BlockWalk.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace batsift {
namespace {

struct Task {
    AnalysisRun::Read read;
    uint64_t positionAfter = 0;
    CallListPtr calls;
    bool done = false;
};

// Detectors on worker threads; tasks are taken in order and finished in any order.
class DetectorPool {
public:
    DetectorPool(SettingsStore& store, unsigned jobs) {
        for (unsigned i = 0; i < jobs; ++i) {
            threads_.emplace_back([this, &store] { work(store); });
        }
    }
    ~DetectorPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        workCv_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    void submit(const std::shared_ptr<Task>& task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            todo_.push_back(task);
        }
        workCv_.notify_one();
    }
    void waitFor(const std::shared_ptr<Task>& task) {
        std::unique_lock<std::mutex> lock(mutex_);
        doneCv_.wait(lock, [&] { return task->done; });
    }

private:
    void work(SettingsStore& store) {
        QVFindCalls detector(store);
        detector.setSamplerate(500000);
        detector.setDelayFactor(1);
        for (;;) {
            std::shared_ptr<Task> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                workCv_.wait(lock, [&] { return stopping_ || !todo_.empty(); });
                if (todo_.empty()) return;
                task = todo_.front();
                todo_.pop_front();
            }
            CallListPtr calls = detector.getMeasuresFromData(task->read.block);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                task->calls = std::move(calls);
                task->done = true;
            }
            doneCv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable workCv_, doneCv_;
    std::deque<std::shared_ptr<Task>> todo_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

WalkResult walkSource(AnalysisRun& run, SettingsStore& store, unsigned jobs, bool saveOutputFiles,
                      WalkObserver& observer) {
    WalkResult result;
    WalkStats& st = result.stats;
    jobs = std::max(jobs, 1u);
    DetectorPool pool(store, jobs);
    std::deque<std::shared_ptr<Task>> inflight;
    bool atEnd = false;
    st.expectedEnd = run.sourceEndAtStart();

    auto report = [&](const std::optional<WriteReport>& w) {
        if (!w) return true;
        observer.onFile(*w);
        if (w->ok) {
            ++st.filesWritten;
            return true;
        }
        result.writeFailed = true;
        result.failedWrite = *w;
        return false;
    };

    for (;;) {
        while (!atEnd && inflight.size() < 2 * static_cast<size_t>(jobs)) {
            auto task = std::make_shared<Task>();
            task->read = run.readNextBlock();
            task->positionAfter = run.readPosition();
            if (task->read.kind == AnalysisRun::Read::Kind::End) {
                atEnd = true;
                break;
            }
            if (task->read.kind == AnalysisRun::Read::Kind::Error) {
                task->done = true;
                inflight.push_back(task);
                continue;
            }
            inflight.push_back(task);
            pool.submit(task);
        }
        if (inflight.empty()) break;
        std::shared_ptr<Task> task = inflight.front();
        inflight.pop_front();
        pool.waitFor(task);

        AnalysisRun::Read& r = task->read;
        if (r.kind == AnalysisRun::Read::Kind::Error) {
            st.unreadable.emplace_back(r.offset, std::min(r.offset + run.blockSize, task->positionAfter));
            observer.onReadError(r.offset, r.error);
            SampleBlock none;
            if (!report(run.collect(none, false, saveOutputFiles, r.offset, task->positionAfter))) break;
        } else {
            ++st.blocksRead;
            st.bytesRead += r.block.length();
            const bool hasCalls = task->calls && !task->calls->empty();
            if (hasCalls) {
                ++st.blocksWithCalls;
                st.calls += task->calls->size();
            }
            observer.onBlock(r.offset, task->calls);
            if (!report(run.collect(r.block, hasCalls, saveOutputFiles, r.offset, task->positionAfter))) break;
        }
        observer.onProgress(st, task->positionAfter);
    }
    st.endedAt = run.readPosition();
    if (!result.writeFailed) report(run.finishAtEnd());
    return result;
}

}  // namespace batsift
