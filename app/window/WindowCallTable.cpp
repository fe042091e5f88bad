// The call table below the picture (a dock): filled from each verdict, its rows and
// the picture's marks selecting each other, and copying its rows.
#include <QHeaderView>
#include <QDockWidget>

#include "window/CallTablePanel.h"
#include "window/QVAppDelegate.h"

namespace batsift {

QWidget* QVAppDelegate::buildCallTable() {
    // The table in a dock below the picture (its edge may be dragged; a
    // folder's recordings list shares the place as a second tab); the picture
    // grows with the window, the table keeps a few rows' height; it adds no width.
    callTable = new CallTablePanel;
    callTable->setMinimumHeight(callTable->table()->verticalHeader()->defaultSectionSize() * 3 +
                                callTable->table()->horizontalHeader()->sizeHint().height() + 4);
    auto* dock = new QDockWidget("Calls of the Block", window);
    dock->setObjectName("callsDock");
    dock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    dock->setWidget(callTable);
    window->addDockWidget(Qt::BottomDockWidgetArea, dock);
    connect(callTable, &CallTablePanel::callSelected, sonaPreview, &SonagramView::setSelectedMark);
    connect(sonaPreview, &SonagramView::markClicked, callTable, &CallTablePanel::selectCall);
    return sonaPanel;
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
