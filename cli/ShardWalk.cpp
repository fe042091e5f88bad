/*
 * Ties a folder walk to one shard and to the manifest that records it. check() validates the
 * options and keeps the command, folder, table path and shard; start() builds manifest_ from them,
 * compares it with a manifest already on disk and picks the shard's range; finish() adds the
 * outcomes to a copy and writes it. They have to run in that order, as each relies on members set
 * by the one before. Without a manifest path, start() only picks the range and finish() returns
 * the status it was given.
 */
#include "cli/ShardWalk.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/Command.h"
#include "files/FileHelpers.h"
#include "files/OutputFiles.h"

namespace batsift {
void ShardWalk::define(CLI::App& sub) {
    sub.add_option("--shard", shardText_,
                   "walk only shard K of N of a folder's recordings (split by bytes, the same on every machine)")
        ->option_text("K/N");
    sub.add_option("--manifest", manifestPath_,
                   "write what the shard walked to FILE, for 'batsift merge'; needs --calls, which is then named "
                   "only once the shard is walked whole (without --shard: the whole folder, shard 1/1)")
        ->option_text("FILE");
}

void ShardWalk::check(const std::string& command, const std::string& folder, const std::string& tablePath,
                      bool folderSource) {
    if (!folderSource) throw UsageError{"--shard and --manifest apply to a folder SOURCE"};
    // Reset first, so that --manifest without --shard gets the default shard, the whole folder.
    shard_ = Shard{};
    if (!shardText_.empty()) {
        std::string error;
        const std::optional<Shard> parsed = parseShard(shardText_, &error);
        if (!parsed) throw UsageError{"--shard: " + error};
        shard_ = *parsed;
    }
    command_ = command;
    folder_ = folder;
    tablePath_ = tablePath;
    if (!writesManifest()) return;
    if (tablePath.empty()) throw UsageError{"--manifest needs --calls FILE.csv: the manifest names its table part"};
    std::error_code ec;
    // equivalent() sees through different spellings and links but needs files that exist; the
    // comparison of the texts covers two equal paths not created yet. With ec given, a missing
    // file makes it return false instead of throwing.
    if (std::filesystem::equivalent(manifestPath_, tablePath, ec) || manifestPath_ == tablePath) {
        throw UsageError{"--manifest and --calls must name two files"};
    }
}

ShardHooks::Start ShardWalk::start(const SourceSet& listing, const std::vector<bool>& excluded, const SourceSet& set,
                                   size_t* begin, size_t* end, std::ostream& err) {
    manifest_ = ShardManifest{};
    manifest_.command = command_;
    manifest_.shard = shard_;
    manifest_.folder = folder_;
    // The whole listing goes in, with excluded recordings and those of other shards, so that a
    // change anywhere in the folder shows when manifests are compared.
    for (size_t i = 0; i < listing.paths.size(); ++i) {
        manifest_.folder_recordings.push_back({listing.relative[i], listing.sizes_bytes[i], excluded[i]});
    }
    // The shards split the recordings that are walked.
    std::vector<Recording> walked;
    for (size_t i = 0; i < set.paths.size(); ++i) walked.push_back({set.relative[i], set.sizes_bytes[i]});
    // The range indexes set, the recordings to walk, and not the longer listing.
    const IndexRange range = shardRange(walked, shard_);

    if (writesManifest()) {
        namespace fs = std::filesystem;
        // Merge finds a table beside its manifest by name, else by its absolute path.
        manifest_.table = folderOf(tablePath_) == folderOf(manifestPath_) ? fs::path(tablePath_).filename().string()
                                                                          : fs::absolute(tablePath_).string();
        auto refuse = [&](const std::string& why) {
            err << "batsift: " << why << "\n";
            return Start::Refused;
        };
        std::string text, why;
        // Known before the walk, not after it.
        if (!checkOutputFolder(folderOf(manifestPath_), &why)) {
            return refuse("cannot write the manifest " + displayPath(manifestPath_) + ": " + why);
        }
        struct stat st {};
        // lstat() does not follow links, so a dangling link counts as something there and not as a
        // free name. Errors other than ENOENT also go on to the read, which gives the reason.
        if (::lstat(manifestPath_.c_str(), &st) != 0 && errno == ENOENT) {
            // None yet: the first walk of this shard.
        } else if (!readWholeFile(manifestPath_, &text, &why)) {
            return refuse("cannot read the manifest " + displayPath(manifestPath_) + ": " + why);
        } else if (const std::optional<ShardManifest> there = parseManifest(text, &why); !there) {
            return refuse(displayPath(manifestPath_) + " exists and is not a shard manifest (" + why +
                          "); it is not replaced");
        } else if (there->command != command_ || !(there->shard == shard_) || there->folder != folder_) {
            // there was declared in the condition before and stays in scope down the chain; from
            // here on it is known to hold a manifest.
            return refuse(displayPath(manifestPath_) + " is the manifest of " + there->command + " shard " +
                          shardText(there->shard) + " of " + displayPath(there->folder) + ", not of " + command_ +
                          " shard " + shardText(shard_) + " of " + displayPath(folder_) + "; it is not replaced");
        } else if (there->complete && there->folder_recordings != manifest_.folder_recordings) {
            // Asked of complete manifests only. An incomplete one with another listing falls
            // through, and the shard is walked again.
            return refuse(displayPath(folder_) + " has changed since " + displayPath(manifestPath_) + " was written (" +
                          listingDifference(manifest_.folder_recordings, there->folder_recordings) +
                          "); walk it anew into a new set of parts");
        } else if (completeWithTable(manifestPath_, *there)) {
            err << "batsift: shard " << shardText(shard_) << " of " << displayPath(folder_) << " is complete already ("
                << displayPath(manifestPath_) << "); nothing to walk\n";
            return Start::Done;
        }
    }
    *begin = range.begin;
    *end = range.end;
    return Start::Walk;
}

int ShardWalk::finish(const SourceSet& set, const std::vector<SourceOutcome>& outcomes,
                      const std::vector<SourceTally>& tallies, bool complete, int status,
                      const std::vector<std::string>& errors, WalkConsole& console) {
    if (!writesManifest()) return status;
    ShardManifest m = manifest_;
    m.complete = complete;
    m.exit_status = status;
    m.errors = set.problems;
    m.errors.insert(m.errors.end(), errors.begin(), errors.end());
    // outcomes, tallies and the narrowed set run in parallel: index i is the same recording in all
    // three.
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const SourceOutcome& o = outcomes[i];
        WalkedRecording r;
        r.path = set.relative[i];
        r.size_bytes = set.sizes_bytes[i];
        // Both fields get the tally's count, which is the number of table rows.
        r.rows = r.calls = tallies[i].calls;
        r.files = tallies[i].files;
        if (o.state == SourceOutcome::State::Unreadable) {
            r.error = tallies[i].error;
        } else if (o.state == SourceOutcome::State::Walked &&
                   (o.result.complete() || endedDamaged(o.result))) {
            // A damaged recording counts as walked: its error and the bytes not read say so.
            const RunStats& st = o.result.stats;
            r.unreadable = st.unreadable;
            r.error = tallies[i].error;
            // The tally's own error goes before the damage text, but a recording that shrank
            // replaces either: one of 1000 bytes at the start that ended at 800 reads "it ended at
            // byte 800, before its size at the start (1000 bytes)".
            if (!st.damage.empty() && r.error.empty()) r.error = st.damage;
            if (st.shrank()) {
                r.error = "it ended at byte " + std::to_string(st.endedAt) + ", before its size at the start (" +
                          std::to_string(st.expectedEnd) + " bytes)";
            }
        } else {
            continue;  // not walked to its end: the shard is incomplete
        }
        // Unreadable ranges alone are enough for a 1, even with no error text.
        r.exit_status = r.error.empty() && r.unreadable.empty() ? 0 : 1;
        m.recordings.push_back(std::move(r));
    }
    std::string error;
    if (writeManifest(manifestPath_, m, &error)) return status;
    console.say("cannot write the manifest: " + error + "; what shard " + shardText(m.shard) +
                " walked is not recorded, and merge will take it as missing");
    // The missing manifest turns success into 1; a status that already reports a failure is kept.
    return status == 0 ? 1 : status;
}

}  // namespace batsift
