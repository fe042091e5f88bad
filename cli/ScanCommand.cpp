// batsift scan: writes the blocks kept (--keep) of a source (or of every
// recording of a folder) to numbered files, as the window's run does, at the
// full speed of the disk.
#include <cstdio>
#include <deque>
#include <optional>

#include "cli/CallFormat.h"
#include "cli/Command.h"
#include "cli/FileOptions.h"
#include "cli/ShardWalk.h"
#include "cli/SurveyOptions.h"
#include "cli/WalkOptions.h"
#include "run/RecordingNames.h"
#include "run/FolderWalk.h"
#include "run/StaleTemporaries.h"
#include "run/WalkTables.h"

namespace batsift {
namespace {

// The scan's messages, progress and call table. A block's rows name the file
// that holds it, and its file's name is known only once the file is written
// (a taken name moves the counter on): the rows of kept blocks wait for their
// file's report (which lists the blocks' offsets) and go out then, in source
// order, with an empty file when the blocks were not saved; the rows of
// blocks not kept (calls or events the keep rule passes over) have none.
class ScanReporter : public SourceWalkReporter {
public:
    ScanReporter(const SourceContext& c, TableDetectors detectors, ReviewFiles& review)
        : SourceWalkReporter(c.console, c.run, c.index, c.inFolder), table_(c.table), tally_(c.tally),
          source_(CallSource::of(c.run.sourceInfo(), c.times.startTime, c.times.zone)), detectors_(detectors),
          passes_(c.times.passes), review_(review), name_(c.name) {}

    // Counts the block's rows in the tally whether or not a table is written, then queues them. A
    // block without rows is never queued, so offsets in a later write report may match nothing in
    // waiting_.
    void blockMeasured(const MeasuredBlock& b) override {
        const BlockEvents* ev = b.events.get();
        const uint64_t rows = callsCsvRowCount(b.calls, ev, detectors_);
        tally_.calls += rows;
        // Done before the return below, so that passes_ is also given the blocks that have no
        // rows.
        const std::vector<int> passes = blockPasses(source_, b.offset, b.calls, passes_, ev, detectors_);
        if (rows == 0) return;
        if (review_.wanted()) {
            // Taken for every block with rows, kept or not: these are the calls of the whole
            // source, which finish() writes. The extracts' own tables are built from waiting_
            // instead.
            std::vector<ReviewCall> calls =
                reviewCallsOf(source_, b.offset / run_.blockBytes(), b.offset, b.calls, ev, detectors_);
            reviewCalls_.insert(reviewCalls_.end(), calls.begin(), calls.end());
        }
        // The queue is also filled when only review tables are wanted, because reviewExtract()
        // finds an extract's calls there.
        if (!table_ && !review_.wanted()) return;
        // A block that is not kept goes to no file: its rows have none.
        waiting_.push_back(
            Waiting{b.offset, b.calls, b.events, passes, b.kept ? std::nullopt : std::optional<std::string>("")});
        // Rows of a block not kept can go out at once if nothing waits ahead of them; behind a
        // kept block still without its file they stay queued.
        flush();
    }
    void fileWritten(const WriteReport& w) override {
        tally_.files.push_back(w.path);
        // Must come before place(): it picks the rows that have no file yet, and place() gives
        // them one and lets flush() drop them from the queue.
        reviewExtract(w);
        place(w, w.path);
    }
    void writeFailed(const WriteReport& w) override {
        SourceWalkReporter::writeFailed(w);
        if (!w.path.empty()) say("the scan stops here");
        place(w, "");
    }
    // The rows still waiting (blocks never written): with an empty file.
    void finish() override {
        // Rows whose file is already set keep it. Once the others have the empty name nothing
        // holds the queue back, and flush() empties it.
        for (Waiting& w : waiting_) {
            if (!w.file) w.file = "";
        }
        flush();
        review_.write(console_, name_, source_.path, reviewCalls_);
    }

private:
    // One block's rows until they can be written. The entry holds its own pointers to calls and
    // events, since the measured block it came from is gone by the time the file is reported.
    struct Waiting {
        uint64_t offset;
        CallListPtr calls;
        std::shared_ptr<const BlockEvents> events;
        std::vector<int> passes;
        // Three states: no value while the file is still awaited, an empty string for rows that
        // belong to no file, else the path of the file that holds the block.
        std::optional<std::string> file;
    };

    // The review tables of an extract: the calls of its blocks, with times
    // in it (its blocks follow one another from its first).
    void reviewExtract(const WriteReport& w) {
        if (!review_.wanted() || w.blockOffsets.empty()) return;
        const uint64_t first = w.blockOffsets.front();
        // Where the extract begins in the source, in seconds, at two bytes a sample: offset
        // 1000000 is sample 500000, which at 250000 samples a second gives 2.0. reviewCallsOf()
        // takes it to give times within the extract.
        const double origin = static_cast<double>(first / 2) / static_cast<double>(source_.sampleRate);
        std::vector<ReviewCall> calls;
        // The queue is in source order, so the calls collected are too, whatever the order of
        // blockOffsets.
        for (const Waiting& row : waiting_) {
            for (uint64_t off : w.blockOffsets) {
                // A row with a file set, even the empty one, is settled already and is not part of
                // this extract.
                if (row.offset != off || row.file) continue;
                std::vector<ReviewCall> c = reviewCallsOf(source_, off / run_.blockBytes(), off, row.calls,
                                                          row.events.get(), detectors_, origin);
                calls.insert(calls.end(), c.begin(), c.end());
            }
        }
        // The table is named after the file without folder and extension: "out/night_001.wav"
        // gives "night_001". Without a slash, npos + 1 is 0 and the whole name is taken. A dot in
        // first place is no extension, so ".wav" stays as it is.
        std::string stem = w.path.substr(w.path.find_last_of('/') + 1);
        if (const size_t dot = stem.find_last_of('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
        review_.write(console_, stem, w.path, calls);
    }
    // Gives the blocks of a write report their file, or the empty name after a failed write. Rows
    // already settled are left alone. Any row at the front of the queue that was waiting for this
    // report goes out at once, along with settled rows behind it.
    void place(const WriteReport& w, const std::string& file) {
        for (Waiting& row : waiting_) {
            for (uint64_t off : w.blockOffsets) {
                if (row.offset == off && !row.file) row.file = file;
            }
        }
        flush();
    }
    // Writes out rows from the front and stops at the first one still without a file, which keeps
    // the table in source order. If block 4 is kept and awaits its file while block 5 is not kept,
    // block 5 waits too; once 4 is placed, both go out.
    void flush() {
        while (!waiting_.empty() && waiting_.front().file) {
            const Waiting& row = waiting_.front();
            // The block's number in the source, counted from 0: with blocks of 1000 bytes, offset
            // 3000 is block 3.
            const uint64_t n = row.offset / run_.blockBytes();
            if (table_) {
                table_->append(index_,
                               callsCsvRows(source_, n, row.offset, row.calls, *row.file, row.events.get(), detectors_,
                                            row.passes),
                               n);
            }
            // Dropped also without a table, when the queue served the review tables alone. The
            // reference row is invalid from here on.
            waiting_.pop_front();
        }
    }

    // Null when no call table is written; flush() then only empties the queue.
    OrderedText* table_;
    SourceTally& tally_;
    CallSource source_;
    TableDetectors detectors_;
    PassCounter passes_;
    // Belongs to the command and is shared by the reporters of all its sources.
    ReviewFiles& review_;
    std::string name_;
    // Grows over the whole source and is written once, by finish().
    std::vector<ReviewCall> reviewCalls_;
    std::deque<Waiting> waiting_;
};

// Turns the options into a FolderWalkRequest and passes itself to runFolderWalk() as the client:
// started() sets up a run's file names, reporter() makes the source's ScanReporter, and walked()
// prints the summary. The members filled by run() must be set before that call, since these
// methods read them.
class ScanCommand : public Command, private WalkClient {
public:
    const char* name() const override { return "scan"; }
    const char* summary() const override { return "write the blocks with calls or events of SOURCE to numbered files (--keep)"; }
    void define(CLI::App& sub) override {
        o_.defineSource(sub);
        sub.add_option("-o", outputDir_,
                       "the output folder (default: beside the source; the home folder for a card; needed for a "
                       "folder SOURCE, outside it)")
            ->option_text("DIR");
        files_.define(sub);
        o_.defineBlockSize(sub);
        o_.defineSourceOptions(sub);
        o_.defineSkipAndSettings(sub);
        o_.defineExclude(sub);
        o_.defineKeep(sub);
        o_.defineDetector(sub);
        sub.add_option("--calls", callsFile_, "also write the calls as a CSV table, as the scan goes")
            ->option_text("FILE.csv");
        sub.add_flag("--force", force_, "let --calls and --recordings replace an existing file");
        survey_.define(sub, false);
        shard_.define(sub);
        sub.add_option("--jobs", jobsText_,
                       "detector threads, or recordings of a folder walked at once (default: all cores); the files "
                       "are the same")
            ->option_text("N");
    }
    int run(CommandIO& io) override {
        // The parsing comes first: the source, excludes, keep rule and table columns used below
        // are taken from o_ after it.
        o_.parse();
        format_ = files_.parse();
        survey_.parse();
        FolderWalkRequest walk;
        walk.source = o_.source;
        walk.jobs = jobsOption(jobsText_);
        walk.set = listWalkSources(o_);
        walk.excludes = o_.excludes;
        if (walk.set.folder) checkFolderOutput(outputDir_, o_.source);
        if (force_ && shard_.writesManifest()) {
            throw UsageError{"--force does not apply with --manifest: a shard's table part is never replaced"};
        }
        if (shard_.active() && !survey_.recordings.empty()) {
            throw UsageError{"--recordings does not apply to a shard: merge the shards' call tables"};
        }
        if (!survey_.recordings.empty() && survey_.recordings == callsFile_) {
            throw UsageError{"--calls and --recordings name the same file"};
        }
        if (force_ && callsFile_.empty() && survey_.recordings.empty()) {
            throw UsageError{"--force applies to --calls and --recordings"};
        }
        // Also stores the shard, command, folder and table path, which the shard's start()
        // compares with a manifest already there; so it has to precede the walk.
        if (shard_.active()) shard_.check("scan", o_.source, callsFile_, walk.set.folder);
        // walk keeps a pointer to this local, which therefore has to live until runFolderWalk()
        // has returned.
        MemorySettingsStore store = walkSettings(io.persistentStore, o_);
        walk.store = &store;
        walk.start = o_.startOptions(outputDir_);
        walk.saveOutputFiles = true;
        walk.checkOutputFolder = true;
        walk.progressLine = true;
        if (!callsFile_.empty()) {
            walk.table.kind = shard_.writesManifest() ? WalkTable::Kind::ShardPart : WalkTable::Kind::File;
            walk.table.path = callsFile_;
            walk.table.replace = force_;
            walk.table.header = callsCsvHeader(o_.table);
            walk.eventsInTable = o_.table.events();
        }
        walk.keep = o_.keep;
        if (shard_.writesManifest()) walk.alsoWritesTo = foldersOf({shard_.manifestPath()});
        survey_.apply(walk, io, store, force_,
                      "blocks with calls are kept as numbered files, consecutive ones together; blocks without calls "
                      "are not kept");
        WalkStreams streams{io.out, io.err, io.errIsTerminal, io.afterBlock, io.observer};
        // The hooks are passed for --manifest without --shard as well, since active() covers both;
        // otherwise the walk gets none.
        const int status = runFolderWalk(walk, *this, shard_.active() ? &shard_ : nullptr, streams);
        // A failed review table turns only a status of 0 into 1; any other status is passed on
        // unchanged.
        return status == 0 && reviewFailed_ ? 1 : status;
    }

private:
    // The prefix and format of a started run's files: --prefix alone for a
    // raw source or card given on its own (as always); the recording's file
    // name without its extension for a recording given without --prefix; in a
    // folder, every file's name after --prefix.
    void started(AnalysisRun& run, const std::string& name, bool inFolder) override {
        run.setPrefix(filesPrefix(files_.prefix, name, run.sourceInfo().isRecording(), inFolder));
        run.setOutputFormat(format_);
    }

    std::unique_ptr<SourceWalkReporter> reporter(const SourceContext& c) override {
        return std::make_unique<ScanReporter>(c, o_.table, review_);
    }

    // The summary on standard output: what was read, found and written, and
    // every range not read or not saved.
    void walked(const WalkSummary& w) override {
        const SourceSet& set = w.set;
        const std::vector<SourceOutcome>& outcomes = w.outcomes;
        const std::string& folder = w.outputFolder;
        const double secs = w.seconds;
        std::ostream& out = w.out;
        // Totals over the walked sources. Only the fields added up in the loop are set; lists such
        // as the unreadable ranges are printed for each source further down.
        RunStats all;
        double walked = 0;
        size_t walkedCount = 0, skipped = 0, damaged = 0;
        for (const SourceOutcome& o : outcomes) {
            if (o.state == SourceOutcome::State::Unreadable) ++skipped;
            if (o.state != SourceOutcome::State::Walked) continue;
            ++walkedCount;
            // A damaged recording was walked as well, so it is in both counts: 5 walked with 1
            // damaged means 4 without damage.
            if (!o.result.stats.damage.empty()) ++damaged;
            const RunStats& st = o.result.stats;
            all.blocksRead += st.blocksRead;
            all.blocksWithCalls += st.blocksWithCalls;
            all.calls += st.calls;
            all.eventsMeasured = all.eventsMeasured || st.eventsMeasured;
            all.blocksWithEvents += st.blocksWithEvents;
            all.events += st.events;
            all.blocksKeptForEvents += st.blocksKeptForEvents;
            all.filesWritten += st.filesWritten;
            all.filesAlreadyThere += st.filesAlreadyThere;
            // The bytes covered from the start offset on. The inner min keeps the unsigned
            // difference from wrapping: an end at 100 with a start offset of 500 counts 0, not a
            // huge number.
            walked += static_cast<double>(st.endedAt - std::min(st.endedAt, o.startOffset));
        }
        std::string head;
        if (set.folder) {
            std::string notes;
            // Leaves out counts of zero and opens the bracket with the first note: 2 unreadable
            // and 1 excluded give " (2 unreadable, 1 excluded". The closing bracket is added where
            // head is put together.
            auto note = [&](size_t n, const char* what) {
                if (n > 0) notes += (notes.empty() ? " (" : ", ") + std::to_string(n) + " " + what;
            };
            note(skipped, "unreadable");
            note(damaged, "damaged");
            note(set.passedOver.size(), "passed over");
            note(w.excluded, "excluded");
            head = std::to_string(walkedCount) + " of " + std::to_string(set.paths.size()) + " recordings walked" +
                   (notes.empty() ? "" : notes + ")") + ": ";
        }
        char rate[80];
        // MB are millions of bytes: 3000000000 bytes in 20 s print as "20.0 s, 150.0 MB/s". A time
        // of zero prints a rate of 0.0 instead of dividing by it.
        std::snprintf(rate, sizeof rate, "; %.1f s, %.1f MB/s\n", secs, secs > 0 ? walked / 1e6 / secs : 0.0);
        out << head << runMessages::summary(all, folder) << rate;
        if (set.folder) out << recordingSummary(w.recordings);
        if (review_.written() > 0) {
            out << review_.written() << " review " << (review_.written() == 1 ? "table" : "tables") << " written"
                << (survey_.raven.empty() ? "" : " (Raven: " + displayPath(survey_.raven) + ")")
                << (survey_.audacity.empty() ? "" : " (Audacity: " + displayPath(survey_.audacity) + ")") << "\n";
        }
        // outcomes and set.paths run in parallel, so index i means the same recording in both.
        for (size_t i = 0; i < outcomes.size(); ++i) {
            const SourceOutcome& o = outcomes[i];
            if (o.state != SourceOutcome::State::Walked) continue;
            const std::string of = set.folder ? " of " + displayPath(set.paths[i]) : "";
            for (const ByteRange& u : o.result.stats.unreadable) {
                out << "unreadable: " << runMessages::range(u.start, u.end, o.blockSize) << of << "\n";
            }
            // This w is a write report and hides the walk's summary of the same name inside the
            // loop.
            for (const WriteReport& w : o.result.notSaved) {
                out << "not saved: " << runMessages::range(w.sourceStart, w.sourceEnd, o.blockSize) << of << " ("
                       << w.error << ")\n";
            }
            if (!o.result.stats.damage.empty()) out << "damaged: " << o.result.stats.damage << of << "\n";
        }
        for (const PassedOver& p : set.passedOver) out << "passed over: " << passedOverText(p) << "\n";
        out.flush();
    }

    WalkOptions o_;
    ShardWalk shard_;
    FileOptions files_;
    SurveyOptions survey_;
    // Handed to review_ and read by run() after the walk. Atomic because recordings of a folder
    // can be walked, and so reported, on several threads at once.
    std::atomic<bool> reviewFailed_{false};
    // Built from survey_ and reviewFailed_, so it has to stay declared after both: members are
    // constructed in the order of their declaration.
    ReviewFiles review_{survey_, reviewFailed_};
    std::string outputDir_, callsFile_, jobsText_;
    bool force_ = false;
    std::optional<OutputFormat> format_;
};

}  // namespace

std::unique_ptr<Command> makeScanCommand() { return std::make_unique<ScanCommand>(); }

}  // namespace batsift
