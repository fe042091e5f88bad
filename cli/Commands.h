// The headless batsift commands: calls, scan, sonagram, settings, merge, slurm.
//
// runCommand() takes the arguments after the program name, writes results to
// out and messages to err, and returns the exit status: 0 success, 1 the work
// ran but something failed on the way (a read or write error), 2 bad usage or
// an input that cannot be used (nothing was done).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "run/AnalysisRun.h"
#include "base/SettingsStore.h"

namespace batsift {

// args[0] is the program's name. afterBlock, when given, is called by a walk
// after each block (tests interrupt a walk at a chosen block with it).
int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               SettingsStore& persistentStore, bool errIsTerminal = false,
               std::function<void(const RunStats&)> afterBlock = {});

std::string usageText();

}  // namespace batsift
