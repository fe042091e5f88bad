// The list of a folder's recordings, in a dock below the sonagram: each
// recording's name, start (GUANO, else the file name, as the call tables give
// it), duration and rate, and its calls and events once the folder is
// analysed. Sortable by any column; the chosen recording's row is current,
// and stepping goes through the rows in the order shown.
//
// listFolderRecordings opens every recording's header: disk work, for a
// thread of its own (any thread). The panel belongs to the main thread.
#pragma once

#include <QDockWidget>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sources/RecordingTime.h"

namespace batsift {

struct FolderRecording {
    std::string path;      // the folder joined with `relative`
    std::string relative;  // as the folder walk names it
    std::optional<RecordingTime> start;
    double seconds = 0;        // frames / real rate; 0 when it cannot be opened
    int64_t sampleRate = 0;    // the real rate (file rate × time expansion); 0 when it cannot be opened
    std::string error;         // why it cannot be opened, else empty
};

struct FolderListing {
    std::string folder;
    std::vector<FolderRecording> recordings;  // the folder walk's recordings, in its order
    std::vector<std::string> problems;        // subfolders not read, files passed over
};

// The recordings a folder walk of `folder` takes (sources/SourceSet.h), each
// opened as a run opens it (and closed again) for its rate and length. stop is asked between recordings: true
// ends the listing with those listed so far.
FolderListing listFolderRecordings(const std::string& folder, const std::function<bool()>& stop);

class FolderPanel : public QDockWidget {
    Q_OBJECT
public:
    enum Column { Name = 0, Start, Duration, Rate, Calls, Events, ColumnCount };

    explicit FolderPanel(QWidget* parent = nullptr);

    QTableWidget* table() const { return table_; }
    QPushButton* analyseButton() const { return analyseButton_; }
    // The line above the list: what was listed, how the analysis stands.
    QLabel* statusLabel() const { return status_; }
    // Shows the listing's recordings in place of any before; none is current.
    void showListing(const FolderListing& listing);
    void clearListing();
    // The folder listed (or being listed), empty when none.
    const std::string& folder() const { return folder_; }
    void setFolder(const std::string& folder) { folder_ = folder; }
    int recordingCount() const { return table_->rowCount(); }
    // The path of the recording in row (as shown, after sorting); empty when out of range.
    std::string pathAt(int row) const;
    int rowOf(const std::string& path) const;
    // Makes path's row current without telling recordingClicked; no row when not listed.
    void markChosen(const std::string& path);
    // The recording `step` rows from the current one in the order shown (the
    // first row when none is current); empty past either end.
    std::string stepFrom(int step) const;
    // The figures of an analysis: calls, and events when the event detector
    // ran; " (part)" after them when the recording was not read whole.
    void setCounts(const std::string& path, uint64_t calls, std::optional<uint64_t> events, bool whole);
    void clearCounts();

signals:
    // A row was clicked or made current by the keyboard in the list.
    void recordingClicked(const QString& path);

private:
    QTableWidget* table_ = nullptr;
    QPushButton* analyseButton_ = nullptr;
    QLabel* status_ = nullptr;
    std::string folder_;
    bool marking_ = false;  // markChosen is moving the current row
};

}  // namespace batsift
