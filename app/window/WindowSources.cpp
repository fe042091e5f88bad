// The source and the output folder: file and folder choosers, the card sheet
// and the disk watch's events.
#include <QFileInfo>
#include <QTimer>

#include "window/CallTablePanel.h"
#include "window/QVAppDelegate.h"

#include "results/CallTimes.h"
#include "sources/OpenSource.h"
#include "window/SettingsDialog.h"

namespace batsift {

void QVAppDelegate::useSource(const std::string& path) {
    // The run of the old source ends first, its pending blocks written, so
    // that what the labels show is what the buttons use.
    if (controller_->state() != batsift::RunState::Idle || controller_->run().hasSource()) {
        if (!endRun()) {
            showWaiting("changing the source");
            QTimer::singleShot(50, this, [this, path] { useSource(path); });
            return;
        }
        clearMessage(MessageCause::Waiting);
        updateControls();
    }
    // No picture, marks or sound of the old source.
    sonaPanel->clear();
    inputFileName = path;
    clearMessage(MessageCause::StartFailed);
    channelChooser->clear();
    describeChosenSource();
    updateTitle();
    folderSourceChosen(path);
}

void QVAppDelegate::describeChosenSource() {
    // What the run will read: format, rate and duration, and the channel
    // chooser for a recording with several.
    // A channel already chosen for this source stays chosen.
    const int chosen = std::max(channelChooser->currentIndex(), 0);
    SourceOptions options;
    std::string error;
    std::optional<SourceInfo> info = inspectSource(inputFileName, &error);
    if (info && info->channels > 1 && chosen < info->channels && channelChooser->count() == info->channels) {
        options.channel = chosen;
        info = inspectSource(inputFileName, &error, options);
    }
    QString text = QString::fromStdString(inputFileName);
    if (!info || info->channels != channelChooser->count()) {
        channelChooser->clear();
        channelChooser->hide();
    }
    // The block sizes in time at the rate the run will read.
    const int64_t rate = info ? info->sampleRate : 500000;
    for (int i = 0; i < fileSize->count(); ++i) {
        fileSize->setItemText(i, blockSizeItem(AnalysisRun::blockSizeForIndex(i), rate));
    }
    // The recording's start as the call tables give it: GUANO, then the file name.
    sourceStart_ = recordingStart(info ? info->timestamp : std::nullopt, inputFileName, std::nullopt).time;
    CallSource calls;
    calls.path = inputFileName;
    callTable->setSource(info ? CallSource::of(*info, sourceStart_) : calls);
    if (info) {
        text += " — " + QString::fromStdString(describeSource(*info));
        if (sourceStart_) text += " — recorded from " + clockText(*sourceStart_);
        if (info->channels > 1 && channelChooser->count() == 0) {
            for (int c = 1; c <= info->channels; ++c) channelChooser->addItem(QString("channel %1").arg(c));
            channelChooser->show();
        }
    } else {
        // Told now, not only when a run fails to start; the choice stays.
        text += " — " + QString::fromStdString(error);
    }
    sourceLabel->setText(text);
}

void QVAppDelegate::chooseInputFile() {
    const QString path = runOpenPanelForFile();
    if (path.isEmpty()) return;
    sourceFolder = QFileInfo(path).absolutePath();
    useSource(path.toStdString());
}

void QVAppDelegate::chooseSourceAtStart(const QString& path) {
    const QFileInfo info(path);
    if (info.isDir()) {
        openFolder(info.absoluteFilePath());
        return;
    }
    sourceFolder = info.absolutePath();
    useSource(info.absoluteFilePath().toStdString());
}

void QVAppDelegate::chooseOutputPath() {
    const QString path = runOpenPanelForFolder();
    if (path.isEmpty()) return;
    outputPath = path.toStdString();
    // A paused or ended run writes its next file (a failed write's retry
    // included) and saved blocks there.
    controller_->setOutputPath(outputPath);
    clearMessage(MessageCause::StartFailed);
    if (runState() == Paused && controller_->hasPending()) {
        showMessage("Output folder " + path + ": continue to write the blocks kept.", false, MessageCause::Choice);
    }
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
    useSource(diskArray_[static_cast<size_t>(row)].bsdName);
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
        if (gone.bsdName == inputFileName) {
            showMessage(QString::fromStdString("The chosen card " + gone.bsdName + " went away" +
                                               (runState() == Idle ? "." : "; the run reads nothing more from it.")),
                        true, MessageCause::Choice);
        }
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
                                  QString::number(static_cast<double>(e.mediaSizeGB), 'f', 3),
                                  QString::fromStdString(mediaContentText(text("DAMediaContent").toStdString())),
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

}  // namespace batsift
