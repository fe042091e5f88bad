// Temporary names of files in the making. A new file is written without a
// name (O_TMPFILE) where the file system can make one; where it cannot (FAT
// cards, NFS, FUSE) it is written under a short hidden name until complete:
//
//     .bs-MMMMMMBBBB-P-S-N
//
// M the machine (its host name and machine id), B its boot, P the writing
// process's id, S its start (clock ticks after boot), N a count within the
// process; M and B are hashes, all in base 36. So a name tells whether its
// writer still runs, and a later run can remove what a killed one left
// (removeStaleTemporaryFiles) without touching a file that a running batsift
// writes, on this machine or another one sharing the folder.
//
// Every temporary name is registered from before its file exists until it is
// gone (renamed or removed), so that removeTemporaryFilesNow(), called from a
// signal handler, removes all of them. The registry grows with the writers, in
// blocks that are never freed, so the handler can walk it without a lock; when
// it cannot grow the file is not made (ENOMEM), never made unregistered.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace batsift {

struct TempSlot;

// A registered temporary name in a folder, and the file under it. One thread.
class TemporaryName {
public:
    TemporaryName() = default;
    ~TemporaryName() { discard(); }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;

    // Makes a new file under a fresh temporary name in the folder dirfd (open
    // flags and mode as for openat, O_CREAT | O_EXCL added). The descriptor,
    // or -1 with errno. dirfd must stay open until the name is gone.
    int create(int dirfd, int flags, mode_t mode);
    bool empty() const { return name_.empty(); }
    const std::string& name() const { return name_; }
    // The file now has its final name: nothing is left under the temporary one.
    void renamedAway();
    // Removes the file under the temporary name, if it is still there.
    void discard();

private:
    void release();
    int dirfd_ = -1;
    TempSlot* slot_ = nullptr;
    std::string name_;
};

// Removes the files under every registered temporary name. Async-signal-safe:
// for a handler that ends the process at once.
void removeTemporaryFilesNow();

// Removes from folder the temporary files of this naming whose writer is gone:
// written on this machine by a process that no longer runs (or in an earlier
// boot). Files of another naming, of another machine, or of a process that
// still runs are kept. Returns the paths removed (folder joined with the name).
std::vector<std::string> removeStaleTemporaryFiles(const std::string& folder);

// The temporary name with count n that the running process pid would give a
// file on this machine; empty when no such process runs. For tests.
std::string temporaryNameOf(pid_t pid, uint64_t n);

// Test seams, set before any writer runs: take every file system as one
// without O_TMPFILE, so that every new file gets a temporary name; and a call
// on the writer's thread each time a temporary name's file has been made.
void setNamedTemporariesOnly(bool on);
bool namedTemporariesOnly();
void setTemporaryFileHook(std::function<void(const std::string& name)> hook);

}  // namespace batsift
