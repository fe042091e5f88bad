// The window's choices kept across sessions: the folders, the file-name
// prefix, the block-size and first-tick pop-ups, the check boxes and the
// window's geometry, in QSettings under the group "window" (beside the
// detector settings, which live at the top level of the same store).
//
// load() gives the first-start values for whatever was never saved, and for a
// saved value that is out of range or of the wrong kind: "Save output files"
// and "Show preview" on, so that a newcomer's first run shows and saves what it
// finds, and "Full speed" on; the pop-ups at their usual items. Main thread only.
#pragma once

#include <QByteArray>
#include <QSettings>
#include <QString>

namespace batsift {

struct WindowChoices {
    QString sourceFolder;   // folder of the last recording chosen; the file chooser opens there
    QString outputFolder;   // the output folder; empty: beside the source (home folder for a card)
    QString prefix;         // file-name prefix
    int blockSizeIndex = 1;  // block-size pop-up, 0..3 (925,696 bytes)
    int firstTickIndex = 1;  // first-tick pop-up, 0..2 (0.2 s)
    bool saveOutputFiles = true;
    bool showPreview = true;
    bool stopWhenFound = false;
    bool fullSpeed = true;  // "Full speed"
    bool showCallMarks = true;
    int fileFormatIndex = 0;  // "File format" pop-up: 0 as the source suits, 1 raw, 2 WAV
    int keepBlocksIndex = 0;  // "Keep blocks with" pop-up: 0 calls or events, 1 calls only
    QByteArray windowGeometry;  // QWidget::saveGeometry(); empty: the window's own size

    static WindowChoices load(QSettings& settings);
    void save(QSettings& settings) const;

    bool operator==(const WindowChoices&) const = default;
};

}  // namespace batsift
