#include "window/QVAppDelegate.h"

#include <QApplication>
#include <cmath>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <unistd.h>

#include "cards/DiskWatch.h"
#include "files/OutputFiles.h"
#include "spectrogram/PreviewSonagram.h"
#include "settings/QSettingsStore.h"
#include "sources/OpenSource.h"
#include "window/Appearance.h"
#include "window/FolderPanel.h"
#include "window/SonagramGeometry.h"
#include "window/WindowInputs.h"

namespace batsift {

// What the run shows, as steps on the main thread's queue, so that it lands
// in the order made (what the main thread itself shows is set at once).
class QVAppDelegate::View : public RunView {
public:
    // The figures of a run: blocks, calls, files and their folder, unreadable ranges, time.
    // Called on the run's thread: it reads nothing of the window.
    static QString summaryText(const RunFigures& f) {
        QString text = QString::fromStdString(runMessages::summary(f.stats, f.outputFolder));
        for (const ByteRange& u : f.stats.unreadable) {
            text += "; unreadable: " + QString::fromStdString(runMessages::range(u.start, u.end, f.blockSize));
        }
        return text + QString("; %1 s.").arg(f.seconds, 0, 'f', 1);
    }

    explicit View(QVAppDelegate& d) : d_(d) {}
    void showBlockLabel(long long number) override {
        d_.post([this, number] { d_.setBlockLabel(number); });
    }
    void showPreview(const PreviewBlock& b, std::function<void()> shown) override {
        if (d_.onMainThread()) {
            d_.createPreviewFromData(*b.block, b.offset, b.sampleRate);
            shown();
            return;
        }
        d_.post([this, b, shown] {
            d_.createPreviewFromData(*b.block, b.offset, b.sampleRate);
            shown();
        });
    }
    void showPreviewOff() override {
        d_.post([this] { d_.sonaPanel->showPreviewOff(); });
    }
    void showVerdict(bool hasCalls, bool keptForEvents, bool navigating, const CallListPtr& calls,
                     const std::shared_ptr<const BlockEvents>& events, uint64_t offset, bool pictured) override {
        const QColor c = hasCalls        ? IndicatorColors::callsFound()
                         : keptForEvents ? IndicatorColors::eventsFound()
                         : navigating    ? IndicatorColors::noCallsNavigating()
                                         : IndicatorColors::noCallsDuringRun();
        // What the table's times need of the source, read on the run's side.
        const AnalysisRun& run = d_.controller_->run();
        const uint64_t blockBytes = run.blockBytes();
        SourceInfo source;
        source.path = run.sourceInfo().path;
        source.sampleRate = run.sourceInfo().sampleRate;
        source.timestamp = run.sourceInfo().timestamp;
        d_.post([this, c, calls, events, pictured, offset, blockBytes, navigating, source] {
            d_.sonaPreview->setBorderColor(c);
            if (pictured) d_.sonaPanel->setCalls(calls);
            if (pictured) d_.sonaPreview->setEvents(events);
            d_.showCallRows(source, offset, blockBytes, calls, events, !navigating);
        });
    }
    void showState(batsift::RunState state) override {
        d_.post([this, state] { d_.showRunState(static_cast<QVAppDelegate::RunState>(state)); });
    }
    void showProgress(double position) override {
        if (d_.onMainThread()) {
            d_.setProgressValue(position);
        } else {
            d_.post([this, position] { d_.setProgressValue(position); });
        }
    }
    void showMessage(const std::string& text, bool error) override {
        const QString t = QString::fromStdString(text);
        d_.post([this, t, error] { d_.showMessage(t, error); });
    }
    void workFinished() override {
        d_.post([this] {
            d_.clearMessage(MessageCause::Busy);
            d_.updateControls();
        });
    }
    void runEnded(const RunFigures& figures, long long lastBlock) override {
        QString text = "Run ended: " + summaryText(figures);
        // A source not read to its end, or read with gaps, is no success.
        if (!figures.incomplete.empty()) text += " " + QString::fromStdString(figures.incomplete);
        const bool fault = !figures.incomplete.empty() || !figures.stats.unreadable.empty();
        d_.post([this, text, lastBlock, fault] {
            d_.isRunning = false;
            // The label shows the last block analysed, not the empty read after it.
            if (lastBlock >= 0) d_.setBlockLabel(lastBlock);
            d_.showMessage(text, fault);
            d_.updateControls();
        });
    }
    void pausedAtCalls(const RunFigures& figures, long long block, size_t calls, size_t events) override {
        // The events are counted when the event detector runs (keep: calls or events).
        QString found = QString("%1 call%2").arg(calls).arg(calls == 1 ? "" : "s");
        if (figures.stats.eventsMeasured) found += QString(", %1 event%2").arg(events).arg(events == 1 ? "" : "s");
        const QString text =
            QString("Paused at block %1: %2 found (stop when found). So far: ").arg(block).arg(found) +
            summaryText(figures);
        d_.post([this, text] { d_.showMessage(text, false); });
    }

private:
    QVAppDelegate& d_;
};

QVAppDelegate::QVAppDelegate(SettingsStore& store, QObject* parent)
    : QObject(parent), persistentStore_(store), store_(store), view_(std::make_unique<View>(*this)),
      controller_(std::make_unique<RunController>(store_, *view_)) {
    runOpenPanelForFile = [this] { return chooseRecording(window, sourceFolder); };
    runOpenPanelForFolder = [this] {
        return chooseOutputFolder(window, outputPath.empty() ? sourceFolder : QString::fromStdString(outputPath));
    };
    openRunSource = [](const std::string& path, std::string* error, const SourceOptions& options) {
        return openBlockSource(path, error, options);
    };
    runSavePanelForPicture = [this](bool* replaceAgreed) {
        // The dialog asks before a file is replaced; a name chosen is then agreed.
        const QString start = QString::fromStdString(outputPath.empty() ? sourceFolder.toStdString() : outputPath);
        const QString path = QFileDialog::getSaveFileName(window, "Export Picture", start,
                                                          "PNG picture (*.png);;SVG drawing (*.svg)");
        *replaceAgreed = !path.isEmpty() && QFileInfo::exists(path);
        return path;
    };
    askAboutUnsavedBlocks = [this](const QString& message) {
        QMessageBox box(QMessageBox::Warning, "Blocks not saved", message, QMessageBox::NoButton, window);
        QPushButton* retry = box.addButton("Retry", QMessageBox::AcceptRole);
        QPushButton* folder = box.addButton("Choose Another Folder…", QMessageBox::ActionRole);
        box.addButton("Discard Them", QMessageBox::DestructiveRole);
        box.setDefaultButton(retry);
        box.exec();
        if (box.clickedButton() == retry) return UnsavedChoice::Retry;
        if (box.clickedButton() == folder) return UnsavedChoice::ChooseFolder;
        return UnsavedChoice::Discard;
    };
    buildWindow();
}

QVAppDelegate::~QVAppDelegate() {
    // Cancels the timer and joins its thread (a tick in a slow read is waited
    // for; one waiting for its preview is released); its last queued steps
    // are dropped with this object.
    // The folder's threads first: they post to this object's queue.
    folderWork_.reset();
    // The run's thread ends first, the controller still reachable: a tick's
    // view calls read it.
    controller_->shutDown();
    controller_.reset();
    if (exportThread_.joinable()) exportThread_.join();
    delete window;
}

std::chrono::nanoseconds QVAppDelegate::firstTickDelay(int index) {
    switch (index) {
        case 0: return std::chrono::nanoseconds(100000000);
        case 2: return std::chrono::nanoseconds(400000000);
        default: return std::chrono::nanoseconds(200000000);
    }
}

int64_t QVAppDelegate::integerValue(const QString& text) {
    // The text's leading decimal integer, else 0.
    const QString t = text.trimmed();
    int i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    const int digitsStart = i;
    while (i < t.size() && t[i].isDigit()) ++i;
    if (i == digitsStart) return 0;
    bool ok = false;
    const qlonglong v = t.left(i).toLongLong(&ok);
    return ok ? v : 0;
}

void QVAppDelegate::awakeFromNib() {
    // The picture area (256 high, white) and the indicator frame are the
    // preview view's own; no colour is set until the first block is shown.
    sonaPreview->setBorderColor(IndicatorColors::beforeFirstBlock());
}

void QVAppDelegate::applicationDidFinishLaunching() {
    isRunning = false;
    diskArray_.clear();
    diskWatch_ = new DiskWatch([this](const DiskDescription& d) { diskAppeared(d); },
                               [this](const std::string& name) { diskDisappeared(name); }, this);
    diskWatch_->start();
}

// ---------------------------------------------------------------- threads

bool QVAppDelegate::onMainThread() const { return QThread::currentThread() == thread(); }

// Steps for the main thread go through one FIFO queue of our own, under a
// std::mutex, and a data-free queued call drains it: the hand-over between the
// threads is then plain to see for tools that check thread safety, and steps
// queued while another step runs (the preview's picture) land after it.
void QVAppDelegate::post(std::function<void()> step) {
    {
        std::lock_guard<std::mutex> lock(mainQueueLock_);
        mainQueue_.push_back(std::move(step));
    }
    QMetaObject::invokeMethod(this, "drainMainQueue", Qt::QueuedConnection);
}

bool QVAppDelegate::hasQueuedSteps() const {
    std::lock_guard<std::mutex> lock(mainQueueLock_);
    return !mainQueue_.empty();
}

void QVAppDelegate::drainMainQueue() {
    for (;;) {
        std::function<void()> step;
        {
            std::lock_guard<std::mutex> lock(mainQueueLock_);
            if (mainQueue_.empty()) return;
            step = std::move(mainQueue_.front());
            mainQueue_.pop_front();
        }
        step();
    }
}

// ---------------------------------------------------------------- preview

void QVAppDelegate::createPreviewFromData(const SampleBlock& block, uint64_t offset, int64_t sampleRate) {
    const double width = sonaPreview ? sonaPreview->width() : 0;
    std::optional<std::vector<uint8_t>> bytes = previewSonagram(block, width);
    tempImgData = std::make_shared<const std::vector<uint8_t>>(bytes ? std::move(*bytes) : std::vector<uint8_t>());
    const int64_t cols = previewColumns(tempImgData->size());
    // The image reads the bytes in place; tempImgData keeps them alive.
    overviewImageRep = cols > 0 ? QImage(tempImgData->data(), static_cast<int>(cols), 128, static_cast<qsizetype>(cols),
                                         QImage::Format_Grayscale8)
                                : QImage();
    PictureGeometry g = previewGeometry(offset, block.length(), width, sampleRate);
    g.sourceStart = sourceStart_;
    auto samples = std::make_shared<const SampleBlock>(SampleBlock::fromBytes(block.bytes(), block.length()));
    post([this, g, samples] { sonaPanel->showBlock(overviewImageRep, tempImgData, g, samples); });
}

// ---------------------------------------------------------------- export

void QVAppDelegate::exportPicture() {
    if (!sonaPreview->showsPicture()) {
        showMessage("No picture to export: show a block first.", true, MessageCause::Choice);
        return;
    }
    bool replaceAgreed = false;
    QString path = runSavePanelForPicture(&replaceAgreed);
    if (path.isEmpty()) return;
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix != "png" && suffix != "svg") {
        path += ".png";
        replaceAgreed = false;  // the dialog asked about another name
    }
    exportPictureTo(path, replaceAgreed);
}

void QVAppDelegate::exportPictureTo(const QString& path, bool replaceAgreed) {
    // Drawn now (from memory, quick); the disk is left to a thread of its own.
    const bool svg = path.endsWith(".svg", Qt::CaseInsensitive);
    const QByteArray bytes = svg ? sonaPanel->pictureAsSvg() : sonaPanel->pictureAsPng();
    if (bytes.isEmpty()) {
        showMessage("The picture could not be drawn; nothing was written.", true, MessageCause::Choice);
        ++exportsDone_;
        return;
    }
    if (exportThread_.joinable()) exportThread_.join();
    const std::string target = path.toStdString();
    exportThread_ = std::thread([this, target, bytes, replaceAgreed] {
        std::string error;
        bool alreadyThere = false;
        const std::string_view data(bytes.constData(), static_cast<size_t>(bytes.size()));
        bool ok = writeNewFileAt(target, data, &alreadyThere, &error);
        // The user agreed in the save dialog to replace the file there.
        if (!ok && replaceAgreed && ::access(target.c_str(), F_OK) == 0) ok = replaceOwnFile(target, data, &error);
        const QString text = ok ? "Picture written: " + QString::fromStdString(target)
                                : "The picture was not written to " + QString::fromStdString(target) + ": " +
                                      QString::fromStdString(error);
        post([this, text, ok] {
            showMessage(text, !ok, MessageCause::Choice);
            ++exportsDone_;
        });
    });
}

// ---------------------------------------------------------------- display

void QVAppDelegate::setBlockLabel(long long number) {
    const QString text = QString::asprintf("block %lld", number);
    currentBlock->setText(text);
    emit blockLabelChanged(text);
}

void QVAppDelegate::showMessage(const QString& text, bool error, MessageCause cause) {
    const QColor colour = error ? errorTextColor(messageLabel->palette()) : noticeTextColor(messageLabel->palette());
    messageLabel->setStyleSheet(QString("color: %1;").arg(colour.name()));
    messageError_ = error;
    messageLabel->setText(text);
    messageCause_ = cause;
}

void QVAppDelegate::clearMessage(MessageCause cause) {
    if (messageCause_ == cause) showMessage(QString(), false);
}

void QVAppDelegate::showRunState(RunState state) {
    if (state == Running) {
        speedClock_.start();
        speedFrom_ = progressValue_;
    } else {
        speedClock_.invalidate();
        speedLabel->clear();
    }
    switch (state) {
        case Running:
            startButton->setProperty("tag", 1);
            startButton->setText("Pause Analysis");
            break;
        case Paused:
            startButton->setProperty("tag", 2);
            startButton->setText("Continue Analysis");
            break;
        case Idle:
            startButton->setProperty("tag", 0);
            startButton->setText("Start Analysis");
            break;
    }
    updateControls();
}

void QVAppDelegate::setProgressValue(double v) {
    progressValue_ = v;
    const double frac = progressMax_ > 0 ? std::clamp(v / progressMax_, 0.0, 1.0) : 0.0;
    progressInd->setValue(static_cast<int>(frac * 10000.0));
    showSpeed();
}

namespace {

QString timeLeft(double seconds) {
    const long long s = std::llround(seconds);
    if (s < 60) return QString("%1 s").arg(s);
    if (s < 3600) return QString("%1 min %2 s").arg(s / 60).arg(s % 60);
    return QString("%1 h %2 min").arg(s / 3600).arg(s % 3600 / 60);
}

}  // namespace

void QVAppDelegate::showSpeed() {
    if (runState() != Running || !speedClock_.isValid()) return;
    const double seconds = static_cast<double>(speedClock_.elapsed()) / 1000.0;
    const double bytes = progressValue_ - speedFrom_;
    const double blockBytes = static_cast<double>(std::max<uint64_t>(blockSize(), 1));
    if (seconds < 0.5 || bytes <= 0) return;
    const double rate = bytes / seconds;
    QString text = QString("%1 blocks/s").arg(rate / blockBytes, 0, 'f', rate / blockBytes < 10 ? 1 : 0);
    if (progressMax_ > progressValue_) text += " · " + timeLeft((progressMax_ - progressValue_) / rate) + " left";
    speedLabel->setText(text);
}

void QVAppDelegate::updateControls() {
    const bool free = controller_->runFree();
    backButton->setEnabled(free);
    forwardButton->setEnabled(free);
    saveButton->setEnabled(free);
    skipButton->setEnabled(runState() == Paused && !runBusy());
    const bool idle = runState() == Idle;
    fileSize->setEnabled(idle);
    refreshTime->setEnabled(idle);
    analysisOffset->setEnabled(idle);
    keepBlocks->setEnabled(idle);  // fixed at the start of a run
}

WindowChoices QVAppDelegate::currentChoices() const {
    WindowChoices c;
    c.sourceFolder = sourceFolder;
    c.outputFolder = QString::fromStdString(outputPath);
    c.prefix = filePrefix->text();
    c.blockSizeIndex = fileSize->currentIndex();
    c.firstTickIndex = refreshTime->currentIndex();
    c.saveOutputFiles = saveOutputFiles->isChecked();
    c.showPreview = showSonaPreview->isChecked();
    c.stopWhenFound = stopWhenFound->isChecked();
    c.fullSpeed = fullSpeed->isChecked();
    c.showCallMarks = sonaPreview->marksVisible();
    c.fileFormatIndex = fileFormat->currentIndex();
    c.keepBlocksIndex = keepBlocks->currentIndex();
    c.windowGeometry = window->saveGeometry();
    return c;
}

void QVAppDelegate::applyChoices(const WindowChoices& c) {
    sourceFolder = c.sourceFolder;
    outputPath = c.outputFolder.toStdString();
    filePrefix->setText(c.prefix);
    fileSize->setCurrentIndex(c.blockSizeIndex);
    refreshTime->setCurrentIndex(c.firstTickIndex);
    saveOutputFiles->setChecked(c.saveOutputFiles);
    showSonaPreview->setChecked(c.showPreview);
    stopWhenFound->setChecked(c.stopWhenFound);
    fullSpeed->setChecked(c.fullSpeed);
    sonaPanel->setMarksVisible(c.showCallMarks);
    fileFormat->setCurrentIndex(c.fileFormatIndex);
    keepBlocks->setCurrentIndex(c.keepBlocksIndex);
    if (!c.windowGeometry.isEmpty()) window->restoreGeometry(c.windowGeometry);
    updateTitle();
}

void QVAppDelegate::updateTitle() {
    const QString src = inputFileName.empty() ? QString() : QString::fromStdString(inputFileName);
    window->setWindowTitle(src.isEmpty() ? "batsift" : "batsift — " + QFileInfo(src).fileName() + " (" + src + ")");
    if (src.isEmpty()) sourceLabel->setText("no source chosen");
    outputLabel->setText(outputPath.empty() ? "beside the source (home folder for a card)"
                                            : QString::fromStdString(outputPath));
}

int runWindow(int argc, char** argv, const std::string& startSource, QVAppDelegate::CommandRunner runCommandLine) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("batsift");
    followDesktopAppearance(app);
    // The installed desktop entry and icon (packaging/): the menu entry and
    // the window are one application to the desktop.
    QGuiApplication::setDesktopFileName("org.batsift.batsift");
    QApplication::setWindowIcon(QIcon::fromTheme("org.batsift.batsift"));
    QSettingsStore store;
    QVAppDelegate delegate(store);
    delegate.runCommandLine = std::move(runCommandLine);
    delegate.awakeFromNib();
    // The choices of the last session (first start: output files and preview on).
    QSettings choices(QSettings::NativeFormat, QSettings::UserScope, "batsift", "batsift");
    delegate.applyChoices(WindowChoices::load(choices));
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                     [&] { delegate.currentChoices().save(choices); });
    delegate.window->show();
    delegate.applicationDidFinishLaunching();
    if (!startSource.empty()) delegate.chooseSourceAtStart(QString::fromStdString(startSource));
    // Logging out asks to end the session: blocks still pending are written
    // first. The writes run on the run's thread; the window's events go on
    // meanwhile, and the session ends once they are done.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &delegate, [&delegate](QSessionManager&) {
        // A folder's analysis under way is stopped (its blocks read are
        // measured and written, as an interrupted scan writes them) and waited for.
        delegate.stopFolderAnalysis();
        while (delegate.folderAnalysing() || !delegate.settleRun()) {
            QEventLoop wait;
            QTimer::singleShot(50, &wait, &QEventLoop::quit);
            wait.exec();
        }
    });
    return app.exec();
}

}  // namespace batsift
