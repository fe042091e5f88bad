// The call table of the block on display: the rows `batsift calls --csv`
// writes for that block, in its columns (run/CallRows.h), with the times of
// the source's start when it has one. The zero-crossing calls and the events
// in one list when the event detector ran for the block, the zero-crossing
// calls alone when it did not.
//
// Passes are counted as a walk counts them: over the blocks the run reads in
// source order. A block shown again (navigation) gets the passes it had in
// the run; a block the run has not reached shows none, and so does every
// block after the run skipped some (a full-speed run shows only the latest
// block now and then: `calls` gives its passes).
//
// A row selected tells which call or event it is (callSelected()); copying
// puts the selected rows (all rows when none is selected) on the clipboard as
// tab-separated text with a header line. The view leaves out the source,
// file, block and offset columns (the same on every row; the window's title
// and block label show them); a copy has every column.
//
// Main thread only.
#pragma once

#include <QStringList>
#include <QTableWidget>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "detector/DetectionList.h"
#include "detector/QVFindCalls.h"
#include "results/Passes.h"
#include "run/CallRows.h"

namespace batsift {

class CallTablePanel : public QWidget {
    Q_OBJECT
public:
    explicit CallTablePanel(QWidget* parent = nullptr);
    // A few rows high: the picture above takes what the window has to spare.
    QSize sizeHint() const override;

    // A new source: no rows, passes counted afresh.
    void setSource(const CallSource& source);
    const CallSource& source() const { return source_; }
    // No rows (the passes counted so far are kept).
    void clear();
    // The rows of the block at offset, blocks of blockBytes. inRunOrder: the
    // run has just read it, in source order (its passes are counted); else it
    // is shown again or out of order (navigation).
    void showBlock(uint64_t offset, uint64_t blockBytes, const CallListPtr& calls,
                   const std::shared_ptr<const BlockEvents>& events, bool inRunOrder);

    QTableWidget* table() const { return table_; }
    int rowCount() const { return table_->rowCount(); }
    // The columns and a row's fields, every column, as a copy gives them.
    QStringList columns() const { return columns_; }
    QStringList rowFields(int row) const;
    // The row of a zero-crossing call (index in the block's list) or of an
    // event (index among the events that start in the block); -1 when none.
    int rowOf(int64_t callIndex, int64_t eventIndex) const;

    // The selected rows (all when none is), tab-separated, with a header line.
    QString selectedText() const;
    // selectedText() on the clipboard; false when the table is empty.
    bool copySelection() const;
    // Selects the row of a call or event (from a click on its mark) and
    // scrolls to it; nothing when it has no row.
    void selectCall(int64_t callIndex, int64_t eventIndex);

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

signals:
    // The row selected now: its zero-crossing call or its event (the other
    // -1); both -1 when no row is selected.
    void callSelected(int64_t callIndex, int64_t eventIndex);

private:
    struct RowCall {
        int64_t callIndex = -1, eventIndex = -1;
    };
    void fill(const std::vector<CallRowFields>& rows, const std::vector<TableRow>& which, TableDetectors detectors);
    void selectionChanged();

    QTableWidget* table_ = nullptr;
    CallSource source_;
    QStringList columns_;
    std::vector<CallRowFields> rows_;
    std::vector<RowCall> rowCalls_;
    // The passes of the blocks the run read, by offset, under the block size
    // and detectors they were counted with.
    PassCounter passes_{PassRule{}};
    std::map<uint64_t, std::vector<int>> passesAt_;
    uint64_t passBlockBytes_ = 0;
    // Where the run's next block starts; passes stop being counted once the
    // run's blocks come with gaps (a full-speed run shows only some of them).
    std::optional<uint64_t> nextRunOffset_;
    bool passesBroken_ = false;
    bool passEvents_ = false;
};

}  // namespace batsift
