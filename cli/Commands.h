// The headless batsift commands: calls, scan, sonagram, settings, merge, slurm.
//
// runCommand() takes the arguments after the program name, writes results to
// out and messages to err, and returns the exit status: 0 success, 1 the work
// ran but something failed on the way (a read or write error), 2 bad usage or
// an input that cannot be used (nothing was done).
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "run/AnalysisRun.h"
#include "run/FolderWalk.h"
#include "base/SettingsStore.h"

namespace batsift {

// args[0] is the program's name. afterBlock, when given, is called by a walk
// after each block (tests interrupt a walk at a chosen block with it);
// observer is what the window follows of a walk it runs.
int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               SettingsStore& persistentStore, bool errIsTerminal = false,
               std::function<void(const RunStats&)> afterBlock = {}, WalkObserver observer = {});

std::string usageText();

// batsift PATH: a single argument that is no command name (nor "help") and
// no option, and names an existing file, device or folder, is the source the
// window opens with (what a desktop entry's "Exec=batsift %f" passes). That
// path as given; nothing when the arguments are a command line.
std::optional<std::string> windowSourceArgument(const std::vector<std::string>& args);

}  // namespace batsift
