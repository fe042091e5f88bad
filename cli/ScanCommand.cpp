// batsift scan: writes the blocks with calls of a source to numbered files, as
// the window's run does, at the full speed of the disk.
#include <cstdio>

#include "CallFormat.h"
#include "CommandLine.h"
#include "OutputFiles.h"
#include "OutputStreams.h"

namespace batsift {
namespace {

// The scan's messages, progress line and call table.
class ScanReporter : public CommandReporter {
public:
    ScanReporter(CommandIO& io, const AnalysisRun& run, TableFile* table, const std::string& tablePath)
        : CommandReporter(io, run, true), table_(table), tablePath_(tablePath) {}

    void blockMeasured(const MeasuredBlock& b) override {
        if (!table_ || tableBroken_) return;
        std::string error;
        if (!table_->append(callsCsvRows(b.offset / run_.blockSize, b.offset, b.calls), &error)) {
            tableBroken_ = true;
            say("cannot write the call table " + displayPath(tablePath_) + ": " + error + "; the scan stops here");
        }
    }
    void writeFailed(const WriteReport& w) override {
        CommandReporter::writeFailed(w);
        if (!w.path.empty()) say("the scan stops here");
    }
    bool tableBroken() const { return tableBroken_; }

private:
    TableFile* table_;
    std::string tablePath_;
    bool tableBroken_ = false;
};

class ScanCommand : public Command {
public:
    const char* name() const override { return "scan"; }
    const char* summary() const override { return "write the blocks with calls of SOURCE to numbered files"; }
    void define(CLI::App& sub) override {
        o_.defineSource(sub);
        sub.add_option("-o", outputDir_, "the output folder (default: beside the source; the home folder for a card)")
            ->option_text("DIR");
        sub.add_option("--prefix", prefix_, "the first part of every file name")->option_text("P");
        o_.defineBlockSize(sub);
        o_.defineSkipAndSettings(sub);
        sub.add_option("--calls", callsFile_, "also write the calls as a CSV table, as the scan goes")
            ->option_text("FILE.csv");
        sub.add_flag("--force", force_, "let --calls replace an existing file");
        sub.add_option("--jobs", jobsText_, "detector threads (default: all cores); the files are the same")
            ->option_text("N");
    }
    int run(CommandIO& io) override {
        o_.parse();
        if (prefix_.find('/') != std::string::npos) {
            throw UsageError{"--prefix must not contain '/': files go into the output folder only"};
        }
        const unsigned jobs = jobsOption(jobsText_);
        MemorySettingsStore store = walkSettings(io.persistentStore, o_);
        AnalysisRun run(store);
        run.setPrefix(prefix_);
        if (!startWalk(run, o_, outputDir_, io.err)) return 2;
        const std::string folder = run.outputPath();
        std::string error;
        if (!checkOutputFolder(folder, &error)) {
            io.err << "batsift: output folder " << displayPath(folder) << ": " << error << "\n";
            return 2;
        }
        TableFile table;
        if (!callsFile_.empty()) {
            if (!checkTablePath(callsFile_, o_.source, force_, &error) || !table.open(callsFile_, force_, &error) ||
                !table.append(callsCsvHeader(), &error)) {
                io.err << "batsift: cannot write the call table " << displayPath(callsFile_) << ": " << error << "\n";
                return 2;
            }
        }
        InterruptGuard guard;
        ScanReporter reporter(io, run, callsFile_.empty() ? nullptr : &table, callsFile_);
        WalkSettings ws;
        ws.jobs = jobs;
        ws.saveOutputFiles = true;
        ws.stop = [&] { return guard.requested() || reporter.tableBroken(); };
        WalkResult r = walkSource(run, store, ws, reporter);
        reporter.clearLine();

        bool tableFailed = reporter.tableBroken();
        if (table.isOpen() && !table.close(&error) && !tableFailed) {
            reporter.say("cannot write the call table " + displayPath(callsFile_) + ": " + error);
            tableFailed = true;
        }
        summary(io, r, run, reporter.seconds());
        return finishWalk(reporter, r, run, guard, tableFailed);
    }

private:
    static void summary(CommandIO& io, const WalkResult& r, const AnalysisRun& run, double secs) {
        const RunStats& st = r.stats;
        const double walked = static_cast<double>(st.endedAt - std::min(st.endedAt, run.startOffset()));
        char rate[80];
        std::snprintf(rate, sizeof rate, "; %.1f s, %.1f MB/s\n", secs, secs > 0 ? walked / 1e6 / secs : 0.0);
        io.out << runMessages::summary(st, run.outputPath()) << rate;
        for (const ByteRange& u : st.unreadable) {
            io.out << "unreadable: " << runMessages::range(u.start, u.end, run.blockSize) << "\n";
        }
        for (const WriteReport& w : r.notSaved) {
            io.out << "not saved: " << runMessages::range(w.sourceStart, w.sourceEnd, run.blockSize) << " (" << w.error
                   << ")\n";
        }
        io.out.flush();
    }

    WalkOptions o_;
    std::string outputDir_, prefix_, callsFile_, jobsText_;
    bool force_ = false;
};

}  // namespace

std::unique_ptr<Command> makeScanCommand() { return std::make_unique<ScanCommand>(); }

}  // namespace batsift
