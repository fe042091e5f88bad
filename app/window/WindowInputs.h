// Small input helpers of the main window: the skip field's validator and the
// choosers of a recording and of the output folder. Main thread only.
#pragma once

#include <QFileDialog>
#include <QString>
#include <QStringList>
#include <QValidator>

namespace batsift {

// For the "Skip blocks" field: whole numbers of at most 9 digits, nothing else
// (no sign, no decimal point, no spaces, no digit grouping); an empty field is
// intermediate and counts as 0. The caller owns the validator (parent).
QValidator* makeSkipValidator(QObject* parent);

// The recording chooser's filters: raw recordings and card images first, and
// every file selectable.
QStringList recordingNameFilters();

// A chooser of one existing file that opens in startFolder (the home folder
// when empty or gone). makeRecordingChooser() gives the dialog unopened.
QFileDialog* makeRecordingChooser(QWidget* parent, const QString& startFolder);
// Runs it modally: the chosen path, or empty when cancelled.
QString chooseRecording(QWidget* parent, const QString& startFolder);

// A chooser of a folder (new folders may be made) that opens in startFolder;
// the chosen folder, or empty when cancelled.
QString chooseOutputFolder(QWidget* parent, const QString& startFolder);

}  // namespace batsift
