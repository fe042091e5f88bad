/*
 * Walks one source or a folder's recordings, several at a time, and brings their rows together
 * into one call table. runFolderWalk() first settles what can be refused (table paths, exclusions,
 * the shard's range, a lone source, the output folder) and opens the table; then each walk fills
 * its own entry of outcomes and tallies while its rows go through one ordered writer. A signal, a
 * broken table or, in a folder, a failed write stops the walks through one shared test. Afterwards
 * the tables are closed or set aside, provenance is written, and finishWalks() turns the outcomes
 * into closing messages and the exit status.
 */
#include "run/FolderWalk.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>

#include "files/OutputFiles.h"
#include "files/OutputStreams.h"
#include "files/WrittenMap.h"
#include "files/FileHelpers.h"
#include "run/RecordingNames.h"
#include "run/StaleTemporaries.h"
#include "run/WalkTables.h"
#include "sources/RecordingExtensions.h"
#include "sources/RecordingSource.h"

namespace batsift {
namespace {

// What the messages of a walk say about how each source ended, and the exit
// status (see the header).
// The table lacks source i's rows from block missingFrom[i] on (none: all there).
int finishWalks(WalkConsole& console, const SourceSet& set, const std::vector<SourceOutcome>& outcomes,
                const InterruptGuard& guard, bool outputBroken, const std::vector<std::optional<uint64_t>>& missingFrom) {
    console.clearLine();
    // Says where a walk stopped, in bytes and blocks: continueFrom 3 with blocks of 1048576 bytes
    // gives byte 3145728. The calls are called saved only when no write failed, and a range left
    // unread by the stop is named as well.
    auto stoppedAt = [&](const WalkResult& r, uint64_t bs) {
        std::string text = "stopped at byte " + std::to_string(r.continueFrom * bs) + " (block " +
                           std::to_string(r.continueFrom) + "), every block before it is measured" +
                           (r.writeFailed ? "" : " and its calls saved");
        if (r.notRead.start < r.notRead.end) {
            text += "; the stop came while damaged sectors were read again: " +
                    runMessages::range(r.notRead.start, r.notRead.end, bs) +
                    " not read (the part of the block before it is measured)";
        }
        return text;
    };
    // A lone source has exactly one outcome, and its state is tested before its result is read.
    // The tests that follow run from the strongest reason to the weakest, and the first that
    // returns decides the status.
    if (!set.folder) {
        const SourceOutcome& o = outcomes.front();
        if (o.state != SourceOutcome::State::Walked) return guard.requested() ? guard.exitStatus() : 1;
        const WalkResult& r = o.result;
        if (missingFrom[0]) {
            // The table and the walk can end at different blocks, and the earlier one counts: with
            // rows missing from block 7 and the walk to be continued from block 5, the advice is
            // block 5, so that no block is left out of both tables.
            const uint64_t from = std::min(*missingFrom[0], r.continueFrom);
            console.say("the walk stopped: the call table holds the rows of the blocks before block " +
                        std::to_string(from) + " (byte " + std::to_string(from * o.blockSize) +
                        "); continue with --skip-blocks " + std::to_string(from) + " into a new table");
            return guard.requested() ? guard.exitStatus() : 1;
        }
        const std::string cont = "continue with --skip-blocks " + std::to_string(r.continueFrom);
        // Both are asked for: a walk can be stopped for other reasons than a signal, and a signal
        // can come when the last block is already done. Such a finished walk falls through to the
        // ordinary status below.
        if (r.interrupted && guard.requested()) {
            console.say(std::string("interrupted by ") + guard.signalName() + ": " + stoppedAt(r, o.blockSize) + "; " +
                        cont);
        }
        if (r.writeFailed) console.say("the walk stopped after the failed write; mend the output folder and " + cont);
        // The signal's status goes before that of a broken output.
        if (r.interrupted && guard.requested()) return guard.exitStatus();
        if (outputBroken) return 1;
        // Zero needs a complete walk of a source that had no unreadable range, did not shrink and
        // showed no damage.
        return r.complete() && r.stats.unreadable.empty() && !r.stats.shrank() && r.stats.damage.empty() ? 0 : 1;
    }

    // In a folder no single source decides the status. Anything amiss sets problem and the loop
    // goes on, so that every source gets its message before the status is returned.
    bool problem = outputBroken || !set.problems.empty() || !set.passedOver.empty();
    if (guard.requested()) console.say(std::string("interrupted by ") + guard.signalName());
    size_t notWalked = 0;
    std::string firstNotWalked;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const SourceOutcome& o = outcomes[i];
        const std::string path = displayPath(set.paths[i]);
        if (o.state == SourceOutcome::State::NotWalked) {
            // The outcomes are in the order of the paths, so the first one met is the name the
            // summary below starts from. Recordings that were not walked are counted here and told
            // in one message, not one each.
            if (notWalked++ == 0) firstNotWalked = path;
            problem = true;
            continue;
        }
        if (o.state == SourceOutcome::State::Unreadable) {
            problem = true;
            continue;
        }
        const WalkResult& r = o.result;
        if (!r.complete() || !r.stats.unreadable.empty() || r.stats.shrank() || !r.stats.damage.empty()) problem = true;
        if (missingFrom[i]) {
            const uint64_t from = std::min(*missingFrom[i], r.continueFrom);
            console.say(path + ": " +
                        (from == 0 ? std::string("none of its rows are in the call table; walk it again")
                                   : "the call table holds its rows of the blocks before block " +
                                         std::to_string(from) + "; continue it with --skip-blocks " +
                                         std::to_string(from)));
            // The message above already says where to continue, from the earlier of the two
            // blocks; the ones below would name a second place.
            continue;
        }
        const std::string cont = "continue it with --skip-blocks " + std::to_string(r.continueFrom);
        if (r.writeFailed) {
            console.say(path + ": the walk stopped after the failed write; mend the output folder and " + cont);
        } else if (r.interrupted) {
            console.say(path + ": " + stoppedAt(r, o.blockSize) + "; " + cont);
        }
    }
    if (!set.passedOver.empty()) {
        const size_t n = set.passedOver.size();
        console.say(std::to_string(n) + (n == 1 ? " entry" : " entries") +
                    " of the folder passed over, not walked (named above)");
    }
    if (notWalked > 0) {
        console.say(std::to_string(notWalked) + (notWalked == 1 ? " recording" : " recordings") +
                    " not walked, from " + firstNotWalked + " on (in name order); the same command again walks the "
                    "folder anew, finding the files already written and writing none twice");
    }
    // Here a signal alone decides, even if every recording was finished, unlike for a lone source.
    if (guard.requested()) return guard.exitStatus();
    return problem ? 1 : 0;
}

// Copies out of the run what is needed after it: the run is destroyed when its turn in the walk
// ends, while the outcomes are read once all the walks are over.
SourceOutcome walkedOutcome(const AnalysisRun& run, WalkResult result) {
    SourceOutcome o;
    o.state = SourceOutcome::State::Walked;
    o.result = std::move(result);
    o.blockSize = run.blockBytes();
    o.startOffset = run.startOffset();
    o.outputPath = run.outputPath();
    o.format = run.outputFormat();
    return o;
}

// Whether the file at path begins like a recording (WAV, RF64, W64, FLAC).
bool beginsLikeRecording(const std::string& path) {
    uint8_t head[16] = {};
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    // An empty file and a failed read both count as no recording. A short file is judged by the
    // bytes it has, since n and not the buffer's size is passed on.
    return n > 0 && recordingKindOf(head, static_cast<size_t>(n)) != RecordingKind::None;
}

// A call table is never a file the walk reads: not one of its sources (the
// same file, also through a link), not a file under a walked folder that the
// walk takes for a recording (existing or not: the next walk would read it),
// and, replacing a file, never a recording. False with the reason.
bool tableApart(const std::string& path, const SourceSet& set, const std::string& source, bool replace,
                std::string* error) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists) {
        for (const std::string& p : set.paths) {
            struct stat src {};
            // stat() follows links, so a link to a source has the source's own device and inode
            // numbers, and two spellings of one path agree as well. A source that cannot be
            // examined is passed over here.
            if (::stat(p.c_str(), &src) != 0 || src.st_dev != st.st_dev || src.st_ino != st.st_ino) continue;
            *error = set.folder ? "it is " + displayPath(p) + ", a recording of the walk" : "it is the source";
            return false;
        }
    }
    // Its name, or the name of the file a link leads to.
    std::error_code ec;
    // Resolves the part of the path that exists and keeps the rest, so it also works for a table
    // not yet made. If it fails, named() judges the given path alone.
    const std::string resolved = std::filesystem::weakly_canonical(path, ec).string();
    auto named = [&](bool (*like)(const std::string&)) { return like(path) || (!ec && like(resolved)); };
    if (set.folder && pathInside(path, source) && named(walkedInFolders)) {
        *error = "it lies inside " + displayPath(source) + ", where a walk takes it for a recording";
        return false;
    }
    // Regular files only: the contents are not looked at in a device or a pipe. The names are
    // tested first, so the file is opened only when neither name gives it away.
    if (exists && replace && S_ISREG(st.st_mode) &&
        (named(walkedInFolders) || named(hasRecordingExtension) || beginsLikeRecording(path))) {
        *error = "it is a recording (--force replaces a table, never a recording)";
        return false;
    }
    return true;
}

std::string tablePartNotSaved(const std::string& path, const std::string& why) {
    return "table part " + path + " not saved: " + why;
}

}  // namespace

// Starts the run and then applies the checks that need the opened source: whether it is a
// recording with its own rate, and where it ends. On false the run may have been started already,
// and the caller has to discard it.
bool startSource(AnalysisRun& run, const std::string& path, const WalkStartOptions& o, bool inFolder,
                 std::string* error) {
    if (!run.start(path, o.blockSize, o.skipBlocks, o.outputFolder, o.homeFolder, error, o.sourceOptions)) {
        return false;
    }
    const SourceInfo& info = run.sourceInfo();
    if (!inFolder && o.sampleRateGiven && info.isRecording()) {
        *error = "--sample-rate applies to raw sources; " + displayPath(path) + " is a " + info.format +
                 " recording with its own rate (" + std::to_string(info.sampleRate) + " Hz)";
        return false;
    }
    const uint64_t end = run.sourceEndAtStart();
    // A start exactly at the end is refused too, as no block is left to walk. Without skipped
    // blocks the test does not apply, so an empty source passes.
    if (o.skipBlocks > 0 && run.startOffset() >= end) {
        *error = runMessages::skipPastEnd(path, static_cast<uint64_t>(o.skipBlocks), end, run.blockBytes());
        return false;
    }
    return true;
}

// Shares the jobs between walks side by side and the work within each. In a folder, 8 jobs for 3
// recordings give 3 walks of 2 jobs, the remainder of the division staying unused, and 2 jobs for
// 10 recordings give 2 walks of 1. Zero jobs or an empty folder still give 1 and 1. A lone source
// leaves parallel at its default, so its walk gets the jobs.
JobSplit splitJobs(unsigned jobs, const SourceSet& set) {
    JobSplit split;
    if (set.folder) split.parallel = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(set.paths.size())));
    split.perWalk = std::max(1u, jobs / split.parallel);
    return split;
}

// Tells whether there is nothing left that the same walk could still do. An unreadable source
// counts as done, and so does, in a folder, a recording whose walk ended at damage; a recording
// never reached or stopped midway does not. A shard's table part may be closed under its name only
// if this holds.
bool walkedToTheEnd(const std::vector<SourceOutcome>& outcomes, bool inFolder) {
    for (const SourceOutcome& o : outcomes) {
        if (o.state == SourceOutcome::State::NotWalked) return false;
        if (o.state == SourceOutcome::State::Walked && !o.result.complete() &&
            !(inFolder && endedDamaged(o.result))) {
            return false;
        }
    }
    return true;
}

std::vector<bool> excludedBy(const SourceSet& listing, const std::vector<std::string>& globs) {
    std::vector<bool> excluded(listing.paths.size(), false);
    if (!listing.folder) return excluded;
    for (size_t i = 0; i < listing.relative.size(); ++i) {
        for (const std::string& g : globs) {
            if (::fnmatch(g.c_str(), listing.relative[i].c_str(), 0) == 0) excluded[i] = true;
        }
    }
    return excluded;
}

int runFolderWalk(const FolderWalkRequest& request, WalkClient& client, ShardHooks* shard, WalkStreams& streams) {
    const SourceSet& listing = request.set;
    const WalkTable& tableWanted = request.table;
    std::string error;
    // Checked against every source of the walk, before the list is narrowed to a shard.
    if ((tableWanted.kind == WalkTable::Kind::File || tableWanted.kind == WalkTable::Kind::ShardPart) &&
        !tableApart(tableWanted.path, listing, request.source, tableWanted.replace, &error)) {
        streams.err << "batsift: cannot write the call table " << displayPath(tableWanted.path) << ": " << error
                    << "\n";
        return 2;
    }
    const WalkTable& recordingsWanted = request.recordings;
    const bool recordingsToFile = recordingsWanted.kind == WalkTable::Kind::File;
    // Both tests come before the walk, although this table is written only after it: a path that
    // cannot be used is refused now and not after hours of reading.
    if (recordingsToFile && (!tableApart(recordingsWanted.path, listing, request.source, recordingsWanted.replace, &error) ||
                             !checkTablePath(recordingsWanted.path, request.source, recordingsWanted.replace, &error))) {
        streams.err << "batsift: cannot write the recording table " << displayPath(recordingsWanted.path) << ": "
                    << error << "\n";
        return 2;
    }
    // Names come from the whole listing, so that they do not depend on
    // --exclude, the shard or the order the walks end in.
    const std::vector<std::string> listedNames = recordingNames(listing);
    const std::vector<bool> excluded = excludedBy(listing, request.excludes);
    // The copy keeps the listing's folder flag, problems and passed-over entries; only the three
    // lists that go by recording are emptied and filled again without the excluded ones.
    SourceSet set = listing;
    std::vector<std::string> names;
    size_t excludedCount = 0;
    set.paths.clear(), set.relative.clear(), set.sizes_bytes.clear();
    for (size_t i = 0; i < listing.paths.size(); ++i) {
        if (excluded[i]) {
            ++excludedCount;
            continue;
        }
        set.paths.push_back(listing.paths[i]);
        // The relative paths and sizes may be shorter than the paths, hence the tests of the
        // index. What is there must stay in step with set.paths, as one index is used for them
        // all.
        if (i < listing.relative.size()) set.relative.push_back(listing.relative[i]);
        if (i < listing.sizes_bytes.size()) set.sizes_bytes.push_back(listing.sizes_bytes[i]);
        names.push_back(listedNames[i]);
    }
    // The shard's range counts in the set already narrowed by the exclusions. Done and Refused end
    // the run before an output folder is checked or a table opened.
    if (shard) {
        size_t begin = 0, end = set.paths.size();
        switch (shard->start(listing, excluded, set, &begin, &end, streams.err)) {
            case ShardHooks::Start::Done: return 0;
            case ShardHooks::Start::Refused: return 2;
            case ShardHooks::Start::Walk: break;
        }
        set = set.slice(begin, end);
        // The names are cut by the same range as the set, so that names[i] still belongs to
        // set.paths[i].
        names = std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(begin),
                                         names.begin() + static_cast<std::ptrdiff_t>(end));
    }
    SettingsStore& store = *request.store;

    // A lone source is started first: a source that cannot be used leaves
    // nothing behind. A folder's recordings start on their turn.
    std::unique_ptr<AnalysisRun> first;
    if (!set.folder) {
        first = std::make_unique<AnalysisRun>(store);
        first->setKeepRule(request.keep);
        if (!startSource(*first, set.paths[0], request.start, false, &error)) {
            streams.err << "batsift: " << error << "\n";
            return 2;
        }
        client.started(*first, names[0], false);
    }
    // A lone source's run has settled its output folder when it was started; a folder walk takes
    // the one in the options.
    const std::string outputFolder = first ? first->outputPath() : request.start.outputFolder;
    if (request.checkOutputFolder && !checkOutputFolder(outputFolder, &error)) {
        streams.err << "batsift: output folder " << displayPath(outputFolder) << ": " << error << "\n";
        return 2;
    }
    const bool toFile = tableWanted.kind == WalkTable::Kind::File || tableWanted.kind == WalkTable::Kind::ShardPart;
    {
        // The folders this run will write to. They are cleared of stale temporaries before the
        // table is opened below, and only those outputs that were asked for add their folder.
        std::vector<std::string> written = request.alsoWritesTo;
        if (request.saveOutputFiles) written.insert(written.begin(), outputFolder);
        if (toFile) written.push_back(folderOf(tableWanted.path));
        if (recordingsToFile) written.push_back(folderOf(recordingsWanted.path));
        removeStaleTemporaries(streams.err, written);
    }
    // Blocks that the folder's files hold already are not written again.
    std::shared_ptr<WrittenMap> map;
    auto useMap = [&](AnalysisRun& run) {
        // map is empty when no output files are saved, and the run then goes without it. The
        // source is identified by its path and channel, so the run must have been started before
        // this is called.
        if (map) run.useWrittenMap(map, identifySource(run.sourcePath(), run.sourceInfo().channel));
    };
    if (request.saveOutputFiles) {
        map = WrittenMap::load(outputFolder);
        if (first) useMap(*first);
    }
    TableFile table;
    if (toFile) {
        // A shard's part goes through openWhole(), without the path check and replace flag of an
        // ordinary table. The header is written at once, so a table that cannot take even that is
        // found out before any walk.
        const bool opened =
            tableWanted.kind == WalkTable::Kind::ShardPart
                ? table.openWhole(tableWanted.path, &error)
                : checkTablePath(tableWanted.path, request.source, tableWanted.replace, &error) &&
                      table.open(tableWanted.path, tableWanted.replace, &error);
        if (!opened || !table.append(tableWanted.header, &error)) {
            if (opened) table.abandon();  // a new table that holds nothing is removed
            streams.err << "batsift: cannot write the call table " << displayPath(tableWanted.path) << ": " << error
                        << "\n";
            return 2;
        }
    }
    // The sizes serve as weights for the progress shown, so that a long recording counts for more
    // than a short one.
    std::vector<double> weights(set.sizes_bytes.begin(), set.sizes_bytes.end());
    WalkConsole console(streams.err, request.progressLine && streams.errIsTerminal, weights, streams.afterBlock);
    for (const std::string& p : set.problems) console.say(p);
    for (const PassedOver& p : set.passedOver) console.say("passed over " + passedOverText(p));
    client.listed(console, set);
    if (excludedCount > 0) {
        console.say(std::to_string(excludedCount) + " of " + std::to_string(listing.paths.size()) +
                    " recordings excluded (--exclude)");
    }

    // The table's output failed: the walks stop (quietly for a closed pipe).
    bool pipeClosed = false;
    std::string tableError;
    OrderedText rows(
        set.paths.size(),
        [&](const std::string& text) {
            if (toFile) {
                if (table.append(text, &tableError)) return true;
                console.say("cannot write the call table " + displayPath(tableWanted.path) + ": " + tableError +
                            "; the walk stops here");
                return false;
            }
            streams.out << text;
            // Flushed with each text, so that a failed write shows here, where it can still stop
            // the walks, and a reader of the pipe gets the rows as they come.
            streams.out.flush();
            if (streams.out) return true;
            // Fetched before anything else is written, as the reason decides whether a message is
            // due: a closed pipe stays quiet here and gets its own exit status after the walks.
            const int err = streamError(streams.out);
            pipeClosed = err == EPIPE;
            if (!pipeClosed) {
                console.say(std::string("cannot write the calls to standard output: ") + std::strerror(err));
            }
            return false;
        },
        tableWanted.kind == WalkTable::Kind::StandardOutput ? tableWanted.header : "");
    // The reporters get null when no table was asked for. The object itself exists in any case, so
    // the calls to finish() and broken() below need no test.
    OrderedText* tableText = tableWanted.kind == WalkTable::Kind::None ? nullptr : &rows;

    InterruptGuard guard;
    // Atomic because walks on several threads set it and the stop test reads it meanwhile.
    std::atomic<bool> writeFailed{false};
    // Sized before the walks begin: each walk writes only to its own index, so the entries need no
    // lock. An entry whose turn never comes keeps its initial state.
    std::vector<SourceOutcome> outcomes(set.paths.size());
    std::vector<SourceTally> tallies(set.paths.size());
    // In a folder a failed write stops every walk: the disk is likely full for all.
    auto stop = [&] {
        // Asked both between sources and inside each walk. For a lone source a failed write is not
        // a reason here; its walk reports that in its result.
        return guard.requested() || rows.broken() || (set.folder && writeFailed.load()) ||
               (streams.observer.stopRequested && streams.observer.stopRequested());
    };
    const JobSplit split = splitJobs(request.jobs, set);
    forEachSource(set.paths.size(), split.parallel, stop, [&](size_t i) {
        // The lone source was started above and its run is taken over here. In a folder first is
        // null, and because i is tested before it, only one thread ever looks at the pointer.
        std::unique_ptr<AnalysisRun> run = i == 0 && first ? std::move(first) : std::make_unique<AnalysisRun>(store);
        std::string why;
        if (set.folder) {
            // A recording that cannot be started costs only itself. Its turn must still be closed
            // in the progress display and in the ordered rows before the early return, as for a
            // recording that was walked.
            if (!startSource(*run, set.paths[i], request.start, true, &why)) {
                console.say(why + "; skipped");
                tallies[i].error = why;
                outcomes[i].state = SourceOutcome::State::Unreadable;
                console.finished(i);
                rows.finish(i);
                return;
            }
            run->setKeepRule(request.keep);
            client.started(*run, names[i], true);
            useMap(*run);
        }
        std::unique_ptr<SourceWalkReporter> reporter = client.reporter(
            SourceContext{console, *run, i, set.folder, tableText, tallies[i], request.times, names[i]});
        reporter->noteWriteFailuresIn(&writeFailed);
        WalkSettings ws;
        ws.jobs = split.perWalk;
        ws.saveOutputFiles = request.saveOutputFiles;
        // Events are left out only when calls alone decide what is kept and the table has no event
        // rows; either other use needs them.
        ws.events = request.keep != KeepRule::Calls || request.eventsInTable;
        ws.stop = stop;
        // With a lone source the guard is told the block from which a new run could continue. In a
        // folder several walks advance at once, so one block number would not say enough.
        if (!set.folder) ws.safeContinue = [&guard](uint64_t k) { guard.noteContinue(k); };
        // Replaces the whole entry, so the source's information has to be filled in after it.
        outcomes[i] = walkedOutcome(*run, walkSource(*run, store, ws, *reporter));
        outcomes[i].info = run->sourceInfo();
        // Puts the place and reason of the damage into the tally, from which the recording table's
        // rows are made; the walk itself counts as walked.
        if (set.folder && endedDamaged(outcomes[i].result)) {
            tallies[i].error = "read error at byte " + std::to_string(outcomes[i].result.stats.endedAt) + ": " +
                               reporter->goneError();
        }
        // The reporter ends before rows.finish(i) closes the source's part of the table, since it
        // holds a pointer to those rows.
        reporter->finish();
        if (streams.observer.sourceWalked) streams.observer.sourceWalked(set.paths[i], outcomes[i].result);
        console.finished(i);
        rows.finish(i);
    });
    rows.flushPreamble();
    // A closed pipe is the reader's choice: no message, the status of a
    // program ended by SIGPIPE.
    if (pipeClosed) {
        // The recording table still says how far each recording got.
        std::string why, keptAs;
        if (recordingsToFile &&
            !writeRecordingTable(recordingsWanted, recordingRows(set, outcomes, tallies, request.times), &keptAs, &why)) {
            console.say("cannot write the recording table " + displayPath(recordingsWanted.path) + ": " + why);
        }
        // 141 where SIGPIPE is 13. Provenance, the client's summary and the shard's finish are
        // passed over on this way out.
        return 128 + SIGPIPE;
    }
    if (map && !map->problem().empty()) {
        console.say("the map of written blocks " + displayPath(map->path()) + ": " + map->problem() +
                    "; a later run into the folder may write blocks again that are written now");
    }
    console.clearLine();

    bool tableBroken = rows.broken();
    std::vector<std::string> shardErrors;
    // tableError is filled only by a failed append to a file, so a break of standard output adds
    // nothing here.
    if (tableBroken && !tableError.empty()) shardErrors.push_back(tablePartNotSaved(tableWanted.path, tableError));
    // A shard's table part is named only when the shard is walked whole.
    const bool whole = !tableBroken && !guard.requested() && walkedToTheEnd(outcomes, set.folder);
    // An ordinary table is closed after an interrupt too, since the rows it holds are right as far
    // as they go. A shard's part is closed only if the shard was walked whole.
    if (table.isOpen() && (whole || tableWanted.kind != WalkTable::Kind::ShardPart) && !tableBroken) {
        std::string why;
        if (!table.close(&why)) {
            console.say("cannot write the call table " + displayPath(tableWanted.path) + ": " + why +
                        (why == std::strerror(EEXIST) ? " with other contents; it is not replaced" : ""));
            shardErrors.push_back(tablePartNotSaved(tableWanted.path, why));
            // A failed close counts like a failed write: the table gets no provenance and the run
            // does not end with zero.
            tableBroken = true;
        }
    }
    // Rows missing from the table: from the block where it broke, and every
    // later source's; the table is set aside so that it does not pass for whole.
    std::vector<std::optional<uint64_t>> missingFrom(set.paths.size());
    if (const std::optional<OrderedText::Break> at = rows.brokenAt(); at && tableWanted.kind != WalkTable::Kind::StandardOutput) {
        for (size_t i = at->source; i < set.paths.size(); ++i) {
            // If the table broke at block 7 of source 2 among four walked sources, source 2 gets
            // 7, source 3 gets 0, and sources 0 and 1 stay without a value. Sources that were not
            // walked have no rows to miss.
            if (outcomes[i].state == SourceOutcome::State::Walked) missingFrom[i] = i == at->source ? at->block : 0;
        }
        if (tableWanted.kind == WalkTable::Kind::File) {
            // Returns where the rows are kept, or an empty path if the table held none; the
            // message below tells the three outcomes apart.
            const std::string keptAs = table.abandon();
            console.say("the call table " + displayPath(tableWanted.path) + " is not complete" +
                        (keptAs.empty()          ? std::string("; it held no rows and is removed")
                         : keptAs != tableWanted.path ? "; it is kept as " + displayPath(keptAs)
                                                  : std::string()));
        }
    }
    // The recording table, whole, and the provenance beside each table written.
    const std::vector<RecordingRow> recordings = recordingRows(set, outcomes, tallies, request.times);
    // From here on this gathers the failures of all the outputs: the call table, the recording
    // table and the provenance files. One is enough to keep the exit status from being zero.
    bool outputBroken = tableBroken;
    std::vector<WalkTableProvenance> provenances;
    // Only a table that was written and closed gets provenance, so none is left beside a table
    // that was set aside.
    if (tableWanted.kind == WalkTable::Kind::File && !tableBroken) {
        provenances.push_back({tableWanted.path, tableWanted.replace, false});
    }
    if (recordingsToFile) {
        std::string why, keptAs;
        if (writeRecordingTable(recordingsWanted, recordings, &keptAs, &why)) {
            provenances.push_back({recordingsWanted.path, recordingsWanted.replace, false});
        } else {
            console.say("cannot write the recording table " + displayPath(recordingsWanted.path) + ": " + why +
                        (keptAs.empty() || keptAs == recordingsWanted.path
                             ? std::string("; it is not saved")
                             : "; what was written is kept as " + displayPath(keptAs)));
            outputBroken = true;
        }
    }
    // What went to standard output has no path of its own, so its provenance is written only if
    // the request names one.
    if (!request.provenance.standardOutputPath.empty() && tableWanted.kind == WalkTable::Kind::StandardOutput) {
        provenances.push_back({request.provenance.standardOutputPath, false, true});
    }
    // An empty command line means that no provenance is wanted. A file that fails does not keep
    // the others from being written.
    if (!request.provenance.commandLine.empty()) {
        for (const WalkTableProvenance& p : provenances) {
            std::string path, why;
            if (!writeWalkProvenance(request, p, &path, &why)) {
                console.say("the provenance file " + displayPath(path) + " is not saved: " + why +
                            (why == std::strerror(EEXIST) ? " (it holds other bytes; batsift never replaces a file)"
                                                          : ""));
                outputBroken = true;
            }
        }
    }
    // Runs before finishWalks(), so that the client's summary comes ahead of the closing messages.
    client.walked(WalkSummary{streams.out, set, outcomes, excludedCount, outputFolder, console.seconds(), recordings});
    const int status = finishWalks(console, set, outcomes, guard, outputBroken, missingFrom);
    if (!shard) return status;
    // The shard has the last word on the status and is given the walk's own. tableBroken is tested
    // again because closing the table may have failed after whole was worked out.
    return shard->finish(set, outcomes, tallies, whole && !tableBroken, status, shardErrors, console);
}

}  // namespace batsift
