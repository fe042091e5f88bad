#include "window/WindowInputs.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

namespace batsift {
namespace {

QString existingFolderOrHome(const QString& folder) {
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QDir::homePath();
}

}  // namespace

QValidator* makeSkipValidator(QObject* parent) {
    return new QRegularExpressionValidator(QRegularExpression("[0-9]{1,9}"), parent);
}

QStringList recordingNameFilters() {
    return {"Recordings and card images (*.wav *.WAV *.flac *.FLAC *.w64 *.W64 *.rf64 *.RF64 *.raw *.RAW *.img *.IMG "
            "*.bin *.dd)",
            "All files (*)"};
}

QFileDialog* makeRecordingChooser(QWidget* parent, const QString& startFolder) {
    QFileDialog* d = new QFileDialog(parent, "Choose a recording or card image", existingFolderOrHome(startFolder));
    d->setFileMode(QFileDialog::ExistingFile);
    d->setAcceptMode(QFileDialog::AcceptOpen);
    d->setNameFilters(recordingNameFilters());
    d->selectNameFilter(recordingNameFilters().front());
    return d;
}

QString chooseRecording(QWidget* parent, const QString& startFolder) {
    QFileDialog* d = makeRecordingChooser(parent, startFolder);
    QString path;
    if (d->exec() == QDialog::Accepted && !d->selectedFiles().isEmpty()) path = d->selectedFiles().front();
    delete d;
    return path;
}

QString chooseOutputFolder(QWidget* parent, const QString& startFolder) {
    return QFileDialog::getExistingDirectory(parent, "Choose the output folder", existingFolderOrHome(startFolder),
                                             QFileDialog::ShowDirsOnly);
}

}  // namespace batsift
