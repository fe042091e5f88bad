// The window's run at full speed (offscreen): it walks as scan walks and
// writes the same files, shows only some blocks on its way (the latest one a
// few times a second) with its speed, pauses and continues without losing a
// block, and keeps the blocks of a failed write until they are written.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sys/stat.h>

#include "run/RunMessages.h"
#include "tests/CommandRun.h"
#include "tests/WindowFixture.h"

using namespace batsift;
using namespace batsift::test;

namespace {

std::map<std::string, std::vector<uint8_t>> filesOf(const TempDir& d, const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const std::string& name : d.list(folder)) files[name] = readFile(d.file(folder + "/" + name));
    return files;
}

// Every byte the files of a folder hold, joined in name order: the blocks
// kept, whatever the files' boundaries.
std::vector<uint8_t> keptBytes(const TempDir& d, const std::string& folder) {
    std::vector<uint8_t> all;
    for (const auto& [name, bytes] : filesOf(d, folder)) all.insert(all.end(), bytes.begin(), bytes.end());
    return all;
}

// Blocks with calls: lone ones, a run longer than a file holds (15 blocks),
// the first and the last.
const std::set<int> kCalls = {0, 3, 4, 5, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57,
                              120, 250, 300, 431};

struct FullSpeed : Window {
    explicit FullSpeed(int blocks) {
        source(blocks, kCalls);
        d.saveOutputFiles->setChecked(true);
        d.fullSpeed->setChecked(true);
    }
    void scan() {
        ::mkdir(dir.file("scan").c_str(), 0755);
        const Outcome r = run({"scan", d.inputFileName, "-o", dir.file("scan"), "--block-size", std::to_string(B)});
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

}  // namespace

TEST(WindowFullSpeed, A200MBSourceEndsWithScansFilesShowingSomeBlocksOnItsWay) {
    // 432 blocks of 462,848 bytes: 200 MB.
    for (bool preview : {true, false}) {
        SCOPED_TRACE(preview);
        FullSpeed w(432);
        w.d.showSonaPreview->setChecked(preview);
        w.start();
        ASSERT_TRUE(w.waitEnd(120000));
        w.scan();
        const auto written = filesOf(w.dir, "out");
        EXPECT_EQ(written.size(), 8u);  // 0, 3-5, 40-54, 55-57, 120, 250, 300, 431
        EXPECT_TRUE(written == filesOf(w.dir, "scan")) << "the window's files differ from scan's";
        EXPECT_TRUE(w.d.lastMessage().startsWith("Run ended: 432 blocks")) << w.d.lastMessage().toStdString();
        EXPECT_FALSE(w.d.lastMessageIsError());
        EXPECT_EQ(w.d.progressValue(), w.d.progressMaximum());
        // Not every block is shown: the walk does not wait for the window.
        EXPECT_LT(w.labels.size(), 432);
        EXPECT_EQ(w.labels.back(), "block 431");
        // The last block is the one on display, with its call marked (its verdict follows its picture).
        if (preview) {
            EXPECT_EQ(w.d.sonaPreview->marks().size(), 1u);
        }
        EXPECT_EQ(w.d.sonaPreview->borderColor(), red);
        EXPECT_TRUE(w.d.speedLabel->text().isEmpty());  // the speed is shown while the run goes
    }
}

TEST(WindowFullSpeed, PauseAndContinueLoseNoBlockAndStopWhenFoundGoesBlockByBlock) {
    FullSpeed w(120);
    // Slow reads: the pause lands while the walk goes.
    w.d.openRunSource = [](const std::string& path, std::string*, const SourceOptions&) {
        auto dev = FaultyDevice::fromFile(path);
        dev->delay = std::chrono::milliseconds(20);
        return faultySource(std::move(dev), path);
    };
    w.start();
    // (Not waitFor(): it settles the window, which waits for the tick, here the whole walk.)
    QElapsedTimer t;
    t.start();
    while (w.d.controller().readPosition() < 20.0 * B) {
        ASSERT_LT(t.elapsed(), 15000) << "the walk did not reach block 20";
        QTest::qWait(5);
    }
    w.start();  // pause
    ASSERT_TRUE(w.waitPaused());
    const double pausedAt = w.d.controller().readPosition();
    EXPECT_LT(pausedAt, 120.0 * B);
    // Paused: navigation shows the block before the read position.
    w.d.moveBackInFile();
    w.settle();
    w.d.moveForwardInFile();
    w.settle();
    EXPECT_EQ(w.d.controller().readPosition(), pausedAt);
    // Stop when found: the next block with calls pauses the run at it.
    w.d.stopWhenFound->setChecked(true);
    w.start();  // continue
    ASSERT_TRUE(w.waitPaused());
    EXPECT_TRUE(w.d.lastMessage().startsWith("Paused at block 40")) << w.d.lastMessage().toStdString();
    w.d.stopWhenFound->setChecked(false);
    w.start();
    ASSERT_TRUE(w.waitEnd(60000));
    w.scan();
    // The pause may end a file early: the same blocks are kept, in the same order.
    EXPECT_EQ(keptBytes(w.dir, "out"), keptBytes(w.dir, "scan"));
}

TEST(WindowFullSpeed, BlocksOfAFailedWriteAreKeptAndWrittenByTheContinue) {
    FullSpeed w(60);
    w.d.outputPath = w.dir.file("gone");  // no such folder: every write fails
    w.start();
    ASSERT_TRUE(w.waitPaused());
    EXPECT_TRUE(w.d.lastMessageIsError());
    EXPECT_NE(w.d.lastMessage().indexOf("kept"), -1) << w.d.lastMessage().toStdString();
    EXPECT_TRUE(w.d.controller().hasPending());
    // Mended: the continue writes the kept blocks first, in order, and goes on.
    ::mkdir(w.dir.file("gone").c_str(), 0755);
    w.start();
    ASSERT_TRUE(w.waitEnd(60000));
    w.scan();
    EXPECT_EQ(keptBytes(w.dir, "gone"), keptBytes(w.dir, "scan"));
    EXPECT_FALSE(w.d.controller().hasPending());
}

TEST(WindowFullSpeed, QuittingNamesEveryRangeNotSavedBeforeItIsDiscarded) {
    // A full-speed run keeps several groups behind a failed write: the question
    // at quitting names each of them (and so does the message of a discard).
    FullSpeed w(60);
    w.d.outputPath = w.dir.file("gone");  // no such folder: every write fails
    w.d.window->show();
    w.start();
    ASSERT_TRUE(w.waitPaused());
    const std::vector<ByteRange> unsaved = w.d.run().unsavedRanges();
    ASSERT_GE(unsaved.size(), 2u);
    QString asked;
    w.d.askAboutUnsavedBlocks = [&](const QString& message) {
        asked = message;
        return QVAppDelegate::UnsavedChoice::Discard;
    };
    w.d.window->close();
    QElapsedTimer t;
    t.start();
    while (w.d.window->isVisible() && t.elapsed() < 15000) QTest::qWait(10);
    ASSERT_FALSE(w.d.window->isVisible());
    const std::string ranges = runMessages::ranges(unsaved, B);
    EXPECT_NE(asked.toStdString().find(ranges), std::string::npos) << asked.toStdString() << " / " << ranges;
}
