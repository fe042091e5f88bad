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
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "run/AnalysisRun.h"
#include "run/BlockWalk.h"
#include "cli/Interruption.h"
#include "files/OutputStreams.h"
#include "run/ParallelWalks.h"
#include "sources/SourceSet.h"
#include "base/SettingsStore.h"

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
    // The command line as given, the program's name first (for provenance files).
    std::vector<std::string> commandLine;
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
std::unique_ptr<Command> makeMergeCommand();
std::unique_ptr<Command> makeSlurmCommand();
std::unique_ptr<Command> makeActivityCommand();

constexpr uint64_t kDefaultBlockSize = 925696;

// The text of an option's value as a whole number in [lo, hi]; a UsageError
// "OPTION takes WHAT, not 'TEXT'" otherwise.
uint64_t wholeNumberOption(const std::string& option, const std::string& text, uint64_t lo, uint64_t hi,
                           const char* what);

// The value of --jobs: 1 to 256, or all cores when not given.
unsigned jobsOption(const std::string& text);

// Options of a walk over a source (calls, scan, sonagram).
struct WalkOptions {
    std::string source;
    std::string blockSizeText;
    std::string skipBlocksText;
    std::string sampleRateText;
    std::string channelText;
    std::vector<std::string> setTexts;

    // Checked values, after parse().
    uint64_t blockSize = kDefaultBlockSize;
    int64_t skipBlocks = 0;
    SourceOptions sourceOptions;  // --sample-rate (raw sources), --channel (from 1 on the command line)
    bool sampleRateGiven = false;
    std::vector<std::pair<std::string, std::string>> sets;

    void defineSource(CLI::App& sub, bool folders = true);
    void defineBlockSize(CLI::App& sub);
    void defineSourceOptions(CLI::App& sub);
    void defineSkipAndSettings(CLI::App& sub);
    // Checks the texts; throws UsageError.
    void parse();
};

// The settings of a walk: the persistent store's values, "zfthreshold" 1.5 as
// a run start does it (without writing the store), then each --set.
MemorySettingsStore walkSettings(const SettingsStore& persistent, const WalkOptions& o);

// Removes the unfinished files that killed runs left in folders (temporary
// files whose writer is gone, TemporaryFiles.h) and says so on err: "removed N
// unfinished files of an earlier run that was killed: PATH, ...".
void removeStaleTemporaries(std::ostream& err, const std::vector<std::string>& folders);
// The folders of the files given (empty ones passed over), for removeStaleTemporaries.
std::vector<std::string> foldersOf(const std::vector<std::string>& files);

// The user's home folder ($HOME, else "/").
std::string homeFolder();

// Opens one source as a run start does; false with the message when it cannot
// be used: unopenable, the skip count passes its end, or (a SOURCE given on its
// own, not found in a folder) --sample-rate given for a recording, which has
// its own rate.
bool startWalk(AnalysisRun& run, const std::string& path, const WalkOptions& o, const std::string& outputDir,
               bool inFolder, std::string* error);

// What the walks of one command share: standard error, one message at a time
// with the progress line cleared first; and on a terminal one progress line
// over every source, each weighing by its size. Any thread.
class WalkConsole {
public:
    WalkConsole(CommandIO& io, bool progressLine, std::vector<double> weights);

    void say(const std::string& message);
    void clearLine();
    // Source i has walked `fraction` of its bytes to analyse, `bytes` of them.
    void progress(size_t i, double fraction, uint64_t bytes, const RunStats& stats);
    void finished(size_t i);
    double seconds() const;
    CommandIO& io() { return io_; }

private:
    struct Share {
        double weight = 1, fraction = 0;
        uint64_t bytes = 0, calls = 0, files = 0;
    };
    using Clock = std::chrono::steady_clock;
    void draw();  // under mutex_

    CommandIO& io_;
    bool progressLine_;
    std::mutex mutex_;
    std::vector<Share> shares_;
    Clock::time_point started_;
    Clock::time_point lastDraw_{};
    bool drawn_ = false;
};

// The recordings SOURCE names (listSources), with the usage errors of a
// folder: --skip-blocks given for one, or no recordings under it.
SourceSet listWalkSources(const WalkOptions& o);

// How --jobs is spread: `parallel` recordings of a folder at once (one for a
// lone source), each walk with `perWalk` detector threads.
struct JobSplit {
    unsigned parallel = 1;
    unsigned perWalk = 1;
};
JobSplit splitJobs(unsigned jobs, const SourceSet& set);

// The call table of --calls: a shard's table part (shardPart) is named only
// once closed; any other table is a new file, its path checked first
// (checkTablePath). False with the reason.
bool openCallTable(TableFile& table, const std::string& path, const std::string& source, bool shardPart,
                   bool replace, std::string* error);
// What a shard's manifest says of a table part that was not saved.
std::string tablePartNotSaved(const std::string& path, const std::string& why);
// Closes an open call table after the walks; a failure is said on the console
// and added to `problems`. False when the table was not saved.
bool closeCallTable(TableFile& table, const std::string& path, WalkConsole& console,
                    std::vector<std::string>& problems);

// What a walking command tells on standard error as one source's walk goes:
// unreadable pieces, a source that went away or shrank, failed writes (the
// run's messages); and its progress. Subclasses add their output. A walk of a
// folder's recording names the recording in messages that would not say it.
class CommandReporter : public WalkReporter {
public:
    CommandReporter(WalkConsole& console, const AnalysisRun& run, size_t index, bool inFolder);

    void unreadable(const ByteRange& r, const std::string& error) override;
    void sourceGone(uint64_t offset, const std::string& error) override;
    void sourceShrank(uint64_t endedAt, uint64_t expectedEnd) override;
    void writeFailed(const WriteReport& w) override;
    void progress(const RunStats& stats, uint64_t position) override;

    void say(const std::string& message) { console_.say(message); }

protected:
    WalkConsole& console_;
    const AnalysisRun& run_;
    size_t index_;
    bool inFolder_;
};

// How one source of a command fared.
struct SourceOutcome {
    enum class State { NotWalked, Unreadable, Walked } state = State::NotWalked;
    WalkResult result;
    uint64_t blockSize = 0;
    uint64_t startOffset = 0;
    std::string outputPath;
    OutputFormat format = OutputFormat::Raw;
};
SourceOutcome walkedOutcome(const AnalysisRun& run, WalkResult result);

// How the walks ended, for the summary: the lines that say what was not done
// and where to continue (per recording of a folder), and the exit status: 128 +
// the signal when interrupted; 1 when something was not read, not saved or not
// walked, or the output failed; else 0.
int finishWalks(WalkConsole& console, const SourceSet& set, const std::vector<SourceOutcome>& outcomes,
                const InterruptGuard& guard, bool outputBroken);

}  // namespace batsift
