// The call table below the picture: filled from each verdict, its rows and
// the picture's marks selecting each other, and copying its rows.
#include <QHeaderView>
#include <QSplitter>

#include "window/CallTablePanel.h"
#include "window/QVAppDelegate.h"

namespace batsift {

QWidget* QVAppDelegate::buildCallTable() {
    // A splitter that the user may drag: the picture grows with the window,
    // the table keeps a few rows' height; it adds no width.
    auto* split = new QSplitter(Qt::Vertical);
    split->setObjectName("pictureAndCalls");
    split->setChildrenCollapsible(false);
    callTable = new CallTablePanel;
    callTable->setMinimumHeight(callTable->table()->verticalHeader()->defaultSectionSize() * 3 +
                                callTable->table()->horizontalHeader()->sizeHint().height() + 4);
    split->addWidget(sonaPanel);
    split->addWidget(callTable);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);
    connect(callTable, &CallTablePanel::callSelected, sonaPreview, &SonagramView::setSelectedMark);
    connect(sonaPreview, &SonagramView::markClicked, callTable, &CallTablePanel::selectCall);
    return split;
}

void QVAppDelegate::showCallRows(const SourceInfo& source, uint64_t offset, uint64_t blockBytes,
                                 const CallListPtr& calls, const std::shared_ptr<const BlockEvents>& events,
                                 bool inRunOrder) {
    // The run's source, its times from the start the source label shows.
    if (callTable->source().path != source.path) {
        callTable->setSource(
            CallSource::of(source, source.path == inputFileName ? sourceStart_ : std::nullopt));
    }
    callTable->showBlock(offset, blockBytes, calls, events, inRunOrder);
}

void QVAppDelegate::copyCallRows() {
    if (!callTable->copySelection()) {
        showMessage("No calls to copy: the block on display has none.", false, MessageCause::Choice);
    }
}

}  // namespace batsift
