// Runs a headless command in this process and keeps what it printed.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/Commands.h"

namespace batsift::test {

struct Outcome {
    int status;
    std::string out, err;
};

// batsift ARGS... over store (a fresh one when none), with afterBlock called
// by a walk after each block (tests interrupt a walk with it).
inline Outcome runBatsift(std::vector<std::string> args, SettingsStore* store = nullptr,
                          std::function<void(const RunStats&)> afterBlock = {}) {
    MemorySettingsStore local;
    std::ostringstream out, err;
    args.insert(args.begin(), "batsift");
    const int status = runCommand(args, out, err, store ? *store : local, false, std::move(afterBlock));
    return {status, out.str(), err.str()};
}

inline Outcome run(std::vector<std::string> args, SettingsStore* store = nullptr) {
    return runBatsift(std::move(args), store);
}

inline Outcome runHooked(std::vector<std::string> args, std::function<void(const RunStats&)> afterBlock) {
    return runBatsift(std::move(args), nullptr, std::move(afterBlock));
}

}  // namespace batsift::test
