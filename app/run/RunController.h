// The window's run without the window: a repeating timer drives an
// AnalysisRun one block per tick, with start, pause, continue, skip,
// stop-when-found, navigation and saving, and tells a RunView what to show.
//
// Threads and ownership:
//   - The controller owns the run, the timer and the timer's thread. Ticks,
//     the end step and every request that reads or writes (navigation,
//     saving, writing the pending blocks) run on that thread, one after the
//     other; everything else is called from the main thread (pause() and the
//     flags from any thread). The caller of a request never waits for the
//     disk: the request is queued, and its outcome told through the view
//     and, when given, a completion called on the run's thread.
//   - The run is busy (busy()) from before a tick takes the run until after
//     it has let it go, and from the moment a request is accepted until its
//     completion has returned: the one answer to "is the run busy". Requests,
//     skipping and ending are refused while it is (they return false; and
//     hasPending() answers true: a busy tick may be adding blocks).
//   - pause() and resume() are requests: idempotent, so a tick that pauses
//     (stop-when-found, a failed write) never undoes a user's pause.
//   - The worker reads only what the run fixed at its start (source, block
//     size) and the atomic flags; the view's calls go to the main thread
//     through the view.
//   - Destroying the controller cancels the timer and joins its thread: a
//     running tick or request (a slow read on a failing card) is waited for,
//     and a request queued still runs; a tick waiting for its preview is
//     released at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "run/AnalysisRun.h"
#include "run/DispatchTimer.h"

namespace batsift {

enum class RunState { Idle = 0, Running = 1, Paused = 2 };

// What keeps the run busy: a tick, or a request (navigation's read, saving
// the block on display, writing the pending blocks).
enum class RunWork { None = 0, Tick, Reading, Saving, Writing };

// A run's figures for its summary, taken on the run's thread.
struct RunFigures {
    RunStats stats;
    double seconds = 0;         // since the start
    std::string outputFolder;
    uint64_t blockSize = 0;
    // Why the source was not read to its end, in the words the commands use
    // (it shrank, or a recording is damaged or cut); empty when it was.
    std::string incomplete;
};

// A block to picture: its bytes as read, where it lies and at which rate.
struct PreviewBlock {
    std::shared_ptr<const SampleBlock> block;
    uint64_t offset = 0;        // bytes from the source's start
    int64_t sampleRate = 500000;
};

// What the window shows of a run. Calls come from the timer's thread or the
// main thread; the window shows them on its main thread in the order made.
class RunView {
public:
    virtual ~RunView() = default;
    // "block N" for the block a tick is about to read.
    virtual void showBlockLabel(long long number) = 0;
    // The block's picture, drawn from the block as read; shown() once it is on
    // screen (a tick waits for it).
    virtual void showPreview(const PreviewBlock& b, std::function<void()> shown) = 0;
    // A tick measured a block without picturing it (the preview is off).
    virtual void showPreviewOff() = 0;
    // The detectors' verdict on the block: the frame's colour (a run's colours
    // differ from navigation's; a block kept for the event detector's events
    // alone, without calls, has its own), and its calls, to be marked when the
    // block's picture is the one on screen (pictured), with the event
    // detector's events (null when it did not run).
    virtual void showVerdict(bool hasCalls, bool keptForEvents, bool navigating, const CallListPtr& calls,
                             const std::shared_ptr<const BlockEvents>& events, uint64_t blockOffset,
                             bool pictured) = 0;
    virtual void showState(RunState state) = 0;
    virtual void showProgress(double position) = 0;
    virtual void showMessage(const std::string& text, bool error) = 0;
    // A tick or a request has finished (busy() is false unless another
    // follows): navigation may be offered again.
    virtual void workFinished() = 0;
    // The run has ended (its data is done, or it was ended): its figures and
    // the last block analysed (-1: none).
    virtual void runEnded(const RunFigures& figures, long long lastBlock) = 0;
    // A tick paused the run at a block the keep rule keeps (stop-when-found):
    // with calls, or, when the event detector runs (figures.stats.eventsMeasured),
    // with calls or events; events counts those overlapping the block.
    virtual void pausedAtCalls(const RunFigures& figures, long long block, size_t calls, size_t events) = 0;
};

class RunController {
public:
    RunController(SettingsStore& store, RunView& view);
    ~RunController();
    // What the destructor does, while the controller is still whole: a tick
    // waiting for its preview is released, the timer cancelled and its thread
    // joined (a running tick is waited for). For an owner whose view reads
    // the controller from the run's thread. Main thread; nothing runs after it.
    void shutDown();
    RunController(const RunController&) = delete;
    RunController& operator=(const RunController&) = delete;

    struct Start {
        std::string source;
        uint64_t blockSize = AnalysisRun::kInitialBlockSize;
        int64_t skipBlocks = 0;
        std::string outputPath;  // empty: beside the source (the home folder for a device)
        std::string homeFolder;
        std::chrono::nanoseconds firstDelay{200000000};
        SourceOptions sourceOptions;
        // The file-name prefix as given (setPrefix()).
        std::string prefix;
        // Which blocks are kept: with calls or events (as scan keeps them by
        // default), or, with Calls, with calls only, the event detector not run.
        KeepRule keep = KeepRule::Any;
    };
    // Starts a run (only when idle); false with the reason, and no run
    // started. A skip count that reaches the source's end is refused, as the
    // commands refuse it.
    bool start(const Start& s, std::string* error);
    // The same over a source already open (s.source is not used).
    bool start(std::unique_ptr<BlockSource> source, const Start& s, std::string* error);

    // Requests; any thread, idempotent.
    void pause();
    void resume();
    // Paused and the run free: drops the pending blocks and continues.
    bool skip();

    // Values the ticks read; any thread.
    std::atomic<bool> saveOutputFiles{false};
    std::atomic<bool> showPreview{false};
    std::atomic<bool> stopWhenFound{false};
    // Full speed: a tick walks on as the headless commands walk (a reader,
    // the detectors on every core, a writer thread) until the run is paused,
    // a choice changes or the data ends, and shows the latest block a few
    // times a second without waiting for it; the files are those scan
    // writes. Stop when found always goes block by block (it pauses at the
    // block found), and so does a run whose failed writes wait to be retried.
    std::atomic<bool> fullSpeed{false};
    // The file-name prefix as given: the run's files are named as scan names
    // those of the same source (a recording given without a prefix names them
    // after itself: filesPrefix()). Any thread.
    void setPrefix(const std::string& prefix);
    // The folder of the following writes, a paused run's retry included.
    void setOutputPath(const std::string& folder) { run_.setOutputPath(folder); }
    // The format of the following writes (raw or WAV); nothing follows the
    // source: raw for raw sources and cards, WAV for recordings. Any thread.
    void setOutputFormat(std::optional<OutputFormat> format) { run_.setOutputFormat(format); }

    // Requests (main thread): accepted only while the run is paused or ended
    // and not busy; false when refused. They run on the run's thread; done,
    // when given, is called there once the request has ended (before busy()
    // turns false), the view told first.
    //
    // Navigation: the block before or after the one on display, read through
    // the run's read step (its faults worded as a tick's) and measured as the
    // run measures it: with the event detector too (its context before and
    // after read with it) unless the run keeps blocks with calls only.
    bool moveBack(std::function<void()> done = {});
    bool moveForward(std::function<void()> done = {});
    // Writes the block on display, read again from the source; the view tells
    // the outcome ("Wrote …" or why not).
    bool saveSelectedBlock(std::function<void(const WriteReport&)> done = {});
    // Writes the pending blocks (a failed write's first); done gets the last
    // write's report, nullopt when nothing was pending.
    bool writePending(std::function<void(const std::optional<WriteReport>&)> done = {});

    // Whether blocks with calls wait to be written; true while the run is busy
    // (a tick may be adding some).
    bool hasPending();
    // Ends the run for good: cancels the timer, writes nothing, drops the
    // pending blocks and closes the source (main thread). False while the
    // run is busy.
    bool close();

    RunState state() const { return static_cast<RunState>(state_.load()); }
    // A tick is about to take the run, holds it or is letting it go, or a
    // request is queued or running.
    bool busy() const { return busy_.load() > 0; }
    // What keeps it busy now (None when it is not).
    RunWork work() const { return static_cast<RunWork>(work_.load()); }
    // The block the current tick or request reads or saves (or the next tick reads).
    long long blockBeingRead() const {
        const RunWork w = work();
        if (w == RunWork::Reading || w == RunWork::Saving) return requestBlock_.load();
        return static_cast<long long>(position_.load() / std::max<uint64_t>(blockSize_.load(), 1));
    }
    // The block of the last navigation or save accepted (main thread).
    long long requestedBlock() const { return requestBlock_.load(); }
    // Whether requests and skipping can take the run now.
    bool runFree() const;
    // The block that ends at the read position (the block on display).
    long long blockOnDisplay() const;
    double readPosition() const { return static_cast<double>(position_.load()); }

    // The run itself: tests and the window read its fields only while it is free.
    AnalysisRun& run() { return run_; }

private:
    class TickReporter;
    class WalkBridge;
    struct PreviewGate;

    void tick();
    bool tickBody();
    // A tick at full speed (fullSpeed): true when the data has ended.
    bool walkBody();
    bool walksAtFullSpeed() const { return fullSpeed.load() && !stopWhenFound.load(); }
    void endStep();
    void previewAndWait(const SampleBlock& block);
    PreviewBlock previewOf(const SampleBlock& block) const;
    PreviewBlock previewOf(const SampleBlock& block, uint64_t offset) const;
    double secondsSinceStart() const;
    RunFigures figures() const;
    // Queues job as a request of kind w about block (main thread); false when
    // the run is running, busy or without a source.
    bool request(RunWork w, long long block, std::function<void()> job);
    // A navigation's read of the block at offset, and what the view shows of it.
    void navigateTo(uint64_t offset);

    SettingsStore& store_;
    RunView& view_;
    AnalysisRun run_;
    std::mutex runMutex_;     // held by a tick for its whole body, by a request while it acts
    std::mutex stateMutex_;   // state_ with the timer's suspensions
    std::atomic<int> state_{static_cast<int>(RunState::Idle)};
    std::atomic<int> busy_{0};
    std::atomic<int> work_{static_cast<int>(RunWork::None)};
    std::atomic<long long> requestBlock_{-1};  // the block of the last request accepted
    mutable std::mutex prefixMutex_;  // the prefix as given, and what names the files besides it
    std::string givenPrefix_;
    std::string sourceName_;
    bool namedAfterSource_ = false;
    std::atomic<uint64_t> position_{0};
    std::atomic<uint64_t> blockSize_{AnalysisRun::kInitialBlockSize};
    std::shared_ptr<PreviewGate> gate_;
    std::unique_ptr<DispatchTimer> timer_;
    // Ends the timer's thread, then drops the timer (never from a tick).
    void stopTimer();
    std::chrono::steady_clock::time_point startedAt_{};
    long long lastBlock_ = -1;  // the last block a tick analysed (the worker's)
    std::string incomplete_;    // why the source was not read to its end (the worker's)
};

}  // namespace batsift
