/*
 * Clears killed runs' unfinished files out of the output folders and reports them in one line.
 * foldersOf() turns output file names into the folder list that removeStaleTemporaries() takes.
 */
#include "run/StaleTemporaries.h"

#include <algorithm>

#include "files/FileHelpers.h"
#include "files/TemporaryFiles.h"
#include "sources/BlockSource.h"

namespace batsift {

void removeStaleTemporaries(std::ostream& err, const std::vector<std::string>& folders) {
    std::vector<std::string> seen, removed;
    for (const std::string& folder : folders) {
        // Folders are compared as text, so two spellings of one folder are both searched. The
        // second search only finds what the first left.
        if (folder.empty() || std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
        seen.push_back(folder);
        for (const std::string& path : removeStaleTemporaryFiles(folder)) removed.push_back(displayPath(path));
    }
    if (removed.empty()) return;
    std::string list;
    for (const std::string& path : removed) list += (list.empty() ? "" : ", ") + path;
    err << "batsift: removed " << removed.size() << (removed.size() == 1 ? " unfinished file" : " unfinished files")
        << " of an earlier run that was killed: " << list << "\n";
}

// Files that share a folder give it repeatedly; removeStaleTemporaries() drops the repeats.
std::vector<std::string> foldersOf(const std::vector<std::string>& files) {
    std::vector<std::string> folders;
    for (const std::string& f : files) {
        if (!f.empty()) folders.push_back(folderOf(f));
    }
    return folders;
}

}  // namespace batsift
