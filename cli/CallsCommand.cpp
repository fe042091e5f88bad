// batsift calls: the calls of every block of a source, as JSON Lines or CSV.
#include <cerrno>
#include <cstring>

#include "CallFormat.h"
#include "CommandLine.h"
#include "OutputStreams.h"

namespace batsift {
namespace {

class CallsPrinter : public CommandReporter {
public:
    CallsPrinter(CommandIO& io, const AnalysisRun& run, bool csv) : CommandReporter(io, run, false), csv_(csv) {
        if (csv_) print(callsCsvHeader());
    }
    void blockMeasured(const MeasuredBlock& b) override {
        const uint64_t n = b.offset / run_.blockSize;
        print(csv_ ? callsCsvRows(n, b.offset, b.calls) : callsJsonLine(n, b.offset, b.calls));
    }
    // Standard output failed: the walk stops (quietly for a closed pipe).
    bool broken() const { return broken_; }
    bool pipeClosed() const { return pipeClosed_; }

private:
    void print(const std::string& text) {
        if (broken_) return;
        io_.out << text;
        io_.out.flush();
        if (io_.out) return;
        broken_ = true;
        const int err = streamError(io_.out);
        pipeClosed_ = err == EPIPE;
        if (!pipeClosed_) say(std::string("cannot write the calls to standard output: ") + std::strerror(err));
    }

    bool csv_;
    bool broken_ = false;
    bool pipeClosed_ = false;
};

class CallsCommand : public Command {
public:
    const char* name() const override { return "calls"; }
    const char* summary() const override { return "print the calls of every block of SOURCE"; }
    void define(CLI::App& sub) override {
        o_.defineSource(sub);
        o_.defineBlockSize(sub);
        o_.defineSkipAndSettings(sub);
        sub.add_flag("--csv", csv_, "one CSV row per call instead of one JSON object per block");
        sub.add_option("--jobs", jobsText_, "detector threads (default: all cores); the output is the same")
            ->option_text("N");
    }
    int run(CommandIO& io) override {
        o_.parse();
        const unsigned jobs = jobsOption(jobsText_);
        MemorySettingsStore store = walkSettings(io.persistentStore, o_);
        AnalysisRun run(store);
        if (!startWalk(run, o_, "/", io.err)) return 2;
        InterruptGuard guard;
        CallsPrinter printer(io, run, csv_);
        WalkSettings ws;
        ws.jobs = jobs;
        ws.saveOutputFiles = false;
        ws.stop = [&] { return guard.requested() || printer.broken(); };
        WalkResult r = walkSource(run, store, ws, printer);
        // A closed pipe is the reader's choice: no message, the status of a
        // program ended by SIGPIPE.
        if (printer.pipeClosed()) return 128 + SIGPIPE;
        return finishWalk(printer, r, run, guard, printer.broken());
    }

private:
    WalkOptions o_;
    bool csv_ = false;
    std::string jobsText_;
};

}  // namespace

std::unique_ptr<Command> makeCallsCommand() { return std::make_unique<CallsCommand>(); }

}  // namespace batsift
