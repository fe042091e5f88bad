// The unfinished files that killed runs left behind, removed at the start of
// a command that writes into their folders (files/TemporaryFiles.h says which
// files are such and why no other file is touched).
//
// Plain functions; the command's thread.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace batsift {

// Removes the stale temporary files in each folder (each folder once) and
// says so on err: "batsift: removed N unfinished files of an earlier run that
// was killed: PATH, ...". Says nothing when there were none.
void removeStaleTemporaries(std::ostream& err, const std::vector<std::string>& folders);

// The folders of the files given (empty names passed over).
std::vector<std::string> foldersOf(const std::vector<std::string>& files);

}  // namespace batsift
