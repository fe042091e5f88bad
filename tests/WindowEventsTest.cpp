// The event detector in the window's run: blocks kept with calls or events by
// default, as scan keeps them (events over a block's end measured whole), or
// with calls only, as before the event detector, by the "Keep blocks with"
// choice, which stop when found and navigation follow too.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "run/RunController.h"
#include "tests/CommandRun.h"
#include "tests/SyntheticCalls.h"
#include "tests/WindowFixture.h"

using namespace batsift;
using namespace batsift::test;

namespace {

constexpr int64_t kRate = 500000;
constexpr double kBlockMs = 462.848;  // block size index 0 at 500 kHz

std::vector<int16_t> sixBlocks() { return sixBlocksOfCalls(kRate, kBlockMs); }

// The files of a folder, by name, with their bytes.
std::map<std::string, std::vector<uint8_t>> filesOf(const TempDir& d, const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const std::string& name : d.list(folder)) files[name] = readFile(d.file(folder + "/" + name));
    return files;
}

}  // namespace

// The window writes the same files as scan: with calls or events (the
// default) the block with the faint call and the blocks of the CF call are
// kept beside the loud call's; with calls only the loud call's block alone,
// the event detector not run (the summary as before). A block kept for events
// alone has a frame of its own colour.
TEST(WindowEvents, KeepsTheBlocksScanKeeps) {
    struct Case {
        int keepIndex;
        std::vector<std::string> scanOptions;
        size_t files;
        std::string summary;  // what the run's summary says after the calls
        std::vector<QColor> frames;  // the frame of each block as the run measured it
    };
    const std::vector<Case> cases = {
        {0, {}, 2, "1 call, 3 events (4 blocks with events, 3 kept for events alone); 2 files written",
         {red, black, orange, orange, orange, black}},
        {1, {"--keep", "calls", "--detector", "zc"}, 1, "1 call; 1 file written", {red, black, black, black, black, black}},
    };
    for (const Case& c : cases) {
        Window w;
        const std::vector<int16_t> s = sixBlocks();
        w.d.inputFileName = w.dir.file("src.raw");
        writeFile(w.d.inputFileName, s.data(), s.size() * 2);
        EXPECT_EQ(w.d.keepBlocks->currentIndex(), 0) << "calls or events unless chosen";
        w.d.keepBlocks->setCurrentIndex(c.keepIndex);
        w.d.saveOutputFiles->setChecked(true);
        w.d.showSonaPreview->setChecked(true);
        w.start();
        EXPECT_FALSE(w.d.keepBlocks->isEnabled()) << "fixed while the run goes on";
        ASSERT_TRUE(w.waitEnd());
        EXPECT_TRUE(w.d.keepBlocks->isEnabled());
        // The last block's picture has the event detector's events (none in
        // it) when it ran, none when it did not.
        EXPECT_EQ(w.d.sonaPreview->events() != nullptr, c.keepIndex == 0);
        EXPECT_EQ(w.colors, c.frames) << c.keepIndex;
        const std::string m = w.d.lastMessage().toStdString();
        EXPECT_NE(m.find("6 blocks read, 1 with calls, " + c.summary), std::string::npos) << c.keepIndex << ": " << m;

        ::mkdir(w.dir.file("scan").c_str(), 0755);
        std::vector<std::string> args = {"scan", w.d.inputFileName, "-o", w.dir.file("scan"), "--block-size",
                                         std::to_string(B)};
        args.insert(args.end(), c.scanOptions.begin(), c.scanOptions.end());
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto written = filesOf(w.dir, "out");
        EXPECT_EQ(written.size(), c.files) << c.keepIndex;
        EXPECT_TRUE(written == filesOf(w.dir, "scan")) << c.keepIndex << ": the window's files differ from scan's";
    }
}

namespace {

// Five blocks of noise with two faint calls (below the zero-crossing
// detector's amplitude threshold): one crossing the end of block 1, one that
// starts 0.1 ms before the end of block 3 (too little of it in block 3 to be
// an event there without what follows).
std::vector<int16_t> callsOverBlockEnds() {
    SyntheticSignal sig(kRate, 5 * kBlockMs / 1000.0, 30.0, 11);
    sig.addCall("across", 2 * kBlockMs - 3.0, fmQcf(), 20.0);
    sig.addCall("late", 4 * kBlockMs - 0.1, fmQcf(), 20.0);
    return sig.samples();
}

// Records the events of each block the run measures.
class EventsView : public RunView {
public:
    struct Block {
        uint64_t offset;
        BlockEvents events;
    };
    void showBlockLabel(long long) override {}
    void showPreview(const PreviewBlock&, std::function<void()> shown) override { shown(); }
    void showPreviewOff() override {}
    void showVerdict(bool, bool, bool, const CallListPtr&, const std::shared_ptr<const BlockEvents>& events,
                     uint64_t offset, bool) override {
        std::lock_guard<std::mutex> lock(mutex);
        blocks.push_back({offset, events ? *events : BlockEvents()});
    }
    void showState(RunState) override {}
    void showProgress(double) override {}
    void showMessage(const std::string&, bool) override {}
    void workFinished() override {}
    void runEnded(const RunFigures&, long long) override { ended = true; }
    void pausedAtCalls(const RunFigures&, long long, size_t, size_t) override {}

    std::mutex mutex;
    std::vector<Block> blocks;
    std::atomic<bool> ended{false};
};

}  // namespace

// The window's run reads the head of the next block with each block, so that
// an event that crosses a block's end is measured whole by the block where it
// starts: the same events and the same blocks kept as scan. Without it the
// call starting 0.1 ms before block 3's end was found only by block 4 (as
// carried), block 3 was not kept, and the other call was measured cut at
// block 1's end.
TEST(WindowEvents, AnEventOverABlockEndIsMeasuredWholeAndKeptAsScanKeepsIt) {
    const std::vector<int16_t> s = callsOverBlockEnds();
    {
        Window w;
        w.d.inputFileName = w.dir.file("src.raw");
        writeFile(w.d.inputFileName, s.data(), s.size() * 2);
        w.d.saveOutputFiles->setChecked(true);
        w.start();
        ASSERT_TRUE(w.waitEnd());
        EXPECT_EQ(w.colors, (std::vector<QColor>{black, orange, orange, orange, orange}));
        ::mkdir(w.dir.file("scan").c_str(), 0755);
        const Outcome r = run({"scan", w.d.inputFileName, "-o", w.dir.file("scan"), "--block-size", std::to_string(B)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(filesOf(w.dir, "out").size(), 1u) << "blocks 1 to 4 in one file";
        EXPECT_TRUE(filesOf(w.dir, "out") == filesOf(w.dir, "scan")) << "the window's files differ from scan's";
    }

    // Each event once, by the block where it starts, as the call table lists it.
    TempDir dir;
    writeFile(dir.file("src.raw"), s.data(), s.size() * 2);
    MemorySettingsStore store;
    EventsView view;
    RunController c(store, view);
    RunController::Start st;
    st.source = dir.file("src.raw");
    st.blockSize = B;
    st.outputPath = dir.path();
    st.firstDelay = std::chrono::milliseconds(1);
    std::string error;
    ASSERT_TRUE(c.start(st, &error)) << error;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!view.ended && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(view.ended);
    std::vector<std::string> listed, carried;
    for (const EventsView::Block& b : view.blocks) {
        const int64_t first = static_cast<int64_t>(b.offset / 2);
        for (const SoundEvent& e : b.events.events) {
            listed.push_back(std::to_string(first + e.start_samples) + " " + std::to_string(e.size_samples));
        }
        for (const SoundEvent& e : b.events.carried) {
            carried.push_back(std::to_string(b.offset / B) + " " + std::to_string(e.size_samples));
        }
    }
    const Outcome table =
        run({"calls", dir.file("src.raw"), "--block-size", std::to_string(B), "--csv", "--detector", "event"});
    ASSERT_EQ(table.status, 0) << table.err;
    std::vector<std::string> rows;
    std::istringstream in(table.out);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
        rows.push_back(std::to_string(std::stoll(f.at(2)) * static_cast<int64_t>(B / 2) + std::stoll(f.at(7))) + " " +
                       f.at(10));
    }
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed, rows);
    // Whole: the calls last 6 ms (3000 samples), the frames round them.
    for (const std::string& e : listed) EXPECT_GE(std::stoll(e.substr(e.find(' ') + 1)), 2750) << e;
    EXPECT_EQ(carried.size(), 2u) << "blocks 2 and 4 carry them";
}

// Stop when found stops where the keep choice keeps: with calls or events at
// the blocks with events too (the message counts both), with calls only at
// calls alone. Back and forward show a block as the run measures it: its
// events boxed and an orange frame where events alone would keep it.
TEST(WindowEvents, StopWhenFoundAndNavigationFollowTheKeepChoice) {
    struct Case {
        int keepIndex;
        std::vector<std::string> pauses;  // the messages of the pauses, in order
        QColor block2;                    // the frame of block 2 when navigated to
        bool block2Events;                // its events shown
    };
    const std::vector<Case> cases = {
        {0,
         {"Paused at block 0: 1 call, 1 event found", "Paused at block 2: 0 calls, 1 event found",
          "Paused at block 3: 0 calls, 1 event found", "Paused at block 4: 0 calls, 1 event found"},
         orange,
         true},
        {1, {"Paused at block 0: 1 call found"}, white, false},
    };
    for (const Case& c : cases) {
        Window w;
        const std::vector<int16_t> s = sixBlocks();
        w.d.inputFileName = w.dir.file("src.raw");
        writeFile(w.d.inputFileName, s.data(), s.size() * 2);
        w.d.keepBlocks->setCurrentIndex(c.keepIndex);
        w.d.stopWhenFound->setChecked(true);
        w.start();
        std::vector<std::string> pauses;
        while (w.waitFor([&] { return w.d.runState() != QVAppDelegate::Running && !w.d.runBusy(); })) {
            if (w.d.runState() == QVAppDelegate::Idle) break;
            const std::string m = w.d.lastMessage().toStdString();
            pauses.push_back(m.substr(0, m.find(" (stop when found)")));
            if (pauses.size() == 1) {
                // From block 0: forward twice shows block 2, back once block 1.
                w.colors.clear();
                w.d.moveForwardInFile();
                w.settle();
                w.d.moveForwardInFile();
                w.settle();
                EXPECT_EQ(w.colors, (std::vector<QColor>{white, c.block2})) << c.keepIndex;
                const std::shared_ptr<const BlockEvents> ev = w.d.sonaPreview->events();
                EXPECT_EQ(ev != nullptr && ev->events.size() == 1, c.block2Events) << c.keepIndex;
                w.d.moveBackInFile();
                w.settle();
                w.d.moveBackInFile();  // block 0 again: the run goes on from block 1
                w.settle();
            }
            w.d.startAnalysis(w.d.startButton);
        }
        EXPECT_EQ(pauses, c.pauses) << c.keepIndex;
    }
}
