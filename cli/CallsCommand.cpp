// batsift calls: the calls of every block of a source, or of every recording
// of a folder, as one table of JSON Lines or CSV.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "CallFormat.h"
#include "CommandLine.h"
#include "OutputStreams.h"

namespace batsift {
namespace {

class CallsPrinter : public CommandReporter {
public:
    CallsPrinter(WalkConsole& console, const AnalysisRun& run, size_t index, bool inFolder, bool csv,
                 OrderedText& out)
        : CommandReporter(console, run, index, inFolder), csv_(csv), out_(out), source_(CallSource::of(run.sourceInfo())) {}
    void blockMeasured(const MeasuredBlock& b) override {
        const uint64_t n = b.offset / run_.blockSize;
        out_.append(index_, csv_ ? callsCsvRows(source_, n, b.offset, b.calls) : callsJsonLine(source_, n, b.offset, b.calls));
    }

private:
    bool csv_;
    OrderedText& out_;
    CallSource source_;
};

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
        sub.add_option("--jobs", jobsText_,
                       "detector threads, or recordings of a folder walked at once (default: all cores); the output is "
                       "the same")
            ->option_text("N");
    }
    int run(CommandIO& io) override {
        o_.parse();
        const unsigned jobs = jobsOption(jobsText_);
        const SourceSet set = listSources(o_.source);
        if (set.folder && !o_.skipBlocksText.empty()) {
            throw UsageError{"--skip-blocks applies to one recording, not to a folder"};
        }
        if (set.folder && set.paths.empty() && set.problems.empty()) {
            throw UsageError{"no recordings (.wav, .flac, .w64, .raw) under " + displayPath(o_.source)};
        }
        MemorySettingsStore store = walkSettings(io.persistentStore, o_);
        std::vector<double> weights;
        for (const std::string& p : set.paths) {
            struct stat st {};
            weights.push_back(::stat(p.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0.0);
        }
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
        for (const std::string& p : set.problems) console.say(p);

        // Standard output failed: the walks stop (quietly for a closed pipe).
        bool pipeClosed = false;
        OrderedText out(
            set.paths.size(),
            [&](const std::string& text) {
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
        auto stop = [&] { return guard.requested() || out.broken(); };
        const unsigned parallel = set.folder ? std::min<unsigned>(jobs, static_cast<unsigned>(set.paths.size())) : 1;
        const unsigned perWalk = std::max(1u, jobs / std::max(parallel, 1u));
        forEachSource(set.paths.size(), parallel, stop, [&](size_t i) {
            std::unique_ptr<AnalysisRun> run = i == 0 && first ? std::move(first) : std::make_unique<AnalysisRun>(store);
            std::string error;
            if (set.folder && !startWalk(*run, set.paths[i], o_, "/", true, &error)) {
                console.say(error + "; skipped");
                outcomes[i].state = SourceOutcome::State::Unreadable;
            } else {
                CallsPrinter printer(console, *run, i, set.folder, csv_, out);
                WalkSettings ws;
                ws.jobs = perWalk;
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
        return finishWalks(console, set, outcomes, guard, out.broken());
    }

private:
    WalkOptions o_;
    bool csv_ = false;
    std::string jobsText_;
};

}  // namespace

std::unique_ptr<Command> makeCallsCommand() { return std::make_unique<CallsCommand>(); }

}  // namespace batsift
