// The settings dialog: what it shows, what it refuses and what it stores.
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

// One store passes through two dialogs. The first opens on one stored and otherwise absent keys,
// takes edits and a reset, and accepts; the second opens on the same store to show that the
// accepted text is read back.
TEST(SettingsDialogTest, ShowsValidatesAndStores) {
    MemorySettingsStore store;
    store.setObject("samplehi", "150");
    SettingsDialog dlg(store);
    // An absent key leaves the field empty and shows its default as the placeholder only, so a
    // default can be told from a typed 400.
    EXPECT_TRUE(dlg.editFor("zcwindowsize")->text().isEmpty());
    EXPECT_EQ(dlg.editFor("zcwindowsize")->placeholderText(), "400 (default)");
    EXPECT_EQ(dlg.editFor("samplehi")->text(), "150");
    EXPECT_TRUE(dlg.canSave());
    // "abc" is no number and "-3" is a number outside the range; both must block saving, and 3.5
    // must release it again.
    dlg.editFor("smooth")->setText("abc");
    EXPECT_FALSE(dlg.canSave());
    dlg.editFor("smooth")->setText("-3");
    EXPECT_FALSE(dlg.canSave()) << "outside the range";
    dlg.editFor("smooth")->setText("3.5");
    EXPECT_TRUE(dlg.canSave());
    // The reset has to remove the stored 150 on accepting, not write the default in its place.
    dlg.resetKey("samplehi");
    dlg.accept();
    EXPECT_EQ(*store.objectForKey("smooth"), "3.5");
    EXPECT_FALSE(store.objectForKey("samplehi"));
    SettingsDialog again(store);
    EXPECT_EQ(again.editFor("smooth")->text(), "3.5");
    again.resetAll();
    again.accept();
    EXPECT_FALSE(store.objectForKey("smooth"));
}

// Each row opens a dialog on a fresh store, optionally sets the box, accepts and compares what is
// stored then.
TEST(SettingsDialogTest, UseHystIsACheckBoxThatKnowsTheDefault) {
    struct Row {
        const char* name;
        std::optional<std::string> stored;  // before the dialog
        bool checked;                       // as the dialog opens
        const char* text;
        std::optional<bool> click;          // what the user sets, if anything
        std::optional<std::string> after;   // stored after accepting
    };
    const Row rows[] = {
        {"absent, untouched", std::nullopt, true, "on (default)", std::nullopt, std::nullopt},
        {"absent, switched off", std::nullopt, true, "on (default)", false, "false"},
        {"absent, set on explicitly", std::nullopt, true, "on (default)", true, "true"},
        {"stored no, kept as typed", "no", false, "off", std::nullopt, "no"},
        {"stored false, switched on", "false", false, "off", true, "true"},
        {"not a boolean: the default shows", "maybe", true, "on (default)", std::nullopt, std::nullopt},
    };
    for (const Row& r : rows) {
        MemorySettingsStore store;
        if (r.stored) store.setObject("useHyst", *r.stored);
        SettingsDialog dlg(store);
        QCheckBox* box = dlg.checkFor("useHyst");
        EXPECT_EQ(box->isChecked(), r.checked) << r.name;
        EXPECT_EQ(box->text(), r.text) << r.name;
        if (r.click) {
            // A click on a box already in that state still means "store it".
            if (box->isChecked() == *r.click) box->setChecked(!*r.click);
            box->setChecked(*r.click);
            // Setting the box to its default is still an explicit choice: the third row goes from
            // true to false to true, loses the "default" label and stores "true".
            EXPECT_FALSE(box->text().contains("default")) << r.name;
        }
        EXPECT_TRUE(dlg.canSave()) << r.name;
        dlg.accept();
        // Two optionals are compared, so nullopt demands that the key is absent: "maybe" is
        // dropped on accepting, while an untouched "no" is not rewritten as "false".
        EXPECT_EQ(store.objectForKey("useHyst"), r.after) << r.name;
    }
    // Reset brings back the default and removes the key.
    MemorySettingsStore store;
    store.setObject("useHyst", "false");
    SettingsDialog dlg(store);
    dlg.resetKey("useHyst");
    EXPECT_TRUE(dlg.checkFor("useHyst")->isChecked());
    EXPECT_EQ(dlg.checkFor("useHyst")->text(), "on (default)");
    dlg.accept();
    EXPECT_FALSE(store.objectForKey("useHyst"));
}

TEST(SettingsDialogTest, ZfthresholdFieldSaysEveryRunStoresItsOwnLevel) {
    MemorySettingsStore store;
    SettingsDialog dlg(store);
    QLabel* note = dlg.findChild<QLabel*>("zfthresholdNote");
    // The pointer is dereferenced below, so a missing label has to end the test here.
    ASSERT_NE(note, nullptr);
    // The dialog is never shown, so isVisible would be false; isVisibleTo tells whether the label
    // would appear along with it.
    EXPECT_TRUE(note->isVisibleTo(&dlg));
    EXPECT_TRUE(note->text().contains("Every run stores 1.5 under zfthreshold when it starts")) << note->text().toStdString();
    EXPECT_TRUE(note->text().contains("batsift calls SOURCE --set zfthreshold=VALUE"));
    EXPECT_EQ(dlg.editFor("zfthreshold")->toolTip(), note->text());
    // The pattern takes object names ending in "Note", so a note added for another key fails here.
    EXPECT_EQ(dlg.findChildren<QLabel*>(QRegularExpression("Note$")).size(), 1) << "no other key is replaced by a run";
}

int main(int argc, char** argv) {
    // Qt picks its platform plugin while QApplication is constructed, so the variable must be set
    // first; offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets need a living QApplication, which is why this program has its own main and keeps the
    // object until the tests have returned.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
