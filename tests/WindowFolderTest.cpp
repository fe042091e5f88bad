// The window over a folder of recordings: its list, stepping through it and
// "Analyse Folder" beside the commands (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <cstdio>
#include <sstream>

#include "cli/Commands.h"
#include "window/FolderPanel.h"
#include "window/QVAppDelegate.h"
#include "tests/CommandRun.h"
#include "tests/Recordings.h"
#include "tests/Sources.h"
#include "tests/WindowFixture.h"

using namespace batsift;
using namespace batsift::test;

namespace {

// A window at the smallest size it must serve, shown, with the folder
// "night" of three recordings: a.wav (GUANO time, a call in block 1),
// b_20240502_010203.wav (time in its name, no call) and c.wav (GUANO time,
// 384 kHz).
struct FolderWindow : Window {
    std::string folder = dir.file("night");

    FolderWindow() {
        d.window->resize(1024, 700);
        d.window->show();
        QApplication::processEvents();
        ::mkdir(folder.c_str(), 0755);
        RecordingForm a;
        a.guano = "GUANO|Version: 1.0\nTimestamp: 2024-05-01T22:13:04\n";
        EXPECT_TRUE(writeRecording(path("a.wav"), a, callBlocks(2, {1})));
        EXPECT_TRUE(writeRecording(path("b_20240502_010203.wav"), RecordingForm{}, callBlocks(1, {})));
        RecordingForm c;
        c.rate = 384000;
        c.guano = "GUANO|Version: 1.0\nTimestamp: 2024-05-03T00:30:00.250+02:00\n";
        EXPECT_TRUE(writeRecording(path("c.wav"), c, callBlocks(3, {0, 2})));
        d.runCommandLine = [](const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                              SettingsStore& store, const WalkObserver& observer) {
            return runCommand(args, out, err, store, false, {}, observer);
        };
    }
    std::string path(const std::string& name) const { return folder + "/" + name; }
    bool openAndWait() {
        d.chooseSourceAtStart(QString::fromStdString(folder));
        return waitFor([&] { return !d.folderListing() && !d.inputFileName.empty(); });
    }
    QString cell(int row, int column) const { return d.folderPanel->table()->item(row, column)->text(); }
    std::string row(int r) const {
        QStringList cells;
        for (int c = 0; c < FolderPanel::ColumnCount; ++c) cells << cell(r, c);
        return cells.join(" | ").toStdString();
    }
    std::string name(int r) const { return cell(r, FolderPanel::Name).toStdString(); }
    void key(Qt::Key k) {
        QTest::keyClick(d.window, k);
        settle();
    }
};

}  // namespace

TEST(WindowFolder, ListsTheRecordingsWithTheirTimesAndStepsThroughThem) {
    FolderWindow w;
    // batsift FOLDER: the folder's list, its first recording chosen.
    ASSERT_TRUE(w.openAndWait());
    EXPECT_FALSE(w.d.folderPanel->isHidden());
    ASSERT_EQ(w.d.folderPanel->recordingCount(), 3);
    EXPECT_EQ(w.row(0), "a.wav | 2024-05-01 22:13:04.000 | 0.93 | 500 |  | ");
    EXPECT_EQ(w.row(1), "b_20240502_010203.wav | 2024-05-02 01:02:03.000 | 0.46 | 500 |  | ");
    EXPECT_EQ(w.row(2), "c.wav | 2024-05-03 00:30:00.250 | 1.81 | 384 |  | ");
    EXPECT_EQ(w.d.inputFileName, w.path("a.wav"));
    EXPECT_FALSE(w.d.lastMessageIsError()) << w.d.lastMessage().toStdString();
    EXPECT_TRUE(w.d.folderPanel->statusLabel()->text().startsWith("3 recordings in "));

    // PgDn and PgUp: the chosen source follows the list, stopping at its ends.
    w.key(Qt::Key_PageDown);
    EXPECT_EQ(w.d.inputFileName, w.path("b_20240502_010203.wav"));
    EXPECT_TRUE(w.d.sourceLabel->text().contains("recorded from 2024-05-02 01:02:03.000")) << w.d.sourceLabel->text().toStdString();
    EXPECT_EQ(w.d.folderPanel->table()->currentRow(), 1);
    w.key(Qt::Key_PageDown);
    w.key(Qt::Key_PageDown);
    EXPECT_EQ(w.d.inputFileName, w.path("c.wav"));
    w.key(Qt::Key_PageUp);
    EXPECT_EQ(w.d.inputFileName, w.path("b_20240502_010203.wav"));

    // Sorted newest first, PgDn goes on in the order shown: from b to a.
    w.d.folderPanel->table()->sortByColumn(FolderPanel::Start, Qt::DescendingOrder);
    EXPECT_EQ(w.name(0), "c.wav");
    w.key(Qt::Key_PageDown);
    EXPECT_EQ(w.d.inputFileName, w.path("a.wav"));
    // By duration, as numbers (0.46 s, 0.93 s, 1.81 s).
    w.d.folderPanel->table()->sortByColumn(FolderPanel::Duration, Qt::AscendingOrder);
    EXPECT_EQ(w.name(0), "b_20240502_010203.wav");
    EXPECT_EQ(w.name(1), "a.wav");
    EXPECT_EQ(w.name(2), "c.wav");

    // A click on a row chooses its recording.
    QTableWidget* t = w.d.folderPanel->table();
    QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, t->visualItemRect(t->item(2, 0)).center());
    w.settle();
    EXPECT_EQ(w.d.inputFileName, w.path("c.wav"));
    ASSERT_TRUE(w.d.sourceStart().has_value());
    EXPECT_EQ(w.d.sourceStart()->iso8601Milliseconds(), "2024-05-03T00:30:00.250+02:00");
    // With the list in focus, PgUp is still the window's.
    EXPECT_TRUE(t->hasFocus());
    w.key(Qt::Key_PageUp);
    EXPECT_EQ(w.d.inputFileName, w.path("a.wav"));

    // A source from elsewhere: the list goes.
    writeSource(w.dir.file("card.raw"), B, 1, {});
    w.d.runOpenPanelForFile = [&] { return QString::fromStdString(w.dir.file("card.raw")); };
    w.d.chooseInputFile();
    w.settle();
    EXPECT_TRUE(w.d.folderPanel->isHidden());
    EXPECT_EQ(w.d.folderPanel->recordingCount(), 0);
    w.key(Qt::Key_PageDown);
    EXPECT_EQ(w.d.inputFileName, w.dir.file("card.raw"));
}

TEST(WindowFolder, AFolderWithoutRecordingsIsSaidAndNothingIsChosen) {
    FolderWindow w;
    const std::string empty = w.dir.file("empty");
    ::mkdir(empty.c_str(), 0755);
    writeFile(empty + "/notes.txt", "x", 1);
    w.d.runOpenPanelForSourceFolder = [&] { return QString::fromStdString(empty); };
    w.d.chooseSourceFolder();
    ASSERT_TRUE(w.waitFor([&] { return !w.d.folderListing(); }));
    EXPECT_TRUE(w.d.inputFileName.empty());
    EXPECT_TRUE(w.d.lastMessageIsError());
    EXPECT_TRUE(w.d.lastMessage().startsWith("No recordings in " + QString::fromStdString(empty))) << w.d.lastMessage().toStdString();
}

// "Analyse Folder" is the command's walk of the folder: the same files and
// table as `batsift scan` (output files on) or `batsift calls` (off) run on
// their own, and the list's calls and events filled in.
TEST(WindowFolder, AnalysisWritesWhatTheCommandWrites) {
    struct Case {
        bool files;
        std::vector<std::string> command;  // the folder, the output folder and the table follow
    };
    const Case cases[] = {
        {true, {"scan", "--keep", "any", "--block-size", "462848"}},
        {false, {"calls", "--block-size", "462848"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command[0]);
        FolderWindow w;
        w.d.saveOutputFiles->setChecked(c.files);
        ASSERT_TRUE(w.openAndWait());
        w.d.analyseFolder();
        EXPECT_TRUE(w.d.folderAnalysing());
        ASSERT_TRUE(w.waitFor([&] { return !w.d.folderAnalysing(); }, 60000));
        EXPECT_FALSE(w.d.lastMessageIsError()) << w.d.lastMessage().toStdString();
        EXPECT_TRUE(w.d.lastMessage().startsWith("Folder analysed")) << w.d.lastMessage().toStdString();
        const std::string table = w.dir.file("out/night-calls.csv");
        EXPECT_EQ(w.d.folderTablePath(), table);
        // a.wav's call block is counted; b.wav has none; events measured.
        EXPECT_GT(w.cell(0, FolderPanel::Calls).toInt(), 0);
        EXPECT_EQ(w.cell(1, FolderPanel::Calls), "0");
        for (int r = 0; r < 3; ++r) EXPECT_FALSE(w.cell(r, FolderPanel::Events).isEmpty()) << r;

        // The command into a fresh folder of the same name.
        ASSERT_EQ(std::rename(w.dir.file("out").c_str(), w.dir.file("window").c_str()), 0);
        ::mkdir(w.dir.file("out").c_str(), 0755);
        std::vector<std::string> args = {c.command[0], w.folder};
        if (c.files) args.insert(args.end(), {"-o", w.dir.file("out")});
        args.insert(args.end(), c.command.begin() + 1, c.command.end());
        args.insert(args.end(), {"--calls", table});
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> files = w.dir.list("out");
        ASSERT_EQ(w.dir.list("window"), files);
        // The table, its provenance (which names the command line) and the kept blocks.
        EXPECT_EQ(files.size() > 2, c.files) << "blocks with calls are kept as files only by the scan";
        for (const std::string& f : files) {
            if (f == "night-calls.csv.json") continue;
            EXPECT_EQ(readFile(w.dir.file("window/" + f)), readFile(w.dir.file("out/" + f))) << f;
        }
        EXPECT_GT(readFile(table).size(), 100u);

        // Analysing again never replaces the table: the next one gets a name of its own.
        w.d.analyseFolder();
        ASSERT_TRUE(w.waitFor([&] { return !w.d.folderAnalysing(); }, 60000));
        EXPECT_EQ(w.d.folderTablePath(), w.dir.file("out/night-calls-2.csv"));
        EXPECT_EQ(readFile(table), readFile(w.dir.file("window/night-calls.csv")));
    }
}

// What "Analyse Folder" refuses, before anything is written.
TEST(WindowFolder, AnalysisNeedsAFolderAndAnOutputFolder) {
    FolderWindow w;
    w.d.analyseFolder();
    EXPECT_TRUE(w.d.lastMessage().startsWith("Open a folder of recordings first")) << w.d.lastMessage().toStdString();
    ASSERT_TRUE(w.openAndWait());
    w.d.outputPath.clear();
    w.d.analyseFolder();
    EXPECT_FALSE(w.d.folderAnalysing());
    EXPECT_TRUE(w.d.lastMessageIsError());
    EXPECT_TRUE(w.d.lastMessage().startsWith("Choose an output folder outside")) << w.d.lastMessage().toStdString();
    EXPECT_TRUE(w.dir.list("out").empty());
}

// A block file that cannot be written (a full disk): the message line tells
// the failure and what was not saved, never "analysed".
TEST(WindowFolder, AFailedWriteIsToldWithWhatWasNotSaved) {
    FolderWindow w;
    w.d.saveOutputFiles->setChecked(true);
    ASSERT_TRUE(w.openAndWait());
    {
        FileSizeLimit limit(4096);  // below one block, above the table
        w.d.analyseFolder();
        ASSERT_TRUE(w.waitFor([&] { return !w.d.folderAnalysing(); }, 60000));
    }
    const std::string message = w.d.lastMessage().toStdString();
    EXPECT_TRUE(w.d.lastMessageIsError()) << message;
    EXPECT_TRUE(w.d.lastMessage().startsWith("The folder's analysis ended with problems (status 1)")) << message;
    EXPECT_NE(message.find("not saved"), std::string::npos) << message;
    // a.wav's walk stopped at the failed write: its figures are of a part.
    EXPECT_TRUE(w.cell(0, FolderPanel::Calls).endsWith(" (part)")) << w.row(0);
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
