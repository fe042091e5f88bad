/*
 * Shows the calls of one block as a read-only table, tells listeners which call is selected, and
 * copies rows as tab-separated text. Each block passes through showBlock, which finds the pass
 * numbers and the row texts, and fill, which stores them and rebuilds the cells. Row r of the
 * table, of rows_ and of rowCalls_ is the same call: selection is translated through rowCalls_,
 * and copying reads rows_, hidden columns included. Pass numbers are counted from block to block,
 * so they need the blocks in run order without gaps; those already found are kept by offset.
 */
#include "window/CallTablePanel.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <QVBoxLayout>

namespace batsift {

CallTablePanel::CallTablePanel(QWidget* parent) : QWidget(parent) {
    QVBoxLayout* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    table_ = new QTableWidget(0, 0, this);
    table_->setObjectName("callTable");
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setToolTip("The calls of the block on display, as the call table lists them (Ctrl+C copies the rows)");
    layout->addWidget(table_);
    connect(table_, &QTableWidget::itemSelectionChanged, this, &CallTablePanel::selectionChanged);
    // Ctrl+C in the table copies its rows, not the one cell the view would.
    table_->installEventFilter(this);
    // Has to come after table_ is made, because it goes on to fill the table; this also puts up
    // the column headings of the still empty table.
    setSource(CallSource{});
}

bool CallTablePanel::eventFilter(QObject* watched, QEvent* e) {
    // Qt sends ShortcutOverride before the key press. Accepting it claims the key for the table,
    // ahead of a shortcut on the same keys elsewhere in the window; the copy itself waits for
    // KeyPress, so it happens once.
    if (watched == table_ && (e->type() == QEvent::ShortcutOverride || e->type() == QEvent::KeyPress)) {
        if (static_cast<QKeyEvent*>(e)->matches(QKeySequence::Copy)) {
            if (e->type() == QEvent::KeyPress) copySelection();
            e->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}

QSize CallTablePanel::sizeHint() const {
    // Asks for the height of four rows below the headings; the width is left to the layout.
    const int rows = table_->verticalHeader()->defaultSectionSize() * 4;
    return QSize(QWidget::sizeHint().width(), table_->horizontalHeader()->sizeHint().height() + rows + 8);
}

// Forgets all pass numbers along with the rows: passesAt_ is keyed by offset alone, so numbers
// from another source would otherwise turn up at the same offsets.
void CallTablePanel::setSource(const CallSource& source) {
    source_ = source;
    passes_ = PassCounter(PassRule{});
    passesAt_.clear();
    passBlockBytes_ = 0;
    nextRunOffset_.reset();
    passesBroken_ = false;
    clear();
}

// Empties the rows but keeps the pass numbers, so a block of the same source shown again still has
// them.
void CallTablePanel::clear() {
    fill({}, {}, TableDetectors{});
}

void CallTablePanel::showBlock(uint64_t offset, uint64_t blockBytes, const CallListPtr& calls,
                               const std::shared_ptr<const BlockEvents>& events, bool inRunOrder) {
    // With the event detector the table lists both detectors' calls, as
    // `calls` does by default; without it the zero-crossing calls alone.
    const TableDetectors detectors{events ? Detector::Both : Detector::ZeroCrossing};
    if (blockBytes != passBlockBytes_ || detectors.events() != passEvents_) {
        // Passes counted with other blocks or other rows do not carry over.
        passes_ = PassCounter(PassRule{});
        passesAt_.clear();
        passBlockBytes_ = blockBytes;
        passEvents_ = detectors.events();
        nextRunOffset_.reset();
        passesBroken_ = false;
    }
    if (inRunOrder) {
        // A count is only right when no block was missed. With blocks of 4096 bytes, offset 0
        // followed by 8192 instead of 4096 breaks it, and it stays broken until the next reset;
        // blocks not yet counted then show without pass numbers.
        if (nextRunOffset_ && offset != *nextRunOffset_) passesBroken_ = true;
        nextRunOffset_ = offset + blockBytes;
    }
    std::vector<int> passes;
    // A block seen before takes its stored numbers, whatever the order now; counting it again
    // would put its calls into passes_ twice.
    if (auto known = passesAt_.find(offset); known != passesAt_.end()) {
        passes = known->second;
    } else if (inRunOrder && !passesBroken_) {
        passes = blockPasses(source_, offset, calls, passes_, events.get(), detectors);
        if (!passes.empty()) passesAt_[offset] = passes;  // blocks without rows: nothing to keep
    }
    // The block's index in the stream: offset 8192 with blocks of 4096 gives 2. A block size of 0
    // gives 0 and avoids the division.
    const uint64_t block = blockBytes > 0 ? offset / blockBytes : 0;
    fill(callRowFields(source_, block, offset, calls, "", events.get(), detectors, passes),
         tableRows(calls, events.get(), detectors), detectors);
}

// rows and which must describe the same calls in the same order, as a row number is used to look
// into both.
void CallTablePanel::fill(const std::vector<CallRowFields>& rows, const std::vector<TableRow>& which,
                          TableDetectors detectors) {
    // Without this, clearing the selection and changing the rows could run selectionChanged while
    // the table is half rebuilt.
    const QSignalBlocker quiet(table_);
    rows_ = rows;
    rowCalls_.clear();
    for (const TableRow& r : which) rowCalls_.push_back({r.call.zcIndex, r.call.eventIndex});
    QStringList columns;
    for (const std::string& c : callColumns(detectors)) columns << QString::fromStdString(c);
    // Headings and widths are set only when the columns change, so widths the user has dragged
    // survive from block to block.
    if (columns != columns_) {
        columns_ = columns;
        table_->setColumnCount(static_cast<int>(columns_.size()));
        table_->setHorizontalHeaderLabels(columns_);
        // The source, file and block are the same on every row (the title
        // and the block label show them); a copy still has them.
        for (const char* same : {"source", "file", "block", "offset_bytes"}) {
            table_->setColumnHidden(static_cast<int>(columns_.indexOf(same)), true);
        }
        table_->setColumnWidth(static_cast<int>(kFreqPointsColumn), 160);
        // A date and time whole, offset included.
        const int dateWidth = table_->fontMetrics().horizontalAdvance("2024-06-01T21:30:00.503+02:00") + 12;
        for (const char* date : {"datetime", "datetime_utc"}) {
            table_->setColumnWidth(static_cast<int>(columns_.indexOf(date)), dateWidth);
        }
    }
    table_->clearSelection();
    table_->setRowCount(static_cast<int>(rows_.size()));
    for (size_t r = 0; r < rows_.size(); ++r) {
        for (size_t c = 0; c < rows_[r].size(); ++c) {
            auto* item = new QTableWidgetItem(QString::fromStdString(rows_[r][c]));
            // The column is kept narrower than its text may be, so the whole text is shown as a
            // tooltip.
            if (c == kFreqPointsColumn) item->setToolTip(item->text());
            // The table takes ownership of the item and deletes the one it replaces.
            table_->setItem(static_cast<int>(r), static_cast<int>(c), item);
        }
    }
    // The table's own signals were blocked, so listeners are told here that no call is selected
    // any more.
    emit callSelected(-1, -1);
}

QStringList CallTablePanel::rowFields(int row) const {
    QStringList fields;
    if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return fields;
    for (const std::string& f : rows_[static_cast<size_t>(row)]) fields << QString::fromStdString(f);
    return fields;
}

int CallTablePanel::rowOf(int64_t callIndex, int64_t eventIndex) const {
    for (size_t r = 0; r < rowCalls_.size(); ++r) {
        const RowCall& c = rowCalls_[r];
        // A callIndex of 0 or more decides alone; eventIndex counts only when callIndex is
        // negative. So (3, 7) looks for call 3 and ignores 7, (-1, 7) looks for event 7, and (-1,
        // -1) finds nothing.
        if ((callIndex >= 0 && c.callIndex == callIndex) || (callIndex < 0 && eventIndex >= 0 && c.eventIndex == eventIndex)) {
            return static_cast<int>(r);
        }
    }
    return -1;
}

QString CallTablePanel::selectedText() const {
    std::vector<int> rows;
    for (const QModelIndex& i : table_->selectionModel()->selectedRows()) rows.push_back(i.row());
    // Selected rows may come in the order they were picked; the copy follows the table's order.
    std::sort(rows.begin(), rows.end());
    // With nothing selected the whole table is meant.
    if (rows.empty()) {
        for (int r = 0; r < rowCount(); ++r) rows.push_back(r);
    }
    // Tab-separated: a field's own tabs and line breaks become spaces.
    auto field = [](QString s) { return s.replace('\t', ' ').replace('\n', ' ').replace('\r', ' '); };
    QStringList lines;
    QStringList header;
    for (const QString& c : columns_) header << field(c);
    lines << header.join('\t');
    for (int r : rows) {
        QStringList fields;
        for (const QString& f : rowFields(r)) fields << field(f);
        lines << fields.join('\t');
    }
    return lines.join('\n') + '\n';
}

bool CallTablePanel::copySelection() const {
    // An empty table leaves the clipboard as it was, instead of replacing it with a lone heading
    // line.
    if (rowCount() == 0) return false;
    QApplication::clipboard()->setText(selectedText());
    return true;
}

void CallTablePanel::selectCall(int64_t callIndex, int64_t eventIndex) {
    const int row = rowOf(callIndex, eventIndex);
    // A call that is not in the table leaves the present selection alone. Otherwise a changed
    // selection comes back through selectionChanged, so callSelected is emitted as for a click.
    if (row < 0) return;
    table_->selectRow(row);
    table_->scrollToItem(table_->item(row, 4));
}

void CallTablePanel::selectionChanged() {
    const QModelIndexList rows = table_->selectionModel()->selectedRows();
    // The current row when it is one of the selected, else the first selected.
    int row = -1;
    for (const QModelIndex& i : rows) {
        // Several rows can be selected but one call is reported. The current row need not be among
        // them, for instance after Ctrl+click has deselected it, hence the check.
        if (i.row() == table_->currentRow()) row = i.row();
    }
    if (row < 0 && !rows.isEmpty()) row = rows.front().row();
    if (row < 0 || static_cast<size_t>(row) >= rowCalls_.size()) {
        emit callSelected(-1, -1);
        return;
    }
    emit callSelected(rowCalls_[static_cast<size_t>(row)].callIndex, rowCalls_[static_cast<size_t>(row)].eventIndex);
}

}  // namespace batsift
