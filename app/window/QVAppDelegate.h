// The controller of the main window: its controls, the analysis run on a
// timer (through a RunController), the sonagram preview, block navigation,
// saving the block on display, the card list and the choice of source and
// output folder.
//
// Threads: every slot and every control belongs to the main thread. The run's
// ticks and its end step run on the run's own thread; they change the display
// only through steps queued to the main thread (in the order label, picture,
// colour, captions, progress), and wait for the main thread only for the
// preview, a wait that is released when the window goes away. The main thread
// never waits for the disk: navigation, saving and the writes at quitting are
// requests run on the run's thread (RunController), accepted only while the
// run is not busy; their buttons are off while one is in flight. Quitting or
// choosing another source waits for a tick or request in flight by trying
// again shortly, saying so on the message line, then acts on its outcome.
//
// Files: QVAppDelegate.cpp (life cycle, main-thread queue, what the run
// shows, exporting the picture), WindowLayout.cpp (the controls), WindowRun.cpp (start, pause,
// navigation, saving, quitting), WindowSources.cpp (sources, cards, folders),
// WindowCallTable.cpp (the call table and its marks),
// WindowFolder.cpp (a folder of recordings: its list, stepping, its analysis).
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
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
#include <optional>
#include <thread>
#include <vector>

#include "run/AnalysisRun.h"
#include "run/FolderWalk.h"
#include "cards/DiskList.h"
#include "settings/LockedSettingsStore.h"
#include "run/RunController.h"
#include "window/ElidedLabel.h"
#include "window/SonagramPanel.h"
#include "window/SonagramView.h"
#include "window/WindowChoices.h"

namespace batsift {

class CallTablePanel;
class DiskWatch;
class FolderPanel;
struct FolderWork;
// Ends a FolderWork (its threads told to stop and joined): WindowFolder.cpp.
struct FolderWorkEnd {
    void operator()(FolderWork* work) const;
};

// The indicator colours of the whole system.
struct IndicatorColors {
    static QColor callsFound() { return QColor::fromRgbF(1, 0, 0, 1); }
    // A block kept for the event detector's events alone.
    static QColor eventsFound() { return QColor::fromRgbF(1, 0.55, 0, 1); }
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
    // The source named on the command line (batsift PATH): a recording, raw
    // file or device is chosen as if through the chooser; a folder is opened
    // as with File ▸ Open Folder….
    void chooseSourceAtStart(const QString& path);

    // ---- A folder of recordings (WindowFolder.cpp).
    // Runs `batsift ARGS` in this process (args[0] the program's name) over
    // the given settings, as the program that starts the window provides it;
    // "Analyse Folder" runs `scan` (`calls` without output files) with it, on
    // a thread of its own. Unset: the window cannot analyse a folder.
    using CommandRunner = std::function<int(const std::vector<std::string>& args, std::ostream& out,
                                            std::ostream& err, SettingsStore& store, const WalkObserver& observer)>;
    CommandRunner runCommandLine;
    // The folder chooser of File ▸ Open Folder… (replaceable in tests).
    std::function<QString()> runOpenPanelForSourceFolder;
    FolderPanel* folderPanel = nullptr;
    // Lists the folder's recordings on a thread of its own, then chooses the
    // first in the list's order; the list shows in its dock.
    void openFolder(const QString& path);
    // A listing or an analysis of the folder is under way.
    bool folderListing() const;
    bool folderAnalysing() const;
    // Asks a folder's analysis under way to stop, as an interruption of the
    // command stops it (the blocks read are measured and written); its outcome
    // is told on the message line when it has stopped.
    void stopFolderAnalysis();
    // The call table the last "Analyse Folder" wrote (or began), empty before.
    std::string folderTablePath() const;

    // The file and folder choosers (replaceable in tests): the chosen path, or empty when cancelled.
    std::function<QString()> runOpenPanelForFile;
    std::function<QString()> runOpenPanelForFolder;
    // The save dialog of "Export Picture…" (replaceable in tests): the path
    // chosen (empty when cancelled) and whether the user agreed to replace the
    // file there.
    std::function<QString(bool* replaceAgreed)> runSavePanelForPicture;
    // What to do with blocks that could not be written when the run must end
    // (quitting, another source): replaceable in tests.
    enum class UnsavedChoice { Retry, ChooseFolder, Discard };
    std::function<UnsavedChoice(const QString& message)> askAboutUnsavedBlocks;
    // Opens the source a run reads (replaceable in tests: a slow or faulty one).
    std::function<std::unique_ptr<BlockSource>(const std::string& path, std::string* error,
                                               const SourceOptions& options)>
        openRunSource;

    // ---- State a test or the window may read.
    RunState runState() const { return static_cast<RunState>(controller_->state()); }
    // A tick, navigation, save or write holds or waits for the run.
    bool runBusy() const { return controller_->busy(); }
    AnalysisRun& run() { return controller_->run(); }
    RunController& controller() { return *controller_; }
    double progressMaximum() const { return progressMax_; }
    double progressValue() const { return progressValue_; }
    QString lastMessage() const { return messageLabel->text(); }
    // Whether the message on screen tells of a fault (red).
    bool lastMessageIsError() const { return messageError_; }
    const std::vector<DiskEntry>& diskArray() const { return diskArray_; }

    // ---- Fields of the window (outlets).
    // Bytes per block and the pending-output limit: the run's own values.
    uint64_t blockSize() const { return controller_->run().blockBytes(); }
    uint64_t maxSize() const { return controller_->run().fileLimitBytes(); }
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
    QCheckBox* fullSpeed = nullptr;      // "Full speed": the run walks on as scan does (RunController::fullSpeed)
    QLabel* speedLabel = nullptr;        // blocks/s and the time left, while the run goes
    QComboBox* fileFormat = nullptr;     // "File format": as the source suits, raw, WAV
    QComboBox* keepBlocks = nullptr;     // "Keep blocks with": calls or events, calls only
    QComboBox* channelChooser = nullptr; // the channel of a recording with several (hidden otherwise)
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
    ElidedLabel* sourceLabel = nullptr;  // text(): the whole text, drawn cut when long
    ElidedLabel* outputLabel = nullptr;
    QLabel* messageLabel = nullptr;
    SonagramPanel* sonaPanel = nullptr;    // the picture with its axes, marks and playback
    SonagramView* sonaPreview = nullptr;   // the picture itself: sonaPanel->view()
    CallTablePanel* callTable = nullptr;   // the calls of the block on display, below the picture
    QDialog* diskChoosePanel = nullptr;
    QTableWidget* diskTable = nullptr;
    // Where the file chooser opens: the folder of the last recording chosen.
    QString sourceFolder;

    // The choices kept across sessions: the controls' values now, and setting them.
    WindowChoices currentChoices() const;
    void applyChoices(const WindowChoices& c);

public slots:
    // sender: startButton or skipButton.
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
    // File ▸ Open Folder….
    void chooseSourceFolder();
    // PgDn / PgUp: the next or previous recording of the folder's list as shown.
    void nextRecording();
    void previousRecording();
    void analyseFolder();
    // File ▸ Export Picture…: the sonagram as shown, with its axes, as PNG or
    // SVG (by the name's suffix; .png added when it has neither).
    void exportPicture();
    // Edit ▸ Copy: the call table's selected rows (all when none is).
    void copyCallRows();

public:
    // Must run on the main thread. The block is the one at offset bytes of a
    // source of the given rate (for the axes, the call marks and playback).
    void createPreviewFromData(const SampleBlock& block, uint64_t offset = 0, int64_t sampleRate = 500000);
    // Writes the picture with its axes to path (PNG, or SVG when path ends in
    // .svg), made now from memory and written on a thread of its own; an
    // existing file is replaced only when replaceAgreed. The message line tells
    // the outcome; pictureExportsDone() counts the writes ended.
    void exportPictureTo(const QString& path, bool replaceAgreed);
    int pictureExportsDone() const { return exportsDone_; }
    // The start of the chosen source's first sample, when it has one (GUANO
    // or file name), as the call tables give it.
    const std::optional<RecordingTime>& sourceStart() const { return sourceStart_; }
    // Disk arbitration handlers (main thread).
    void diskAppeared(const DiskDescription& d);
    void diskDisappeared(const std::string& bsdName);

    // Ends the current run before the window goes or another source is used:
    // its pending blocks are written on the run's thread (asking what to do
    // when that fails). False while it must wait (the run is busy, or the
    // write it started is in flight): call it again shortly; true once
    // nothing is pending or the user chose to discard the blocks.
    bool settleRun();

    // Ends the current run for good (settleRun(), then its source closed);
    // false while it must wait: call it again shortly.
    bool endRun();

    // A block-size pop-up item: the bytes, and the time they hold at the
    // source's rate ("925,696 bytes (0.93 s)" at 500 kHz).
    static QString blockSizeItem(uint64_t bytes, int64_t sampleRate);

    static int64_t integerValue(const QString& text);
    // Delay before the first tick by the refresh-time pop-up's index (0.1 s, 0.4 s, else 0.2 s).
    static std::chrono::nanoseconds firstTickDelay(int index);

    // Runs the steps queued for the main thread, in order.
    Q_INVOKABLE void drainMainQueue();
    // Steps posted for the main thread and not yet run.
    bool hasQueuedSteps() const;

signals:
    void blockLabelChanged(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class View;

    void buildWindow();
    void buildCardSheet();
    void start();
    void post(std::function<void()> step);  // queue on the main thread
    bool onMainThread() const;
    // Why the message on screen is there: it is replaced when that cause is gone.
    enum class MessageCause { Run, StartFailed, Choice, Waiting, Busy };
    void showMessage(const QString& text, bool error, MessageCause cause = MessageCause::Run);
    void clearMessage(MessageCause cause);
    void buildMenus();
    // The picture above the call table, in a splitter (WindowCallTable.cpp).
    QWidget* buildCallTable();
    // The rows of a verdict's block of the run's source: blockBytes the run's
    // block size, inRunOrder for a block the run read (not navigation).
    void showCallRows(const SourceInfo& source, uint64_t offset, uint64_t blockBytes, const CallListPtr& calls,
                      const std::shared_ptr<const BlockEvents>& events, bool inRunOrder);
    void buildFolderPanel();
    // A source was chosen: the folder's list stays only for its recordings.
    void folderSourceChosen(const std::string& path);
    void stepRecording(int step);
    void showRunState(RunState state);
    void updateControls();
    void updateTitle();
    void setProgressValue(double v);
    // Blocks per second and the time left to the end, from the run's speed since it last went on.
    void showSpeed();
    void setBlockLabel(long long number);
    void refreshDiskTable();
    void useSource(const std::string& path);
    void describeChosenSource();
    // The message while quitting or changing the source waits for the run.
    void showWaiting(const QString& before);
    // A navigation or save accepted: text (its %1 the block) on the message
    // line, and its buttons off until it is done.
    void showRequestInFlight(const QString& text);

    SettingsStore& persistentStore_;
    LockedSettingsStore store_;
    mutable std::mutex mainQueueLock_;
    std::deque<std::function<void()>> mainQueue_;
    std::unique_ptr<View> view_;
    std::unique_ptr<RunController> controller_;
    double progressMax_ = 0;
    double progressValue_ = 0;
    std::vector<DiskEntry> diskArray_;
    DiskWatch* diskWatch_ = nullptr;
    MessageCause messageCause_ = MessageCause::Run;
    bool messageError_ = false;
    // The run's speed since it last started or continued: when, and from where.
    QElapsedTimer speedClock_;
    double speedFrom_ = 0;
    QElapsedTimer tickWait_;  // since quitting or a new source began to wait for the run
    // The outcome of the write settleRun() asked for, set on the run's thread.
    std::mutex settleLock_;
    bool settleWriteDone_ = false;
    std::optional<WriteReport> settleWrite_;
    std::optional<RecordingTime> sourceStart_;
    std::thread exportThread_;  // the last picture export's write; joined before the next and on exit
    std::unique_ptr<FolderWork, FolderWorkEnd> folderWork_;  // the folder's listing and analysis threads
    int exportsDone_ = 0;
};

// Starts the application with the main window, with startSource chosen when
// not empty; returns the exit status.
// runCommandLine runs the headless commands in this process (Analyse Folder).
int runWindow(int argc, char** argv, const std::string& startSource = {},
              QVAppDelegate::CommandRunner runCommandLine = {});

}  // namespace batsift
