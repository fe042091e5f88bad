#include "QVAppDelegate.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenuBar>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <future>

#include "DiskWatch.h"
#include "OutputFiles.h"
#include "PreviewSonagram.h"
#include "QSettingsStore.h"
#include "SettingsDialog.h"

namespace batsift {
namespace {

constexpr auto kPeriod = std::chrono::milliseconds(100);
constexpr auto kLeeway = std::chrono::milliseconds(50);


QString mb(uint64_t bytes) { return QString::number(static_cast<double>(bytes) / 1e6, 'f', 1) + " MB"; }

}  // namespace

QVAppDelegate::QVAppDelegate(SettingsStore& store, QObject* parent)
    : QObject(parent), persistentStore_(store), store_(store), run_(std::make_unique<AnalysisRun>(store_)) {
    runOpenPanelForFile = [this] { return QFileDialog::getOpenFileName(window, "Choose a recording or card image"); };
    runOpenPanelForFolder = [this] {
        return QFileDialog::getExistingDirectory(window, "Choose the output folder", QString(),
                                                 QFileDialog::ShowDirsOnly);
    };
    buildWindow();
}

QVAppDelegate::~QVAppDelegate() {
    if (_timer && runState() != Idle) {
        // Let the worker finish its tick and end step; the main loop keeps
        // serving its queued steps meanwhile.
        _timer->cancel();
        QElapsedTimer t;
        t.start();
        while (isRunning && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    delete window;
}

std::chrono::nanoseconds QVAppDelegate::firstTickDelay(int index) {
    switch (index) {
        case 0: return std::chrono::nanoseconds(100000000);
        case 2: return std::chrono::nanoseconds(400000000);
        default: return std::chrono::nanoseconds(200000000);
    }
}

void QVAppDelegate::setBlockLabel(long long number) {
    const QString text = QString::asprintf("block %lld", number);
    currentBlock->setText(text);
    emit blockLabelChanged(text);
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

void QVAppDelegate::buildWindow() {
    window = new QMainWindow;
    window->setObjectName("batsiftMainWindow");
    QWidget* central = new QWidget(window);
    QVBoxLayout* outer = new QVBoxLayout(central);
    outer->setContentsMargins(10, 8, 10, 8);
    outer->setSpacing(6);

    // Source and output.
    QGridLayout* files = new QGridLayout;
    chooseFileButton = new QPushButton("Choose File…");
    chooseDiskButton = new QPushButton("Choose Card…");
    chooseOutputButton = new QPushButton("Output Folder…");
    sourceLabel = new QLabel("no source chosen");
    outputLabel = new QLabel("beside the source (home folder for a card)");
    sourceLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    outputLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    filePrefix = new QLineEdit;
    filePrefix->setPlaceholderText("file-name prefix");
    filePrefix->setMaximumWidth(160);
    files->addWidget(new QLabel("Source:"), 0, 0);
    files->addWidget(sourceLabel, 0, 1);
    files->addWidget(chooseFileButton, 0, 2);
    files->addWidget(chooseDiskButton, 0, 3);
    files->addWidget(new QLabel("Output:"), 1, 0);
    files->addWidget(outputLabel, 1, 1);
    files->addWidget(filePrefix, 1, 2);
    files->addWidget(chooseOutputButton, 1, 3);
    files->setColumnStretch(1, 1);
    outer->addLayout(files);

    // Run options.
    QHBoxLayout* opts = new QHBoxLayout;
    fileSize = new QComboBox;
    fileSize->addItems({"462,848 bytes (0.46 s)", "925,696 bytes (0.93 s)", "1,851,392 bytes (1.85 s)",
                        "3,702,784 bytes (3.70 s)"});
    fileSize->setCurrentIndex(1);
    refreshTime = new QComboBox;
    refreshTime->addItems({"0.1 s", "0.2 s", "0.4 s"});
    refreshTime->setCurrentIndex(1);
    analysisOffset = new QLineEdit("0");
    analysisOffset->setMaximumWidth(70);
    saveOutputFiles = new QCheckBox("Save output files");
    showSonaPreview = new QCheckBox("Show preview");
    stopWhenFound = new QCheckBox("Stop when found");
    opts->addWidget(new QLabel("Block:"));
    opts->addWidget(fileSize);
    opts->addWidget(new QLabel("First tick after:"));
    opts->addWidget(refreshTime);
    opts->addWidget(new QLabel("Skip blocks:"));
    opts->addWidget(analysisOffset);
    opts->addStretch(1);
    opts->addWidget(saveOutputFiles);
    opts->addWidget(showSonaPreview);
    opts->addWidget(stopWhenFound);
    outer->addLayout(opts);

    sonaPreview = new SonagramView;
    outer->addWidget(sonaPreview);

    QHBoxLayout* status = new QHBoxLayout;
    currentBlock = new QLabel("block –");
    currentBlock->setMinimumWidth(110);
    progressInd = new QProgressBar;
    progressInd->setRange(0, 10000);
    progressInd->setTextVisible(false);
    status->addWidget(currentBlock);
    status->addWidget(progressInd, 1);
    outer->addLayout(status);

    QHBoxLayout* buttons = new QHBoxLayout;
    startButton = new QPushButton("Start Analysis");
    startButton->setProperty("tag", 0);
    startButton->setDefault(true);
    skipButton = new QPushButton("Skip");
    backButton = new QPushButton("◀ Back");
    forwardButton = new QPushButton("Forward ▶");
    saveButton = new QPushButton("Save Block");
    buttons->addWidget(startButton);
    buttons->addWidget(skipButton);
    buttons->addStretch(1);
    buttons->addWidget(backButton);
    buttons->addWidget(forwardButton);
    buttons->addWidget(saveButton);
    outer->addLayout(buttons);

    messageLabel = new QLabel;
    messageLabel->setWordWrap(true);
    outer->addWidget(messageLabel);

    window->setCentralWidget(central);
    QMenu* fileMenu = window->menuBar()->addMenu("&File");
    fileMenu->addAction("Choose &File…", QKeySequence::Open, this, &QVAppDelegate::chooseInputFile);
    fileMenu->addAction("Choose &Card…", this, &QVAppDelegate::chooseDisk);
    fileMenu->addAction("&Output Folder…", this, &QVAppDelegate::chooseOutputPath);
    fileMenu->addSeparator();
    fileMenu->addAction("&Quit", QKeySequence::Quit, window, &QWidget::close);
    QMenu* settingsMenu = window->menuBar()->addMenu("&Settings");
    settingsMenu->addAction("&Detector Settings…", QKeySequence(Qt::CTRL | Qt::Key_Comma), this,
                            &QVAppDelegate::showDetectorSettings);

    connect(startButton, &QPushButton::clicked, this, [this] { startAnalysis(startButton); });
    connect(skipButton, &QPushButton::clicked, this, [this] { startAnalysis(skipButton); });
    connect(saveButton, &QPushButton::clicked, this, &QVAppDelegate::saveSelectedBlock);
    connect(backButton, &QPushButton::clicked, this, &QVAppDelegate::moveBackInFile);
    connect(forwardButton, &QPushButton::clicked, this, &QVAppDelegate::moveForwardInFile);
    connect(chooseFileButton, &QPushButton::clicked, this, &QVAppDelegate::chooseInputFile);
    connect(chooseDiskButton, &QPushButton::clicked, this, &QVAppDelegate::chooseDisk);
    connect(chooseOutputButton, &QPushButton::clicked, this, &QVAppDelegate::chooseOutputPath);
    // The worker reads copies of the controls' values.
    connect(saveOutputFiles, &QCheckBox::toggled, this, [this](bool on) { saveOutputFilesFlag_ = on; });
    connect(showSonaPreview, &QCheckBox::toggled, this, [this](bool on) { showSonaPreviewFlag_ = on; });
    connect(stopWhenFound, &QCheckBox::toggled, this, [this](bool on) { stopWhenFoundFlag_ = on; });
    connect(filePrefix, &QLineEdit::textChanged, this, [this](const QString& t) { run_->setPrefix(t.toStdString()); });

    // The card sheet.
    diskChoosePanel = new QDialog(window);
    diskChoosePanel->setWindowTitle("Choose a Card");
    diskChoosePanel->setWindowModality(Qt::WindowModal);
    QVBoxLayout* sheet = new QVBoxLayout(diskChoosePanel);
    sheet->addWidget(new QLabel("Attached disks that may be recorder cards. The whole disk is read raw from its first byte."));
    diskTable = new QTableWidget(0, 5);
    diskTable->setHorizontalHeaderLabels({"Device", "Volume", "Size (GB)", "Content", "Readable"});
    diskTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    diskTable->setSelectionMode(QAbstractItemView::SingleSelection);
    diskTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    diskTable->horizontalHeader()->setStretchLastSection(true);
    diskTable->verticalHeader()->hide();
    sheet->addWidget(diskTable);
    QHBoxLayout* sheetButtons = new QHBoxLayout;
    QPushButton* cancel = new QPushButton("Cancel");
    QPushButton* use = new QPushButton("Use Card");
    cancel->setProperty("tag", 0);
    use->setProperty("tag", 1);
    use->setDefault(true);
    sheetButtons->addStretch(1);
    sheetButtons->addWidget(cancel);
    sheetButtons->addWidget(use);
    sheet->addLayout(sheetButtons);
    connect(cancel, &QPushButton::clicked, this, [this, cancel] { closeMyCustomSheet(cancel->property("tag").toInt()); });
    connect(use, &QPushButton::clicked, this, [this, use] { closeMyCustomSheet(use->property("tag").toInt()); });
    connect(diskChoosePanel, &QDialog::finished, this, &QVAppDelegate::didEndSheet);
    diskChoosePanel->resize(640, 300);

    window->resize(820, 520);
    updateTitle();
    updateControls();
}

void QVAppDelegate::awakeFromNib() {
    // The picture area (256 high, white) and the indicator frame are the
    // preview view's own; no colour is set until the first block is shown.
    sonaPreview->setBorderColor(IndicatorColors::beforeFirstBlock());
    run_->blockSize = AnalysisRun::kInitialBlockSize;
    run_->maxSize = AnalysisRun::kBlocksPerFile * run_->blockSize;
}

void QVAppDelegate::applicationDidFinishLaunching() {
    isRunning = false;
    diskArray_.clear();
    diskWatch_ = new DiskWatch([this](const DiskDescription& d) { diskAppeared(d); },
                               [this](const std::string& name) { diskDisappeared(name); }, this);
    diskWatch_->start();
}

// ---------------------------------------------------------------- threads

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

void QVAppDelegate::postWait(std::function<void()> step) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    post([&] {
        step();
        done.set_value();
    });
    finished.wait();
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

// ---------------------------------------------------------------- the run

void QVAppDelegate::startAnalysis(QObject* sender) {
    std::unique_lock<std::mutex> lock(transitionLock_);
    const int st = state_.load();
    if (sender == skipButton) {
        // Only while paused and no tick is using the pending output.
        if (st != Paused || tickInProgress_) return;
        state_ = Running;
        post([this] {
            startButton->setProperty("tag", 1);
            startButton->setText("Pause Analysis");
            updateControls();
        });
        run_->dropPending();
        retryWrite_ = false;
        _timer->resume();
        return;
    }
    if (sender != startButton) return;
    if (st == Running) {
        _timer->suspend();
        state_ = Paused;
        post([this] {
            startButton->setProperty("tag", 2);
            startButton->setText("Continue Analysis");
            updateControls();
        });
        return;
    }
    if (st == Paused) {
        state_ = Running;
        post([this] {
            startButton->setProperty("tag", 1);
            startButton->setText("Pause Analysis");
            updateControls();
        });
        _timer->resume();
        return;
    }
    lock.unlock();
    // A new run starts from the window only.
    if (QThread::currentThread() == thread()) start();
}

void QVAppDelegate::pauseFromAnyThread() {
    if (runState() == Running) startAnalysis(startButton);
}

void QVAppDelegate::start() {
    isRunning = true;
    const uint64_t newBlockSize = AnalysisRun::blockSizeForIndex(fileSize->currentIndex());
    std::string error;
    const std::string home = QDir::homePath().toStdString();
    // A negative skip count counts as 0.
    if (!run_->start(inputFileName, newBlockSize, integerValue(analysisOffset->text()), outputPath, home, &error)) {
        isRunning = false;
        showMessage(QString::fromStdString(error) + " — the run did not start.", true);
        updateControls();
        return;
    }
    progressMax_ = static_cast<double>(run_->_fileSize);
    expectedEnd_ = run_->sourceEndAtStart();
    persistentStore_.setFloat("zfthreshold", 1.5f);
    outputPath = run_->outputPath();
    run_->setPrefix(filePrefix->text().toStdString());
    retryWrite_ = false;
    saveOutputFilesFlag_ = saveOutputFiles->isChecked();
    showSonaPreviewFlag_ = showSonaPreview->isChecked();
    stopWhenFoundFlag_ = stopWhenFound->isChecked();
    showMessage(QString(), false);
    updateTitle();

    _timer = std::make_shared<DispatchTimer>([this] { tick(); }, [this] { endStep(); });
    _timer->setTimer(firstTickDelay(refreshTime->currentIndex()), kPeriod, kLeeway);
    state_ = Running;
    _timer->resume();
    startButton->setText("Pause Analysis");
    startButton->setProperty("tag", 1);
    updateControls();
}

void QVAppDelegate::tick() {
    tickInProgress_ = true;
    AnalysisRun& r = *run_;
    const uint64_t bs = r.blockSize;
    auto finish = [this] {
        tickInProgress_ = false;
        post([this] { updateControls(); });
    };
    auto reportWrite = [this](const std::optional<WriteReport>& w) {
        if (!w) return true;
        if (w->ok) {
            const QString text = "Wrote " + QString::fromStdString(w->path) + " (" + mb(w->bytes) + ").";
            post([this, text] { showMessage(text, false); });
            return true;
        }
        // The pending blocks are kept; continuing the run writes them.
        const QString text = "Cannot write " + QString::fromStdString(w->path) + ": " +
                             QString::fromStdString(w->error) + ". The run is paused with source bytes " +
                             QString::number(w->sourceStart) + "–" + QString::number(w->sourceEnd) +
                             " kept unsaved; mend the output folder and continue to write them.";
        post([this, text] { showMessage(text, true); });
        retryWrite_ = true;
        pauseFromAnyThread();
        return false;
    };

    if (retryWrite_.exchange(false) && !reportWrite(r.writeOutPending())) return finish();

    const uint64_t O = r.readPosition();
    post([this, O, bs] { setBlockLabel(static_cast<long long>(O / bs)); });
    AnalysisRun::Read read = r.readNextBlock();
    if (read.kind == AnalysisRun::Read::Kind::End) {
        if (!reportWrite(r.finishAtEnd())) return finish();
        if (r.readPosition() < expectedEnd_) {
            const QString text = QString("%1 ended at byte %2, before its size at the start (%3 bytes): it shrank "
                                         "or was replaced during the run.")
                                     .arg(QString::fromStdString(inputFileName))
                                     .arg(r.readPosition())
                                     .arg(expectedEnd_);
            post([this, text] { showMessage(text, true); });
        }
        tickInProgress_ = false;
        _timer->cancel();
        return;
    }
    if (read.kind == AnalysisRun::Read::Kind::Error) {
        const QString text = QString("Read error at byte %1 of %2: %3; block skipped.")
                                 .arg(read.offset)
                                 .arg(QString::fromStdString(inputFileName), QString::fromStdString(read.error));
        post([this, text] { showMessage(text, true); });
        SampleBlock none;
        reportWrite(r.collect(none, false, saveOutputFilesFlag_, read.offset, r.readPosition()));
        const double pos = static_cast<double>(r.readPosition());
        post([this, pos] { setProgressValue(pos); });
        return finish();
    }
    if (showSonaPreviewFlag_) {
        const SampleBlock& block = read.block;
        postWait([this, &block] { createPreviewFromData(block); });
    }
    CallListPtr calls = r.measure(read.block);
    const bool hasCalls = calls && !calls->empty();
    post([this, hasCalls] {
        sonaPreview->setBorderColor(hasCalls ? IndicatorColors::callsFound() : IndicatorColors::noCallsDuringRun());
    });
    reportWrite(r.collect(read.block, hasCalls, saveOutputFilesFlag_, read.offset, r.readPosition()));
    if (hasCalls && stopWhenFoundFlag_) startAnalysis(startButton);
    const double pos = static_cast<double>(r.readPosition());
    post([this, pos] { setProgressValue(pos); });
    finish();
}

void QVAppDelegate::endStep() {
    // The source stays open: navigation and saving work on the ended run until
    // the next start replaces it.
    postWait([this] {
        isRunning = false;
        state_ = Idle;
        startButton->setProperty("tag", 0);
        startButton->setText("Start Analysis");
        if (messageLabel->text().isEmpty()) showMessage("End of the source.", false);
        updateControls();
    });
}

// ---------------------------------------------------------------- preview

void QVAppDelegate::createPreviewFromData(const SampleBlock& block) {
    std::optional<std::vector<uint8_t>> bytes = previewSonagram(block, sonaPreview ? sonaPreview->width() : 0);
    tempImgData = std::make_shared<const std::vector<uint8_t>>(bytes ? std::move(*bytes) : std::vector<uint8_t>());
    const int64_t cols = previewColumns(tempImgData->size());
    // The image reads the bytes in place; tempImgData keeps them alive.
    overviewImageRep = cols > 0 ? QImage(tempImgData->data(), static_cast<int>(cols), 128, static_cast<qsizetype>(cols),
                                         QImage::Format_Grayscale8)
                                : QImage();
    post([this] { sonaPreview->setContents(overviewImageRep, tempImgData); });
}

// ---------------------------------------------------------------- navigation and saving

bool QVAppDelegate::navigationAllowed() const {
    return run_->hasSource() && runState() != Running && !tickInProgress_;
}

void QVAppDelegate::postNavigationLabel() {
    // The label shows the block that ends at the position when the step runs.
    post([this] {
        const uint64_t p = run_->readPosition();
        const uint64_t bs = blockSize();
        setBlockLabel(static_cast<long long>(p >= bs ? (p - bs) / bs : 0));
    });
}

void QVAppDelegate::showNavigatedBlock(BlockSource::ReadResult& got) {
    if (got.failed) {
        showMessage("Read error: " + QString::fromStdString(got.error), true);
        return;
    }
    if (got.block.empty()) return;
    // The preview sees the block as read, before the detector corrects it.
    createPreviewFromData(got.block);
    CallListPtr calls = run_->measure(got.block);
    const bool has = calls && !calls->empty();
    post([this, has] {
        sonaPreview->setBorderColor(has ? IndicatorColors::callsFound() : IndicatorColors::noCallsNavigating());
    });
    setProgressValue(static_cast<double>(run_->readPosition()));
}

void QVAppDelegate::moveBackInFile() {
    if (!navigationAllowed()) return;
    const uint64_t p0 = run_->readPosition();
    // Fewer than two blocks before the position: block 0.
    const uint64_t bs = blockSize();
    run_->dataStream->seekToFileOffset(p0 >= 2 * bs ? p0 - 2 * bs : 0);
    BlockSource::ReadResult got = run_->dataStream->readDataOfLength(bs);
    postNavigationLabel();
    showNavigatedBlock(got);
}

void QVAppDelegate::moveForwardInFile() {
    if (!navigationAllowed()) return;
    postNavigationLabel();
    BlockSource::ReadResult got = run_->dataStream->readDataOfLength(blockSize());
    showNavigatedBlock(got);
}

void QVAppDelegate::saveSelectedBlock() {
    if (!navigationAllowed()) {
        showMessage("Pause the run (or let it end) to save the block on display.", true);
        return;
    }
    WriteReport w = run_->saveSelectedBlock();
    if (w.ok) {
        showMessage("Saved the block on display to " + QString::fromStdString(w.path) + ".", false);
    } else {
        showMessage("Cannot save the block" + (w.path.empty() ? QString() : " to " + QString::fromStdString(w.path)) +
                        ": " + QString::fromStdString(w.error),
                    true);
    }
}

// ---------------------------------------------------------------- sources

void QVAppDelegate::chooseInputFile() {
    const QString path = runOpenPanelForFile();
    if (path.isEmpty()) return;
    inputFileName = path.toStdString();
    updateTitle();
}

void QVAppDelegate::chooseOutputPath() {
    const QString path = runOpenPanelForFolder();
    if (path.isEmpty()) return;
    outputPath = path.toStdString();
    updateTitle();
}

void QVAppDelegate::chooseDisk() {
    refreshDiskTable();
    diskChoosePanel->open();
}

void QVAppDelegate::closeMyCustomSheet(int tag) { diskChoosePanel->done(tag); }

void QVAppDelegate::didEndSheet(int returnCode) {
    diskChoosePanel->hide();
    if (returnCode != 1) return;
    const QList<QTableWidgetItem*> sel = diskTable->selectedItems();
    if (sel.isEmpty()) return;  // nothing chosen: nothing changes
    const int row = sel.first()->row();
    if (row < 0 || row >= static_cast<int>(diskArray_.size())) return;
    inputFileName = diskArray_[static_cast<size_t>(row)].bsdName;
    updateTitle();
}

void QVAppDelegate::diskAppeared(const DiskDescription& d) {
    std::optional<DiskEntry> e = acceptDisk(d);
    if (!e) return;
    diskArray_.push_back(*e);
    QTimer::singleShot(0, this, &QVAppDelegate::refreshDiskTable);
}

void QVAppDelegate::diskDisappeared(const std::string& bsdName) {
    const int i = findDepartedDisk(diskArray_, bsdName);
    if (i >= 0) {
        const DiskEntry gone = diskArray_[static_cast<size_t>(i)];
        // Every entry equal in content goes.
        diskArray_.erase(std::remove(diskArray_.begin(), diskArray_.end(), gone), diskArray_.end());
    }
    QTimer::singleShot(100, this, &QVAppDelegate::refreshDiskTable);
}

void QVAppDelegate::refreshDiskTable() {
    diskTable->setRowCount(static_cast<int>(diskArray_.size()));
    for (size_t i = 0; i < diskArray_.size(); ++i) {
        const DiskEntry& e = diskArray_[i];
        auto text = [&](const char* key) {
            auto it = e.description.find(key);
            return it == e.description.end() ? QString() : QString::fromStdString(it->second);
        };
        const bool readable = text("DAReadable") != "0";
        const QString cells[5] = {QString::fromStdString(e.bsdName), text("DAVolumeName"),
                                  QString::number(static_cast<double>(e.mediaSizeGB), 'f', 3), text("DAMediaContent"),
                                  readable ? "yes" : "no — needs read rights"};
        for (int c = 0; c < 5; ++c) diskTable->setItem(static_cast<int>(i), c, new QTableWidgetItem(cells[c]));
    }
    diskTable->resizeColumnsToContents();
    if (!diskArray_.empty() && diskTable->selectedItems().isEmpty()) diskTable->selectRow(0);
}

void QVAppDelegate::showDetectorSettings() {
    SettingsDialog* dialog = new SettingsDialog(store_, window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

// ---------------------------------------------------------------- display

void QVAppDelegate::showMessage(const QString& text, bool error) {
    messageLabel->setStyleSheet(error ? "color: #b00000;" : "color: #305030;");
    messageLabel->setText(text);
}

void QVAppDelegate::setProgressValue(double v) {
    progressValue_ = v;
    const double frac = progressMax_ > 0 ? std::clamp(v / progressMax_, 0.0, 1.0) : 0.0;
    progressInd->setValue(static_cast<int>(frac * 10000.0));
}

void QVAppDelegate::updateControls() {
    const bool nav = navigationAllowed();
    backButton->setEnabled(nav);
    forwardButton->setEnabled(nav);
    saveButton->setEnabled(nav);
    skipButton->setEnabled(runState() == Paused && !tickInProgress_);
    const bool idle = runState() == Idle;
    fileSize->setEnabled(idle);
    refreshTime->setEnabled(idle);
    analysisOffset->setEnabled(idle);
}

void QVAppDelegate::updateTitle() {
    const QString src = inputFileName.empty() ? QString() : QString::fromStdString(inputFileName);
    window->setWindowTitle(src.isEmpty() ? "batsift" : "batsift — " + QFileInfo(src).fileName() + " (" + src + ")");
    sourceLabel->setText(src.isEmpty() ? "no source chosen" : src);
    outputLabel->setText(outputPath.empty() ? "beside the source (home folder for a card)"
                                            : QString::fromStdString(outputPath));
}

int runWindow(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("batsift");
    QSettingsStore store;
    QVAppDelegate delegate(store);
    delegate.awakeFromNib();
    delegate.window->show();
    delegate.applicationDidFinishLaunching();
    return app.exec();
}

}  // namespace batsift
