// Names, folder and atomic writing of the run's output files.
//
// A file is the pending blocks back to back, no header. Its name is
// "<prefix>-<percent>-<counter>.raw": percent = (O / fileSize) * 100 with O and
// fileSize rounded to float and divided in float, the quotient widened to
// double before the multiplication, printed with no decimals (an exact half to
// the even neighbour); counter at least five digits, zero-padded, never cut.
#pragma once

#include <cstdint>
#include <string>

namespace batsift {

std::string outputFileName(const std::string& prefix, uint64_t readPosition, uint64_t fileSize, uint64_t counter);

// The folder a run writes to when none was chosen: the home folder for a
// source whose path begins with "/dev", else the source's own folder.
std::string defaultOutputPath(const std::string& inputFileName, const std::string& homeFolder);

// Joins folder and name with one separator.
std::string joinPath(const std::string& folder, const std::string& name);

// Writes the whole buffer to a temporary file beside path and renames it over
// path, replacing a file of that name. Returns false with the system's reason.
bool writeFileAtomically(const std::string& path, const uint8_t* data, size_t length, std::string* error);

// Checks that folder exists, is a folder and can be written; false with the reason.
bool checkOutputFolder(const std::string& folder, std::string* error);

}  // namespace batsift
