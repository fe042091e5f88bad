#include "run/BlockWalk.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "detector/DetectorGate.h"
#include "run/EventFeed.h"

namespace batsift {
namespace {

// A block in flight. Its zero-crossing measure is submitted as it is read;
// with events on, its event span once the feed has the samples after it.
struct Task {
    AnalysisRun::Read read;
    CallListPtr calls;
    bool measured = false;
    bool eventsWanted = false;
    bool eventsSubmitted = false;
    bool eventsDone = false;
    // With events on, the block as read, shared with the event feed; the
    // zero-crossing measure works on a copy of it (read.block), made on the
    // detector's thread, as it removes the DC offset in place.
    std::shared_ptr<const SampleBlock> asRead;
    EventFeed::Span span;
    bool done() const { return measured && (!eventsWanted || eventsDone); }
};

// Detectors on worker threads (each thread its own zero-crossing and event
// detector); work is taken in order and finished in any order.
class DetectorPool {
public:
    DetectorPool(SettingsStore& store, unsigned jobs, int64_t sampleRate, bool events) {
        for (unsigned i = 0; i < jobs; ++i) {
            threads_.emplace_back([this, &store, sampleRate, events] { work(store, sampleRate, events); });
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
    // The zero-crossing measure of the task's block.
    void submit(const std::shared_ptr<Task>& task) { add(Work{task, false}); }
    // The event detector on the task's span (task->span set).
    void submitEvents(const std::shared_ptr<Task>& task) { add(Work{task, true}); }
    void waitFor(const std::shared_ptr<Task>& task) {
        std::unique_lock<std::mutex> lock(mutex_);
        doneCv_.wait(lock, [&] { return task->done(); });
    }

private:
    struct Work {
        std::shared_ptr<Task> task;
        bool events;
    };
    void add(Work w) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            todo_.push_back(std::move(w));
        }
        workCv_.notify_one();
    }
    void work(SettingsStore& store, int64_t sampleRate, bool events) {
        std::unique_ptr<QVFindCalls> detector = makeDetector(store, sampleRate);
        std::unique_ptr<EventDetector> eventDetector;
        if (events) eventDetector = std::make_unique<EventDetector>(store);
        std::vector<int16_t> spanSamples;  // the span being detected, gathered
        for (;;) {
            Work w;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                workCv_.wait(lock, [&] { return stopping_ || !todo_.empty(); });
                if (todo_.empty()) return;
                w = std::move(todo_.front());
                todo_.pop_front();
            }
            Task& task = *w.task;
            if (w.events) {
                auto found =
                    std::make_shared<const BlockEvents>(eventDetector->detect(task.span.pointTo(spanSamples)));
                std::lock_guard<std::mutex> lock(mutex_);
                task.read.events = std::move(found);
                task.span = {};  // its samples are no longer needed
                task.eventsDone = true;
            } else {
                if (task.asRead) task.read.block = SampleBlock::fromBytes(task.asRead->bytes(), task.asRead->length());
                CallListPtr calls = measureGated(*detector, task.read.block);
                std::lock_guard<std::mutex> lock(mutex_);
                task.calls = std::move(calls);
                task.measured = true;
            }
            doneCv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable workCv_, doneCv_;
    std::deque<Work> todo_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Writes the run's file jobs in order on a thread of its own. After a failed
// write it writes nothing more: the jobs behind it come back unwritten.
class FileWriter {
public:
    explicit FileWriter(AnalysisRun& run) : run_(run), thread_([this] { work(); }) {}
    ~FileWriter() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Waits while one job is being written and one is waiting.
    void submit(FileJob job) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return todo_.size() < 1 || failed_; });
        todo_.push_back(std::move(job));
        cv_.notify_all();
    }
    // The writes done so far, in order: (report, job).
    std::vector<std::pair<WriteReport, FileJob>> takeDone() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::pair<WriteReport, FileJob>> out;
        out.swap(done_);
        return out;
    }
    // Waits until every job submitted is written or given back.
    void drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return todo_.empty() && !busy_; });
    }
    bool failed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }

private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return closing_ || !todo_.empty(); });
            if (todo_.empty()) return;
            FileJob job = std::move(todo_.front());
            todo_.pop_front();
            WriteReport w(job);
            if (failed_) {
                w.error = "not written after the failed write before it";
            } else {
                busy_ = true;
                lock.unlock();
                w = run_.writeFile(job);
                lock.lock();
                busy_ = false;
                failed_ = !w.ok;
            }
            done_.emplace_back(std::move(w), std::move(job));
            cv_.notify_all();
        }
    }

    AnalysisRun& run_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<FileJob> todo_;
    std::vector<std::pair<WriteReport, FileJob>> done_;
    bool busy_ = false;
    bool failed_ = false;
    bool closing_ = false;
    std::thread thread_;
};

}  // namespace

WalkResult walkSource(AnalysisRun& run, SettingsStore& store, const WalkSettings& settings, WalkReporter& reporter) {
    WalkResult result;
    const unsigned jobs = std::max(settings.jobs, 1u);
    const int64_t rate = run.source() ? run.source()->info().sampleRate : 500000;
    DetectorPool pool(store, jobs, rate, settings.events);
    // The event detector's stream: the blocks as read, before the
    // zero-crossing detector changes them; the tasks waiting for their span.
    std::unique_ptr<EventFeed> feed;
    if (settings.events) feed = std::make_unique<EventFeed>(rate);
    std::deque<std::shared_ptr<Task>> awaitingSpan;
    auto submitSpans = [&](bool atEnd) {
        if (!feed) return;
        for (EventFeed::Span& s : feed->take(atEnd)) {
            std::shared_ptr<Task> t = awaitingSpan.front();
            awaitingSpan.pop_front();
            t->span = std::move(s);
            t->eventsSubmitted = true;
            pool.submitEvents(t);
        }
    };
    std::unique_ptr<FileWriter> writer;
    if (settings.saveOutputFiles) writer = std::make_unique<FileWriter>(run);
    std::deque<std::shared_ptr<Task>> inflight;
    bool atEnd = false;
    auto stopped = [&] { return settings.stop && settings.stop(); };
    // Long reads (the recovery of damaged sectors) ask the stop flag too.
    struct StopRequest {
        BlockSource* source;
        ~StopRequest() {
            if (source) source->setStopRequest({});
        }
    } stopRequest{settings.stop ? run.source() : nullptr};
    if (stopRequest.source) stopRequest.source->setStopRequest(settings.stop);
    // Source starts of the file jobs handed to the writer and not yet noted.
    std::deque<uint64_t> unwritten;

    // Notes the finished writes on this thread; false once one has failed.
    auto noteWrites = [&] {
        if (!writer) return !result.writeFailed;
        for (auto& [w, job] : writer->takeDone()) {
            if (!unwritten.empty()) unwritten.pop_front();
            if (!w.ok) {
                result.writeFailed = true;
                result.notSaved.push_back(w);
            }
            run.noteWrite(w, std::move(job), reporter);
        }
        return !result.writeFailed;
    };
    // A group behind a failed write is not written; it is listed as not saved.
    auto notWritten = [&](FileJob&& job) {
        WriteReport w(job);
        w.error = "not written after the failed write before it";
        result.notSaved.push_back(w);
        run.noteWrite(w, std::move(job), reporter);
    };
    auto submit = [&](FileJob job) {
        if (result.writeFailed) return notWritten(std::move(job));
        if (writer) {
            unwritten.push_back(job.source.start);
            writer->submit(std::move(job));
            noteWrites();
            return;
        }
        const WriteReport w = run.write(std::move(job), reporter);
        if (!w.ok) {
            result.writeFailed = true;
            result.notSaved.push_back(w);
        }
    };

    // The first byte whose block is not yet measured with its calls written.
    auto publishSafe = [&] {
        if (!settings.safeContinue) return;
        uint64_t safe = run.readPosition();
        if (!inflight.empty()) safe = std::min(safe, inflight.front()->read.offset);
        if (std::optional<uint64_t> p = run.pendingStart()) safe = std::min(safe, *p);
        if (!unwritten.empty()) safe = std::min(safe, unwritten.front());
        if (!result.notSaved.empty()) safe = std::min(safe, result.notSaved.front().sourceStart);
        settings.safeContinue(safe / run.blockBytes());
    };
    publishSafe();

    for (;;) {
        // Reading goes on past the usual depth while the oldest block waits
        // for the samples after it (its event span).
        auto wantMore = [&] {
            return inflight.size() < 2 * static_cast<size_t>(jobs) ||
                   (!awaitingSpan.empty() && awaitingSpan.front() == inflight.front());
        };
        while (!atEnd && !result.writeFailed && !stopped() && wantMore()) {
            auto task = std::make_shared<Task>();
            task->read = run.readNextBlock(reporter);
            if (task->read.kind != AnalysisRun::Read::Kind::Block) {
                // A read the stop cut short before it had anything is no end.
                if (!task->read.stopped) {
                    atEnd = true;
                    result.gone = task->read.kind == AnalysisRun::Read::Kind::Gone;
                }
                break;
            }
            inflight.push_back(task);
            if (feed) {
                task->eventsWanted = true;
                task->asRead = std::make_shared<const SampleBlock>(std::move(task->read.block));
                feed->add(task->read.offset, task->asRead);
                awaitingSpan.push_back(task);
            }
            pool.submit(task);
            submitSpans(false);
        }
        // No more reads for now: the oldest block's span cannot wait for more.
        if (!awaitingSpan.empty() && awaitingSpan.front() == inflight.front()) submitSpans(true);
        if (inflight.empty()) break;
        std::shared_ptr<Task> task = inflight.front();
        inflight.pop_front();
        pool.waitFor(task);
        if (std::optional<FileJob> job = run.collect(task->read, task->calls, settings.saveOutputFiles, reporter)) {
            submit(std::move(*job));
        }
        // A block not kept for output serves the next read.
        if (run.source() && !task->read.block.empty()) run.source()->recycle(std::move(task->read.block));
        reporter.progress(run.stats(), task->read.positionAfter);
        noteWrites();
        publishSafe();
    }
    result.interrupted = stopped() && !atEnd && run.readPosition() < run.sourceEndAtStart();
    // The pending blocks: written, unless a write has failed (then listed).
    if (std::optional<FileJob> job = run.finishPending()) submit(std::move(*job));
    if (writer) {
        writer->drain();
        noteWrites();
    }
    // A walk stopped early (a signal, a gone source, a failed write) did not reach the end.
    if (!result.interrupted && !result.gone && !result.writeFailed) run.noteEnd(reporter);
    result.stats = run.stats();
    const uint64_t bs = run.blockBytes();
    const uint64_t position = run.readPosition();
    if (!result.notSaved.empty()) {
        result.continueFrom = result.notSaved.front().sourceStart / bs;
    } else if (result.gone) {
        result.continueFrom = result.stats.endedAt / bs;
    } else if (result.interrupted) {
        // A block the stop cut short is read again from its start.
        result.continueFrom = position / bs;
        if (position % bs != 0) result.notRead = {position, std::min(position / bs * bs + bs, run.sourceEndAtStart())};
    } else if (result.stats.shrank()) {
        // The block the source's end cut short is read again from its start.
        result.continueFrom = result.stats.endedAt / bs;
    } else {
        result.continueFrom = (position + bs - 1) / bs;
    }
    return result;
}

}  // namespace batsift
