// The options of scan's files, --prefix and --format, and where a folder's
// files may go; `slurm scan` checks them the same way and passes them on.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

#include "run/AnalysisRun.h"

namespace batsift {

struct FileOptions {
    std::string prefix;
    std::string formatText;

    void define(CLI::App& sub);
    // Checks the texts (UsageError). The format chosen; none: it follows the source.
    std::optional<OutputFormat> parse() const;
    // The options as given, for a scan run elsewhere.
    std::vector<std::string> args() const;
};

// A folder SOURCE writes its files to outputDir (-o): refused (UsageError)
// without one, or when it lies inside the folder, where the next walk of the
// folder would take the files for recordings.
void checkFolderOutput(const std::string& outputDir, const std::string& folder);

}  // namespace batsift
