/*
 * Supplies the validator for the skip field and the file and folder dialogs. Both dialogs first
 * pass the wanted start folder through one check that falls back to the home folder, so a
 * remembered folder that has gone never reaches Qt. The recording dialog is built and run in
 * separate steps, so it can also be had unopened.
 */
#include "window/WindowInputs.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <string_view>

#include "sources/RecordingExtensions.h"

namespace batsift {
namespace {

QString existingFolderOrHome(const QString& folder) {
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QDir::homePath();
}

}  // namespace

QValidator* makeSkipValidator(QObject* parent) {
    // The validator matches the whole text, so the pattern needs no anchors. The largest entry,
    // 999999999, still fits a 32-bit int.
    return new QRegularExpressionValidator(QRegularExpression("[0-9]{1,9}"), parent);
}

QStringList recordingNameFilters() {
    // Recordings (the one list of their extensions), raw recordings and card images, in either case.
    QString patterns;
    auto add = [&](std::string_view ext) {
        const QString e = QString::fromUtf8(ext.data(), static_cast<qsizetype>(ext.size()));
        // For "img" this appends "*.img *.IMG "; the trailing space separates it from the next
        // pattern.
        patterns += "*." + e + " *." + e.toUpper() + " ";
    };
    for (const RecordingExtension& e : kRecordingExtensions) add(e.name);
    add(kRawExtension);
    add("img");
    return {"Recordings and card images (" + patterns + "*.bin *.dd)", "All files (*)"};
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
    // The path is copied out first; without the delete, each dialog would live as long as its
    // parent.
    delete d;
    return path;
}

QString chooseOutputFolder(QWidget* parent, const QString& startFolder) {
    return QFileDialog::getExistingDirectory(parent, "Choose the output folder", existingFolderOrHome(startFolder),
                                             QFileDialog::ShowDirsOnly);
}

}  // namespace batsift
