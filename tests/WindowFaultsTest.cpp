// The window's faults: quitting or a new source during a tick, a source that
// ends early, a skip past the end, extracts' names, block sizes in time and
// the level a run stores before its first tick (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "cli/Commands.h"
#include "window/QVAppDelegate.h"
#include "tests/Recordings.h"
#include "tests/Sources.h"
#include "tests/WindowFixture.h"

using namespace batsift;
using namespace batsift::test;
TEST(WindowFaults, QuittingOrANewSourceWaitsForATickAndWritesItsBlocks) {
    // The tick that reads block 1 (with a call) is slow; quitting, or choosing
    // another source, during it waits, saying so, then writes the block.
    for (const bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "quit" : "new source");
        Window w;
        w.source(4, {1});
        w.d.openRunSource = [](const std::string& path, std::string*, const SourceOptions&) {
            auto dev = FaultyDevice::fromFile(path);
            dev->delay = std::chrono::milliseconds(1000);
            return faultySource(std::move(dev), path);
        };
        w.d.saveOutputFiles->setChecked(true);
        w.d.window->show();
        w.start();
        QElapsedTimer t;
        t.start();
        while (!(!w.labels.isEmpty() && w.labels.last() == "block 1" && w.d.runBusy())) {
            ASSERT_LT(t.elapsed(), 15000) << "no tick of block 1";
            QTest::qWait(2);
        }
        const std::string second = w.dir.file("second.raw");
        if (quit) {
            EXPECT_FALSE(w.d.window->close());
        } else {
            writeSource(second, B, 2, {});
            w.d.runOpenPanelForFile = [&] { return QString::fromStdString(second); };
            w.d.chooseInputFile();
        }
        EXPECT_TRUE(w.d.lastMessage().startsWith("Waiting for block 1 to be read before " +
                                                 QString(quit ? "quitting" : "changing the source")))
            << w.d.lastMessage().toStdString();
        ASSERT_TRUE(w.waitFor([&] { return quit ? !w.d.window->isVisible() : w.d.inputFileName == second; }));
        EXPECT_EQ(w.dir.list("out"), (std::vector<std::string>{"-50-00000.raw"}));
        EXPECT_EQ(readFile(w.dir.file("out/-50-00000.raw")).size(), B);
        EXPECT_FALSE(w.d.controller().runFree()) << "the run is over";
        if (!quit) {
            EXPECT_FALSE(w.d.lastMessage().startsWith("Waiting")) << w.d.lastMessage().toStdString();
        }
    }
}

// A navigation or save whose read a failing card holds leaves the window
// free (its events, timers included, go on), its buttons off and the message
// line saying what is read; quitting meanwhile waits for it, then writes the
// blocks with calls and the saved block: nothing is lost.
TEST(WindowFaults, ASlowNavigationOrSaveLeavesTheWindowFreeAndQuittingWaitsForIt) {
    struct Case {
        bool save;
        QString busy, waiting;
        std::vector<std::string> files;
    };
    const std::vector<Case> cases = {
        {false, "Reading block 0…", "Waiting for block 0 to be read before quitting", {"-25-00000.raw"}},
        {true, "Saving block 1…", "Waiting for block 1 to be saved before quitting",
         {"-50-00000.raw", "-50-00001.raw"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.save ? "save" : "back");
        Window w;
        w.source(4, {1});
        auto gate = std::make_shared<ReadGate>();
        w.d.openRunSource = [gate](const std::string& path, std::string*, const SourceOptions&) {
            auto dev = FaultyDevice::fromFile(path);
            dev->afterRead = gate->hook();
            return faultySource(std::move(dev), path);
        };
        w.d.saveOutputFiles->setChecked(true);
        w.d.stopWhenFound->setChecked(true);
        w.d.window->show();
        w.start();
        ASSERT_TRUE(w.waitPaused());  // at block 1, its call pending
        w.labels.clear();
        gate->arm();
        if (c.save) {
            w.d.saveSelectedBlock();
        } else {
            w.d.moveBackInFile();
        }
        EXPECT_EQ(w.d.lastMessage(), c.busy);
        for (QPushButton* b : {w.d.backButton, w.d.forwardButton, w.d.saveButton}) EXPECT_FALSE(b->isEnabled());
        // The main thread's events run while the read is held.
        bool fired = false;
        QTimer::singleShot(0, w.d.window, [&] { fired = true; });
        QElapsedTimer t;
        t.start();
        while (!(fired && gate->isHeld())) {
            ASSERT_LT(t.elapsed(), 15000) << "the window's events stopped, or no read was held";
            QTest::qWait(2);
        }
        EXPECT_FALSE(w.d.window->close());
        EXPECT_TRUE(w.d.lastMessage().startsWith(c.waiting)) << w.d.lastMessage().toStdString();
        EXPECT_TRUE(gate->isHeld());
        gate->release();
        ASSERT_TRUE(w.waitFor([&] { return !w.d.window->isVisible(); }, 60000)) << w.d.lastMessage().toStdString();
        EXPECT_EQ(w.dir.list("out"), c.files);
        for (const std::string& f : c.files) EXPECT_EQ(readFile(w.dir.file("out/" + f)).size(), B) << f;
        if (!c.save) {
            EXPECT_EQ(w.labels.value(0), "block 0");  // then the ended run's last block
        }
    }
}

TEST(WindowFaults, ASourceThatEndsEarlyEndsRedSayingWhatWasNotRead) {
    // A raw file cut during the run, as scan reports it. The run pauses at
    // block 1 (its call) while the file is cut, so that where it has read to
    // does not depend on how fast the window keeps up.
    {
        Window w;
        w.source(10, {1});
        w.d.stopWhenFound->setChecked(true);
        w.start();
        ASSERT_TRUE(w.waitPaused());
        ASSERT_EQ(w.d.run().readPosition(), 2 * B);
        ASSERT_EQ(::truncate(w.d.inputFileName.c_str(), static_cast<off_t>(4 * B)), 0);
        w.d.stopWhenFound->setChecked(false);
        w.d.startAnalysis(w.d.startButton);
        ASSERT_TRUE(w.waitEnd());
        EXPECT_TRUE(w.d.lastMessageIsError());
        const std::string said = runMessages::shrank(w.d.inputFileName, 4 * B, 10 * B, B);
        EXPECT_TRUE(w.d.lastMessage().contains(QString::fromStdString(said))) << w.d.lastMessage().toStdString();
        EXPECT_TRUE(w.d.lastMessage().startsWith("Run ended: 4 blocks read"));
    }
    // A WAV file shorter than its header says: the line scan prints.
    Window w;
    const std::string path = w.dir.file("cut.wav");
    ASSERT_TRUE(writeRecording(path, RecordingForm{}, callBlocks(3, {})));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(readFile(path).size() - B / 2)), 0);
    w.d.runOpenPanelForFile = [&] { return QString::fromStdString(path); };
    w.d.chooseInputFile();
    w.start();
    ASSERT_TRUE(w.waitEnd());
    ::mkdir(w.dir.file("scan").c_str(), 0755);
    std::ostringstream out, err;
    MemorySettingsStore store;
    EXPECT_EQ(runCommand({"batsift", "scan", path, "-o", w.dir.file("scan"), "--block-size", std::to_string(B)}, out,
                         err, store),
              1);
    std::string line;
    for (std::istringstream lines(err.str()); std::getline(lines, line);) {
        if (line.find("is damaged or cut") != std::string::npos) break;
    }
    ASSERT_EQ(line.rfind("batsift: ", 0), 0u) << err.str();
    EXPECT_TRUE(w.d.lastMessageIsError());
    EXPECT_TRUE(w.d.lastMessage().contains(QString::fromStdString(line.substr(9)))) << w.d.lastMessage().toStdString()
                                                                                     << "\n" << line;
}

TEST(WindowFaults, ASkipPastTheEndIsRefusedAsScanRefusesIt) {
    Window w;
    w.source(3, {2});
    w.start();
    ASSERT_TRUE(w.waitEnd());
    for (const char* skip : {"3", "8"}) {
        w.d.analysisOffset->setText(skip);
        w.start();
        EXPECT_EQ(w.d.runState(), QVAppDelegate::Idle);
        EXPECT_FALSE(w.d.isRunning);
        std::ostringstream out, err;
        MemorySettingsStore store;
        EXPECT_EQ(runCommand({"batsift", "scan", w.d.inputFileName, "--block-size", std::to_string(B), "--skip-blocks",
                              skip},
                             out, err, store),
                  2);
        const std::string said = err.str().substr(9, err.str().size() - 10);  // without "batsift: " and the newline
        EXPECT_TRUE(w.d.lastMessage().startsWith(QString::fromStdString(said))) << w.d.lastMessage().toStdString()
                                                                              << "\n" << said;
        EXPECT_TRUE(w.d.lastMessageIsError());
    }
}

TEST(WindowRecordings, ExtractsAreNamedAsScanNamesThem) {
    Window w;
    const std::string path = w.dir.file("20180530_213516-EPTSER-LR_0_0.5.wav");
    ASSERT_TRUE(writeRecording(path, RecordingForm{}, callBlocks(4, {1, 3})));
    w.d.runOpenPanelForFile = [&] { return QString::fromStdString(path); };
    w.d.chooseInputFile();
    w.d.saveOutputFiles->setChecked(true);
    w.start();
    ASSERT_TRUE(w.waitEnd());
    ::mkdir(w.dir.file("scan").c_str(), 0755);
    std::ostringstream out, err;
    MemorySettingsStore store;
    ASSERT_EQ(runCommand({"batsift", "scan", path, "-o", w.dir.file("scan"), "--block-size", std::to_string(B)}, out,
                         err, store),
              0)
        << err.str();
    const std::vector<std::string> names = w.dir.list("out");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], "20180530_213516-EPTSER-LR_0_0.5-75-00000.wav");
    EXPECT_EQ(w.dir.list("scan"), names);
    // A prefix given is the whole prefix, in both.
    w.d.filePrefix->setText("site3");
    w.d.outputPath = w.dir.file("scan");
    w.start();
    ASSERT_TRUE(w.waitEnd());
    const std::vector<std::string> now = w.dir.list("scan");
    EXPECT_NE(std::find(now.begin(), now.end(), "site3-75-00000.wav"), now.end());
}

TEST(WindowRecordings, BlockSizesAreShownInTimeAtTheSourcesRate) {
    Window w;
    EXPECT_EQ(w.d.fileSize->itemText(1), "925,696 bytes (0.93 s)") << "a raw source's 500 kHz before any choice";
    const struct {
        int rate;
        const char* items[4];
    } cases[] = {
        {250000, {"462,848 bytes (0.93 s)", "925,696 bytes (1.85 s)", "1,851,392 bytes (3.70 s)", "3,702,784 bytes (7.41 s)"}},
        {192000, {"462,848 bytes (1.21 s)", "925,696 bytes (2.41 s)", "1,851,392 bytes (4.82 s)", "3,702,784 bytes (9.64 s)"}},
    };
    for (const auto& c : cases) {
        const std::string path = w.dir.file(std::to_string(c.rate) + ".wav");
        RecordingForm layout;
        layout.rate = c.rate;
        ASSERT_TRUE(writeRecording(path, layout, std::vector<int16_t>(1000, 0)));
        w.d.runOpenPanelForFile = [&] { return QString::fromStdString(path); };
        w.d.chooseInputFile();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(w.d.fileSize->itemText(i), c.items[i]) << c.rate;
    }
    w.source(1, {});
    w.d.runOpenPanelForFile = [&] { return QString::fromStdString(w.d.inputFileName); };
    w.d.chooseInputFile();
    EXPECT_EQ(w.d.fileSize->itemText(0), "462,848 bytes (0.46 s)") << "back at 500 kHz for a raw source";
}

TEST(WindowRun, TheRunsLevelIsStoredBeforeItsFirstTick) {
    // A store that writes slowly (a home folder on a slow network): the level
    // every run stores was written after the timer had started, so the first
    // block was measured with the level stored before (here: no calls at all).
    struct SlowStore : MemorySettingsStore {
        void setObject(const std::string& key, const std::string& value) override {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            MemorySettingsStore::setObject(key, value);
        }
    } store;
    store.MemorySettingsStore::setObject("zfthreshold", "100");
    TempDir dir;
    QVAppDelegate d{store};
    d.awakeFromNib();
    std::vector<QColor> colors;
    QObject::connect(d.sonaPreview, &SonagramView::borderColorChanged, [&](const QColor& c) { colors.push_back(c); });
    d.fileSize->setCurrentIndex(0);
    d.refreshTime->setCurrentIndex(0);
    d.saveOutputFiles->setChecked(false);
    d.inputFileName = dir.file("src.raw");
    writeSource(d.inputFileName, B, 2, {0});
    d.startAnalysis(d.startButton);
    QElapsedTimer t;
    t.start();
    while (d.runState() != QVAppDelegate::Idle || d.isRunning) {
        ASSERT_LT(t.elapsed(), 15000);
        QTest::qWait(10);
    }
    settleWindow(d);
    ASSERT_FALSE(colors.empty());
    EXPECT_EQ(colors[0], red) << "block 0 measured with the run's own level";
    EXPECT_EQ(*store.objectForKey("zfthreshold"), "1.5");
}
