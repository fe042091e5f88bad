// batsift scan: writes the blocks with calls of a source to numbered files, as
// the window's run does, at the full speed of the disk.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "BlockWalk.h"
#include "CallFormat.h"
#include "CommandLine.h"
#include "OutputFiles.h"

namespace batsift {
namespace {

// Progress on a terminal and the scan's call table.
class ScanReporter : public WalkObserver {
public:
    ScanReporter(std::ostream& err, bool terminal, const AnalysisRun& run, const std::string& source)
        : err_(err), terminal_(terminal), run_(run), source_(source), started_(Clock::now()) {}

    void onBlock(uint64_t offset, const CallListPtr& calls) override {
        if (wantCalls) callsCsv += callsCsvRows(offset / run_.blockSize, offset, calls);
    }
    void onFile(const WriteReport& report) override {
        if (report.ok) return;
        clearLine();
        err_ << "batsift: cannot write " << report.path << ": " << report.error << "; source "
             << rangeText(report.sourceStart, report.sourceEnd, run_.blockSize)
             << " not saved; the scan stops here\n";
    }
    void onReadError(uint64_t offset, const std::string& error) override {
        clearLine();
        err_ << "batsift: read error at byte " << offset << " of " << source_ << ": " << error
             << "; block skipped, the scan goes on\n";
    }
    void onProgress(const WalkStats& st, uint64_t /*position*/) override {
        if (!terminal_) return;
        const auto now = Clock::now();
        if (now - lastDraw_ < std::chrono::milliseconds(200)) return;
        lastDraw_ = now;
        const double secs = seconds();
        const double total = static_cast<double>(run_._fileSize);
        const double done = static_cast<double>(st.bytesRead);
        const double pct = total > 0 ? 100.0 * done / total : 100.0;
        const double mbps = secs > 0 ? done / 1e6 / secs : 0.0;
        const double left = (mbps > 0 && total > done) ? (total - done) / 1e6 / mbps : 0.0;
        char line[200];
        std::snprintf(line, sizeof line, "\r%5.1f%%  %7.1f MB/s  calls %" PRIu64 "  files %" PRIu64 "  %02d:%02d left ",
                      pct, mbps, st.calls, st.filesWritten, static_cast<int>(left) / 60, static_cast<int>(left) % 60);
        err_ << line << std::flush;
        drawn_ = true;
    }
    void clearLine() {
        if (drawn_) err_ << "\r" << std::string(70, ' ') << "\r";
        drawn_ = false;
    }
    double seconds() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

    bool wantCalls = false;
    std::string callsCsv;

private:
    using Clock = std::chrono::steady_clock;
    std::ostream& err_;
    bool terminal_;
    const AnalysisRun& run_;
    std::string source_;
    Clock::time_point started_;
    Clock::time_point lastDraw_{};
    bool drawn_ = false;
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
        sub.add_option("--calls", callsFile_, "also write the calls as a CSV table")->option_text("FILE.csv");
        sub.add_option("--jobs", jobsText_, "detector threads (default: all cores)")->option_text("N");
    }
    int run(CommandIO& io) override {
        o_.parse();
        if (prefix_.find('/') != std::string::npos) {
            throw UsageError{"--prefix must not contain '/': files go into the output folder only"};
        }
        const unsigned jobs = jobsText_.empty()
                                  ? std::max(1u, std::thread::hardware_concurrency())
                                  : static_cast<unsigned>(wholeNumberOption("--jobs", jobsText_, 1, 256, "a number from 1 to 256"));
        MemorySettingsStore store = walkSettings(io.persistentStore, o_);
        AnalysisRun run(store);
        run.setPrefix(prefix_);
        if (!startWalk(run, o_, outputDir_, io.err)) return 2;
        std::string error;
        if (!checkOutputFolder(run.outputPath(), &error)) {
            io.err << "batsift: output folder " << run.outputPath() << ": " << error << "\n";
            return 2;
        }
        ScanReporter reporter(io.err, io.errIsTerminal, run, o_.source);
        reporter.wantCalls = !callsFile_.empty();
        WalkResult r = walkSource(run, store, jobs, true, reporter);
        reporter.clearLine();

        int status = 0;
        if (!callsFile_.empty()) {
            std::string csv = callsCsvHeader() + reporter.callsCsv;
            if (!writeFileAtomically(callsFile_, reinterpret_cast<const uint8_t*>(csv.data()), csv.size(), &error)) {
                io.err << "batsift: cannot write " << callsFile_ << ": " << error << "\n";
                status = 1;
            }
        }
        const double secs = reporter.seconds();
        const WalkStats& st = r.stats;
        char line[300];
        std::snprintf(line, sizeof line,
                      "%" PRIu64 " blocks read, %" PRIu64 " with calls, %" PRIu64 " calls; %" PRIu64
                      " files written to %s; %.1f s, %.1f MB/s\n",
                      st.blocksRead, st.blocksWithCalls, st.calls, st.filesWritten, run.outputPath().c_str(), secs,
                      secs > 0 ? static_cast<double>(st.bytesRead) / 1e6 / secs : 0.0);
        io.out << line;
        for (const auto& [a, b] : st.unreadable) io.out << "unreadable: " << rangeText(a, b, run.blockSize) << "\n";
        if (r.writeFailed) {
            io.out << "not saved: " << rangeText(r.failedWrite.sourceStart, r.failedWrite.sourceEnd, run.blockSize)
                   << " (" << r.failedWrite.error << ")\n";
            status = 1;
        }
        if (!st.unreadable.empty()) status = 1;
        if (st.shrank() && !r.writeFailed) {
            io.err << "batsift: " << o_.source << " ended at byte " << st.endedAt << ", before its size at the start ("
                   << st.expectedEnd << " bytes): it shrank or was replaced during the scan\n";
            status = 1;
        }
        return status;
    }

private:
    WalkOptions o_;
    std::string outputDir_, prefix_, callsFile_, jobsText_;
};

}  // namespace

std::unique_ptr<Command> makeScanCommand() { return std::make_unique<ScanCommand>(); }

}  // namespace batsift
