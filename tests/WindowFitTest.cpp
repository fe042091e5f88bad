// The window on a small or scaled desktop (offscreen): it fits 1,024 x 700
// with nothing cut off, its option rows wrap instead of widening it, a long
// source path never widens it, the desktop's dark appearance is followed, and
// every action is in a menu with its shortcut shown.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include "tests/WindowFixture.h"
#include "window/Appearance.h"
#include "window/FolderPanel.h"

using namespace batsift;
using namespace batsift::test;

namespace {

// Every visible control of the window lies wholly inside it.
QStringList cutOff(QMainWindow* w) {
    QStringList out;
    const QRect inside = w->rect();
    for (QWidget* c : w->findChildren<QWidget*>()) {
        if (!c->isVisible() || c->window() != w || qobject_cast<QMenu*>(c)) continue;
        const QRect r(c->mapTo(w, QPoint(0, 0)), c->size());
        // The page of a tab not shown is kept out of sight; Qt's own title buttons are drawn as icons.
        if (!inside.intersects(r) || QByteArray(c->metaObject()->className()).startsWith("QDockWidget")) continue;
        if (!inside.contains(r)) {
            out << QString("%1 %2 at %3,%4 %5x%6")
                       .arg(c->metaObject()->className(), c->objectName())
                       .arg(r.x())
                       .arg(r.y())
                       .arg(r.width())
                       .arg(r.height());
        }
        // A button or a box narrower than it asks for shows its text cut.
        if ((qobject_cast<QAbstractButton*>(c) || qobject_cast<QComboBox*>(c)) &&
            c->width() < c->minimumSizeHint().width()) {
            out << QString("%1 \"%2\" squeezed").arg(c->metaObject()->className(), c->property("text").toString());
        }
    }
    return out;
}

}  // namespace

TEST(WindowFit, FitsTheSmallDesktopAtEveryFontSizeWithNothingCutOff) {
    // 1,024 x 700 at the usual font, and the font of 150 % and 200 % scaling
    // (text grows, the window's room does not). A long source path is shown cut.
    const QFont usual = QApplication::font();
    for (double scale : {1.0, 1.5, 2.0}) {
        SCOPED_TRACE(scale);
        QFont f = usual;
        f.setPointSizeF(usual.pointSizeF() * scale);
        QApplication::setFont(f);
        Window w;
        w.d.sourceLabel->setText(QString("/media/researcher/") + QString("night-survey-2026-07-").repeated(8) +
                                 "card.raw — raw, 500 kHz, 16-bit PCM, 1 channel, 12.5 h");
        w.d.channelChooser->addItems({"channel 1 of 2", "channel 2 of 2"});
        w.d.channelChooser->show();
        w.d.folderPanel->show();  // a folder's recordings beside the call table
        const QSize least = w.d.window->minimumSizeHint();
        if (scale == 1.0) {
            EXPECT_LE(least.width(), 1024);
            EXPECT_LE(least.height(), 700);
        }
        // Wider than the screen only when the text is twice as large; then it still fits 2,048 wide (a 2x screen).
        const QSize room = scale == 1.0 ? QSize(1024, 700) : QSize(int(1024 * scale), int(700 * scale));
        w.d.window->resize(room);
        w.d.window->show();
        QApplication::processEvents();
        EXPECT_LE(w.d.window->width(), room.width());
        EXPECT_LE(w.d.window->height(), room.height());
        EXPECT_EQ(cutOff(w.d.window).join("; ").toStdString(), "");
        EXPECT_TRUE(w.d.sourceLabel->toolTip().endsWith("12.5 h"));
        EXPECT_NE(w.d.sourceLabel->shownText(), w.d.sourceLabel->text());  // cut, not widening the window
        w.d.window->close();
    }
    QApplication::setFont(usual);
}

TEST(WindowFit, OptionsWrapOntoMoreLinesWhenNarrow) {
    Window w;
    w.d.window->show();
    QWidget* area = w.d.fileSize->parentWidget()->parentWidget();
    w.d.window->resize(1400, 700);
    QApplication::processEvents();
    const int wide = area->height();
    w.d.window->resize(700, 700);
    QApplication::processEvents();
    EXPECT_GT(area->height(), wide);  // more lines
    EXPECT_EQ(cutOff(w.d.window).join("; ").toStdString(), "");
}

TEST(WindowFit, FollowsTheDesktopsDarkAppearance) {
    struct Case {
        const char* gtkTheme;
        const char* colorScheme;
        bool dark;
    };
    for (const Case& c : {Case{"", "'default'\n", false}, Case{"", "'prefer-dark'\n", true},
                          Case{"Adwaita:dark", "", true}, Case{"Arc-Dark", "", true}, Case{"Adwaita", "", false},
                          Case{"", "'prefer-light'\n", false}}) {
        EXPECT_EQ(desktopPrefersDark(c.gtkTheme, c.colorScheme), c.dark) << c.gtkTheme << " " << c.colorScheme;
    }
    EXPECT_TRUE(isDark(darkPalette()));
    EXPECT_FALSE(isDark(QPalette(Qt::black, Qt::white)));  // dark text on a white window

    // On a dark palette the message line stays readable: faults and outcomes
    // stand out from the window far more than the light colours would.
    const QPalette before = QApplication::palette();
    QApplication::setPalette(darkPalette());
    Window w;
    for (bool error : {true, false}) {
        const QColor text = error ? errorTextColor(w.d.messageLabel->palette())
                                  : noticeTextColor(w.d.messageLabel->palette());
        const int window = w.d.messageLabel->palette().color(QPalette::Window).lightness();
        EXPECT_GT(text.lightness() - window, 90) << error;
    }
    QApplication::setPalette(before);
}

TEST(WindowFit, EveryActionIsInAMenuAndItsShortcutIsShown) {
    Window w;
    std::map<QString, QKeySequence> items;
    for (QAction* menu : w.d.window->menuBar()->actions()) {
        for (QAction* a : menu->menu()->actions()) {
            if (!a->isSeparator()) items[a->text().remove('&')] = a->shortcut();
        }
    }
    // The buttons' and the boxes' actions, each with a key.
    for (const char* name : {"Choose File…", "Choose Card…", "Start / Pause / Continue", "Back One Block",
                             "Forward One Block", "Save Block on Display", "Export Picture…", "Show Preview",
                             "Stop When Found", "Full Speed", "Call Marks", "Play Block ×10 / Stop", "Reset Zoom",
                             "Detector Settings…", "Quit"}) {
        ASSERT_TRUE(items.count(name)) << name;
        EXPECT_FALSE(items[name].isEmpty()) << name;
    }
    // Without a key but in a menu.
    for (const char* name : {"Output Folder…", "Save Output Files", "Skip Pending Blocks and Continue"}) {
        EXPECT_TRUE(items.count(name)) << name;
    }
    // A menu item and its box are one choice.
    QAction* stop = nullptr;
    for (QAction* menu : w.d.window->menuBar()->actions()) {
        for (QAction* a : menu->menu()->actions()) {
            if (a->text().remove('&') == "Stop When Found") stop = a;
        }
    }
    ASSERT_NE(stop, nullptr);
    stop->trigger();
    EXPECT_TRUE(w.d.stopWhenFound->isChecked());
    w.d.stopWhenFound->setChecked(false);
    EXPECT_FALSE(stop->isChecked());
}
