// The window driven through runs, navigation, saving and the card sheet (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSettings>
#include <QTest>

#include <sstream>

#include "cli/Commands.h"
#include "window/QVAppDelegate.h"
#include "window/SettingsDialog.h"
#include "tests/Recordings.h"
#include "tests/Sources.h"
#include "tests/WindowFixture.h"

using namespace batsift;
using namespace batsift::test;

// Ten blocks with calls in 3, 4 and 7 give two files, because neighbouring blocks with calls share
// one. A file is written at the first block without calls after it, and its name carries the share
// of the source read by then: blocks 3-4 go out at block 5 (6 of 10, so 60), block 7 at block 8 (9
// of 10, so 90).
TEST(WindowRun, WorkedExample) {
    Window w;
    w.source(10, {3, 4, 7});
    w.d.saveOutputFiles->setChecked(true);
    w.d.filePrefix->setText("P");
    w.start();
    EXPECT_EQ(w.d.startButton->text(), "Pause Analysis");
    EXPECT_EQ(w.d.startButton->property("tag").toInt(), 1);
    // Starting a run also puts the threshold in the settings store, which is checked here while
    // the run still goes.
    EXPECT_EQ(*w.store.objectForKey("zfthreshold"), "1.5");
    ASSERT_TRUE(w.waitEnd());
    // One label for each block, in order. The end of the runLabels range is exclusive, so (0, 10)
    // stands for blocks 0 to 9.
    EXPECT_EQ(w.labels, w.runLabels(0, 10));
    EXPECT_EQ(w.dir.list("out"), (std::vector<std::string>{"P-60-00000.raw", "P-90-00001.raw"}));
    EXPECT_EQ(readFile(w.dir.file("out/P-60-00000.raw")).size(), 2 * B);
    EXPECT_EQ(readFile(w.dir.file("out/P-90-00001.raw")).size(), B);
    const std::vector<QColor> run = {black, black, black, red, red, black, black, red, black, black};
    EXPECT_EQ(w.colors, run);
    // Progress counts bytes of the source, not blocks, so a full bar for this source is 10 * B.
    EXPECT_EQ(w.d.progressMaximum(), 10.0 * B);
    EXPECT_EQ(w.d.progressValue(), 10.0 * B);
    // At the end the button offers a new run.
    EXPECT_EQ(w.d.startButton->text(), "Start Analysis");
    EXPECT_EQ(w.d.startButton->property("tag").toInt(), 0);
}

// The same button starts, pauses and continues. Its tag tells which: 0 offers a start, 1 a pause
// and 2 a continue.
TEST(WindowRun, PauseAndContinue) {
    Window w;
    w.source(12, {});
    w.start();
    // Three labels first, so that the pause falls inside the walk and neither before its first
    // block nor after its last.
    ASSERT_TRUE(w.waitFor([&] { return w.labels.size() >= 3; }));
    w.d.startAnalysis(w.d.startButton);
    ASSERT_TRUE(w.waitPaused());
    EXPECT_EQ(w.d.startButton->text(), "Continue Analysis");
    EXPECT_EQ(w.d.startButton->property("tag").toInt(), 2);
    EXPECT_TRUE(w.d.skipButton->isEnabled());
    EXPECT_TRUE(w.d.backButton->isEnabled());
    // The count is taken only once the pause has been reached, so a block still under way at the
    // click is not mistaken for a tick of the paused run.
    const qsizetype seen = w.labels.size();
    QTest::qWait(400);
    EXPECT_EQ(w.labels.size(), seen) << "no tick while paused";
    w.d.startAnalysis(w.d.startButton);
    EXPECT_EQ(w.d.runState(), QVAppDelegate::Running);
    ASSERT_TRUE(w.waitEnd());
    // The labels of both halves together must be 0 to 11: a block lost at the pause would leave a
    // gap, and one read again would appear twice.
    EXPECT_EQ(w.labels, w.runLabels(0, 12));
}

// Both buttons continue a paused run but treat the pending blocks differently: skip drops them,
// start keeps them for the next file. With calls in 2 and 5, skipping at the first pause and
// continuing at the second must leave block 5 alone on disk.
TEST(WindowRun, StopWhenFoundAndSkipDroppingThePendingBlocks) {
    Window w;
    w.source(8, {2, 5});
    w.d.saveOutputFiles->setChecked(true);
    w.d.stopWhenFound->setChecked(true);
    w.start();
    ASSERT_TRUE(w.waitPaused());
    EXPECT_EQ(w.labels.back(), "block 2");
    // Block 2 is found but not yet written, because its file stays open to further blocks until
    // one without calls follows.
    EXPECT_TRUE(w.d.run().hasPending());
    // Dropping takes effect at once, before the walk goes on. It uses up no file number either:
    // the file of block 5 is still 00000.
    w.d.startAnalysis(w.d.skipButton);  // drops block 2
    EXPECT_FALSE(w.d.run().hasPending());
    ASSERT_TRUE(w.waitPaused());
    EXPECT_EQ(w.labels.back(), "block 5");
    w.d.startAnalysis(w.d.startButton);  // continue keeps block 5
    ASSERT_TRUE(w.waitEnd());
    // Block 5 alone, written at block 6: 7 of 8 blocks read, 87.5 % rounds to 88.
    EXPECT_EQ(w.dir.list("out"), (std::vector<std::string>{"-88-00000.raw"}));
    EXPECT_EQ(readFile(w.dir.file("out/-88-00000.raw")).size(), B);
}

TEST(WindowRun, StopWhenFoundWithoutOutputWritesNothing) {
    Window w;
    w.source(6, {1, 4});
    w.d.stopWhenFound->setChecked(true);
    w.start();
    int pauses = 0;
    // A pause and the end of the run both satisfy this wait. The state alone is not enough, since
    // work of the run may still be going on after it changes, hence the test of runBusy as well.
    while (w.waitFor([&] { return w.d.runState() != QVAppDelegate::Running && !w.d.runBusy(); })) {
        // Tested before counting, or the end of the run would count as a third pause.
        if (w.d.runState() == QVAppDelegate::Idle) break;
        ++pauses;
        w.d.startAnalysis(w.d.startButton);
    }
    EXPECT_EQ(pauses, 2);
    EXPECT_TRUE(w.dir.list("out").empty());
}

// An index of -1 means that nothing is selected in a pop-up. The delay then falls back to that of
// index 1, as it does for index 3, and the file size falls back to the larger block of 925,696
// bytes, twice B.
TEST(WindowRun, PopUpTables) {
    EXPECT_EQ(QVAppDelegate::firstTickDelay(0).count(), 100000000);
    EXPECT_EQ(QVAppDelegate::firstTickDelay(1).count(), 200000000);
    EXPECT_EQ(QVAppDelegate::firstTickDelay(2).count(), 400000000);
    EXPECT_EQ(QVAppDelegate::firstTickDelay(3).count(), 200000000);
    EXPECT_EQ(QVAppDelegate::firstTickDelay(-1).count(), 200000000);
    Window w;
    // Checked before source() and the run, while the window still has the block size it was loaded
    // with.
    EXPECT_EQ(w.d.blockSize(), B) << "the window-load block size";
    w.source(2, {});
    w.d.fileSize->setCurrentIndex(-1);
    w.d.refreshTime->setCurrentIndex(-1);
    w.start();
    EXPECT_EQ(w.d.run().blockBytes(), 925696u);
    // A file holds at most 15 blocks, so the limit follows the block size: 15 * 925,696 =
    // 13,885,440 bytes.
    EXPECT_EQ(w.d.maxSize(), 15u * 925696u);
    ASSERT_TRUE(w.waitEnd());
    EXPECT_EQ(w.labels, w.runLabels(0, 1));  // 2 small blocks are one large one
}

// A source that cannot be opened must leave the window as it was before the click: idle, with the
// button offering a start. The message holds both the path and the system's reason.
TEST(WindowFaults, UnopenableSourceShowsWhyAndDoesNotStart) {
    Window w;
    w.d.inputFileName = w.dir.file("missing.raw");
    w.start();
    EXPECT_EQ(w.d.runState(), QVAppDelegate::Idle);
    EXPECT_FALSE(w.d.isRunning);
    EXPECT_TRUE(w.d.lastMessage().contains("cannot open " + QString::fromStdString(w.dir.file("missing.raw"))));
    EXPECT_TRUE(w.d.lastMessage().contains("No such file"));
    EXPECT_EQ(w.d.startButton->text(), "Start Analysis");
}

// Block 1 is written at block 2, with 3 of 4 blocks read, hence the 75 in the name. The folder
// does not exist, so the write fails and the run pauses with the block still pending instead of
// going on without it.
TEST(WindowFaults, FailedWritePausesAndKeepsTheBlocks) {
    Window w;
    w.source(4, {1});
    w.d.outputPath = w.dir.file("later");
    w.d.saveOutputFiles->setChecked(true);
    w.start();
    ASSERT_TRUE(w.waitPaused());
    EXPECT_TRUE(w.d.lastMessage().contains("Cannot write " + QString::fromStdString(w.dir.file("later/-75-00000.raw"))))
        << w.d.lastMessage().toStdString();
    EXPECT_TRUE(w.d.run().hasPending());
    ::mkdir(w.dir.file("later").c_str(), 0755);
    // The folder exists by now, so continuing writes the pending block. The percentage in its name
    // is still that of the first try; only the counter has moved.
    w.d.startAnalysis(w.d.startButton);
    ASSERT_TRUE(w.waitEnd());
    // The counter went on: the retried file has the next number.
    EXPECT_EQ(w.dir.list("later"), (std::vector<std::string>{"-75-00001.raw"}));
    EXPECT_EQ(readFile(w.dir.file("later/-75-00001.raw")).size(), B);
}

// A negative skip must neither move the start before the source nor stretch the progress range:
// all three blocks are read and the maximum stays 3 * B.
TEST(WindowFaults, NegativeSkipCountsAsZero) {
    Window w;
    w.source(3, {});
    w.d.analysisOffset->setText("-4");
    w.start();
    ASSERT_TRUE(w.waitEnd());
    EXPECT_EQ(w.labels, w.runLabels(0, 3));
    EXPECT_EQ(w.d.progressMaximum(), 3.0 * B);
}

TEST(WindowPreview, PicturesOfShortAndFullBlocks) {
    Window w;
    w.d.window->resize(820, 520);
    w.d.window->show();
    // 511 samples of two bytes are 1022 bytes, just under the 1024 that a picture needs.
    SampleBlock small = SampleBlock::fromSamples(std::vector<int16_t>(511, 100));
    w.d.createPreviewFromData(small);
    w.settle();
    EXPECT_TRUE(w.d.sonaPreview->contents().isNull()) << "fewer than 1024 bytes: no picture, white area";
    SampleBlock full = SampleBlock::fromSamples(blockSamples(B, true));
    w.d.createPreviewFromData(full);
    // This has to be looked at before settle(), which lets the queued step run.
    EXPECT_TRUE(w.d.sonaPreview->contents().isNull()) << "the picture is set by a queued step";
    w.settle();
    const QImage& img = w.d.sonaPreview->contents();
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.height(), 128);
    // The picture has 128 rows and one byte for each pixel, so the buffer's size divided by 128 is
    // the number of columns.
    EXPECT_EQ(static_cast<size_t>(img.width()), w.d.tempImgData->size() / 128);
    // The image has no pixels of its own here, so the buffer must stay alive and in place for as
    // long as the image is in use.
    EXPECT_EQ(img.constBits(), w.d.tempImgData->data()) << "the image reads the bytes in place";
    // A wider preview gives a smaller overlap, a longer hop and fewer columns, to
    // the following pictures only.
    const int before = img.width();
    // Resizing alone does not compute the picture again. The column count stays as it was until
    // the next createPreviewFromData call.
    w.d.window->resize(1200, 520);
    w.settle();
    EXPECT_EQ(w.d.sonaPreview->contents().width(), before);
    w.d.createPreviewFromData(full);
    w.settle();
    EXPECT_LT(w.d.sonaPreview->contents().width(), before);
}

// The read position is always one block past the block on display. Going back therefore seeks two
// blocks back and reads one: from 3 * B it seeks to B, shows block 1 and ends at 2 * B. Going
// forward just reads the next block, and a continued run starts from the same position.
TEST(WindowNavigation, BackForwardSaveAndContinue) {
    Window w;
    std::vector<int16_t> src = w.source(6, {2, 3}, 50);
    w.d.stopWhenFound->setChecked(true);
    w.d.showSonaPreview->setChecked(true);
    w.start();
    ASSERT_TRUE(w.waitPaused());  // at block 2: position 3b
    ASSERT_EQ(w.d.run().readPosition(), 3 * B);
    EXPECT_FALSE(w.d.sonaPreview->contents().isNull());
    // Cleared so that the lists below hold only what the navigation steps show, not blocks 0 to 2
    // of the run.
    w.colors.clear();
    w.labels.clear();

    w.d.moveBackInFile();
    w.settle();
    EXPECT_EQ(w.d.progressValue(), 2.0 * B);
    EXPECT_EQ(w.labels, QStringList{"block 1"});
    // A block without calls is white when reached by navigation, whereas the run in WorkedExample
    // leaves such blocks black.
    EXPECT_EQ(w.colors, std::vector<QColor>{white});
    // Saving writes the block on screen as stored in the source.
    w.d.saveSelectedBlock();
    w.settle();
    std::vector<std::string> files = w.dir.list("out");
    // Stops the test when there is no file, since files[0] is read next.
    ASSERT_EQ(files.size(), 1u);
    std::vector<uint8_t> saved = readFile(w.dir.file("out/" + files[0]));
    ASSERT_EQ(saved.size(), B);
    // The samples are cast to bytes before B is added, because B counts bytes. Added to the
    // int16_t pointer it would point at block 2 instead of block 1.
    EXPECT_EQ(0, std::memcmp(saved.data(), reinterpret_cast<const uint8_t*>(src.data()) + B, B));

    w.d.moveForwardInFile();  // block 2, position 3b
    w.settle();
    w.d.moveForwardInFile();  // block 3, position 4b
    w.settle();
    EXPECT_EQ(w.d.progressValue(), 4.0 * B);
    EXPECT_EQ(w.labels, (QStringList{"block 1", "block 2", "block 3"}));
    EXPECT_EQ(w.colors, (std::vector<QColor>{white, red, red}));
    // The buttons are off while a step reads, on again once it is done.
    w.labels.clear();
    w.d.moveBackInFile();
    // Checked before settle(), while the step is still reading. The disabled buttons keep a second
    // step or a save from starting on a position that is about to change.
    EXPECT_FALSE(w.d.forwardButton->isEnabled());
    EXPECT_FALSE(w.d.saveButton->isEnabled());
    w.settle();
    EXPECT_EQ(w.labels, (QStringList{"block 2"}));
    EXPECT_TRUE(w.d.forwardButton->isEnabled());
    w.d.moveForwardInFile();  // block 3 again
    w.settle();

    // Back then continue: the run analyses the block after the one shown.
    w.d.moveBackInFile();  // block 2 shown, position 3b
    w.settle();
    w.labels.clear();
    // Block 3 has calls and is the next to be analysed, so with this option on the run would pause
    // there instead of reaching the end.
    w.d.stopWhenFound->setChecked(false);
    w.d.startAnalysis(w.d.startButton);
    ASSERT_TRUE(w.waitEnd());
    // The position is 3 * B with block 2 on display, so the run takes up blocks 3 to 5 and does
    // not analyse block 2 again.
    EXPECT_EQ(w.labels, w.runLabels(3, 6));

    // The ended run keeps its source: forward at the end refreshes only the label.
    w.colors.clear();
    w.labels.clear();
    const double progress = w.d.progressValue();
    EXPECT_TRUE(w.d.forwardButton->isEnabled());
    // The position is at the end of the source, 6 * B, and there is no block to read. Colour and
    // progress must stay untouched.
    w.d.moveForwardInFile();
    w.settle();
    EXPECT_EQ(w.labels, QStringList{"block 5"});
    EXPECT_TRUE(w.colors.empty());
    EXPECT_EQ(w.d.progressValue(), progress);
}

// The two ends of navigation: without a source the buttons are off and a direct call does nothing,
// and at block 0 going back shows block 0 again.
TEST(WindowNavigation, DisabledWithoutSourceAndBackFromTheStart) {
    Window w;
    EXPECT_FALSE(w.d.backButton->isEnabled());
    EXPECT_FALSE(w.d.forwardButton->isEnabled());
    EXPECT_FALSE(w.d.saveButton->isEnabled());
    w.d.moveBackInFile();  // nothing happens
    w.source(4, {0});
    w.d.stopWhenFound->setChecked(true);
    w.start();
    ASSERT_TRUE(w.waitPaused());  // block 0 on display: position b
    w.labels.clear();
    // From position B, two blocks back would be -B. Cut at 0, the step reads block 0 once more and
    // the position ends at B again.
    w.d.moveBackInFile();  // the seek target is cut at 0: block 0 again
    w.settle();
    EXPECT_EQ(w.labels, QStringList{"block 0"});
    EXPECT_EQ(w.d.run().readPosition(), B);
    w.d.startAnalysis(w.d.startButton);
    w.d.stopWhenFound->setChecked(false);
    ASSERT_TRUE(w.waitEnd());
}

// Disks come and go through diskAppeared and diskDisappeared, and the sheet offers those that were
// kept. Only a confirmed choice changes the source, and a source once chosen outlives its disk's
// entry in the list.
TEST(WindowSources, CardSheetAndChoosers) {
    Window w;
    DiskDescription whole{{"DAMediaContent", "FDisk_partition_scheme"}, {"DAMediaSize", "64000000"},
                          {"DAMediaBSDName", "sdb"}, {"DAMediaWhole", "1"}};
    DiskDescription part{{"DAMediaContent", "Windows_FAT_32"}, {"DAVolumeName", "BATCARD"},
                         {"DAMediaSize", "62000000"}, {"DAMediaBSDName", "sdb1"}};
    // This one must not be listed: of the three disks only the partitioned card and its FAT volume
    // are kept.
    DiskDescription other{{"DAMediaContent", "ext4"}, {"DAMediaSize", "1000"}, {"DAMediaBSDName", "sda1"}};
    w.d.diskAppeared(whole);
    w.d.diskAppeared(part);
    w.d.diskAppeared(other);
    ASSERT_EQ(w.d.diskArray().size(), 2u);
    w.d.chooseDisk();
    w.settle();
    ASSERT_EQ(w.d.diskTable->rowCount(), 2);
    w.d.diskTable->selectRow(1);
    // The argument is the answer of the sheet: 0 cancels and 1 confirms. A selected row alone must
    // not become the source.
    w.d.closeMyCustomSheet(0);  // cancel
    EXPECT_TRUE(w.d.inputFileName.empty());
    w.d.chooseDisk();
    w.d.diskTable->selectRow(1);
    w.d.closeMyCustomSheet(1);
    // The description carries the bare device name, sdb1; the source path gets /dev/ in front.
    EXPECT_EQ(w.d.inputFileName, "/dev/sdb1");
    EXPECT_FALSE(w.d.diskChoosePanel->isVisible());
    EXPECT_TRUE(w.d.window->windowTitle().contains("/dev/sdb1"));
    // The whole disk and its partition leave separately; the choice stays.
    w.d.diskDisappeared("sdb1");
    // The whole name has to match: sdb is the beginning of sdb1 and must still stay in the list.
    ASSERT_EQ(w.d.diskArray().size(), 1u);
    EXPECT_EQ(w.d.diskArray()[0].bsdName, "/dev/sdb");
    EXPECT_EQ(w.d.inputFileName, "/dev/sdb1");
    // Cancelled choosers change nothing; confirmed ones set the paths.
    w.d.runOpenPanelForFile = [] { return QString(); };
    w.d.runOpenPanelForFolder = [] { return QString(); };
    // An empty string is how a chooser reports that it was cancelled, so both paths must keep
    // their values.
    w.d.chooseInputFile();
    w.d.chooseOutputPath();
    EXPECT_EQ(w.d.inputFileName, "/dev/sdb1");
    EXPECT_EQ(w.d.outputPath, w.dir.file("out"));
    w.d.runOpenPanelForFile = [] { return QString("/data/a.raw"); };
    w.d.runOpenPanelForFolder = [] { return QString("/data/out"); };
    w.d.chooseInputFile();
    w.d.chooseOutputPath();
    EXPECT_EQ(w.d.inputFileName, "/data/a.raw");
    EXPECT_EQ(w.d.outputPath, "/data/out");
}

// batsift PATH: the window starts with PATH chosen as the file chooser would
// (a relative path made absolute), and a run reads it; a folder is not taken
// and the message line says why and what walks it.
TEST(WindowSources, APathNamedAtStartIsTheSource) {
    Window w;
    const std::string path = w.dir.file("night.wav");
    ASSERT_TRUE(writeRecording(path, RecordingForm{}, blockSamples(B, true)));
    const QString cwd = QDir::currentPath();
    // The current folder belongs to the whole process, so it is changed only around the one call
    // that resolves the relative name. It is restored before the first check, since a failed
    // ASSERT would leave the test early.
    QDir::setCurrent(QString::fromStdString(w.dir.path()));
    w.d.chooseSourceAtStart("night.wav");
    QDir::setCurrent(cwd);
    EXPECT_EQ(w.d.inputFileName, path);
    EXPECT_EQ(w.d.sourceFolder.toStdString(), w.dir.path());
    EXPECT_TRUE(w.d.sourceLabel->text().startsWith(QString::fromStdString(path) + " — WAV, 500 kHz"))
        << w.d.sourceLabel->text().toStdString();
    EXPECT_TRUE(w.d.window->windowTitle().contains("night.wav")) << w.d.window->windowTitle().toStdString();
    w.d.saveOutputFiles->setChecked(true);
    w.d.filePrefix->setText("P");
    w.start();
    ASSERT_TRUE(w.waitEnd());
    // The recording is a single block with calls. No block follows to close its file, so the end
    // of the run has to write it.
    EXPECT_EQ(w.dir.list("out").size(), 1u) << w.d.lastMessage().toStdString();

    // A folder is opened as a folder of recordings (WindowFolderTest.cpp):
    // its list is made; no recording of it is chosen until it is there.
    Window folder;
    folder.d.chooseSourceAtStart(QString::fromStdString(folder.dir.path()));
    EXPECT_TRUE(folder.d.inputFileName.empty());
    // The list is still being made when the call returns, so this is checked at once, without
    // waiting.
    EXPECT_TRUE(folder.d.folderListing());
    EXPECT_EQ(folder.d.sourceFolder.toStdString(), folder.dir.path()) << "the file chooser opens there";
}

// The window and the scan command must agree on names as well as bytes. Calls in 1-2, 5 and 9-11
// make three groups and so three files, and the names also compare the percentages and the
// numbering.
TEST(WindowRun, HeadlessScanWritesTheSameFiles) {
    Window w;
    w.source(12, {1, 2, 5, 9, 10, 11}, 77);
    w.d.saveOutputFiles->setChecked(true);
    w.d.filePrefix->setText("card");
    // The offset is in blocks, the same unit as --skip-blocks below, so both walks start at block
    // 1.
    w.d.analysisOffset->setText("1");
    w.start();
    ASSERT_TRUE(w.waitEnd());
    ::mkdir(w.dir.file("scan").c_str(), 0755);
    std::ostringstream out, err;
    // The command gets a store of its own, so nothing the window has stored can influence its
    // result.
    MemorySettingsStore store;
    // Three jobs work on the source here, yet the files must come out in source order with the
    // same numbers as from the window's run.
    ASSERT_EQ(runCommand({"batsift", "scan", w.d.inputFileName, "-o", w.dir.file("scan"), "--prefix", "card",
                          "--block-size", std::to_string(B), "--skip-blocks", "1", "--jobs", "3"},
                         out, err, store),
              0)
        << err.str();
    const std::vector<std::string> names = w.dir.list("out");
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(w.dir.list("scan"), names);
    for (const std::string& n : names) {
        EXPECT_EQ(readFile(w.dir.file("out/" + n)), readFile(w.dir.file("scan/" + n))) << n;
    }
}

// Closing the window with a pending block tries to write it first. When that fails the user is
// asked; choosing another folder leads to a second try there, and the window closes only after the
// block is on disk.
TEST(WindowRun, QuittingWritesThePendingBlocksFirst) {
    Window w;
    w.source(6, {1});
    w.d.saveOutputFiles->setChecked(true);
    w.d.stopWhenFound->setChecked(true);
    w.d.outputPath = w.dir.file("missing");  // the first try fails
    w.start();
    ASSERT_TRUE(w.waitPaused());
    ASSERT_TRUE(w.d.run().hasPending());
    QStringList asked;
    w.d.askAboutUnsavedBlocks = [&](const QString& m) {
        asked << m;
        return QVAppDelegate::UnsavedChoice::ChooseFolder;
    };
    w.d.runOpenPanelForFolder = [&] { return QString::fromStdString(w.dir.file("out")); };
    w.d.window->show();
    // The writes run on the run's thread: the window closes once they are done.
    EXPECT_FALSE(w.d.window->close());
    ASSERT_TRUE(w.waitFor([&] { return !w.d.window->isVisible(); }));
    ASSERT_EQ(asked.size(), 1);
    // The question names the unsaved block by its bytes in the source: block 1 runs from B =
    // 462,848 to 2 * B = 925,696.
    EXPECT_TRUE(asked[0].contains("bytes 462848-925696")) << asked[0].toStdString();
    ASSERT_EQ(w.dir.list("out").size(), 1u);
    EXPECT_EQ(readFile(w.dir.file("out/" + w.dir.list("out")[0])).size(), B);
}

// The output folder may be changed while a run is paused. The retried write must go to the new
// folder and not to the one that was set when the run started.
TEST(WindowRun, ANewOutputFolderTakesTheRetriedWrite) {
    Window w;
    w.source(4, {1});
    w.d.outputPath = w.dir.file("missing");
    w.d.saveOutputFiles->setChecked(true);
    w.start();
    ASSERT_TRUE(w.waitPaused());
    ASSERT_TRUE(w.d.lastMessage().contains("Cannot write"));
    ::mkdir(w.dir.file("other").c_str(), 0755);
    w.d.runOpenPanelForFolder = [&] { return QString::fromStdString(w.dir.file("other")); };
    w.d.chooseOutputPath();
    w.d.startAnalysis(w.d.startButton);
    ASSERT_TRUE(w.waitEnd());
    EXPECT_EQ(w.dir.list("other").size(), 1u);
}

// A new source cannot simply replace the old one while a block is pending. The block is written
// first, then the paused run ends, and only then do the path, label, picture and buttons change.
TEST(WindowRun, ANewSourceEndsThePausedRunAndIsWhatTheButtonsUse) {
    Window w;
    w.source(5, {1});
    w.d.saveOutputFiles->setChecked(true);
    w.d.stopWhenFound->setChecked(true);
    w.start();
    ASSERT_TRUE(w.waitPaused());
    EXPECT_TRUE(w.d.backButton->isEnabled());
    const std::string second = w.dir.file("second.raw");
    writeSource(second, B, 3, {});
    w.d.runOpenPanelForFile = [&] { return QString::fromStdString(second); };
    w.d.chooseInputFile();
    // The pending block is written on the run's thread; then the source changes.
    ASSERT_TRUE(w.waitFor([&] { return w.d.inputFileName == second; }));
    // The old run's pending block is written, the run is over, and nothing
    // acts on the old source any more.
    EXPECT_EQ(w.dir.list("out").size(), 1u);
    EXPECT_EQ(w.d.runState(), QVAppDelegate::Idle);
    EXPECT_FALSE(w.d.backButton->isEnabled());
    EXPECT_FALSE(w.d.saveButton->isEnabled());
    EXPECT_TRUE(w.d.sourceLabel->text().startsWith(QString::fromStdString(second) + " — raw, 500 kHz"))
        << w.d.sourceLabel->text().toStdString();
    EXPECT_TRUE(w.d.sonaPreview->contents().isNull()) << "no picture of the old source";
    w.labels.clear();
    w.d.stopWhenFound->setChecked(false);
    w.start();
    ASSERT_TRUE(w.waitEnd());
    // The new run starts at block 0 of the second file. The old run had paused at position 2 * B,
    // and carrying that over would leave only block 2.
    EXPECT_EQ(w.labels, w.runLabels(0, 3));
    EXPECT_EQ(w.d.run().sourcePath(), second);
}

TEST(WindowReadable, SummaryMarksAndMessagesOfARun) {
    Window w;
    w.d.window->resize(900, 600);
    w.d.window->show();
    w.source(10, {3, 4, 7});
    w.d.saveOutputFiles->setChecked(true);
    w.d.showSonaPreview->setChecked(false);
    w.d.filePrefix->setText("P");
    w.start();
    ASSERT_TRUE(w.waitEnd());
    // The worked example's figures with the event detector's (it runs by
    // default: it finds the three calls), and the last block analysed in the label.
    const QString m = w.d.lastMessage();
    // Blocks 3 and 4 share a file, so three blocks with calls make two files. No block is kept for
    // events alone, because the events lie in blocks that are kept for their calls anyway.
    EXPECT_TRUE(m.startsWith("Run ended: 10 blocks read, 3 with calls, 3 calls, 3 events (3 blocks with events, 0 "
                             "kept for events alone); 2 files written to " +
                             QString::fromStdString(w.dir.file("out"))))
        << m.toStdString();
    EXPECT_EQ(w.d.currentBlock->text(), "block 9");
    // With the preview off the picture area says so instead of keeping an old picture.
    EXPECT_TRUE(w.d.sonaPreview->previewOff());
    EXPECT_FALSE(w.d.sonaPreview->showsPicture());
    // Navigating to a block with a call pictures it and marks the call.
    w.d.moveBackInFile();  // block 8
    // The run ended at position 10 * B with block 9 on the label, so one step back shows block 8.
    // Each step has to settle before the next, as the buttons are off while one reads.
    w.settle();
    w.d.moveBackInFile();  // block 7
    w.settle();
    EXPECT_EQ(w.d.currentBlock->text(), "block 7");
    EXPECT_TRUE(w.d.sonaPreview->showsPicture());
    // calls() may be null when the picture has no results with it, which counts as no calls here.
    EXPECT_EQ(w.d.sonaPreview->calls() ? w.d.sonaPreview->calls()->size() : 0u, 1u);
}

// The message about the missing source must disappear once a source is chosen, or it would
// contradict what the window then shows.
TEST(WindowReadable, AMessageGoesWithItsCause) {
    Window w;
    w.start();  // no source chosen
    EXPECT_TRUE(w.d.lastMessage().contains("no source chosen"));
    w.d.runOpenPanelForFile = [&] {
        writeSource(w.dir.file("a.raw"), B, 2, {});
        return QString::fromStdString(w.dir.file("a.raw"));
    };
    w.d.chooseInputFile();
    EXPECT_TRUE(w.d.lastMessage().isEmpty()) << w.d.lastMessage().toStdString();
    EXPECT_EQ(w.d.sourceFolder, QString::fromStdString(w.dir.path()));
}

TEST(WindowReadable, ChoicesComeBackInASecondWindow) {
    TempDir d;
    // The choices go through an INI file in a temporary folder, so the test neither reads nor
    // changes the settings of the user who runs it.
    QSettings settings(QString::fromStdString(d.file("choices.conf")), QSettings::IniFormat);
    {
        // The first window lives only in this block. It is gone before the second is made, so the
        // choices can reach the second only through the settings.
        Window first;
        first.d.filePrefix->setText("site7");
        first.d.fileSize->setCurrentIndex(3);
        first.d.refreshTime->setCurrentIndex(2);
        first.d.stopWhenFound->setChecked(true);
        first.d.saveOutputFiles->setChecked(false);
        first.d.showSonaPreview->setChecked(true);
        first.d.sourceFolder = "/data/cards";
        first.d.currentChoices().save(settings);
    }
    Window second;
    second.d.applyChoices(WindowChoices::load(settings));
    EXPECT_EQ(second.d.filePrefix->text(), "site7");
    EXPECT_EQ(second.d.fileSize->currentIndex(), 3);
    EXPECT_EQ(second.d.refreshTime->currentIndex(), 2);
    EXPECT_TRUE(second.d.stopWhenFound->isChecked());
    EXPECT_FALSE(second.d.saveOutputFiles->isChecked());
    EXPECT_TRUE(second.d.showSonaPreview->isChecked());
    EXPECT_EQ(second.d.sourceFolder, "/data/cards");
    // The output folder chosen in the first window (its fixture's "out").
    EXPECT_NE(second.d.outputPath.find("/out"), std::string::npos) << second.d.outputPath;
}

// The call is on the second channel only. A run that read the first channel, or the interleaved
// samples as they are, would not give one block with calls out of three.
TEST(WindowRecordings, ChannelChooserFileFormatAndTheSourceLabel) {
    Window w;
    // Two channels: silence on the first, a call in block 1 on the second.
    std::vector<int16_t> left = blockSamples(B * 3, false), right = blockSamples(B, false);
    std::vector<int16_t> withCall = blockSamples(B, true), quiet = blockSamples(B, false);
    right.insert(right.end(), withCall.begin(), withCall.end());
    right.insert(right.end(), quiet.begin(), quiet.end());
    std::vector<int16_t> frames;
    // A stereo file stores its samples frame by frame: left, right, left, right.
    for (size_t i = 0; i < left.size(); ++i) {
        frames.push_back(left[i]);
        frames.push_back(right[i]);
    }
    RecordingForm layout;
    layout.channels = 2;
    const std::string path = w.dir.file("stereo.wav");
    ASSERT_TRUE(writeRecording(path, layout, frames));
    w.d.runOpenPanelForFile = [&] { return QString::fromStdString(path); };
    w.d.chooseInputFile();
    EXPECT_TRUE(w.d.sourceLabel->text().contains("WAV, 500 kHz")) << w.d.sourceLabel->text().toStdString();
    EXPECT_TRUE(w.d.sourceLabel->text().contains("2 channels")) << w.d.sourceLabel->text().toStdString();
    // The window has not been shown, so isVisible() would be false in any case. isVisibleTo() asks
    // whether the chooser would appear if the window were shown.
    ASSERT_TRUE(w.d.channelChooser->isVisibleTo(w.d.window));
    ASSERT_EQ(w.d.channelChooser->count(), 2);
    // The entries count from 0, so index 1 is the second channel. It is set before the start, for
    // the run to read that channel.
    w.d.channelChooser->setCurrentIndex(1);
    w.d.fileFormat->setCurrentIndex(2);  // WAV
    w.d.saveOutputFiles->setChecked(true);
    w.d.filePrefix->setText("st");
    w.start();
    ASSERT_TRUE(w.waitEnd());
    // The call of the second channel, in a WAV file.
    const std::vector<std::string> files = w.dir.list("out");
    ASSERT_EQ(files.size(), 1u) << w.d.lastMessage().toStdString() << " / " << w.d.sourceLabel->text().toStdString();
    EXPECT_EQ(files[0].substr(files[0].size() - 4), ".wav");
    // The file holds 6 * B bytes of samples but counts as three blocks, because a block is
    // measured on the chosen channel alone.
    EXPECT_TRUE(w.d.lastMessage().contains("3 blocks read, 1 with calls")) << w.d.lastMessage().toStdString();
}
