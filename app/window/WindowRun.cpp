// The window's run: start, pause, continue, skip, navigation, saving, and
// ending the run before the window goes or another source is used.
#include <QCloseEvent>
#include <QDir>
#include <QLocale>
#include <QTimer>

#include "window/QVAppDelegate.h"

namespace batsift {

void QVAppDelegate::startAnalysis(QObject* sender) {
    if (sender == skipButton) {
        // Only while paused and no tick uses the pending output; what it drops is said.
        if (runState() != Paused || controller_->busy()) return;
        const std::vector<ByteRange> dropped = run().unsavedRanges();
        if (controller_->skip()) {
            sonaPanel->stopPlayback();
            if (!dropped.empty()) {
                showMessage("Skipped blocks with calls: source " +
                                QString::fromStdString(runMessages::ranges(dropped, blockSize())) + " not saved.",
                            false);
            }
        }
        return;
    }
    if (sender != startButton) return;
    switch (runState()) {
        case Running: controller_->pause(); break;
        case Paused:
            sonaPanel->stopPlayback();
            controller_->resume();
            break;
        case Idle:
            sonaPanel->stopPlayback();
            start();
            break;
    }
}

void QVAppDelegate::start() {
    isRunning = true;
    RunController::Start s;
    s.source = inputFileName;
    s.blockSize = AnalysisRun::blockSizeForIndex(fileSize->currentIndex());
    s.skipBlocks = integerValue(analysisOffset->text());  // a negative count counts as 0
    s.outputPath = outputPath;
    s.homeFolder = QDir::homePath().toStdString();
    s.firstDelay = firstTickDelay(refreshTime->currentIndex());
    s.sourceOptions.channel = channelChooser->count() > 1 ? std::max(channelChooser->currentIndex(), 0) : 0;
    switch (fileFormat->currentIndex()) {
        case 1: controller_->setOutputFormat(OutputFormat::Raw); break;
        case 2: controller_->setOutputFormat(OutputFormat::Wav); break;
        default: controller_->setOutputFormat(std::nullopt); break;
    }
    s.keep = keepBlocks->currentIndex() == 1 ? KeepRule::Calls : KeepRule::Any;
    controller_->saveOutputFiles = saveOutputFiles->isChecked();
    controller_->showPreview = showSonaPreview->isChecked();
    controller_->stopWhenFound = stopWhenFound->isChecked();
    controller_->fullSpeed = fullSpeed->isChecked();
    s.prefix = filePrefix->text().toStdString();
    // Every run stores its own zero-crossing level; before its first tick,
    // through the store the ticks read.
    store_.setFloat("zfthreshold", 1.5f);
    std::string error;
    std::unique_ptr<BlockSource> source = openRunSource(s.source, &error, s.sourceOptions);
    if (!source || !controller_->start(std::move(source), s, &error)) {
        isRunning = false;
        showMessage(QString::fromStdString(error) + " — the run did not start.", true, MessageCause::StartFailed);
        updateControls();
        return;
    }
    progressMax_ = static_cast<double>(run().bytesToAnalyse());
    outputPath = run().outputPath();
    showMessage(QString(), false);
    describeChosenSource();
    updateTitle();
    showRunState(Running);
}

void QVAppDelegate::moveBackInFile() {
    sonaPanel->stopPlayback();
    if (controller_->moveBack()) showRequestInFlight(QString("Reading block %1…"));
}

void QVAppDelegate::moveForwardInFile() {
    sonaPanel->stopPlayback();
    if (controller_->moveForward()) showRequestInFlight(QString("Reading block %1…"));
}

void QVAppDelegate::saveSelectedBlock() {
    // The result is told by the run's messages ("Wrote …" or why not).
    if (!controller_->saveSelectedBlock()) {
        showMessage(runBusy() ? "The run is busy: save the block on display once it is done."
                              : "Pause the run (or let it end) to save the block on display.",
                    true);
        return;
    }
    showRequestInFlight(QString("Saving block %1…"));
}

void QVAppDelegate::showRequestInFlight(const QString& text) {
    // Off until the run's thread has told that the request is done (the
    // view's workFinished()), however soon it is.
    showMessage(text.arg(controller_->requestedBlock()), false, MessageCause::Busy);
    for (QPushButton* b : {backButton, forwardButton, saveButton, skipButton}) b->setEnabled(false);
}

QString QVAppDelegate::blockSizeItem(uint64_t bytes, int64_t sampleRate) {
    const double seconds = static_cast<double>(bytes / 2) / static_cast<double>(sampleRate > 0 ? sampleRate : 500000);
    return QLocale(QLocale::English).toString(static_cast<qulonglong>(bytes)) +
           QString(" bytes (%1 s)").arg(seconds, 0, 'f', 2);
}

bool QVAppDelegate::settleRun() {
    RunController& c = *controller_;
    c.pause();
    // A tick, a navigation, a save or the write asked for below: try again
    // once it has ended.
    if (c.busy()) return false;
    std::optional<WriteReport> w;
    bool written = false;
    {
        std::lock_guard<std::mutex> lock(settleLock_);
        std::swap(written, settleWriteDone_);
        w = std::move(settleWrite_);
        settleWrite_.reset();
    }
    if (written && w && !w->ok) {
        // Every range still unsaved (a full-speed run may keep several), not only the write's.
        std::vector<ByteRange> unsaved = c.run().unsavedRanges();
        if (unsaved.empty()) unsaved.push_back({w->sourceStart, w->sourceEnd});
        const std::string where = runMessages::ranges(unsaved, c.run().blockBytes());
        const QString message = QString::fromStdString("Blocks with calls could not be written: " + w->error +
                                                       ". Source " + where + " is not saved yet.");
        switch (askAboutUnsavedBlocks(message)) {
            case UnsavedChoice::Retry: break;
            case UnsavedChoice::ChooseFolder: {
                const QString folder = runOpenPanelForFolder();
                if (!folder.isEmpty()) {
                    outputPath = folder.toStdString();
                    c.setOutputPath(outputPath);
                    updateTitle();
                }
                break;
            }
            case UnsavedChoice::Discard:
                showMessage("Blocks with calls discarded: source " + QString::fromStdString(where) + " not saved.",
                            true);
                return true;
        }
    }
    if (!c.hasPending()) return true;
    // Written on the run's thread; its outcome is acted on at the next call.
    c.writePending([this](const std::optional<WriteReport>& report) {
        std::lock_guard<std::mutex> lock(settleLock_);
        settleWriteDone_ = true;
        settleWrite_ = report;
    });
    return false;
}

bool QVAppDelegate::endRun() {
    if (!settleRun() || !controller_->close()) return false;
    tickWait_.invalidate();
    return true;
}

void QVAppDelegate::showWaiting(const QString& before) {
    if (!tickWait_.isValid()) tickWait_.start();
    const qint64 seconds = tickWait_.elapsed() / 1000;
    const long long block = controller_->blockBeingRead();
    QString text;
    switch (controller_->work()) {
        case RunWork::Saving: text = QString("Waiting for block %1 to be saved before %2").arg(block).arg(before); break;
        case RunWork::Writing: text = QString("Waiting for the blocks with calls to be written before %1").arg(before); break;
        default: text = QString("Waiting for block %1 to be read before %2").arg(block).arg(before); break;
    }
    if (seconds > 0) text += QString(" (%1 s so far: a slow or failing card or disk)").arg(seconds);
    if (controller_->work() != RunWork::Writing) text += "; then the blocks with calls it holds are written";
    showMessage(text + ".", false, MessageCause::Waiting);
}

bool QVAppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window && event->type() == QEvent::Close && folderAnalysing()) {
        // Quitting stops a folder's analysis first and waits for its outcome
        // (what it wrote, or what it did not save), never leaving it behind.
        stopFolderAnalysis();
        event->ignore();
        showMessage("Stopping the folder's analysis before quitting: the blocks it has read are measured and "
                    "written first…",
                    false, MessageCause::Waiting);
        QTimer::singleShot(50, window, &QWidget::close);
        return true;
    }
    if (watched == window && event->type() == QEvent::Close && !endRun()) {
        // The run is busy: close once it is done and its blocks are written.
        event->ignore();
        showWaiting("quitting");
        QTimer::singleShot(50, window, &QWidget::close);
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace batsift
