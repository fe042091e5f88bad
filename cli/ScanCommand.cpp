// batsift scan: writes the blocks with calls of a source (or of every
// recording of a folder) to numbered files, as the window's run does, at the
// full speed of the disk.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <deque>
#include <filesystem>

#include "cli/CallFormat.h"
#include "cli/CommandLine.h"
#include "files/OutputFiles.h"
#include "files/OutputStreams.h"
#include "files/WrittenMap.h"
#include "cli/ShardWalk.h"

namespace batsift {
namespace {

// The scan's messages, progress and call table. A block's rows name the file
// that holds it, and its file's name is known only once the file is written
// (a taken name moves the counter on): the rows of blocks with calls wait for
// their file's report (which lists the blocks' offsets) and go out then, in
// source order, with an empty file when the blocks were not saved.
class ScanReporter : public CommandReporter {
public:
    ScanReporter(WalkConsole& console, const AnalysisRun& run, size_t index, bool inFolder, OrderedText* table,
                 std::atomic<bool>& writeFailed, ShardTally& tally)
        : CommandReporter(console, run, index, inFolder), table_(table), writeFailed_(writeFailed), tally_(tally),
          source_(CallSource::of(run.sourceInfo())) {}

    void blockMeasured(const MeasuredBlock& b) override {
        if (b.calls) tally_.calls += b.calls->size();
        if (!table_ || !b.calls || b.calls->empty()) return;
        waiting_.push_back(Waiting{b.offset, b.calls, std::nullopt});
    }
    void fileWritten(const WriteReport& w) override {
        tally_.files.push_back(w.path);
        place(w, w.path);
    }
    void writeFailed(const WriteReport& w) override {
        CommandReporter::writeFailed(w);
        if (!w.path.empty()) say("the scan stops here");
        writeFailed_ = true;
        place(w, "");
    }
    // The rows still waiting (blocks never written): with an empty file.
    void finish() {
        for (Waiting& w : waiting_) {
            if (!w.file) w.file = "";
        }
        flush();
    }

private:
    struct Waiting {
        uint64_t offset;
        CallListPtr calls;
        std::optional<std::string> file;
    };

    void place(const WriteReport& w, const std::string& file) {
        for (Waiting& row : waiting_) {
            for (uint64_t off : w.blockOffsets) {
                if (row.offset == off && !row.file) row.file = file;
            }
        }
        flush();
    }
    void flush() {
        while (!waiting_.empty() && waiting_.front().file) {
            const Waiting& row = waiting_.front();
            table_->append(index_, callsCsvRows(source_, row.offset / run_.blockSize, row.offset, row.calls, *row.file));
            waiting_.pop_front();
        }
    }

    OrderedText* table_;
    std::atomic<bool>& writeFailed_;
    ShardTally& tally_;
    CallSource source_;
    std::deque<Waiting> waiting_;
};

class ScanCommand : public Command {
public:
    const char* name() const override { return "scan"; }
    const char* summary() const override { return "write the blocks with calls of SOURCE to numbered files"; }
    void define(CLI::App& sub) override {
        o_.defineSource(sub);
        sub.add_option("-o", outputDir_,
                       "the output folder (default: beside the source; the home folder for a card; needed for a "
                       "folder SOURCE, outside it)")
            ->option_text("DIR");
        sub.add_option("--prefix", prefix_,
                       "the first part of every file name (default: a recording's name; put before each recording's "
                       "name for a folder)")
            ->option_text("P");
        sub.add_option("--format", formatText_, "the files: raw (no header) or wav (with GUANO metadata); default: raw "
                                                "for raw sources and cards, wav for recordings")
            ->option_text("raw|wav");
        o_.defineBlockSize(sub);
        o_.defineSourceOptions(sub);
        o_.defineSkipAndSettings(sub);
        sub.add_option("--calls", callsFile_, "also write the calls as a CSV table, as the scan goes")
            ->option_text("FILE.csv");
        sub.add_flag("--force", force_, "let --calls replace an existing file");
        shard_.define(sub);
        sub.add_option("--jobs", jobsText_,
                       "detector threads, or recordings of a folder walked at once (default: all cores); the files "
                       "are the same")
            ->option_text("N");
    }
    int run(CommandIO& io) override {
        o_.parse();
        if (prefix_.find('/') != std::string::npos) {
            throw UsageError{"--prefix must not contain '/': files go into the output folder only"};
        }
        std::optional<OutputFormat> format;
        if (formatText_ == "raw") {
            format = OutputFormat::Raw;
        } else if (formatText_ == "wav") {
            format = OutputFormat::Wav;
        } else if (!formatText_.empty()) {
            throw UsageError{"--format takes raw or wav, not '" + formatText_ + "'"};
        }
        const unsigned jobs = jobsOption(jobsText_);
        SourceSet set = listWalkSources(o_);
        if (set.folder) {
            if (outputDir_.empty()) throw UsageError{"a folder SOURCE needs -o DIR, a folder outside it"};
            if (pathInside(outputDir_, o_.source)) {
                throw UsageError{"-o " + displayPath(outputDir_) + " lies inside " + displayPath(o_.source) +
                                 ": the next walk of the folder would take its files for recordings"};
            }
        }
        if (force_ && shard_.writesManifest()) {
            throw UsageError{"--force does not apply with --manifest: a shard's table part is never replaced"};
        }
        switch (shard_.start("scan", o_.source, callsFile_, set, io)) {
            case ShardWalk::Start::Done: return 0;
            case ShardWalk::Start::Refused: return 2;
            case ShardWalk::Start::Walk: break;
        }
        MemorySettingsStore store = walkSettings(io.persistentStore, o_);
        std::vector<double> weights(set.sizes_bytes.begin(), set.sizes_bytes.end());

        // A lone source is started first: a source that cannot be used leaves
        // nothing behind. A folder's recordings start on their turn.
        std::unique_ptr<AnalysisRun> first;
        std::string error;
        if (!set.folder) {
            first = std::make_unique<AnalysisRun>(store);
            if (!startWalk(*first, set.paths[0], o_, outputDir_, false, &error)) {
                io.err << "batsift: " << error << "\n";
                return 2;
            }
            configure(*first, false, format);
        }
        const std::string folder = first ? first->outputPath() : outputDir_;
        if (!checkOutputFolder(folder, &error)) {
            io.err << "batsift: output folder " << displayPath(folder) << ": " << error << "\n";
            return 2;
        }
        std::vector<std::string> written = foldersOf({callsFile_, shard_.manifestPath()});
        written.insert(written.begin(), folder);
        removeStaleTemporaries(io.err, written);
        // Blocks that the folder's files hold already are not written again.
        const std::shared_ptr<WrittenMap> map = WrittenMap::load(folder);
        auto useMap = [&](AnalysisRun& run) {
            run.useWrittenMap(map, identifySource(run.sourcePath(), run.sourceInfo().channel));
        };
        if (first) useMap(*first);
        TableFile table;
        if (!callsFile_.empty()) {
            if (!openCallTable(table, callsFile_, o_.source, shard_.writesManifest(), force_, &error) ||
                !table.append(callsCsvHeader(), &error)) {
                io.err << "batsift: cannot write the call table " << displayPath(callsFile_) << ": " << error << "\n";
                return 2;
            }
        }
        WalkConsole console(io, true, weights);
        for (const std::string& p : set.problems) console.say(p);
        bool tableFailed = false;
        std::vector<std::string> shardErrors;
        OrderedText rows(set.paths.size(), [&](const std::string& text) {
            std::string why;
            if (table.append(text, &why)) return true;
            tableFailed = true;
            console.say("cannot write the call table " + displayPath(callsFile_) + ": " + why + "; the scan stops here");
            shardErrors.push_back(tablePartNotSaved(callsFile_, why));
            return false;
        });

        InterruptGuard guard;
        std::atomic<bool> writeFailed{false};
        std::vector<SourceOutcome> outcomes(set.paths.size());
        std::vector<ShardTally> tallies(set.paths.size());
        // In a folder a failed write stops every walk: the disk is likely full for all.
        auto stop = [&] { return guard.requested() || rows.broken() || (set.folder && writeFailed.load()); };
        const JobSplit split = splitJobs(jobs, set);
        forEachSource(set.paths.size(), split.parallel, stop, [&](size_t i) {
            std::unique_ptr<AnalysisRun> run = i == 0 && first ? std::move(first) : std::make_unique<AnalysisRun>(store);
            std::string why;
            if (set.folder) {
                if (!startWalk(*run, set.paths[i], o_, outputDir_, true, &why)) {
                    console.say(why + "; skipped");
                    tallies[i].error = why;
                    outcomes[i].state = SourceOutcome::State::Unreadable;
                    console.finished(i);
                    rows.finish(i);
                    return;
                }
                configure(*run, true, format);
                useMap(*run);
            }
            ScanReporter reporter(console, *run, i, set.folder, callsFile_.empty() ? nullptr : &rows, writeFailed,
                                  tallies[i]);
            WalkSettings ws;
            ws.jobs = split.perWalk;
            ws.saveOutputFiles = true;
            ws.stop = stop;
            outcomes[i] = walkedOutcome(*run, walkSource(*run, store, ws, reporter));
            reporter.finish();
            console.finished(i);
            rows.finish(i);
        });
        if (!map->problem().empty()) {
            console.say("the map of written blocks " + displayPath(map->path()) + ": " + map->problem() +
                        "; a later run into the folder may write blocks again that are written now");
        }
        console.clearLine();

        // A shard's table part is named only when the shard is walked whole.
        const bool whole = !tableFailed && !guard.requested() && ShardWalk::walkedWhole(outcomes);
        if (table.isOpen() && (whole || !shard_.writesManifest()) && !tableFailed &&
            !closeCallTable(table, callsFile_, console, shardErrors)) {
            tableFailed = true;
        }
        summary(io, set, outcomes, folder, console.seconds());
        const int status = finishWalks(console, set, outcomes, guard, tableFailed);
        return shard_.finish(set, outcomes, tallies, whole && !tableFailed, status, shardErrors, console);
    }

private:
    // The prefix and format of a started run's files: --prefix alone for a
    // raw source or card given on its own (as always); the recording's file
    // name without its extension for a recording given without --prefix; in a
    // folder, every file's name after --prefix.
    void configure(AnalysisRun& run, bool inFolder, std::optional<OutputFormat> format) const {
        const std::string name = std::filesystem::path(run.sourcePath()).stem().string();
        if (inFolder) {
            run.setPrefix(prefix_ + name);
        } else if (prefix_.empty() && run.sourceInfo().isRecording()) {
            run.setPrefix(name);
        } else {
            run.setPrefix(prefix_);
        }
        run.setOutputFormat(format);
    }

    static void summary(CommandIO& io, const SourceSet& set, const std::vector<SourceOutcome>& outcomes,
                        const std::string& folder, double secs) {
        RunStats all;
        double walked = 0;
        size_t walkedCount = 0, skipped = 0;
        for (const SourceOutcome& o : outcomes) {
            if (o.state == SourceOutcome::State::Unreadable) ++skipped;
            if (o.state != SourceOutcome::State::Walked) continue;
            ++walkedCount;
            const RunStats& st = o.result.stats;
            all.blocksRead += st.blocksRead;
            all.blocksWithCalls += st.blocksWithCalls;
            all.calls += st.calls;
            all.filesWritten += st.filesWritten;
            all.filesAlreadyThere += st.filesAlreadyThere;
            walked += static_cast<double>(st.endedAt - std::min(st.endedAt, o.startOffset));
        }
        std::string head;
        if (set.folder) {
            head = std::to_string(walkedCount) + " of " + std::to_string(set.paths.size()) + " recordings walked" +
                   (skipped ? " (" + std::to_string(skipped) + " unreadable)" : "") + ": ";
        }
        char rate[80];
        std::snprintf(rate, sizeof rate, "; %.1f s, %.1f MB/s\n", secs, secs > 0 ? walked / 1e6 / secs : 0.0);
        io.out << head << runMessages::summary(all, folder) << rate;
        for (size_t i = 0; i < outcomes.size(); ++i) {
            const SourceOutcome& o = outcomes[i];
            if (o.state != SourceOutcome::State::Walked) continue;
            const std::string of = set.folder ? " of " + displayPath(set.paths[i]) : "";
            for (const ByteRange& u : o.result.stats.unreadable) {
                io.out << "unreadable: " << runMessages::range(u.start, u.end, o.blockSize) << of << "\n";
            }
            for (const WriteReport& w : o.result.notSaved) {
                io.out << "not saved: " << runMessages::range(w.sourceStart, w.sourceEnd, o.blockSize) << of << " ("
                       << w.error << ")\n";
            }
        }
        io.out.flush();
    }

    WalkOptions o_;
    ShardWalk shard_;
    std::string outputDir_, prefix_, formatText_, callsFile_, jobsText_;
    bool force_ = false;
};

}  // namespace

std::unique_ptr<Command> makeScanCommand() { return std::make_unique<ScanCommand>(); }

}  // namespace batsift
