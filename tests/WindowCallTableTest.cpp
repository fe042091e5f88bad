// The window's call table (offscreen): its rows are the rows `batsift calls`
// writes for the block on display, it follows navigation and a new source,
// its rows and the picture's marks select each other, and copying puts its
// rows on the clipboard.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenuBar>
#include <QMouseEvent>
#include <QTest>

#include "files/Csv.h"
#include "tests/CommandRun.h"
#include "tests/Sources.h"
#include "tests/WindowFixture.h"
#include "window/CallTablePanel.h"

using namespace batsift;
using namespace batsift::test;

namespace {

constexpr int64_t kBlockSamples = B / 2;

// Six blocks: two calls in block 1, one in block 2, two in block 4 (passes
// 1, 1, 1 then 2, 2: block 4's first call is 1.1 s after block 2's).
std::vector<int16_t> nightSamples() {
    std::vector<int16_t> s(static_cast<size_t>(6 * kBlockSamples), 0);
    const std::pair<int64_t, double> calls[] = {
        {1 * kBlockSamples + 20000, 10.0},  // 50 kHz
        {1 * kBlockSamples + 120000, 14.0}, // 35.7 kHz
        {2 * kBlockSamples + 50000, 10.0},
        {4 * kBlockSamples + 150000, 12.0},
        {4 * kBlockSamples + 200000, 10.0},
    };
    for (const auto& [at, period] : calls) addTone(s, at, 1000, period, 5000.0);
    return s;
}

// A window shown at the size it must stay usable at, over a source whose
// name gives its start (the rows have dates and times).
struct Night : Window {
    std::string path;
    Night() {
        path = dir.file("night_20240601_213000.raw");
        const std::vector<int16_t> s = nightSamples();
        writeFile(path, s.data(), s.size() * 2);
        d.runOpenPanelForFile = [this] { return QString::fromStdString(path); };
        d.chooseInputFile();
        d.showSonaPreview->setChecked(true);
        d.window->resize(1024, 700);
        d.window->show();
        QApplication::processEvents();
    }
    CallTablePanel& table() { return *d.callTable; }
    long long blockShown() { return d.currentBlock->text().mid(6).toLongLong(); }
    QStringList row(int r) { return table().rowFields(r); }
    // The table's rows, each its fields joined by commas.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        for (int r = 0; r < table().rowCount(); ++r) out.push_back(row(r).join(',').toStdString());
        return out;
    }
    void clickRow(int r) {
        QTableWidget* t = table().table();
        const QRect cell = t->visualItemRect(t->item(r, 4));
        QTest::mouseClick(t->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    }
    void clickView(QPointF at) {
        SonagramView* v = d.sonaPreview;
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent e(type, at, v->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::MouseButtons(Qt::LeftButton) : Qt::NoButton,
                          Qt::NoModifier);
            QApplication::sendEvent(v, &e);
        }
    }
    int selectedRow() {
        const QModelIndexList rows = table().table()->selectionModel()->selectedRows();
        return rows.size() == 1 ? rows.front().row() : -1;
    }
};

// The rows of `batsift calls --csv` for each block, every field unquoted,
// joined by commas.
std::map<long long, std::vector<std::string>> callsRows(const std::vector<std::string>& args, size_t* columns) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0) << o.err;
    std::vector<std::string_view> records;
    EXPECT_TRUE(splitCsvRecords(o.out, &records));
    std::map<long long, std::vector<std::string>> byBlock;
    *columns = 0;
    for (size_t r = 0; r < records.size(); ++r) {
        QStringList fields;
        for (size_t c = 0;; ++c) {
            const std::optional<std::string> f = csvFieldAt(records[r], c);
            if (!f) break;
            fields << QString::fromStdString(*f);
        }
        if (r == 0) {
            *columns = static_cast<size_t>(fields.size());
            continue;
        }
        byBlock[fields[2].toLongLong()].push_back(fields.join(',').toStdString());
    }
    return byBlock;
}

}  // namespace

TEST(WindowCallTable, RowsAreTheCallsTableOfTheBlockShownAndFollowNavigation) {
    struct Case {
        int keepIndex;          // "calls or events" runs the event detector, "calls only" does not
        const char* detector;   // the call table that lists the same rows
        size_t columns;
    };
    for (const Case& c : {Case{0, "both", 22}, Case{1, "zc", 17}}) {
        SCOPED_TRACE(c.detector);
        Night w;
        w.d.keepBlocks->setCurrentIndex(c.keepIndex);
        w.start();
        ASSERT_TRUE(w.waitEnd(120000));  // slow under the thread checker
        size_t columns = 0;
        const std::map<long long, std::vector<std::string>> expected =
            callsRows({"calls", "--csv", w.path, "--block-size", std::to_string(B), "--detector", c.detector},
                      &columns);
        ASSERT_EQ(columns, c.columns);
        ASSERT_EQ(expected.size(), 3u);
        // The times come from the start in the source's name.
        ASSERT_NE(expected.at(1).front().find(",2024-06-01T21:30:00."), std::string::npos) << expected.at(1).front();
        EXPECT_EQ(w.table().columns().size(), static_cast<qsizetype>(c.columns));
        // The latest block the run showed (5, no calls), then each block back
        // to the first: every one shows its rows, passes and times included
        // (passes as the run counted them, not counted again on the way back).
        std::set<long long> seen;
        for (int step = 0; step < 6; ++step) {
            const long long block = w.blockShown();
            SCOPED_TRACE(block);
            seen.insert(block);
            const auto it = expected.find(block);
            const std::vector<std::string> want = it == expected.end() ? std::vector<std::string>() : it->second;
            EXPECT_EQ(w.rows(), want);
            if (block == 0) break;
            w.d.moveBackInFile();
            w.settle();
        }
        EXPECT_EQ(seen, (std::set<long long>{0, 1, 2, 3, 4, 5}));
        // A new source empties the table.
        w.d.moveForwardInFile();
        w.settle();
        ASSERT_GT(w.table().rowCount(), 0);
        const std::string other = w.dir.file("other.raw");
        writeSource(other, B, 2, {});
        w.d.runOpenPanelForFile = [&] { return QString::fromStdString(other); };
        w.d.chooseInputFile();
        w.settle();
        EXPECT_EQ(w.table().rowCount(), 0);
    }
}

TEST(WindowCallTable, ARowSelectsItsMarkAndAMarkSelectsItsRow) {
    Night w;
    w.d.stopWhenFound->setChecked(true);
    w.start();
    ASSERT_TRUE(w.waitPaused());
    ASSERT_EQ(w.blockShown(), 1);
    ASSERT_EQ(w.d.sonaPreview->marks().size(), 2u);
    ASSERT_EQ(w.table().rowCount(), 2);
    EXPECT_EQ(w.d.sonaPreview->selectedCall(), -1);

    w.clickRow(1);
    EXPECT_EQ(w.selectedRow(), 1);
    EXPECT_EQ(w.table().rowOf(w.d.sonaPreview->selectedCall(), -1), 1);
    EXPECT_EQ(w.d.sonaPreview->selectedCall(), 1);
    // The selected mark is drawn in the selection's colour.
    const QImage shot = w.d.sonaPreview->grab().toImage();
    const QPointF mid = w.d.sonaPreview->marks()[1].track[w.d.sonaPreview->marks()[1].track.size() / 2];
    bool violet = false;
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            const QColor p = shot.pixelColor(qRound(mid.x()) + dx, qRound(mid.y()) + dy);
            violet = violet || (p.blue() > 200 && p.green() < 80 && p.red() > 120);
        }
    }
    EXPECT_TRUE(violet);

    // A click on the other call's track selects its row; one beside every
    // mark changes nothing.
    w.clickView(w.d.sonaPreview->marks()[0].track.front());
    EXPECT_EQ(w.selectedRow(), 0);
    EXPECT_EQ(w.d.sonaPreview->selectedCall(), 0);
    w.clickView(QPointF(2, 2));
    EXPECT_EQ(w.selectedRow(), 0);

    // The next block ends the selection.
    w.d.moveForwardInFile();
    w.settle();
    EXPECT_EQ(w.d.sonaPreview->selectedCall(), -1);
    EXPECT_EQ(w.selectedRow(), -1);
}

TEST(WindowCallTable, CopyPutsTheRowsOnTheClipboardWithAHeader) {
    Night w;
    w.d.stopWhenFound->setChecked(true);
    w.start();
    ASSERT_TRUE(w.waitPaused());
    ASSERT_EQ(w.table().rowCount(), 2);
    const QString header = w.table().columns().join('\t');
    QAction* copy = nullptr;
    for (QAction* menu : w.d.window->menuBar()->actions()) {
        for (QAction* a : menu->menu()->actions()) {
            if (a->shortcut() == QKeySequence(QKeySequence::Copy)) copy = a;
        }
    }
    ASSERT_NE(copy, nullptr);

    // None selected: every row; one selected: that row (Ctrl+C in the table too).
    QApplication::clipboard()->clear();
    copy->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(),
              header + "\n" + w.row(0).join('\t') + "\n" + w.row(1).join('\t') + "\n");
    w.clickRow(1);
    QApplication::clipboard()->clear();
    QTest::keyClick(w.table().table(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), header + "\n" + w.row(1).join('\t') + "\n");
    EXPECT_EQ(w.row(1)[0].toStdString(), w.path) << "a copy has the source's column";

    // A block without calls: nothing to copy, the clipboard kept.
    w.d.moveForwardInFile();  // block 2: one call
    w.settle();
    w.d.moveForwardInFile();  // block 3: none
    w.settle();
    ASSERT_EQ(w.table().rowCount(), 0);
    QApplication::clipboard()->setText("kept");
    copy->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "kept");
    EXPECT_TRUE(w.d.lastMessage().startsWith("No calls to copy")) << w.d.lastMessage().toStdString();
}
