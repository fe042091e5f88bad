// A headless command: its interface, what it runs with, and its usage errors.
//
// A command declares its options on a CLI11 subcommand (define) and runs once
// the arguments are parsed (run). Option values arrive as text and are checked
// by the command itself, so that every error names the option and what it
// takes. Exit status: 0 success, 1 the work ran but something failed on the
// way (a read or write error), 2 bad usage or an input that cannot be used
// (nothing was done).
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/SettingsStore.h"
#include "run/AnalysisRun.h"
#include "run/FolderWalk.h"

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
    // What the window follows of a walk it runs (run/FolderWalk.h).
    WalkObserver observer;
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

}  // namespace batsift
