// What the headless commands share: their interface, the options of a walk
// over a source, and the texts of their messages.
//
// A command declares its options on a CLI11 subcommand (define) and runs once
// the arguments are parsed (run). Option values arrive as text and are checked
// by the command itself, so that every error names the option and what it
// takes. Exit status: 0 success, 1 the work ran but something failed on the
// way (a read or write error), 2 bad usage or an input that cannot be used
// (nothing was done).
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "AnalysisRun.h"
#include "BlockWalk.h"
#include "Interruption.h"
#include "SettingsStore.h"

namespace batsift {

// A usage error: printed as "batsift: MESSAGE (see 'batsift help')", exit 2.
struct UsageError {
    std::string message;
};

struct CommandIO {
    std::ostream& out;
    std::ostream& err;
    SettingsStore& persistentStore;
    bool errIsTerminal = false;
    // Called by a walk after each block (tests use it to interrupt at a chosen block).
    std::function<void(const RunStats&)> afterBlock;
};

class Command {
public:
    virtual ~Command() = default;
    virtual const char* name() const = 0;
    virtual const char* summary() const = 0;
    // Declares the options on the command's own subcommand.
    virtual void define(CLI::App& sub) = 0;
    // Runs after parsing; throws UsageError for a bad value.
    virtual int run(CommandIO& io) = 0;
};

std::unique_ptr<Command> makeCallsCommand();
std::unique_ptr<Command> makeScanCommand();
std::unique_ptr<Command> makeSonagramCommand();
std::unique_ptr<Command> makeSettingsCommand();

constexpr uint64_t kDefaultBlockSize = 925696;

// The text of an option's value as a whole number in [lo, hi]; a UsageError
// "OPTION takes WHAT, not 'TEXT'" otherwise.
uint64_t wholeNumberOption(const std::string& option, const std::string& text, uint64_t lo, uint64_t hi,
                           const char* what);

// The value of --jobs: 1 to 256, or all cores when not given.
unsigned jobsOption(const std::string& text);

// Options of a walk over one source (calls, scan, sonagram).
struct WalkOptions {
    std::string source;
    std::string blockSizeText;
    std::string skipBlocksText;
    std::vector<std::string> setTexts;

    // Checked values, after parse().
    uint64_t blockSize = kDefaultBlockSize;
    int64_t skipBlocks = 0;
    std::vector<std::pair<std::string, std::string>> sets;

    void defineSource(CLI::App& sub);
    void defineBlockSize(CLI::App& sub);
    void defineSkipAndSettings(CLI::App& sub);
    // Checks the texts; throws UsageError.
    void parse();
};

// The settings of a walk: the persistent store's values, "zfthreshold" 1.5 as
// a run start sets it (without writing the store), then each --set.
MemorySettingsStore walkSettings(const SettingsStore& persistent, const WalkOptions& o);

// The user's home folder ($HOME, else "/").
std::string homeFolder();

// Opens the source as a run start does; false (and a message on err) when it
// cannot be used: unopenable, or the skip count passes its end.
bool startWalk(AnalysisRun& run, const WalkOptions& o, const std::string& outputDir, std::ostream& err);


// What a walking command tells on standard error as the walk goes: unreadable
// pieces, a source that went away or shrank, failed writes (the run's
// messages), and on a terminal a progress line. Subclasses add their output.
class CommandReporter : public WalkReporter {
public:
    CommandReporter(CommandIO& io, const AnalysisRun& run, bool progressLine);

    void unreadable(const ByteRange& r, const std::string& error) override;
    void sourceGone(uint64_t offset, const std::string& error) override;
    void sourceShrank(uint64_t endedAt, uint64_t expectedEnd) override;
    void writeFailed(const WriteReport& w) override;
    void progress(const RunStats& stats, uint64_t position) override;

    // A message on its own line (the progress line is cleared first).
    void say(const std::string& message);
    void clearLine();
    double seconds() const;

protected:
    CommandIO& io_;
    const AnalysisRun& run_;

private:
    using Clock = std::chrono::steady_clock;
    bool progressLine_;
    Clock::time_point started_;
    Clock::time_point lastDraw_{};
    bool drawn_ = false;
};

// How a walk ended, for the summary: the lines that say what was not done and
// where to continue, and the exit status (128 + signal when interrupted).
int finishWalk(CommandReporter& reporter, const WalkResult& r, const AnalysisRun& run, const InterruptGuard& guard,
               bool outputBroken);

}  // namespace batsift
