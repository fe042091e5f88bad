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

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "AnalysisRun.h"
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

// "bytes A-B (blocks x-y)" for the source range [start, end).
std::string rangeText(uint64_t start, uint64_t end, uint64_t blockSize);

}  // namespace batsift
