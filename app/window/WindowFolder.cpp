// A folder of recordings: File ▸ Open Folder…, its list in a dock below the
// sonagram, stepping through it (PgUp/PgDn, a click) and "Analyse Folder",
// which walks the whole folder as the commands do.
//
// Listing a folder opens every recording's header, and an analysis reads them
// all: both run on threads of their own and hand their results to the main
// thread through post(). A listing overtaken by another folder is told to
// stop and its result dropped; its thread is joined when the window goes.
#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenuBar>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "sources/RecordingExtensions.h"
#include "window/FolderPanel.h"
#include "window/QVAppDelegate.h"

namespace batsift {

struct FolderWork {
    // The listing under way (its stop flag and generation); older ones are
    // told to stop and kept here until they are joined.
    std::shared_ptr<std::atomic<bool>> listingStop;
    int generation = 0;  // main thread only
    bool listing = false;
    struct Listing {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Listing> listings;  // joined once done, at the next listing or at the end
    std::thread analysis;
    std::atomic<bool> stopAnalysis{false};
    bool analysing = false;  // main thread only
    std::string tablePath;

    ~FolderWork() {
        stopAnalysis = true;
        if (listingStop) *listingStop = true;
        for (Listing& l : listings) l.thread.join();
        if (analysis.joinable()) analysis.join();
    }
};

void FolderWorkEnd::operator()(FolderWork* work) const { delete work; }

namespace {

// "NAME-calls.csv" in folder, or "NAME-calls-2.csv" and on when taken: the
// command never replaces a table, so a name taken in between is refused there.
std::string freeTablePath(const std::string& folder, const std::string& name) {
    for (int n = 1;; ++n) {
        const QString file = QString::fromStdString(name) + "-calls" + (n == 1 ? QString() : QString("-%1").arg(n)) + ".csv";
        const QString path = QDir(QString::fromStdString(folder)).filePath(file);
        if (!QFileInfo::exists(path)) return path.toStdString();
    }
}

// The first lines of a command's messages, for the message line.
QString firstLines(const std::string& text, int count) {
    QStringList lines = QString::fromStdString(text).trimmed().split('\n', Qt::SkipEmptyParts);
    const qsizetype all = lines.size();
    if (all > count) {
        lines = lines.mid(0, count);
        lines << QString("… (%1 more lines)").arg(all - count);
    }
    return lines.join('\n');
}

}  // namespace

bool QVAppDelegate::folderListing() const { return folderWork_ && folderWork_->listing; }
bool QVAppDelegate::folderAnalysing() const { return folderWork_ && folderWork_->analysing; }
void QVAppDelegate::stopFolderAnalysis() {
    if (folderWork_) folderWork_->stopAnalysis = true;
}
std::string QVAppDelegate::folderTablePath() const { return folderWork_ ? folderWork_->tablePath : std::string(); }

void QVAppDelegate::buildFolderPanel() {
    folderWork_.reset(new FolderWork);
    runOpenPanelForSourceFolder = [this] {
        return QFileDialog::getExistingDirectory(window, "Open a Folder of Recordings", sourceFolder);
    };
    // Below the sonagram: the window grows no wider for it.
    folderPanel = new FolderPanel(window);
    window->addDockWidget(Qt::BottomDockWidgetArea, folderPanel);
    // A tab beside the call table: the window grows no taller either.
    if (auto* calls = window->findChild<QDockWidget*>("callsDock")) window->tabifyDockWidget(calls, folderPanel);
    folderPanel->hide();
    connect(folderPanel, &FolderPanel::recordingClicked, this, [this](const QString& path) {
        if (path.toStdString() != inputFileName) useSource(path.toStdString());
    });
    connect(folderPanel->analyseButton(), &QPushButton::clicked, this, &QVAppDelegate::analyseFolder);

    // File ▸ Open Folder… after Choose File…; the folder's own menu.
    QMenu* fileMenu = window->menuBar()->actions().front()->menu();
    QAction* open = new QAction("Open Fol&der…", fileMenu);
    open->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    connect(open, &QAction::triggered, this, &QVAppDelegate::chooseSourceFolder);
    fileMenu->insertAction(fileMenu->actions().value(1), open);
    QMenu* folderMenu = new QMenu("F&older", window);
    window->menuBar()->insertMenu(window->menuBar()->actions().value(2), folderMenu);
    folderMenu->addAction("&Next Recording", QKeySequence(Qt::Key_PageDown), this, &QVAppDelegate::nextRecording);
    folderMenu->addAction("&Previous Recording", QKeySequence(Qt::Key_PageUp), this,
                          &QVAppDelegate::previousRecording);
    folderMenu->addAction("&Analyse Folder", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A), this,
                          &QVAppDelegate::analyseFolder);
    folderMenu->addSeparator();
    QAction* show = folderPanel->toggleViewAction();
    show->setText("Show &Recording List");
    folderMenu->addAction(show);
    open->setShortcutContext(Qt::WindowShortcut);
    for (QAction* item : folderMenu->actions()) item->setShortcutContext(Qt::WindowShortcut);
}

void QVAppDelegate::chooseSourceFolder() {
    const QString path = runOpenPanelForSourceFolder();
    if (path.isEmpty()) return;
    openFolder(QFileInfo(path).absoluteFilePath());
}

void QVAppDelegate::openFolder(const QString& path) {
    FolderWork& w = *folderWork_;
    // A listing still under way is for a folder no longer wanted.
    if (w.listingStop) *w.listingStop = true;
    const int generation = ++w.generation;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    w.listingStop = stop;
    w.listing = true;
    sourceFolder = path;
    folderPanel->clearListing();
    folderPanel->setFolder(path.toStdString());
    folderPanel->statusLabel()->setText("Listing " + path + "…");
    folderPanel->show();
    folderPanel->raise();
    showMessage("Listing the recordings of " + path + "…", false, MessageCause::Choice);
    // Listings ended are joined (at once: they have nothing left to do).
    std::erase_if(w.listings, [](FolderWork::Listing& l) {
        if (!*l.done) return false;
        l.thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread listingThread([this, folder = path.toStdString(), stop, done, generation] {
        FolderListing listing = listFolderRecordings(folder, [stop] { return stop->load(); });
        if (*stop) {
            *done = true;
            return;
        }
        post([this, listing = std::move(listing), generation] {
            FolderWork& work = *folderWork_;
            if (generation != work.generation) return;
            work.listing = false;
            folderPanel->showListing(listing);
            const QString folderText = QString::fromStdString(listing.folder);
            size_t unreadable = 0;
            for (const FolderRecording& r : listing.recordings) unreadable += r.error.empty() ? 0 : 1;
            QString status = QString("%1 recording%2 in %3")
                                 .arg(listing.recordings.size())
                                 .arg(listing.recordings.size() == 1 ? "" : "s")
                                 .arg(folderText);
            if (unreadable > 0) status += QString(", %1 cannot be read").arg(unreadable);
            folderPanel->statusLabel()->setText(status);
            QString problems;
            for (const std::string& p : listing.problems) problems += "; " + QString::fromStdString(p);
            if (listing.recordings.empty()) {
                showMessage("No recordings in " + folderText + " (a folder's recordings end in " +
                                QString::fromStdString(walkedExtensionsText()) + ")" + problems + ".",
                            true, MessageCause::Choice);
                return;
            }
            if (problems.isEmpty()) {
                clearMessage(MessageCause::Choice);
            } else {
                showMessage(status + problems.mid(1).prepend(":"), true, MessageCause::Choice);
            }
            useSource(folderPanel->pathAt(0));
        });
        *done = true;
    });
    w.listings.push_back(FolderWork::Listing{std::move(listingThread), done});
}

void QVAppDelegate::folderSourceChosen(const std::string& path) {
    if (folderPanel->rowOf(path) >= 0) {
        folderPanel->markChosen(path);
        return;
    }
    // A source from elsewhere: the folder's list goes (an analysis under way
    // goes on and tells its outcome on the message line).
    FolderWork& w = *folderWork_;
    if (w.listing) {
        // The folder's listing is no longer wanted either.
        *w.listingStop = true;
        ++w.generation;
        w.listing = false;
    }
    folderPanel->clearListing();
    folderPanel->hide();
}

void QVAppDelegate::nextRecording() { stepRecording(1); }
void QVAppDelegate::previousRecording() { stepRecording(-1); }

void QVAppDelegate::stepRecording(int step) {
    if (folderPanel->recordingCount() == 0) return;
    const std::string path = folderPanel->stepFrom(step);
    if (path.empty() || path == inputFileName) return;
    useSource(path);
}

void QVAppDelegate::analyseFolder() {
    FolderWork& w = *folderWork_;
    const std::string folder = folderPanel->folder();
    if (folder.empty() || w.listing) {
        showMessage(folder.empty() ? "Open a folder of recordings first (File ▸ Open Folder…)."
                                   : "The folder is still being listed; analyse it once its list is there.",
                    true, MessageCause::Choice);
        return;
    }
    if (w.analysing) {
        showMessage("The folder is being analysed already.", false, MessageCause::Choice);
        return;
    }
    if (!runCommandLine) {
        showMessage("This window cannot analyse a folder: walk it with batsift scan FOLDER -o DIR --calls TABLE.",
                    true, MessageCause::Choice);
        return;
    }
    // The walk's files and table go into the output folder, which must lie
    // outside the recordings' folder (as for batsift scan).
    if (outputPath.empty()) {
        showMessage("Choose an output folder outside " + QString::fromStdString(folder) +
                        " (Output Folder…): the analysis writes its call table and files there.",
                    true, MessageCause::Choice);
        return;
    }
    const bool files = saveOutputFiles->isChecked();
    const std::string name = QFileInfo(QString::fromStdString(folder)).fileName().toStdString();
    w.tablePath = freeTablePath(outputPath, name.empty() ? "folder" : name);
    // The window's choices as the commands' options.
    std::vector<std::string> args{"batsift", files ? "scan" : "calls", folder};
    if (files) {
        args.insert(args.end(), {"-o", outputPath, "--keep", keepBlocks->currentIndex() == 1 ? "calls" : "any"});
        if (fileFormat->currentIndex() == 1) args.insert(args.end(), {"--format", "raw"});
        if (fileFormat->currentIndex() == 2) args.insert(args.end(), {"--format", "wav"});
        if (!filePrefix->text().isEmpty()) args.insert(args.end(), {"--prefix", filePrefix->text().toStdString()});
    }
    args.insert(args.end(), {"--calls", w.tablePath, "--block-size",
                             std::to_string(AnalysisRun::blockSizeForIndex(fileSize->currentIndex()))});
    folderPanel->clearCounts();
    w.analysing = true;
    w.stopAnalysis = false;
    const QString table = QString::fromStdString(w.tablePath);
    folderPanel->statusLabel()->setText("Analysing " + QString::fromStdString(folder) + "…");
    showMessage("Analysing every recording of " + QString::fromStdString(folder) + "; the calls go to " + table + ".",
                false, MessageCause::Choice);
    if (w.analysis.joinable()) w.analysis.join();  // ended: its last step has been posted
    FolderWork* work = &w;  // outlives the thread: its destructor joins it
    w.analysis = std::thread([this, work, args, table] {
        WalkObserver observer;
        observer.stopRequested = [work] { return work->stopAnalysis.load(); };
        observer.sourceWalked = [this](const std::string& path, const WalkResult& result) {
            const RunStats& stats = result.stats;
            const std::optional<uint64_t> events =
                stats.eventsMeasured ? std::optional<uint64_t>(stats.events) : std::nullopt;
            // Read to its end, whole: neither stopped nor cut short nor with gaps.
            const bool whole = result.complete() && stats.unreadable.empty() && stats.damage.empty() && !stats.shrank();
            post([this, path, calls = stats.calls, events, whole] { folderPanel->setCounts(path, calls, events, whole); });
        };
        std::ostringstream out, err;
        const int status = runCommandLine(args, out, err, store_, observer);
        post([this, status, out = out.str(), err = err.str(), table] {
            folderWork_->analysing = false;
            // The scan's summary line (the recordings' lines after it are the list's to show).
            const QString summary = QString::fromStdString(out).section('\n', 0, 0).trimmed();
            if (status == 0) {
                folderPanel->statusLabel()->setText("Analysed: the calls are in " + table);
                showMessage("Folder analysed: " + (summary.isEmpty() ? QString() : summary + " ") + "The calls are in " +
                                table + ".",
                            false, MessageCause::Choice);
                return;
            }
            // What was not read or not saved, as the command says it.
            folderPanel->statusLabel()->setText("Analysis ended with problems: see the message line");
            showMessage("The folder's analysis ended with problems (status " + QString::number(status) + "):\n" +
                            firstLines(err, 8) + (summary.isEmpty() ? QString() : "\n" + summary),
                        true, MessageCause::Choice);
        });
    });
}

}  // namespace batsift
