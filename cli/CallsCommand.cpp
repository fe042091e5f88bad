// batsift calls: the calls of every block of a source, as JSON Lines or CSV.
#include "BlockWalk.h"
#include "CallFormat.h"
#include "CommandLine.h"

namespace batsift {
namespace {

class CallsPrinter : public WalkObserver {
public:
    CallsPrinter(std::ostream& out, std::ostream& err, bool csv, uint64_t blockSize, const std::string& source)
        : out_(out), err_(err), csv_(csv), blockSize_(blockSize), source_(source) {
        if (csv_) out_ << callsCsvHeader();
    }
    void onBlock(uint64_t offset, const CallListPtr& calls) override {
        const uint64_t n = offset / blockSize_;
        out_ << (csv_ ? callsCsvRows(n, offset, calls) : callsJsonLine(n, offset, calls));
    }
    void onReadError(uint64_t offset, const std::string& error) override {
        err_ << "batsift: read error at byte " << offset << " of " << source_ << ": " << error
             << "; block skipped\n";
    }

private:
    std::ostream& out_;
    std::ostream& err_;
    bool csv_;
    uint64_t blockSize_;
    std::string source_;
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
    }
    int run(CommandIO& io) override {
        o_.parse();
        MemorySettingsStore store = walkSettings(io.persistentStore, o_);
        AnalysisRun run(store);
        if (!startWalk(run, o_, "/", io.err)) return 2;
        CallsPrinter printer(io.out, io.err, csv_, o_.blockSize, o_.source);
        WalkResult r = walkSource(run, store, 1, false, printer);
        io.out.flush();
        if (r.stats.shrank()) {
            io.err << "batsift: " << o_.source << " ended at byte " << r.stats.endedAt
                   << ", before its size at the start (" << r.stats.expectedEnd
                   << " bytes): it shrank or was replaced during the walk\n";
            return 1;
        }
        return r.stats.unreadable.empty() ? 0 : 1;
    }

private:
    WalkOptions o_;
    bool csv_ = false;
};

}  // namespace

std::unique_ptr<Command> makeCallsCommand() { return std::make_unique<CallsCommand>(); }

}  // namespace batsift
