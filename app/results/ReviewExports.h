// Tables that review tools open beside a recording, so that a researcher can
// check every detection by eye:
//
// Raven selection table, "STEM.Table.1.selections.txt": tab-separated, one
// line per call after the header
//   Selection View Channel Begin Time (s) End Time (s) Low Freq (Hz) High Freq (Hz)
//   Begin Path File Offset (s) Call SFreq (kHz) EFreq (kHz)
// Selection from 1, View "Spectrogram 1", Channel 1; times in the file the
// table goes with (%.6f), File Offset (s) = Begin Time (s) (one file per
// table); Low/High Freq the lowest and highest of the call's frequency points
// in Hz (%.1f); Begin Path the audio file's path as given; Call the call's
// label; SFreq/EFreq the detector's start and end frequency (%.3f).
//
// Audacity label track, "STEM.txt": per call "start<TAB>end<TAB>label" and a
// second line "\<TAB>low_Hz<TAB>high_Hz" that makes it a spectral label; every
// number with six decimals.
//
// Lines end in "\n". A label's tabs and line breaks become spaces. The files
// are new files (OutputFiles.h): a name taken by other bytes moves on to
// STEM.Table.2.selections.txt, ... (Raven's own numbering of a file's tables)
// or STEM-2.txt, ...; a file holding exactly this text counts as written.
//
// Plain functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "files/OutputFiles.h"

namespace batsift {

struct ReviewCall {
    double beginS = 0, endS = 0;   // in the file the table goes with
    double lowHz = 0, highHz = 0;  // the lowest and highest of the call's frequency points
    double sfreqKhz = 0, efreqKhz = 0;
    std::string label;  // Raven's "Call", Audacity's label
};

// A call from its measures: begin and duration in seconds, the frequency
// points in kHz (those that are not numbers passed over; with none, low and
// high come from sfreq and efreq).
ReviewCall reviewCall(double beginS, double durationS, const std::vector<double>& freqPointsKhz, double sfreqKhz,
                      double efreqKhz, std::string label);

// The frequency points of a call table's freq_points_khz field ("79.7;77.2;...").
std::vector<double> parseFreqPoints(std::string_view text);

// The label batsift gives a call: "block B call C".
std::string reviewLabel(uint64_t block, int64_t call);

std::string ravenSelectionTable(const std::vector<ReviewCall>& calls, const std::string& beginPath);
std::string audacityLabelTrack(const std::vector<ReviewCall>& calls);

// The file names, without folder, for a counter from 1.
std::string ravenTableName(const std::string& stem, uint64_t counter);
std::string audacityLabelName(const std::string& stem, uint64_t counter);

// Write the tables into folder as new files named after stem.
NewFileResult writeRavenTable(const std::string& folder, const std::string& stem, const std::string& beginPath,
                              const std::vector<ReviewCall>& calls);
NewFileResult writeAudacityLabels(const std::string& folder, const std::string& stem,
                                  const std::vector<ReviewCall>& calls);

}  // namespace batsift
