// batsift calls: the calls of every block of a source, or of every recording
// of a folder (or of one shard of it), as one table of JSON Lines or CSV, on
// standard output or in a file.
#include "base/Utf8.h"
#include "cli/CallFormat.h"
#include "cli/Command.h"
#include "cli/ShardWalk.h"
#include "cli/SurveyOptions.h"
#include "cli/WalkOptions.h"
#include "run/FolderWalk.h"
#include "run/StaleTemporaries.h"
#include "run/WalkTables.h"
#include "files/OutputStreams.h"

namespace batsift {
namespace {

// Each block's calls as the table's text: a JSON object, or a CSV row per
// call, with their times and passes; the recording's review tables at its end.
class CallsPrinter : public SourceWalkReporter {
public:
    // Each printer keeps its own pass counter and review rows for its recording, while the table
    // text, the tally and the review files are references that must outlive it.
    CallsPrinter(const SourceContext& c, bool csv, TableDetectors table, ReviewFiles& review)
        : SourceWalkReporter(c.console, c.run, c.index, c.inFolder), csv_(csv), table_(table), out_(*c.table),
          tally_(c.tally), source_(CallSource::of(c.run.sourceInfo(), c.times.startTime, c.times.zone)),
          passes_(c.times.passes), review_(review), name_(c.name) {}
    // The count, the passes, the review rows and the text are all made from the same calls, events
    // and detector choice, so they agree on what a row is. The passes have to be worked out before
    // the text that prints them.
    void blockMeasured(const MeasuredBlock& b) override {
        const BlockEvents* ev = b.events.get();
        tally_.calls += callsCsvRowCount(b.calls, ev, table_);
        // The block's number follows from its byte offset: with 925696 bytes per block, offset
        // 1851392 is block 2.
        const uint64_t n = b.offset / run_.blockBytes();
        const std::vector<int> passes = blockPasses(source_, b.offset, b.calls, passes_, ev, table_);
        // Rows are gathered only when a review table is wanted; otherwise the list would grow with
        // the recording for nothing.
        if (review_.wanted()) {
            std::vector<ReviewCall> calls = reviewCallsOf(source_, n, b.offset, b.calls, ev, table_);
            reviewCalls_.insert(reviewCalls_.end(), calls.begin(), calls.end());
        }
        // The text is handed over with the recording's index and the block's number. The empty
        // file argument prints as null in the JSON, since this command saves no block files.
        out_.append(index_,
                    csv_ ? callsCsvRows(source_, n, b.offset, b.calls, "", ev, table_, passes)
                         : callsJsonLine(source_, n, b.offset, b.calls, "", ev, table_, passes),
                    n);
    }
    // A review table covers the whole recording, so it is written here from the gathered rows and
    // not block by block.
    void finish() override { review_.write(console_, name_, source_.path, reviewCalls_); }

private:
    bool csv_;
    TableDetectors table_;
    OrderedText& out_;
    SourceTally& tally_;
    CallSource source_;
    PassCounter passes_;
    ReviewFiles& review_;
    std::string name_;
    std::vector<ReviewCall> reviewCalls_;
};

// The command is also the client of its own walk: run checks the options and passes itself to
// runFolderWalk, which calls back into listed, reporter and walked. Those read members that run
// has filled, so they are of use only during run.
class CallsCommand : public Command, private WalkClient {
public:
    const char* name() const override { return "calls"; }
    const char* summary() const override { return "print the calls of every block of SOURCE"; }
    // The options are bound to members of this object, which must therefore outlive the parsing.
    // They only store text and flags here; run checks them.
    void define(CLI::App& sub) override {
        o_.defineSource(sub);
        o_.defineBlockSize(sub);
        o_.defineSourceOptions(sub);
        o_.defineSkipAndSettings(sub);
        o_.defineExclude(sub);
        o_.defineDetector(sub);
        sub.add_flag("--csv", csv_, "one CSV row per call instead of one JSON object per block");
        sub.add_option("--calls", callsFile_, "write the CSV table to FILE.csv, a new file, instead of standard output")
            ->option_text("FILE.csv");
        sub.add_flag("--force", force_, "let --calls and --recordings replace an existing file");
        survey_.define(sub, true);
        shard_.define(sub);
        sub.add_option("--jobs", jobsText_,
                       "detector threads, or recordings of a folder walked at once (default: all cores); the output is "
                       "the same")
            ->option_text("N");
    }
    // Clashing options are refused before runFolderWalk is called, so a usage error leaves no
    // table half written.
    int run(CommandIO& io) override {
        o_.parse();
        survey_.parse();
        FolderWalkRequest walk;
        walk.source = o_.source;
        walk.jobs = jobsOption(jobsText_);
        walk.set = listWalkSources(o_);
        walk.excludes = o_.excludes;
        // A named call table is CSV even without --csv. This has to come before the header is
        // chosen and before listed runs, as both read the flag.
        if (!callsFile_.empty()) csv_ = true;
        if (!survey_.provenance.empty() && !callsFile_.empty()) {
            throw UsageError{"--provenance is for a table on standard output; --calls " + displayPath(callsFile_) +
                             " gets its provenance beside it (" + displayPath(callsFile_) + ".json)"};
        }
        if (!survey_.provenance.empty()) {
            // Refused before the walk, as a taken table is: nothing is replaced.
            std::string why;
            // The false forbids replacing an existing file, even with --force. The refusal returns
            // 2 instead of throwing, so that it prints as a plain message without the pointer to
            // the help.
            if (!checkTablePath(survey_.provenance, o_.source, false, &why)) {
                io.err << "batsift: cannot write the provenance file " << displayPath(survey_.provenance) << ": "
                       << why << "\n";
                return 2;
            }
        }
        if (shard_.active() && !survey_.recordings.empty()) {
            throw UsageError{"--recordings does not apply to a shard: merge the shards' call tables"};
        }
        // Two options left out would compare equal, hence the test for an empty name first.
        if (!survey_.recordings.empty() && survey_.recordings == callsFile_) {
            throw UsageError{"--calls and --recordings name the same file"};
        }
        // --force is refused where it could replace nothing: when neither file is named, or when
        // the table is a shard's part.
        if (force_ && ((callsFile_.empty() && survey_.recordings.empty()) || shard_.writesManifest())) {
            throw UsageError{callsFile_.empty() ? "--force applies to --calls and --recordings"
                                                : "--force does not apply with --manifest: a shard's table part is never replaced"};
        }
        if (shard_.active()) shard_.check("calls", o_.source, callsFile_, walk.set.folder);
        // The walk holds only the address of this store, which must stay alive until runFolderWalk
        // returns.
        MemorySettingsStore store = walkSettings(io.persistentStore, o_);
        walk.store = &store;
        walk.start = o_.startOptions("/");
        walk.table.kind = callsFile_.empty()          ? WalkTable::Kind::StandardOutput
                          : shard_.writesManifest() ? WalkTable::Kind::ShardPart
                                                    : WalkTable::Kind::File;
        walk.table.path = callsFile_;
        walk.table.replace = force_;
        walk.table.header = csv_ ? callsCsvHeader(o_.table) : "";
        walk.eventsInTable = o_.table.events();
        if (shard_.writesManifest()) walk.alsoWritesTo = foldersOf({shard_.manifestPath()});
        survey_.apply(walk, io, store, force_, "every block is measured; no blocks are kept (calls writes no files)");
        // walked gets no stream of its own, so the address is kept for it; it is valid only as
        // long as io is.
        err_ = &io.err;
        WalkStreams streams{io.out, io.err, io.errIsTerminal, io.afterBlock, io.observer};
        const int status = runFolderWalk(walk, *this, shard_.active() ? &shard_ : nullptr, streams);
        // A failed review table turns only a success into 1; any other status from the walk is
        // kept.
        return status == 0 && reviewFailed_ ? 1 : status;
    }

private:
    // JSON must be UTF-8, file names need not be: said once, before the table.
    void listed(WalkConsole& console, const SourceSet& set) override {
        if (csv_) return;
        size_t count = 0;
        std::string first;
        for (const std::string& p : set.paths) {
            if (isValidUtf8(p)) continue;
            if (count++ == 0) first = p;
        }
        if (count == 0) return;
        // Only the first bad name is shown: with three of them the message adds "nor are 2 more".
        console.say("the name of " + displayPath(first) + " is not valid UTF-8" +
                    (count > 1 ? " (nor are " + std::to_string(count - 1) + " more)" : "") +
                    ": the JSON shows each byte of it that is not as U+FFFD (with --csv the names keep their bytes)");
    }
    // Every recording gets its own printer, but all of them report to the one review_.
    std::unique_ptr<SourceWalkReporter> reporter(const SourceContext& c) override {
        return std::make_unique<CallsPrinter>(c, csv_, o_.table, review_);
    }
    // A folder's recordings, each with how it fared, with the messages:
    // standard output is the table's.
    void walked(const WalkSummary& w) override {
        if (w.set.folder) *err_ << recordingSummary(w.recordings);
    }

    WalkOptions o_;
    ShardWalk shard_;
    SurveyOptions survey_;
    // Recordings of a folder may be walked at once, so the flag is atomic. It and survey_ are
    // declared before review_, whose constructor takes both.
    std::atomic<bool> reviewFailed_{false};
    ReviewFiles review_{survey_, reviewFailed_};
    bool csv_ = false, force_ = false;
    std::ostream* err_ = nullptr;
    std::string callsFile_, jobsText_;
};

}  // namespace

std::unique_ptr<Command> makeCallsCommand() { return std::make_unique<CallsCommand>(); }

}  // namespace batsift
