// Names, folder and safe writing of the run's output files.
//
// A file holds the pending blocks back to back, with no header (".raw"), or
// is a WAV file of them made in memory (".wav", WavWriter.h). Its name is
// "<prefix>-<percent>-<counter>.<ext>": percent = (O / fileSize) * 100 with O and
// fileSize rounded to float and divided in float, the quotient widened to
// double before the multiplication, printed with no decimals (an exact half to
// the even neighbour); counter at least five digits, zero-padded, never cut.
//
// Writing never replaces a file: a new file is written in full under no name
// (or a short hidden temporary name where the file system needs one), made
// durable, and only then given its name, by an operation that fails when the
// name exists. A name already taken by a file with other bytes moves the
// counter on; a file that holds exactly the bytes to be written is kept and
// counts as written, so repeating a walk writes nothing new. The folder is
// synced after the name is given, and the file's mode follows the umask.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/TemporaryFiles.h"

namespace batsift {

std::string outputFileName(const std::string& prefix, uint64_t readPosition, uint64_t fileSize, uint64_t counter,
                           const char* extension = "raw");

// The folder a run writes to when none was chosen: the home folder for a
// source whose path begins with "/dev", else the source's own folder.
std::string defaultOutputPath(const std::string& inputFileName, const std::string& homeFolder);

// Joins folder and name with one separator.
std::string joinPath(const std::string& folder, const std::string& name);

// Bytes to write, in pieces (a header, the blocks, a trailer).
struct ConstBytes {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

struct NewFileResult {
    bool ok = false;
    std::string path;           // the file written (or, on failure, the name tried last)
    uint64_t counter = 0;       // the counter of that name
    bool alreadyThere = false;  // the name held exactly these bytes already: nothing was written
    std::string error;          // the system's reason, when !ok
};

// Writes pieces as a new file in folder named nameFor(counter), trying
// counter = firstCounter, firstCounter + 1, ... until a name is free or holds
// the same bytes. Any thread; two writers may share a folder.
NewFileResult writeNewFile(const std::string& folder, const std::function<std::string(uint64_t)>& nameFor,
                           uint64_t firstCounter, const std::vector<ConstBytes>& pieces);

// A new file under one exact name, written in pieces as its writer goes and
// named only once complete, as writeNewFile names a file: never replacing
// one, a file at path holding exactly these bytes counts as written. Until
// it is named the file has no name (or a short hidden temporary one that the
// destructor and removeTemporaryFilesNow() remove, TemporaryFiles.h), so a writer killed half
// way leaves nothing that could be taken for the whole file. One thread.
class PendingFile {
public:
    PendingFile();
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Opens the nameless file in path's folder. False with the reason.
    bool open(const std::string& path, std::string* error);
    bool isOpen() const;
    // False with the reason once a write fails.
    bool append(std::string_view data, std::string* error);
    // Makes the file durable and names it path. False with the reason ("File
    // exists" when path holds other bytes); alreadyThere when path held these bytes.
    bool name(bool* alreadyThere, std::string* error);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A PendingFile of data, opened, written and named at once.
bool writeNewFileAt(const std::string& path, std::string_view data, bool* alreadyThere, std::string* error);

// Puts data under path in one step (rename), replacing the file there: for a
// file batsift rewrites as its work goes, such as a shard's manifest; the
// caller has made sure the file there is one batsift wrote. A reader sees the
// old file or the new one, never half of one. False with the reason.
bool replaceOwnFile(const std::string& path, std::string_view data, std::string* error);

// Reads a whole file into data. False with the reason.
bool readWholeFile(const std::string& path, std::string* data, std::string* error);

// Checks that folder exists, is a folder and can be written; false with the reason.
bool checkOutputFolder(const std::string& folder, std::string* error);

}  // namespace batsift
