#include "run/FolderWalk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "files/OutputFiles.h"
#include "files/OutputStreams.h"

namespace batsift {
namespace {

// What the messages of a walk say about how each source ended, and the exit
// status (see the header).
int finishWalks(WalkConsole& console, const SourceSet& set, const std::vector<SourceOutcome>& outcomes,
                const InterruptGuard& guard, bool outputBroken) {
    console.clearLine();
    auto stoppedAt = [&](const WalkResult& r, uint64_t bs) {
        return "stopped at byte " + std::to_string(r.continueFrom * bs) + " (block " + std::to_string(r.continueFrom) +
               "), every block before it is measured" + (r.writeFailed ? "" : " and its calls saved");
    };
    if (!set.folder) {
        const SourceOutcome& o = outcomes.front();
        if (o.state != SourceOutcome::State::Walked) return guard.requested() ? guard.exitStatus() : 1;
        const WalkResult& r = o.result;
        const std::string cont = "continue with --skip-blocks " + std::to_string(r.continueFrom);
        if (r.interrupted && guard.requested()) {
            console.say(std::string("interrupted by ") + guard.signalName() + ": " + stoppedAt(r, o.blockSize) + "; " +
                        cont);
        }
        if (r.writeFailed) console.say("the walk stopped after the failed write; mend the output folder and " + cont);
        if (r.interrupted && guard.requested()) return guard.exitStatus();
        if (outputBroken) return 1;
        return r.complete() && r.stats.unreadable.empty() && !r.stats.shrank() ? 0 : 1;
    }

    bool problem = outputBroken || !set.problems.empty();
    if (guard.requested()) console.say(std::string("interrupted by ") + guard.signalName());
    size_t notWalked = 0;
    std::string firstNotWalked;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const SourceOutcome& o = outcomes[i];
        const std::string path = displayPath(set.paths[i]);
        if (o.state == SourceOutcome::State::NotWalked) {
            if (notWalked++ == 0) firstNotWalked = path;
            problem = true;
            continue;
        }
        if (o.state == SourceOutcome::State::Unreadable) {
            problem = true;
            continue;
        }
        const WalkResult& r = o.result;
        if (!r.complete() || !r.stats.unreadable.empty() || r.stats.shrank()) problem = true;
        const std::string cont = "continue it with --skip-blocks " + std::to_string(r.continueFrom);
        if (r.writeFailed) {
            console.say(path + ": the walk stopped after the failed write; mend the output folder and " + cont);
        } else if (r.interrupted) {
            console.say(path + ": " + stoppedAt(r, o.blockSize) + "; " + cont);
        }
    }
    if (notWalked > 0) {
        console.say(std::to_string(notWalked) + (notWalked == 1 ? " recording" : " recordings") +
                    " not walked, from " + firstNotWalked + " on (in name order); the same command again walks the "
                    "folder anew, finding the files already written and writing none twice");
    }
    if (guard.requested()) return guard.exitStatus();
    return problem ? 1 : 0;
}

SourceOutcome walkedOutcome(const AnalysisRun& run, WalkResult result) {
    SourceOutcome o;
    o.state = SourceOutcome::State::Walked;
    o.result = std::move(result);
    o.blockSize = run.blockSize;
    o.startOffset = run.startOffset();
    o.outputPath = run.outputPath();
    o.format = run.outputFormat();
    return o;
}

std::string tablePartNotSaved(const std::string& path, const std::string& why) {
    return "table part " + path + " not saved: " + why;
}

}  // namespace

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
    if (o.skipBlocks > 0 && run.startOffset() >= end) {
        *error = "--skip-blocks " + std::to_string(o.skipBlocks) + " passes the end of " + displayPath(path) + " (" +
                 std::to_string(end) + " bytes, " + std::to_string((end + run.blockSize - 1) / run.blockSize) +
                 " blocks)";
        return false;
    }
    return true;
}

JobSplit splitJobs(unsigned jobs, const SourceSet& set) {
    JobSplit split;
    if (set.folder) split.parallel = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(set.paths.size())));
    split.perWalk = std::max(1u, jobs / split.parallel);
    return split;
}

bool walkedToTheEnd(const std::vector<SourceOutcome>& outcomes) {
    for (const SourceOutcome& o : outcomes) {
        if (o.state == SourceOutcome::State::NotWalked) return false;
        if (o.state == SourceOutcome::State::Walked && !o.result.complete()) return false;
    }
    return true;
}

int runFolderWalk(const FolderWalkRequest& request, WalkClient& client, ShardHooks* shard, WalkStreams& streams) {
    SourceSet set = request.set;
    const WalkTable& tableWanted = request.table;
    std::string error;
    std::vector<std::string> names;
    for (const std::string& p : set.paths) names.push_back(std::filesystem::path(p).stem().string());
    if (shard) {
        size_t begin = 0, end = set.paths.size();
        switch (shard->start(set, &begin, &end, streams.err)) {
            case ShardHooks::Start::Done: return 0;
            case ShardHooks::Start::Refused: return 2;
            case ShardHooks::Start::Walk: break;
        }
        set = set.slice(begin, end);
        names = std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(begin),
                                         names.begin() + static_cast<std::ptrdiff_t>(end));
    }
    SettingsStore& store = *request.store;

    // A lone source is started first: a source that cannot be used leaves
    // nothing behind. A folder's recordings start on their turn.
    std::unique_ptr<AnalysisRun> first;
    if (!set.folder) {
        first = std::make_unique<AnalysisRun>(store);
        if (!startSource(*first, set.paths[0], request.start, false, &error)) {
            streams.err << "batsift: " << error << "\n";
            return 2;
        }
        client.started(*first, names[0], false);
    }
    const std::string outputFolder = first ? first->outputPath() : request.start.outputFolder;
    if (request.checkOutputFolder && !checkOutputFolder(outputFolder, &error)) {
        streams.err << "batsift: output folder " << displayPath(outputFolder) << ": " << error << "\n";
        return 2;
    }
    TableFile table;
    const bool toFile = tableWanted.kind == WalkTable::Kind::File || tableWanted.kind == WalkTable::Kind::ShardPart;
    if (toFile) {
        const bool opened =
            tableWanted.kind == WalkTable::Kind::ShardPart
                ? table.openWhole(tableWanted.path, &error)
                : checkTablePath(tableWanted.path, request.source, tableWanted.replace, &error) &&
                      table.open(tableWanted.path, tableWanted.replace, &error);
        if (!opened || !table.append(tableWanted.header, &error)) {
            streams.err << "batsift: cannot write the call table " << displayPath(tableWanted.path) << ": " << error
                        << "\n";
            return 2;
        }
    }
    std::vector<double> weights(set.sizes_bytes.begin(), set.sizes_bytes.end());
    WalkConsole console(streams.err, request.progressLine && streams.errIsTerminal, weights, streams.afterBlock);
    for (const std::string& p : set.problems) console.say(p);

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
            streams.out.flush();
            if (streams.out) return true;
            const int err = streamError(streams.out);
            pipeClosed = err == EPIPE;
            if (!pipeClosed) {
                console.say(std::string("cannot write the calls to standard output: ") + std::strerror(err));
            }
            return false;
        },
        tableWanted.kind == WalkTable::Kind::StandardOutput ? tableWanted.header : "");
    OrderedText* tableText = tableWanted.kind == WalkTable::Kind::None ? nullptr : &rows;

    InterruptGuard guard;
    std::atomic<bool> writeFailed{false};
    std::vector<SourceOutcome> outcomes(set.paths.size());
    std::vector<SourceTally> tallies(set.paths.size());
    // In a folder a failed write stops every walk: the disk is likely full for all.
    auto stop = [&] { return guard.requested() || rows.broken() || (set.folder && writeFailed.load()); };
    const JobSplit split = splitJobs(request.jobs, set);
    forEachSource(set.paths.size(), split.parallel, stop, [&](size_t i) {
        std::unique_ptr<AnalysisRun> run = i == 0 && first ? std::move(first) : std::make_unique<AnalysisRun>(store);
        std::string why;
        if (set.folder) {
            if (!startSource(*run, set.paths[i], request.start, true, &why)) {
                console.say(why + "; skipped");
                tallies[i].error = why;
                outcomes[i].state = SourceOutcome::State::Unreadable;
                console.finished(i);
                rows.finish(i);
                return;
            }
            client.started(*run, names[i], true);
        }
        std::unique_ptr<SourceWalkReporter> reporter =
            client.reporter(SourceContext{console, *run, i, set.folder, tableText, tallies[i]});
        reporter->noteWriteFailuresIn(&writeFailed);
        WalkSettings ws;
        ws.jobs = split.perWalk;
        ws.saveOutputFiles = request.saveOutputFiles;
        ws.stop = stop;
        outcomes[i] = walkedOutcome(*run, walkSource(*run, store, ws, *reporter));
        reporter->finish();
        console.finished(i);
        rows.finish(i);
    });
    rows.flushPreamble();
    // A closed pipe is the reader's choice: no message, the status of a
    // program ended by SIGPIPE.
    if (pipeClosed) return 128 + SIGPIPE;
    console.clearLine();

    bool tableBroken = rows.broken();
    std::vector<std::string> shardErrors;
    if (tableBroken && !tableError.empty()) shardErrors.push_back(tablePartNotSaved(tableWanted.path, tableError));
    // A shard's table part is named only when the shard is walked whole.
    const bool whole = !tableBroken && !guard.requested() && walkedToTheEnd(outcomes);
    if (table.isOpen() && (whole || tableWanted.kind != WalkTable::Kind::ShardPart) && !tableBroken) {
        std::string why;
        if (!table.close(&why)) {
            console.say("cannot write the call table " + displayPath(tableWanted.path) + ": " + why +
                        (why == std::strerror(EEXIST) ? " with other contents; it is not replaced" : ""));
            shardErrors.push_back(tablePartNotSaved(tableWanted.path, why));
            tableBroken = true;
        }
    }
    client.walked(WalkSummary{streams.out, set, outcomes, outputFolder, console.seconds()});
    const int status = finishWalks(console, set, outcomes, guard, tableBroken);
    if (!shard) return status;
    return shard->finish(set, outcomes, tallies, whole && !tableBroken, status, shardErrors, console);
}

}  // namespace batsift
