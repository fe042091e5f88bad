/*
 * Opens each recording that a folder walk finds to read its rate, length and start, then shows the
 * results in a sortable table. The listing is built by a free function that touches no widget, and
 * showListing turns it into rows. Since sorting moves rows, a recording is known by the path kept
 * on its name cell, and its row is looked up when needed. The panel's own changes of the current
 * row run under marking_, so they are not reported as the user's choice.
 */
#include "window/FolderPanel.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "results/CallTimes.h"
#include "sources/OpenSource.h"
#include "sources/SourceSet.h"
#include "window/SonagramGeometry.h"

namespace batsift {
namespace {

// A table that asks for a few rows' height only: the dock it sits in is
// sized from it, and the picture above takes what the window has to spare.
class ShortTable : public QTableWidget {
public:
    using QTableWidget::QTableWidget;
    // The height comes from setMinimumHeight, 90 in the panel; a layout may still give the table
    // more.
    QSize sizeHint() const override { return QSize(QTableWidget::sizeHint().width(), minimumHeight()); }
};

// A cell that sorts by the number it holds (Qt::UserRole) when it has one,
// else by its text; cells without a number go first.
class SortItem : public QTableWidgetItem {
public:
    explicit SortItem(const QString& text) : QTableWidgetItem(text) {}
    SortItem(const QString& text, double value) : QTableWidgetItem(text) { setData(Qt::UserRole, value); }
    bool operator<(const QTableWidgetItem& other) const override {
        const QVariant a = data(Qt::UserRole);
        const QVariant b = other.data(Qt::UserRole);
        // By number 9.50 comes before 10.25; as text it would come after.
        if (a.isValid() && b.isValid()) return a.toDouble() < b.toDouble();
        // Just one of the two has a number here. Ranking the other one lower keeps the order
        // consistent in a column that mixes both kinds.
        if (a.isValid() != b.isValid()) return !a.isValid();
        return text() < other.text();
    }
};

// Kept apart from Qt::UserRole, which SortItem would take for a number to sort by.
constexpr int kPathRole = Qt::UserRole + 1;  // the recording's path, on the name cell

}  // namespace

FolderListing listFolderRecordings(const std::string& folder, const std::function<bool()>& stop) {
    FolderListing listing;
    listing.folder = folder;
    const SourceSet set = listSources(folder);
    listing.problems = set.problems;
    for (const PassedOver& p : set.passedOver) listing.problems.push_back("passed over " + passedOverText(p));
    for (size_t i = 0; i < set.paths.size(); ++i) {
        // Asked before each open, so a recording being opened is finished first. An empty stop
        // function means the walk runs to its end.
        if (stop && stop()) break;
        FolderRecording r;
        r.path = set.paths[i];
        r.relative = set.folder ? set.relative[i] : set.paths[i];
        // Opened as a run opens it, and closed again at once.
        std::string error;
        std::optional<SourceInfo> info;
        // The source lives only for this statement, so its info is copied out before it closes.
        if (std::unique_ptr<BlockSource> source = openBlockSource(r.path, &error)) info = source->info();
        if (info) {
            r.seconds = info->seconds();
            r.sampleRate = info->sampleRate;
        } else {
            // A recording that cannot be opened stays in the list, with length and rate left at 0,
            // and its start is still looked for without a timestamp.
            r.error = error;
        }
        // As the call tables give it: GUANO, then the file name.
        r.start = recordingStart(info ? info->timestamp : std::nullopt, r.path, std::nullopt).time;
        listing.recordings.push_back(std::move(r));
    }
    return listing;
}

FolderPanel::FolderPanel(QWidget* parent) : QDockWidget("Recordings of the folder", parent) {
    // QMainWindow::saveState and restoreState know a dock by this name.
    setObjectName("folderPanel");
    setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    QWidget* body = new QWidget(this);
    QVBoxLayout* column = new QVBoxLayout(body);
    column->setContentsMargins(4, 2, 4, 2);
    column->setSpacing(2);
    QHBoxLayout* top = new QHBoxLayout;
    status_ = new QLabel;
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    analyseButton_ = new QPushButton("Analyse Folder");
    analyseButton_->setToolTip("Walk every recording of the folder as batsift scan does (batsift calls when output "
                               "files are off), the call table into the output folder (Ctrl+Shift+A)");
    // The button first: it stays in view however narrow the window.
    top->addWidget(analyseButton_);
    top->addWidget(status_, 1);
    column->addLayout(top);
    table_ = new ShortTable(0, ColumnCount, body);
    table_->setObjectName("folderTable");
    table_->setHorizontalHeaderLabels({"Recording", "Start", "Duration (s)", "Rate (kHz)", "Calls", "Events"});
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setSortingEnabled(true);
    table_->sortByColumn(Name, Qt::AscendingOrder);
    // A few rows tall: the sonagram keeps the height of the window.
    table_->setMinimumHeight(90);
    column->addWidget(table_, 1);
    setWidget(body);
    // Shared by both connections below. It drops changes made under marking_ and row -1, which
    // means that no cell is current.
    auto chosen = [this](int row) {
        if (marking_ || row < 0) return;
        const std::string path = pathAt(row);
        if (!path.empty()) emit recordingClicked(QString::fromStdString(path));
    };
    // cellClicked also reports a click on the row already current, which currentCellChanged does
    // not. A click on another row comes through both.
    connect(table_, &QTableWidget::cellClicked, this, [chosen](int row, int) { chosen(row); });
    connect(table_, &QTableWidget::currentCellChanged, this,
            [chosen](int row, int, int previous, int) {
                // Moving between the cells of one row is no new choice.
                if (row != previous) chosen(row);
            });
}

void FolderPanel::showListing(const FolderListing& listing) {
    folder_ = listing.folder;
    marking_ = true;
    // With sorting on, filling a cell of the sorted column could move the row at once, and the
    // cells set after it would land in another recording's row.
    table_->setSortingEnabled(false);
    table_->clearContents();
    table_->setRowCount(static_cast<int>(listing.recordings.size()));
    for (size_t i = 0; i < listing.recordings.size(); ++i) {
        const FolderRecording& r = listing.recordings[i];
        const int row = static_cast<int>(i);
        QTableWidgetItem* name = new SortItem(QString::fromStdString(r.relative));
        name->setData(kPathRole, QString::fromStdString(r.path));
        if (!r.error.empty()) name->setToolTip(QString::fromStdString(r.error));
        table_->setItem(row, Name, name);
        table_->setItem(row, Start, new SortItem(r.start ? clockText(*r.start) : QString()));
        if (r.error.empty()) {
            table_->setItem(row, Duration, new SortItem(QString::number(r.seconds, 'f', 2), r.seconds));
            // kHz = Hz / 1000.
            const double khz = static_cast<double>(r.sampleRate) / 1000.0;
            // Six significant digits without trailing zeros: 384000 Hz shows as 384 and 44100 Hz
            // as 44.1.
            table_->setItem(row, Rate, new SortItem(QString::number(khz, 'g', 6), khz));
        } else {
            // Has no number, so in ascending order these rows come before those with a duration.
            table_->setItem(row, Duration, new SortItem("cannot be read"));
            table_->setItem(row, Rate, new SortItem(QString()));
        }
        // The count cells exist from the start, blank, because setCounts and clearCounts use them
        // without a null check.
        table_->setItem(row, Calls, new SortItem(QString()));
        table_->setItem(row, Events, new SortItem(QString()));
    }
    // Switching sorting on sorts at once by the column and order the header shows, so row numbers
    // from the loop no longer hold.
    table_->setSortingEnabled(true);
    table_->setCurrentCell(-1, -1);
    table_->resizeColumnsToContents();
    marking_ = false;
}

void FolderPanel::clearListing() {
    // Removing rows can change the current cell, which must not count as a choice.
    marking_ = true;
    table_->setRowCount(0);
    folder_.clear();
    marking_ = false;
}

// Any row number may be passed: stepFrom relies on the empty result past either end.
std::string FolderPanel::pathAt(int row) const {
    const QTableWidgetItem* item = row >= 0 && row < table_->rowCount() ? table_->item(row, Name) : nullptr;
    return item ? item->data(kPathRole).toString().toStdString() : std::string();
}

// Searches the rows as shown now; the result holds only until the next sort or listing.
int FolderPanel::rowOf(const std::string& path) const {
    for (int row = 0; row < table_->rowCount(); ++row) {
        if (pathAt(row) == path) return row;
    }
    return -1;
}

void FolderPanel::markChosen(const std::string& path) {
    marking_ = true;
    const int row = rowOf(path);
    if (row >= 0) {
        table_->setCurrentCell(row, Name);
        table_->scrollToItem(table_->item(row, Name));
    } else {
        table_->setCurrentCell(-1, -1);
        table_->clearSelection();
    }
    marking_ = false;
}

// Only looks up the path and leaves the current row alone. With 5 rows and row 4 current, step 1
// gives row 5 and so an empty path; with none current, step is ignored and row 0 is taken.
std::string FolderPanel::stepFrom(int step) const {
    const int current = table_->currentRow();
    const int row = current < 0 ? 0 : current + step;
    return pathAt(row);
}

void FolderPanel::setCounts(const std::string& path, uint64_t calls, std::optional<uint64_t> events, bool whole) {
    const int row = rowOf(path);
    // Counts for a recording that is not in the list are dropped.
    if (row < 0) return;
    // Setting a cell may move its row when the list is sorted by that column.
    QTableWidgetItem* eventsItem = table_->item(row, Events);
    QTableWidgetItem* callsItem = table_->item(row, Calls);
    const QString part = whole ? QString() : QString(" (part)");
    eventsItem->setText(events ? QString::number(*events) + part : QString("–"));
    if (events) eventsItem->setData(Qt::UserRole, static_cast<double>(*events));
    // The number is kept beside the text, so that "12 (part)" sorts as 12.
    callsItem->setData(Qt::UserRole, static_cast<double>(calls));
    callsItem->setText(QString::number(calls) + part);
    const QString tip = whole ? QString() : QString("The recording was not read to its end: see the message line");
    callsItem->setToolTip(tip);
    eventsItem->setToolTip(tip);
}

void FolderPanel::clearCounts() {
    for (int row = 0; row < table_->rowCount(); ++row) {
        for (int c : {Calls, Events}) {
            table_->item(row, c)->setData(Qt::UserRole, QVariant());
            table_->item(row, c)->setText(QString());
        }
    }
}

}  // namespace batsift
