// --shard K/N and --manifest FILE of `calls` and `scan`: a walk of one shard
// of a folder's recordings (Shards.h) that writes its table part whole and a
// manifest of what it walked (ShardManifest.h), for `batsift merge`.
//
// The shards split the folder's list as listSources gives it: recordings in
// the byte order of their paths relative to the folder, sizes as listed.
// A manifest needs the table in a file (--calls FILE.csv): the table part is
// then named only once the shard is walked whole, and the manifest, written
// last, says whether the shard is complete. So a task killed half way leaves
// an incomplete manifest or none, never a table that could pass for whole.
//
// Resuming: a manifest already at FILE that says the same command's same
// shard of the same folder, as listed now, is complete, with its table part
// there, ends the command at once with status 0 (the work is done); an
// incomplete one (or one whose table is gone) is replaced at the end of the walk; a complete one of another listing, another shard, or a file
// that is no manifest at all is refused before anything is walked.
//
// The folder walk's shard hooks (FolderWalk.h). Main thread only; the walks
// fill their own SourceTally, one thread each.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/ShardManifest.h"
#include "archive/Shards.h"
#include "run/FolderWalk.h"
#include "sources/SourceSet.h"

namespace batsift {

class ShardWalk : public ShardHooks {
public:
    void define(CLI::App& sub);
    // --shard or --manifest given.
    bool active() const { return !shardText_.empty() || !manifestPath_.empty(); }
    // --manifest given: the table is a part, named only when whole.
    bool writesManifest() const { return !manifestPath_.empty(); }
    const std::string& manifestPath() const { return manifestPath_; }

    // Checks the options before the walk (UsageError): the command, the
    // folder as given and the table's path (--calls).
    void check(const std::string& command, const std::string& folder, const std::string& tablePath, bool folderSource);

    // Checks the manifest already there and narrows the list to the shard's
    // recordings. Done: the shard is complete already, nothing to walk;
    // Refused: said why on err.
    Start start(const SourceSet& listing, const std::vector<bool>& excluded, const SourceSet& set, size_t* begin,
                size_t* end, std::ostream& err) override;

    // Writes the manifest of the walks of the narrowed set. Returns the
    // status to exit with: status, or 1 when it was 0 and the manifest could
    // not be written.
    int finish(const SourceSet& set, const std::vector<SourceOutcome>& outcomes,
               const std::vector<SourceTally>& tallies, bool complete, int status,
               const std::vector<std::string>& errors, WalkConsole& console) override;

private:
    std::string shardText_, manifestPath_;
    std::string command_, folder_, tablePath_;
    Shard shard_;
    ShardManifest manifest_;  // command, shard, folder, table, listing
};

}  // namespace batsift
