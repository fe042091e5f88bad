// The window's remembered choices, the skip field and the recording chooser.
#include <gtest/gtest.h>

#include <QDir>
#include <QSettings>
#include <QWidget>

#include "tests/TempDir.h"
#include "window/WindowChoices.h"
#include "window/WindowInputs.h"

using namespace batsift;
using namespace batsift::test;

namespace {

// The settings file lies in the test's own temporary folder, so the user's settings are neither
// read nor changed, and it goes when the TempDir does. Each QSettings opened on this path within
// one test sees the same store.
QString iniPath(const TempDir& d) { return QString::fromStdString(d.file("batsift.conf")); }

}  // namespace

// Nothing has written the file yet, so each value checked here is the one load gives for a missing
// key. ValuesOutOfRangeFallBackToTheFirstStart expects the same values for bad entries.
TEST(WindowChoices, FirstStartShowsAndSavesWhatARunFinds) {
    TempDir d;
    QSettings s(iniPath(d), QSettings::IniFormat);
    const WindowChoices c = WindowChoices::load(s);
    EXPECT_TRUE(c.saveOutputFiles);
    EXPECT_TRUE(c.showPreview);
    EXPECT_FALSE(c.stopWhenFound);
    EXPECT_TRUE(c.fullSpeed);
    EXPECT_TRUE(c.showCallMarks);
    EXPECT_EQ(c.blockSizeIndex, 1);
    EXPECT_EQ(c.firstTickIndex, 1);
    EXPECT_EQ(c.keepBlocksIndex, 0) << "blocks with calls or events, as scan keeps them";
    EXPECT_TRUE(c.sourceFolder.isEmpty());
    EXPECT_TRUE(c.outputFolder.isEmpty()) << "beside the source";
    EXPECT_TRUE(c.windowGeometry.isEmpty());
}

// A round trip through the file: save with one QSettings, load with another, then compare. The
// inner block matters, since destroying the first QSettings writes out its pending changes before
// the second one reads.
TEST(WindowChoices, ASecondWindowGetsWhatTheFirstSaved) {
    TempDir d;
    QWidget first;
    first.setGeometry(40, 50, 913, 611);
    WindowChoices c;
    c.sourceFolder = "/data/recordings";
    c.outputFolder = "/data/out";
    c.prefix = "night3";
    c.blockSizeIndex = 3;
    c.firstTickIndex = 0;
    // Every box away from its first-start value: an explicit "off" must survive.
    c.saveOutputFiles = false;
    c.showPreview = false;
    c.stopWhenFound = true;
    c.fullSpeed = false;
    c.showCallMarks = false;
    c.keepBlocksIndex = 1;  // calls only
    c.windowGeometry = first.saveGeometry();
    {
        QSettings s(iniPath(d), QSettings::IniFormat);
        // Set before save, so a save that cleared the whole store would lose it and fail the
        // checks below.
        s.setValue("zfthreshold", "1.5");  // a detector setting in the same store
        c.save(s);
    }
    QSettings again(iniPath(d), QSettings::IniFormat);
    const WindowChoices restored = WindowChoices::load(again);
    EXPECT_EQ(restored, c);
    QWidget second;
    // restoreGeometry returns false for bytes it can't parse, and the size check after it would
    // then mean nothing.
    ASSERT_TRUE(second.restoreGeometry(restored.windowGeometry));
    EXPECT_EQ(second.size(), QSize(913, 611));
    EXPECT_EQ(again.value("zfthreshold").toString(), "1.5") << "detector settings are left alone";
    // childKeys lists only keys outside any group, so a window key saved without its group would
    // turn up here.
    EXPECT_EQ(again.childKeys(), QStringList{"zfthreshold"}) << "the window's keys live in their own group";
}

TEST(WindowChoices, ValuesOutOfRangeFallBackToTheFirstStart) {
    TempDir d;
    {
        QSettings s(iniPath(d), QSettings::IniFormat);
        s.setValue("window/blockSizeIndex", 4);   // one past the last item
        s.setValue("window/firstTickIndex", -1);
        s.setValue("window/showPreview", "maybe");
        s.setValue("window/saveOutputFiles", 7);
        // The first-start value is false, so reading true shows that the stored value was used.
        s.setValue("window/stopWhenFound", "true");
        // The choices are 0 (calls or events) and 1 (calls only), so 2 is one past the last.
        s.setValue("window/keepBlocksIndex", 2);
    }
    QSettings s(iniPath(d), QSettings::IniFormat);
    const WindowChoices c = WindowChoices::load(s);
    EXPECT_EQ(c.blockSizeIndex, 1);
    EXPECT_EQ(c.firstTickIndex, 1);
    EXPECT_TRUE(c.showPreview);
    EXPECT_TRUE(c.saveOutputFiles);
    EXPECT_TRUE(c.stopWhenFound) << "a valid value next to invalid ones is kept";
    EXPECT_EQ(c.keepBlocksIndex, 0);
}

// Nine digits are accepted and ten refused, so any accepted number fits a 32-bit int. Empty text
// is Intermediate: the field can be cleared while typing, but empty isn't a finished value.
TEST(WindowInputs, SkipFieldTakesWholeNumbersOnly) {
    std::unique_ptr<QValidator> v(makeSkipValidator(nullptr));
    struct Row {
        const char* text;
        QValidator::State state;
    };
    const Row rows[] = {
        {"0", QValidator::Acceptable},       {"12", QValidator::Acceptable},
        {"123456789", QValidator::Acceptable}, {"", QValidator::Intermediate},
        {"-3", QValidator::Invalid},          {"+3", QValidator::Invalid},
        {"1.5", QValidator::Invalid},         {"1,000", QValidator::Invalid},
        {"1e3", QValidator::Invalid},         {" 4", QValidator::Invalid},
        {"four", QValidator::Invalid},        {"1234567890", QValidator::Invalid},
    };
    for (const Row& r : rows) {
        // validate takes its text and cursor position by non-const reference, so each row gets
        // fresh copies.
        QString t = r.text;
        int pos = 0;
        EXPECT_EQ(v->validate(t, pos), r.state) << r.text;
    }
}

TEST(WindowInputs, RecordingChooserOpensInTheRememberedFolder) {
    TempDir d;
    const QString folder = QString::fromStdString(d.path());
    std::unique_ptr<QFileDialog> chooser(makeRecordingChooser(nullptr, folder));
    // Canonical paths resolve symbolic links, so the folders compare equal even where the
    // temporary folder is reached through a link.
    EXPECT_EQ(QDir(chooser->directory()).canonicalPath(), QDir(folder).canonicalPath());
    EXPECT_EQ(chooser->fileMode(), QFileDialog::ExistingFile);
    // Fatal on failure, because the lines below index both filters.
    ASSERT_EQ(chooser->nameFilters().size(), 2);
    EXPECT_TRUE(chooser->nameFilters()[0].contains("*.raw"));
    EXPECT_EQ(chooser->nameFilters()[1], "All files (*)") << "any file stays selectable";
    EXPECT_EQ(chooser->selectedNameFilter(), chooser->nameFilters()[0]);
    // A remembered folder that has gone: the home folder.
    std::unique_ptr<QFileDialog> gone(makeRecordingChooser(nullptr, folder + "/gone"));
    EXPECT_EQ(QDir(gone->directory()).canonicalPath(), QDir::home().canonicalPath());
}
