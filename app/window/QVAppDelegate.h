// The controller of the main window: its controls, the analysis run on a
// timer, the sonagram preview, block navigation, saving the block on display,
// the card list and the choice of source and output folder.
//
// Threads: every slot and every control belongs to the main thread. The run's
// ticks and its end step run on the timer's worker thread; they change the
// display only through steps queued to the main thread (in the order label,
// picture, colour, captions, progress), and wait for the main thread only for
// the preview. The main thread never waits for the worker. The read handle,
// the detector and the pending output are used by navigation and saving only
// while the run is paused or ended and no tick is in progress.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "AnalysisRun.h"
#include "DiskList.h"
#include "DispatchTimer.h"
#include "LockedSettingsStore.h"
#include "SonagramView.h"

namespace batsift {

class DiskWatch;

// The indicator colours of the whole system.
struct IndicatorColors {
    static QColor callsFound() { return QColor::fromRgbF(1, 0, 0, 1); }
    static QColor noCallsDuringRun() { return QColor::fromRgbF(0, 0, 0, 1); }
    static QColor noCallsNavigating() { return QColor::fromRgbF(1, 1, 1, 1); }
    static QColor beforeFirstBlock() { return QColor::fromRgbF(0, 0, 0, 1); }
};

class QVAppDelegate : public QObject {
    Q_OBJECT
public:
    enum RunState { Idle = 0, Running = 1, Paused = 2 };

    // Builds the main window over the given settings store (which must outlive it).
    explicit QVAppDelegate(SettingsStore& store, QObject* parent = nullptr);
    ~QVAppDelegate() override;

    QMainWindow* window = nullptr;

    // Window load: preview layers and the initial block size.
    void awakeFromNib();
    // Application start: empty disk list, disk watch on the main event loop.
    void applicationDidFinishLaunching();

    // The file and folder choosers (replaceable in tests): the chosen path, or empty when cancelled.
    std::function<QString()> runOpenPanelForFile;
    std::function<QString()> runOpenPanelForFolder;

    // ---- State a test or the window may read.
    RunState runState() const { return static_cast<RunState>(state_.load()); }
    bool tickInProgress() const { return tickInProgress_.load(); }
    AnalysisRun& run() { return *run_; }
    double progressMaximum() const { return progressMax_; }
    double progressValue() const { return progressValue_; }
    QString lastMessage() const { return messageLabel->text(); }
    const std::vector<DiskEntry>& diskArray() const { return diskArray_; }

    // ---- Fields of the window (outlets).
    // Bytes per block and the pending-output limit: the run's own values.
    uint64_t blockSize() const { return run_->blockSize; }
    uint64_t maxSize() const { return run_->maxSize; }
    bool isRunning = false;
    std::string inputFileName;
    std::string outputPath;
    ImageBytes tempImgData;
    QImage overviewImageRep;

    QComboBox* fileSize = nullptr;
    QComboBox* refreshTime = nullptr;
    QLineEdit* filePrefix = nullptr;
    QLineEdit* analysisOffset = nullptr;
    QCheckBox* saveOutputFiles = nullptr;
    QCheckBox* showSonaPreview = nullptr;
    QCheckBox* stopWhenFound = nullptr;
    QProgressBar* progressInd = nullptr;
    QLabel* currentBlock = nullptr;
    QPushButton* startButton = nullptr;
    QPushButton* skipButton = nullptr;
    QPushButton* saveButton = nullptr;
    QPushButton* backButton = nullptr;
    QPushButton* forwardButton = nullptr;
    QPushButton* chooseFileButton = nullptr;
    QPushButton* chooseDiskButton = nullptr;
    QPushButton* chooseOutputButton = nullptr;
    QLabel* sourceLabel = nullptr;
    QLabel* outputLabel = nullptr;
    QLabel* messageLabel = nullptr;
    SonagramView* sonaPreview = nullptr;
    QDialog* diskChoosePanel = nullptr;
    QTableWidget* diskTable = nullptr;

public slots:
    // sender: startButton or skipButton (a tick sends startButton to pause).
    void startAnalysis(QObject* sender);
    void saveSelectedBlock();
    void moveBackInFile();
    void moveForwardInFile();
    void chooseInputFile();
    void chooseOutputPath();
    void chooseDisk();
    void closeMyCustomSheet(int tag);
    void didEndSheet(int returnCode);
    void showDetectorSettings();

public:
    // Must run on the main thread.
    void createPreviewFromData(const SampleBlock& block);
    // Disk arbitration handlers (main thread).
    void diskAppeared(const DiskDescription& d);
    void diskDisappeared(const std::string& bsdName);

    static int64_t integerValue(const QString& text);
    // Delay before the first tick by the refresh-time pop-up's index (0.1 s, 0.4 s, else 0.2 s).
    static std::chrono::nanoseconds firstTickDelay(int index);

    // Runs the steps queued for the main thread, in order.
    Q_INVOKABLE void drainMainQueue();

signals:
    void blockLabelChanged(const QString& text);

private:
    void buildWindow();
    void start();
    void tick();
    void endStep();
    void post(std::function<void()> step);       // queue on the main thread
    void postWait(std::function<void()> step);   // run on the main thread and wait (worker only)
    void pauseFromAnyThread();                   // running -> paused
    void showMessage(const QString& text, bool error);
    void updateControls();
    void updateTitle();
    void setProgressValue(double v);
    void setBlockLabel(long long number);
    void refreshDiskTable();
    bool navigationAllowed() const;
    void postNavigationLabel();
    void showNavigatedBlock(BlockSource::ReadResult& got);

    SettingsStore& persistentStore_;
    LockedSettingsStore store_;
    std::unique_ptr<AnalysisRun> run_;
    std::shared_ptr<DispatchTimer> _timer;
    std::mutex transitionLock_;
    std::atomic<int> state_{Idle};
    std::atomic<bool> tickInProgress_{false};
    std::atomic<bool> retryWrite_{false};
    std::atomic<bool> saveOutputFilesFlag_{false};
    std::atomic<bool> showSonaPreviewFlag_{false};
    std::atomic<bool> stopWhenFoundFlag_{false};
    uint64_t expectedEnd_ = 0;  // end of the source as its size at the start said
    double progressMax_ = 0;
    double progressValue_ = 0;
    std::vector<DiskEntry> diskArray_;
    std::mutex mainQueueLock_;
    std::deque<std::function<void()>> mainQueue_;
    DiskWatch* diskWatch_ = nullptr;
};

// Starts the application with the main window; returns the exit status.
int runWindow(int argc, char** argv);

}  // namespace batsift
