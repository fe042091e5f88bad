#include "run/RunController.h"

#include <cstdio>
#include <thread>

#include "run/BlockWalk.h"
#include "run/RecordingNames.h"
#include "sources/OpenSource.h"
#include "spectrogram/PreviewSonagram.h"

namespace batsift {
namespace {

constexpr auto kPeriod = std::chrono::milliseconds(100);
constexpr auto kLeeway = std::chrono::milliseconds(50);

std::string sentence(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text + ".";
}

std::string megabytes(uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return buf;
}

}  // namespace

// A tick's preview waits here until the picture is on screen, or until the
// controller goes away. Shared with the view's callback, which may outlive it.
struct RunController::PreviewGate {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t asked = 0, shown = 0;
    bool closing = false;
};

// The run's events as the window's messages.
class RunController::TickReporter : public WalkReporter {
public:
    // A tick's faults pause the run and say so; a request's are told alone
    // (a damaged recording found by navigation is not the run's end).
    TickReporter(RunController& c, bool tick) : c_(c), tick_(tick) {}
    void fileWritten(const WriteReport& w) override {
        c_.view_.showMessage(w.alreadyThere ? "Kept " + displayPath(w.path) + ": it already holds these blocks."
                                            : "Wrote " + displayPath(w.path) + " (" + megabytes(w.bytes) + ").",
                             false);
    }
    void writeFailed(const WriteReport& w) override {
        std::string text = sentence(runMessages::writeFailed(w, c_.run_.blockBytes()));
        if (tick_) {
            text += " The run is paused with these blocks kept: mend the output folder (or choose another) and "
                    "continue to write them.";
        }
        c_.view_.showMessage(text, true);
    }
    void unreadable(const ByteRange& r, const std::string& error) override {
        c_.view_.showMessage(sentence(runMessages::unreadable(c_.run_.sourcePath(), r, c_.run_.blockBytes(), error)), true);
    }
    void sourceGone(uint64_t offset, const std::string& error) override {
        c_.view_.showMessage(sentence(runMessages::sourceGone(c_.run_.sourcePath(), offset, c_.run_.sourceEndAtStart(),
                                                              c_.run_.blockBytes(), error)) +
                                 " The run is paused.",
                             true);
    }
    // The run reads on to the end of what is there; its end says what was not read.
    void sourceShrank(uint64_t endedAt, uint64_t expectedEnd) override {
        note(runMessages::shrank(c_.run_.sourcePath(), endedAt, expectedEnd, c_.run_.blockBytes()));
    }
    void sourceDamaged(const ByteRange& missing, const std::string& damage) override {
        note(runMessages::damaged(c_.run_.sourcePath(), missing, c_.run_.blockBytes(), damage));
    }

private:
    void note(const std::string& message) {
        const std::string text = sentence(message);
        if (tick_) c_.incomplete_ += c_.incomplete_.empty() ? text : " " + text;
        c_.view_.showMessage(text, true);
    }

    RunController& c_;
    bool tick_;
};

// A full-speed walk as the window shows it: the messages of a tick, the
// progress ten times a second, and the latest block measured (its label,
// picture and verdict) four times a second; the walk's last block is shown
// when it ends. A picture is posted only once the one before is on screen, so
// a busy main thread never holds up the walk nor piles up pictures; its
// verdict follows it once it is there (the marks belong to that picture).
class RunController::WalkBridge : public TickReporter {
public:
    explicit WalkBridge(RunController& c)
        : TickReporter(c, true), c_(c), onScreen_(std::make_shared<std::atomic<bool>>(true)) {}

    void blockMeasured(const MeasuredBlock& b) override {
        c_.lastBlock_ = static_cast<long long>(b.offset / c_.run_.blockBytes());
        const auto now = std::chrono::steady_clock::now();
        const bool due = !shownAny_ || now - lastShown_ >= std::chrono::milliseconds(250);
        if (!due || (c_.showPreview.load() && !onScreen_->load())) {
            // Kept (in a buffer reused) in case it is the walk's last.
            latest_.assign(b.block->bytes(), b.block->bytes() + b.block->length());
            latestBlock_ = Latest{b.offset, b.calls, b.events, b.kept};
            return;
        }
        latestBlock_.reset();
        shownAny_ = true;
        lastShown_ = now;
        show(*b.block, Latest{b.offset, b.calls, b.events, b.kept});
    }
    void progress(const RunStats& /*stats*/, uint64_t position) override {
        c_.position_ = position;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastProgress_ < std::chrono::milliseconds(100)) return;
        lastProgress_ = now;
        c_.view_.showProgress(static_cast<double>(position));
    }
    // The walk has stopped: its last block measured, unless it is on screen.
    void finish() {
        if (!latestBlock_) return;
        const SampleBlock block = SampleBlock::fromBytes(latest_.data(), latest_.size());
        show(block, *latestBlock_);
        latestBlock_.reset();
    }

private:
    struct Latest {
        uint64_t offset = 0;
        CallListPtr calls;
        std::shared_ptr<const BlockEvents> events;
        bool kept = false;
    };

    void show(const SampleBlock& block, const Latest& l) {
        c_.view_.showBlockLabel(static_cast<long long>(l.offset / c_.run_.blockBytes()));
        const bool hasCalls = l.calls && !l.calls->empty();
        const bool keptForEvents = l.kept && !hasCalls;
        if (!c_.showPreview.load()) {
            if (!previewOffShown_) c_.view_.showPreviewOff();
            previewOffShown_ = true;
            c_.view_.showVerdict(hasCalls, keptForEvents, false, l.calls, l.events, l.offset, false);
            return;
        }
        previewOffShown_ = false;
        onScreen_->store(false);
        std::shared_ptr<std::atomic<bool>> onScreen = onScreen_;  // the callback may outlive the walk
        RunView* view = &c_.view_;
        c_.view_.showPreview(c_.previewOf(block, l.offset), [onScreen, view, hasCalls, keptForEvents, l] {
            onScreen->store(true);
            view->showVerdict(hasCalls, keptForEvents, false, l.calls, l.events, l.offset, true);
        });
    }

    RunController& c_;
    std::shared_ptr<std::atomic<bool>> onScreen_;
    bool shownAny_ = false;
    bool previewOffShown_ = false;
    std::chrono::steady_clock::time_point lastShown_{};
    std::chrono::steady_clock::time_point lastProgress_{};
    std::vector<uint8_t> latest_;
    std::optional<Latest> latestBlock_;
};

RunController::RunController(SettingsStore& store, RunView& view)
    : store_(store), view_(view), run_(store), gate_(std::make_shared<PreviewGate>()) {}

RunController::~RunController() { shutDown(); }

void RunController::shutDown() {
    {
        std::lock_guard<std::mutex> lock(gate_->mutex);
        gate_->closing = true;
    }
    gate_->cv.notify_all();
    // The tick may read timer_ (stop when found pauses it): the timer's
    // thread ends before the pointer is dropped.
    stopTimer();
}

void RunController::stopTimer() {
    if (timer_) timer_->stop();  // cancels, waits for a running tick and the end step
    timer_.reset();
}

bool RunController::start(const Start& s, std::string* error) {
    std::unique_ptr<BlockSource> source = openBlockSource(s.source, error, s.sourceOptions);
    return source && start(std::move(source), s, error);
}

bool RunController::start(std::unique_ptr<BlockSource> source, const Start& s, std::string* error) {
    std::unique_lock<std::mutex> lock(runMutex_, std::try_to_lock);
    if (state() != RunState::Idle || !lock || busy()) {
        if (error) *error = "a run is under way";
        return false;
    }
    // A skip that reaches the end would read nothing: refused, as the commands refuse it.
    const uint64_t skip = static_cast<uint64_t>(std::max<int64_t>(s.skipBlocks, 0));
    if (skip > 0 && s.blockSize > 0 && skip <= UINT64_MAX / s.blockSize) {
        const uint64_t end = source->seekToEndOfFile();
        if (skip * s.blockSize >= end) {
            if (error) *error = runMessages::skipPastEnd(source->info().path, skip, end, s.blockSize);
            return false;
        }
    }
    // The previous run's timer has ended (its state is idle): join its thread.
    stopTimer();
    if (!run_.start(std::move(source), s.blockSize, s.skipBlocks, s.outputPath, s.homeFolder, error)) return false;
    run_.setKeepRule(s.keep);
    {
        // Fixed before the first tick: the files are named as scan names them.
        std::lock_guard<std::mutex> names(prefixMutex_);
        givenPrefix_ = s.prefix;
        sourceName_ = sourceName(run_.sourcePath());
        namedAfterSource_ = run_.sourceInfo().isRecording();
        run_.setPrefix(filesPrefix(givenPrefix_, sourceName_, namedAfterSource_, false));
    }
    blockSize_ = run_.blockBytes();
    position_ = run_.readPosition();
    lastBlock_ = -1;
    incomplete_.clear();
    startedAt_ = std::chrono::steady_clock::now();
    timer_ = std::make_unique<DispatchTimer>([this] { tick(); }, [this] { endStep(); });
    timer_->setTimer(s.firstDelay, kPeriod, kLeeway);
    {
        std::lock_guard<std::mutex> st(stateMutex_);
        state_ = static_cast<int>(RunState::Running);
        timer_->resume();
    }
    view_.showState(RunState::Running);
    return true;
}

void RunController::setPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> names(prefixMutex_);
    givenPrefix_ = prefix;
    run_.setPrefix(filesPrefix(givenPrefix_, sourceName_, namedAfterSource_, false));
}

void RunController::pause() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (state() != RunState::Running || !timer_) return;
    timer_->suspend();
    state_ = static_cast<int>(RunState::Paused);
    view_.showState(RunState::Paused);
}

void RunController::resume() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (state() != RunState::Paused || !timer_) return;
    state_ = static_cast<int>(RunState::Running);
    view_.showState(RunState::Running);
    timer_->resume();
}

bool RunController::skip() {
    if (state() != RunState::Paused || busy()) return false;
    std::unique_lock<std::mutex> lock(runMutex_, std::try_to_lock);
    if (!lock) return false;
    // Emptied before the timer resumes, never while a tick uses it.
    run_.dropPending();
    lock.unlock();
    resume();
    return true;
}

bool RunController::runFree() const {
    return state() != RunState::Running && !busy() && run_.hasSource();
}

long long RunController::blockOnDisplay() const {
    const uint64_t p = position_.load(), bs = blockSize_.load();
    return static_cast<long long>(p >= bs ? (p - bs) / bs : 0);
}

PreviewBlock RunController::previewOf(const SampleBlock& block) const {
    return previewOf(block, run_.readPosition() - block.length());
}

PreviewBlock RunController::previewOf(const SampleBlock& block, uint64_t offset) const {
    // The view draws from its own copy of the block as read, so that a tick
    // released early (the window closing) leaves it nothing dangling.
    PreviewBlock p;
    p.block = std::make_shared<const SampleBlock>(SampleBlock::fromBytes(block.bytes(), block.length()));
    p.offset = offset;
    p.sampleRate = run_.source() ? run_.source()->info().sampleRate : 500000;
    return p;
}

RunFigures RunController::figures() const {
    RunFigures f;
    f.stats = run_.stats();
    f.seconds = secondsSinceStart();
    f.outputFolder = run_.outputPath();
    f.blockSize = run_.blockBytes();
    f.incomplete = incomplete_;
    return f;
}

double RunController::secondsSinceStart() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt_).count();
}

void RunController::previewAndWait(const SampleBlock& block) {
    std::shared_ptr<PreviewGate> gate = gate_;
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        ticket = ++gate->asked;
    }
    view_.showPreview(previewOf(block), [gate, ticket] {
        {
            std::lock_guard<std::mutex> lock(gate->mutex);
            gate->shown = std::max(gate->shown, ticket);
        }
        gate->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->cv.wait(lock, [&] { return gate->shown >= ticket || gate->closing; });
}

void RunController::tick() {
    {
        // Busy from before the run is taken until after it is let go, so that
        // nobody finds the run held by a tick that does not count.
        ++busy_;
        struct InProgress {
            RunController& c;
            ~InProgress() {
                c.work_ = static_cast<int>(RunWork::None);
                --c.busy_;
            }
        } inProgress{*this};
        std::unique_lock<std::mutex> lock(runMutex_);
        // A pause that came between the timer's event and here: no block.
        if (state() != RunState::Running) return;
        work_ = static_cast<int>(RunWork::Tick);
        // Kept jobs of failed writes are retried block by block, first.
        const bool ended = walksAtFullSpeed() && !run_.hasFailedJob() ? walkBody() : tickBody();
        if (ended) timer_->cancel();  // the end step follows on this thread
    }
    // Navigation may be offered again: the run is free.
    view_.workFinished();
}

bool RunController::tickBody() {
    TickReporter reporter(*this, true);
    view_.showBlockLabel(static_cast<long long>(run_.readPosition() / run_.blockBytes()));
    bool pictured = false;
    const AnalysisRun::StepResult r = run_.step(saveOutputFiles.load(), reporter, [&](const SampleBlock& b) {
        pictured = showPreview.load();
        if (pictured) {
            previewAndWait(b);
        } else {
            view_.showPreviewOff();
        }
    });
    position_ = run_.readPosition();
    using Kind = AnalysisRun::StepResult::Kind;
    bool ended = false;
    if (r.kind == Kind::Block) {
        lastBlock_ = static_cast<long long>(r.offset / run_.blockBytes());
        view_.showVerdict(r.hasCalls, r.kept && !r.hasCalls, false, run_.lastCalls(), run_.lastEvents(), r.offset,
                          pictured);
        // Stop when found stops where the keep rule keeps: at calls, or at
        // calls or events.
        if (r.kept && stopWhenFound.load()) {
            const std::shared_ptr<const BlockEvents> events = run_.lastEvents();
            view_.pausedAtCalls(figures(), lastBlock_, r.hasCalls ? run_.lastCalls()->size() : 0,
                                events ? events->events.size() + events->carried.size() : 0);
            pause();
        }
    }
    if (r.writeFailed || r.kind == Kind::Retry || r.kind == Kind::Gone) {
        // The blocks are kept: a continue writes them first, or reads again.
        pause();
    } else if (r.kind == Kind::End) {
        ended = true;
    }
    if (r.kind == Kind::Block) view_.showProgress(static_cast<double>(position_.load()));
    return ended;
}

bool RunController::walkBody() {
    WalkBridge reporter(*this);
    WalkSettings ws;
    ws.jobs = std::max(1u, std::thread::hardware_concurrency());
    const bool save = saveOutputFiles.load();
    ws.saveOutputFiles = save;
    ws.events = run_.keepRule() != KeepRule::Calls;
    // A pause, or a choice the walk fixed at its start changing: the walk
    // ends tidily (its pending blocks written) and the next tick goes on.
    // Once asked, the stop stays: a continue that comes while the walk ends
    // belongs to the next tick, never to this walk's end (read as complete).
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    ws.stop = [this, save, stopped] {
        if (state() != RunState::Running || !walksAtFullSpeed() || saveOutputFiles.load() != save) *stopped = true;
        return stopped->load();
    };
    const WalkResult r = walkSource(run_, store_, ws, reporter);
    reporter.finish();
    // A read the stop cut short (re-reading damaged sectors) is read again
    // from its block's start: nothing of it is skipped.
    if (r.notRead.end > r.notRead.start && run_.source()) run_.source()->seekToFileOffset(r.continueFrom * run_.blockBytes());
    position_ = run_.readPosition();
    view_.showProgress(static_cast<double>(position_.load()));
    if (r.complete()) return true;
    // The blocks of failed writes are kept: a continue writes them first.
    if (r.writeFailed || r.gone) pause();
    return false;
}

void RunController::endStep() {
    // After the last tick: the source stays open for navigation and saving
    // until the next start replaces it.
    const RunFigures f = figures();
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        state_ = static_cast<int>(RunState::Idle);
    }
    view_.showState(RunState::Idle);
    view_.runEnded(f, lastBlock_);
}

bool RunController::request(RunWork w, long long block, std::function<void()> job) {
    if (state() == RunState::Running || busy()) return false;
    std::unique_lock<std::mutex> lock(runMutex_, std::try_to_lock);
    if (!lock || !run_.hasSource()) return false;
    if (!timer_) {
        // The source of an earlier run kept after a start that failed: a
        // thread for the requests alone, with no ticks and no end step.
        timer_ = std::make_unique<DispatchTimer>([] {}, [] {});
        timer_->cancel();
    }
    // Busy from here: nothing else is accepted until the job has ended.
    ++busy_;
    work_ = static_cast<int>(w);
    if (block >= 0) requestBlock_ = block;
    timer_->async([this, job = std::move(job)] {
        {
            std::lock_guard<std::mutex> held(runMutex_);
            job();
            position_ = run_.readPosition();
        }
        work_ = static_cast<int>(RunWork::None);
        --busy_;
        view_.workFinished();
    });
    return true;
}

bool RunController::moveBack(std::function<void()> done) {
    // Fewer than two blocks before the position: block 0.
    const uint64_t p0 = position_.load(), bs = blockSize_.load();
    const uint64_t target = p0 >= 2 * bs ? p0 - 2 * bs : 0;
    return request(RunWork::Reading, static_cast<long long>(target / bs), [this, target, done] {
        navigateTo(target);
        if (done) done();
    });
}

bool RunController::moveForward(std::function<void()> done) {
    const uint64_t p0 = position_.load(), bs = blockSize_.load();
    return request(RunWork::Reading, static_cast<long long>(p0 / bs), [this, p0, done] {
        navigateTo(p0);
        if (done) done();
    });
}

void RunController::navigateTo(uint64_t offset) {
    TickReporter reporter(*this, false);
    AnalysisRun::Read got = run_.readBlockAt(offset, reporter);
    position_ = run_.readPosition();
    view_.showBlockLabel(blockOnDisplay());
    if (got.kind == AnalysisRun::Read::Kind::Gone) {
        view_.showMessage(sentence(runMessages::readFailed(run_.sourcePath(), got.offset, got.error)), true);
        return;
    }
    if (got.kind != AnalysisRun::Read::Kind::Block) return;
    // The picture sees the block as read, before the detector corrects it;
    // on screen before the verdict marks its calls, as a tick's.
    previewAndWait(got.block);
    // The events first: they read the samples before the DC offset is removed.
    const std::shared_ptr<const BlockEvents> events = run_.measureEventsAt(got.offset, got.block);
    CallListPtr calls = run_.measure(got.block);
    const bool hasCalls = calls && !calls->empty();
    const bool kept = keepBlock(run_.keepRule(), hasCalls, events && events->overlapsBlock());
    view_.showVerdict(hasCalls, kept && !hasCalls, true, calls, events, got.offset, true);
    view_.showProgress(static_cast<double>(run_.readPosition()));
}

bool RunController::saveSelectedBlock(std::function<void(const WriteReport&)> done) {
    return request(RunWork::Saving, blockOnDisplay(), [this, done] {
        TickReporter reporter(*this, false);
        const WriteReport w = run_.saveSelectedBlock(reporter);
        if (done) done(w);
    });
}

bool RunController::hasPending() {
    if (busy()) return true;
    std::unique_lock<std::mutex> lock(runMutex_, std::try_to_lock);
    return !lock || run_.hasPending();
}

bool RunController::writePending(std::function<void(const std::optional<WriteReport>&)> done) {
    return request(RunWork::Writing, -1, [this, done] {
        TickReporter reporter(*this, false);
        // The kept jobs of failed writes first, in source order; what a failed
        // write did not save stays pending, and so does everything after it.
        std::optional<WriteReport> w;
        while (std::optional<FileJob> failed = run_.takeFailedJob()) {
            w = run_.writeFile(*failed);
            run_.noteWrite(*w, std::move(*failed), reporter, true);
            if (!w->ok) break;
        }
        if (!w || w->ok) {
            if (std::optional<FileJob> job = run_.finishPending()) w = run_.write(std::move(*job), reporter);
        }
        if (done) done(w);
    });
}

bool RunController::close() {
    if (state() == RunState::Running) pause();
    if (busy()) return false;
    std::unique_lock<std::mutex> lock(runMutex_, std::try_to_lock);
    if (!lock) return false;
    if (timer_) timer_->cancel();
    run_.dropPending();
    if (run_.source()) run_.source()->closeFile();
    lock.unlock();
    stopTimer();  // the suspended timer's thread ends with its end step
    return true;
}

}  // namespace batsift
