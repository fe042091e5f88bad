// batsift calls: the calls of every block of a source, or of every recording
// of a folder (or of one shard of it), as one table of JSON Lines or CSV, on
// standard output or in a file.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "base/Utf8.h"
#include "cli/CallFormat.h"
#include "cli/CommandLine.h"
#include "files/OutputStreams.h"
#include "cli/ShardWalk.h"

namespace batsift {
namespace {

class CallsPrinter : public CommandReporter {
public:
    CallsPrinter(WalkConsole& console, const AnalysisRun& run, size_t index, bool inFolder, bool csv,
                 OrderedText& out, ShardTally& tally)
        : CommandReporter(console, run, index, inFolder), csv_(csv), out_(out), tally_(tally),
          source_(CallSource::of(run.sourceInfo())) {}
    void blockMeasured(const MeasuredBlock& b) override {
        if (b.calls) tally_.calls += b.calls->size();
        const uint64_t n = b.offset / run_.blockSize;
        out_.append(index_, csv_ ? callsCsvRows(source_, n, b.offset, b.calls) : callsJsonLine(source_, n, b.offset, b.calls));
    }

private:
    bool csv_;
    OrderedText& out_;
    ShardTally& tally_;
    CallSource source_;
};

// JSON must be UTF-8, file names need not be: said once, before the table.
void sayNamesNotUtf8(WalkConsole& console, const SourceSet& set) {
    size_t count = 0;
    std::string first;
    for (const std::string& p : set.paths) {
        if (isValidUtf8(p)) continue;
        if (count++ == 0) first = p;
    }
    if (count == 0) return;
    console.say("the name of " + displayPath(first) + " is not valid UTF-8" +
                (count > 1 ? " (nor are " + std::to_string(count - 1) + " more)" : "") +
                ": the JSON shows each byte of it that is not as U+FFFD (with --csv the names keep their bytes)");
}

class CallsCommand : public Command {
public:
    const char* name() const override { return "calls"; }
    const char* summary() const override { return "print the calls of every block of SOURCE"; }
    void define(CLI::App& sub) override {
        o_.defineSource(sub);
        o_.defineBlockSize(sub);
        o_.defineSourceOptions(sub);
        o_.defineSkipAndSettings(sub);
        sub.add_flag("--csv", csv_, "one CSV row per call instead of one JSON object per block");
        sub.add_option("--calls", callsFile_, "write the CSV table to FILE.csv, a new file, instead of standard output")
            ->option_text("FILE.csv");
        sub.add_flag("--force", force_, "let --calls replace an existing file");
        shard_.define(sub);
        sub.add_option("--jobs", jobsText_,
                       "detector threads, or recordings of a folder walked at once (default: all cores); the output is "
                       "the same")
            ->option_text("N");
    }
    int run(CommandIO& io) override {
        o_.parse();
        const unsigned jobs = jobsOption(jobsText_);
        SourceSet set = listWalkSources(o_);
        if (!callsFile_.empty()) csv_ = true;
        if (force_ && (callsFile_.empty() || shard_.writesManifest())) {
            throw UsageError{callsFile_.empty() ? "--force applies to --calls"
                                                : "--force does not apply with --manifest: a shard's table part is never replaced"};
        }
        switch (shard_.start("calls", o_.source, callsFile_, set, io)) {
            case ShardWalk::Start::Done: return 0;
            case ShardWalk::Start::Refused: return 2;
            case ShardWalk::Start::Walk: break;
        }
        MemorySettingsStore store = walkSettings(io.persistentStore, o_);
        std::vector<double> weights(set.sizes_bytes.begin(), set.sizes_bytes.end());
        WalkConsole console(io, false, weights);

        // A lone source is started before anything is printed: a source that
        // cannot be used prints nothing on standard output.
        std::unique_ptr<AnalysisRun> first;
        if (!set.folder) {
            first = std::make_unique<AnalysisRun>(store);
            std::string error;
            if (!startWalk(*first, set.paths[0], o_, "/", false, &error)) {
                io.err << "batsift: " << error << "\n";
                return 2;
            }
        }
        removeStaleTemporaries(io.err, foldersOf({callsFile_, shard_.manifestPath()}));
        TableFile table;
        if (!callsFile_.empty()) {
            std::string error;
            if (!openCallTable(table, callsFile_, o_.source, shard_.writesManifest(), force_, &error)) {
                io.err << "batsift: cannot write the call table " << displayPath(callsFile_) << ": " << error << "\n";
                return 2;
            }
        }
        for (const std::string& p : set.problems) console.say(p);
        if (!csv_) sayNamesNotUtf8(console, set);

        // The table's output failed: the walks stop (quietly for a closed pipe).
        bool pipeClosed = false;
        std::string tableError;
        OrderedText out(
            set.paths.size(),
            [&](const std::string& text) {
                if (table.isOpen()) {
                    if (table.append(text, &tableError)) return true;
                    console.say("cannot write the call table " + displayPath(callsFile_) + ": " + tableError +
                                "; the walk stops here");
                    return false;
                }
                io.out << text;
                io.out.flush();
                if (io.out) return true;
                const int err = streamError(io.out);
                pipeClosed = err == EPIPE;
                if (!pipeClosed) console.say(std::string("cannot write the calls to standard output: ") + std::strerror(err));
                return false;
            },
            csv_ ? callsCsvHeader() : "");

        InterruptGuard guard;
        std::vector<SourceOutcome> outcomes(set.paths.size());
        std::vector<ShardTally> tallies(set.paths.size());
        auto stop = [&] { return guard.requested() || out.broken(); };
        const JobSplit split = splitJobs(jobs, set);
        forEachSource(set.paths.size(), split.parallel, stop, [&](size_t i) {
            std::unique_ptr<AnalysisRun> run = i == 0 && first ? std::move(first) : std::make_unique<AnalysisRun>(store);
            std::string error;
            if (set.folder && !startWalk(*run, set.paths[i], o_, "/", true, &error)) {
                console.say(error + "; skipped");
                tallies[i].error = error;
                outcomes[i].state = SourceOutcome::State::Unreadable;
            } else {
                CallsPrinter printer(console, *run, i, set.folder, csv_, out, tallies[i]);
                WalkSettings ws;
                ws.jobs = split.perWalk;
                ws.saveOutputFiles = false;
                ws.stop = stop;
                outcomes[i] = walkedOutcome(*run, walkSource(*run, store, ws, printer));
            }
            console.finished(i);
            out.finish(i);
        });
        out.flushPreamble();
        // A closed pipe is the reader's choice: no message, the status of a
        // program ended by SIGPIPE.
        if (pipeClosed) return 128 + SIGPIPE;
        bool outputBroken = out.broken();
        // A shard's table part is named only when the shard is walked whole.
        const bool whole = !outputBroken && !guard.requested() && ShardWalk::walkedWhole(outcomes);
        std::vector<std::string> shardErrors;
        if (outputBroken && !tableError.empty()) shardErrors.push_back(tablePartNotSaved(callsFile_, tableError));
        if (table.isOpen() && (whole || !shard_.writesManifest()) && !outputBroken &&
            !closeCallTable(table, callsFile_, console, shardErrors)) {
            outputBroken = true;
        }
        const int status = finishWalks(console, set, outcomes, guard, outputBroken);
        return shard_.finish(set, outcomes, tallies, whole && !outputBroken, status, shardErrors, console);
    }

private:
    WalkOptions o_;
    ShardWalk shard_;
    bool csv_ = false, force_ = false;
    std::string callsFile_, jobsText_;
};

}  // namespace

std::unique_ptr<Command> makeCallsCommand() { return std::make_unique<CallsCommand>(); }

}  // namespace batsift
