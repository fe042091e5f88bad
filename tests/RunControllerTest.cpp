// The window's run without a window: pause requests, stop-when-found,
// navigation, saving and writing as requests on the run's thread taken only
// when the run is free, and the timer's thread joined when the controller goes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "run/RunController.h"
#include "tests/Sources.h"

using namespace batsift;
using namespace batsift::test;

namespace {

constexpr uint64_t B = 462848;

// Records what the run shows; previews are "on screen" at once.
class FakeView : public RunView {
public:
    void showBlockLabel(long long n) override { add("label " + std::to_string(n)); }
    void showPreview(const PreviewBlock&, std::function<void()> shown) override {
        add("preview");
        shown();
    }
    void showPreviewOff() override {}
    void showVerdict(bool hasCalls, bool keptForEvents, bool navigating, const CallListPtr&,
                     const std::shared_ptr<const BlockEvents>&, uint64_t offset, bool) override {
        add(std::string(hasCalls ? "calls" : keptForEvents ? "events" : "none") + (navigating ? " (navigating)" : "") + " at " +
            std::to_string(offset / B));
    }
    void showState(RunState s) override { add("state " + std::to_string(static_cast<int>(s))); }
    void showProgress(double) override {}
    void showMessage(const std::string& text, bool) override { add("message " + text); }
    void workFinished() override {
        if (onTickFinished) onTickFinished();
    }
    void runEnded(const RunFigures& f, long long) override {
        add("ended after " + std::to_string(f.stats.blocksRead) + " blocks");
    }
    void pausedAtCalls(const RunFigures&, long long block, size_t, size_t) override {
        add("paused at calls in " + std::to_string(block));
    }

    std::function<void()> onTickFinished;  // on the run's thread, as each tick or request ends

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    size_t count(const std::string& prefix) {
        size_t n = 0;
        for (const std::string& e : events()) n += e.rfind(prefix, 0) == 0;
        return n;
    }
    // Waits until cond() holds (true) or 10 s pass (false).
    bool waitFor(const std::function<bool()>& cond) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
};

struct Fixture {
    TempDir dir;
    MemorySettingsStore store;
    FakeView view;
    std::unique_ptr<RunController> c = std::make_unique<RunController>(store, view);

    Fixture() {
        store.setFloat("zfthreshold", 1.5f);
        ::mkdir(dir.file("out").c_str(), 0755);
    }
    RunController::Start settings() {
        RunController::Start s;
        s.blockSize = B;
        s.outputPath = dir.file("out");
        s.firstDelay = std::chrono::milliseconds(1);
        return s;
    }
    void start(std::unique_ptr<BlockSource> src) {
        std::string error;
        ASSERT_TRUE(c->start(std::move(src), settings(), &error)) << error;
    }
    std::unique_ptr<FaultyDevice> device(int blocks, const std::set<int>& calls) {
        writeSource(dir.file("src.raw"), B, blocks, calls);
        return FaultyDevice::fromFile(dir.file("src.raw"));
    }
    bool waitPausedAndFree() {
        return view.waitFor([&] { return c->state() == RunState::Paused && !c->busy(); });
    }
    bool waitFree() {
        return view.waitFor([&] { return !c->busy(); });
    }
    // The request's report, once its completion has been called.
    template <class Report>
    struct Outcome {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Report> report;
        auto callback() {
            return [this](const Report& r) {
                std::lock_guard<std::mutex> lock(m);
                report = r;
                cv.notify_all();
            };
        }
        Report wait() {
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, std::chrono::seconds(15), [&] { return report.has_value(); });
            return report.value_or(Report{});
        }
    };
};

}  // namespace

TEST(RunController, AUserPauseDuringAStopWhenFoundTickStaysAPause) {
    // The tick that finds calls pauses too; its pause must not undo the user's
    // (a toggle turned it into a continue: ticks went on after the pause).
    Fixture f;
    auto dev = f.device(6, {1});
    dev->delay = std::chrono::milliseconds(150);  // each read takes a while
    f.c->stopWhenFound = true;
    f.start(faultySource(std::move(dev), f.dir.file("src.raw")));
    ASSERT_TRUE(f.view.waitFor([&] { return f.view.count("label 1") == 1 && f.c->busy(); }));
    f.c->pause();  // the user, while the tick of block 1 (with calls) reads
    ASSERT_TRUE(f.waitPausedAndFree());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(f.c->state(), RunState::Paused);
    EXPECT_EQ(f.view.count("label "), 2u) << "no tick after the pause";
    f.c->resume();
    f.c->stopWhenFound = false;
    ASSERT_TRUE(f.view.waitFor([&] { return f.view.count("ended") == 1; }));
    EXPECT_EQ(f.view.count("label "), 7u);
}

TEST(RunController, NavigationAndSavingTakeTheRunOnlyWhenFree) {
    Fixture f;
    f.c->stopWhenFound = true;
    f.c->saveOutputFiles = true;
    f.start(faultySource(f.device(5, {2}), f.dir.file("src.raw")));
    ASSERT_TRUE(f.waitPausedAndFree());
    EXPECT_EQ(f.c->blockOnDisplay(), 2);
    EXPECT_TRUE(f.c->hasPending());
    // Back shows block 1 (no calls, white while navigating); forward block 2 again.
    ASSERT_TRUE(f.c->moveBack());
    ASSERT_TRUE(f.waitFree());
    EXPECT_EQ(f.c->blockOnDisplay(), 1);
    ASSERT_TRUE(f.c->moveForward());
    ASSERT_TRUE(f.waitFree());
    EXPECT_EQ(f.c->blockOnDisplay(), 2);
    const std::vector<std::string> ev = f.view.events();
    EXPECT_NE(std::find(ev.begin(), ev.end(), "none (navigating) at 1"), ev.end());
    EXPECT_NE(std::find(ev.begin(), ev.end(), "calls (navigating) at 2"), ev.end());
    Fixture::Outcome<WriteReport> saved;
    ASSERT_TRUE(f.c->saveSelectedBlock(saved.callback()));
    EXPECT_TRUE(saved.wait().ok);
    // Running: refused, without waiting.
    f.c->resume();
    EXPECT_FALSE(f.c->moveBack());
    EXPECT_FALSE(f.c->saveSelectedBlock());
    EXPECT_FALSE(f.c->writePending());
    EXPECT_FALSE(f.c->skip());
    f.c->stopWhenFound = false;
    ASSERT_TRUE(f.view.waitFor([&] { return f.view.count("ended") == 1; }));
    // Ended: the source stays open for navigation, on the timer's thread still there.
    EXPECT_TRUE(f.c->runFree());
    EXPECT_TRUE(f.c->moveBack());
    ASSERT_TRUE(f.waitFree());
    // The saved block and the run's file of block 2.
    EXPECT_EQ(f.dir.list("out").size(), 2u);
}

// A failing card can hold a read for seconds: navigation and saving are
// requests run on the run's own thread (the ticks' thread), the caller is not
// held, and while one is in flight the run counts as busy and refuses the rest.
TEST(RunController, RequestsRunOnTheRunsThreadWhileTheCallerGoesOn) {
    struct Case {
        const char* name;
        RunWork work;
        long long block;
        std::function<bool(RunController&)> request;
        const char* shown;  // what the view shows once it is done
    };
    const std::vector<Case> cases = {
        {"back", RunWork::Reading, 1, [](RunController& c) { return c.moveBack(); }, "none (navigating) at 1"},
        {"forward", RunWork::Reading, 3, [](RunController& c) { return c.moveForward(); }, "none (navigating) at 3"},
        {"save", RunWork::Saving, 2, [](RunController& c) { return c.saveSelectedBlock(); }, "message Wrote "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Fixture f;
        ReadGate gate;
        auto dev = f.device(5, {2});
        dev->afterRead = gate.hook();
        f.c->stopWhenFound = true;
        f.c->saveOutputFiles = true;
        f.start(faultySource(std::move(dev), f.dir.file("src.raw")));
        ASSERT_TRUE(f.waitPausedAndFree());
        const std::thread::id tickThread = gate.readerThread();
        ASSERT_NE(tickThread, std::this_thread::get_id());
        gate.arm();
        ASSERT_TRUE(k.request(*f.c));
        // Here while the request's read is held: it did not wait for it.
        ASSERT_TRUE(gate.waitHeld());
        EXPECT_EQ(gate.readerThread(), tickThread) << "read on the ticks' thread";
        EXPECT_TRUE(f.c->busy());
        EXPECT_EQ(f.c->work(), k.work);
        EXPECT_EQ(f.c->blockBeingRead(), k.block);
        EXPECT_FALSE(f.c->runFree());
        EXPECT_TRUE(f.c->hasPending());
        EXPECT_FALSE(f.c->moveForward());
        EXPECT_FALSE(f.c->saveSelectedBlock());
        EXPECT_FALSE(f.c->writePending());
        EXPECT_FALSE(f.c->skip());
        EXPECT_FALSE(f.c->close());
        gate.release();
        ASSERT_TRUE(f.waitFree());
        EXPECT_EQ(f.c->work(), RunWork::None);
        EXPECT_EQ(f.view.count(k.shown), 1u);
        EXPECT_TRUE(f.c->runFree());
    }
}

// A block's read faults are worded once: navigation tells a piece that cannot
// be read, and a read that fails, as a tick does (it had wording of its own).
TEST(RunController, NavigationTellsReadFaultsAsTheRunDoes) {
    Fixture f;
    auto dev = f.device(4, {});
    dev->badSectors = {B / 512 + 3};
    FaultyDevice* d = dev.get();
    f.start(faultySource(std::move(dev), f.dir.file("src.raw")));
    ASSERT_TRUE(f.view.waitFor([&] { return f.view.count("ended") == 1; }));
    const std::string piece = "message Read error at byte " + std::to_string(B + 3 * 512);
    ASSERT_EQ(f.view.count(piece), 1u);
    for (int i = 0; i < 2; ++i) {  // blocks 2, then 1
        ASSERT_TRUE(f.c->moveBack());
        ASSERT_TRUE(f.waitFree());
    }
    std::vector<std::string> told;
    for (const std::string& e : f.view.events()) {
        if (e.rfind(piece, 0) == 0) told.push_back(e);
    }
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], told[0]);
    // The card goes: the read of block 2 fails, told as a failed read begins everywhere.
    d->goneFrom = 0;
    ASSERT_TRUE(f.c->moveForward());
    ASSERT_TRUE(f.waitFree());
    const std::string gone = f.view.events().back();
    const std::string said = runMessages::readFailed(f.dir.file("src.raw"), 2 * B, "");
    EXPECT_EQ(gone.rfind("message R" + said.substr(1), 0), 0u) << gone;
}

TEST(RunController, AFailedWriteGoesToTheFolderChosenAfterIt) {
    Fixture f;
    f.c->saveOutputFiles = true;
    RunController::Start s = f.settings();
    s.outputPath = f.dir.file("missing");
    s.source = f.dir.file("src.raw");
    writeSource(f.dir.file("src.raw"), B, 4, {1});
    std::string error;
    ASSERT_TRUE(f.c->start(s, &error)) << error;
    ASSERT_TRUE(f.waitPausedAndFree());
    EXPECT_EQ(f.view.count("message Cannot write"), 1u);
    EXPECT_TRUE(f.c->hasPending());
    f.c->setOutputPath(f.dir.file("out"));
    f.c->resume();
    ASSERT_TRUE(f.view.waitFor([&] { return f.view.count("ended") == 1; }));
    EXPECT_EQ(f.dir.list("out").size(), 1u);
    EXPECT_FALSE(f.c->hasPending());
}

TEST(RunController, PendingBlocksAreWrittenWhenTheRunIsEndedByHand) {
    Fixture f;
    f.c->saveOutputFiles = true;
    f.c->stopWhenFound = true;
    f.start(faultySource(f.device(5, {1}), f.dir.file("src.raw")));
    ASSERT_TRUE(f.waitPausedAndFree());
    ASSERT_TRUE(f.c->hasPending());
    Fixture::Outcome<std::optional<WriteReport>> written;
    ASSERT_TRUE(f.c->writePending(written.callback()));
    const std::optional<WriteReport> w = written.wait();
    ASSERT_TRUE(w && w->ok) << (w ? w->error : "nothing written");
    EXPECT_EQ(readFile(w->path).size(), B);
    ASSERT_TRUE(f.waitFree());
    EXPECT_FALSE(f.c->hasPending());
    EXPECT_TRUE(f.c->close());
    EXPECT_FALSE(f.c->runFree()) << "the source is closed";
}

TEST(RunController, GoingAwayDuringASlowReadWaitsForTheTick) {
    // A failing card can take seconds per read: the controller's thread is
    // joined, not left running over freed state. The read is held until the
    // controller is being destroyed; what ends first is logged.
    Fixture f;
    auto dev = f.device(4, {});
    std::mutex m;
    std::condition_variable cv;
    bool inRead = false, release = false;
    std::vector<std::string> order;
    dev->afterRead = [&] {
        std::unique_lock<std::mutex> lock(m);
        if (order.empty()) {
            inRead = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            order.push_back("read ended");
        }
    };
    f.start(faultySource(std::move(dev), f.dir.file("src.raw")));
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(15), [&] { return inRead; }));
    }
    std::thread gone([&] {
        f.c.reset();
        std::lock_guard<std::mutex> lock(m);
        order.push_back("controller gone");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a destructor that does not wait
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
    gone.join();
    EXPECT_EQ(order, (std::vector<std::string>{"read ended", "controller gone"})) << "the running tick was waited for";
    const size_t seen = f.view.events().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(f.view.events().size(), seen) << "nothing runs after the controller has gone";
}

TEST(RunController, AGoneCardPausesTheRunAndUnreadablePiecesAreTold) {
    Fixture f;
    auto dev = f.device(5, {});
    dev->badSectors = {B / 512 + 3};
    dev->goneFrom = 3 * B + 512;
    f.start(faultySource(std::move(dev), f.dir.file("src.raw")));
    ASSERT_TRUE(f.waitPausedAndFree());
    EXPECT_EQ(f.view.count("message Read error at byte " + std::to_string(B + 3 * 512)), 1u);
    EXPECT_EQ(f.view.count("message Read error at byte " + std::to_string(3 * B)), 1u);
    EXPECT_EQ(f.c->run().stats().blocksRead, 3u);
}

// The head of the next block that a tick reads ahead for the event detector
// does not re-read a damaged piece sector by sector: the block's own read
// does, once, and tells it, as a run without the event detector does (a read
// ahead through the recovery doubled the pieces read and the time spent on
// a failing card, and counted its bytes twice towards giving up).
TEST(RunController, TheReadAheadLeavesADamagedPieceToTheBlocksOwnRead) {
    std::vector<int> pieceReads;
    for (KeepRule keep : {KeepRule::Calls, KeepRule::Any}) {
        Fixture f;
        auto dev = f.device(4, {});
        dev->badSectors = {2 * B / 512 + 3};  // early in block 2: in the head block 1 reads ahead
        FaultyDevice* d = dev.get();
        RunController::Start s = f.settings();
        s.keep = keep;
        std::string error;
        ASSERT_TRUE(f.c->start(faultySource(std::move(dev), f.dir.file("src.raw")), s, &error)) << error;
        ASSERT_TRUE(f.view.waitFor([&] { return f.view.count("ended") == 1; }));
        EXPECT_EQ(f.view.count("message Read error at byte " + std::to_string(2 * B + 3 * 512)), 1u);
        ASSERT_EQ(f.c->run().stats().unreadable.size(), 1u);
        EXPECT_EQ(f.c->run().stats().unreadable[0].start, 2 * B + 3 * 512);
        EXPECT_EQ(f.c->run().stats().blocksRead, 4u);
        pieceReads.push_back(d->pieceReads);
    }
    EXPECT_EQ(pieceReads[1], pieceReads[0]);
}

TEST(RunController, ATickCountsAsInProgressUntilItHasLetTheRunGo) {
    // Quitting asks busy() and then hasPending(): a tick that still
    // held the run without counting as in progress made hasPending() answer
    // false, and the quit dropped the block with calls.
    Fixture f;
    f.c->saveOutputFiles = true;
    f.c->stopWhenFound = true;
    std::atomic<bool> atEnd{false};
    f.view.onTickFinished = [&] {
        if (f.c->state() != RunState::Paused) return;
        atEnd = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    f.start(faultySource(f.device(4, {1}), f.dir.file("src.raw")));
    ASSERT_TRUE(f.view.waitFor([&] { return atEnd.load(); }));
    // The pausing tick is at its very end: either still counted, or the run is free.
    if (f.c->busy()) {
        EXPECT_TRUE(f.c->hasPending()) << "a tick in progress counts as pending";
        EXPECT_FALSE(f.c->writePending());
        EXPECT_FALSE(f.c->close());
        ASSERT_TRUE(f.waitFree());
    }
    ASSERT_TRUE(f.c->hasPending());
    Fixture::Outcome<std::optional<WriteReport>> written;
    ASSERT_TRUE(f.c->writePending(written.callback()));
    const std::optional<WriteReport> w = written.wait();
    ASSERT_TRUE(w && w->ok) << (w ? w->error : "refused");
    EXPECT_EQ(readFile(w->path).size(), B);
    ASSERT_TRUE(f.waitFree());
    EXPECT_TRUE(f.c->close());
}

TEST(RunController, ASkipPastTheEndIsRefusedAndNothingStarts) {
    Fixture f;
    for (int64_t skip : {3, 7}) {
        RunController::Start s = f.settings();
        s.skipBlocks = skip;
        std::string error;
        EXPECT_FALSE(f.c->start(faultySource(f.device(3, {}), f.dir.file("src.raw")), s, &error));
        EXPECT_EQ(error, runMessages::skipPastEnd(f.dir.file("src.raw"), static_cast<uint64_t>(skip), 3 * B, B));
        EXPECT_EQ(f.c->state(), RunState::Idle);
        EXPECT_FALSE(f.c->run().hasSource());
    }
    EXPECT_EQ(f.view.count("state"), 0u);
}

// The run's requests ride on the timer's thread: a job runs there while the
// timer is suspended, after it is cancelled, and a job given before stop()
// still runs before stop() returns (a queued write is never dropped).
TEST(DispatchTimer, JobsRunOnItsThreadSuspendedCancelledAndBeforeStopReturns) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> done;
    std::set<std::thread::id> threads;
    auto note = [&](int n) {
        return [&, n] {
            std::lock_guard<std::mutex> lock(m);
            done.push_back(n);
            threads.insert(std::this_thread::get_id());
            cv.notify_all();
        };
    };
    auto waitCount = [&](size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(15), [&] { return done.size() >= n; });
    };
    DispatchTimer t(note(-1), note(100));
    t.async(note(1));  // created suspended
    ASSERT_TRUE(waitCount(1));
    t.cancel();
    ASSERT_TRUE(waitCount(2));  // the cancel handler
    t.async(note(2));
    ASSERT_TRUE(waitCount(3));
    t.async(note(3));
    t.stop();
    EXPECT_EQ(done, (std::vector<int>{1, 100, 2, 3}));
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}
