// The headless batsift commands: calls, scan, sonagram, settings.
//
// runCommand() takes the arguments after the program name, writes results to
// out and messages to err, and returns the exit status: 0 success, 1 the work
// ran but something failed on the way (a read or write error), 2 bad usage or
// an input that cannot be used (nothing was done).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "SettingsStore.h"

namespace batsift {

// args[0] is the program's name.
int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               SettingsStore& persistentStore, bool errIsTerminal = false);

std::string usageText();

}  // namespace batsift
