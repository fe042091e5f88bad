// The options of a walk over a source (calls, scan, sonagram; slurm passes
// them on), checked as text so that every error names the option and what it
// takes (UsageError).
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/SettingsStore.h"
#include "cli/CallFormat.h"
#include "run/FolderWalk.h"
#include "sources/BlockSource.h"
#include "sources/SourceSet.h"

namespace batsift {

constexpr uint64_t kDefaultBlockSize = 925696;

// The text of an option's value as a whole number in [lo, hi]; a UsageError
// "OPTION takes WHAT, not 'TEXT'" otherwise.
uint64_t wholeNumberOption(const std::string& option, const std::string& text, uint64_t lo, uint64_t hi,
                           const char* what);

// The value of --jobs: 1 to 256, or all cores when not given.
unsigned jobsOption(const std::string& text);

struct WalkOptions {
    std::string source;
    std::string blockSizeText;
    std::string skipBlocksText;
    std::string sampleRateText;
    std::string channelText;
    std::vector<std::string> setTexts;
    std::vector<std::string> excludes;  // --exclude GLOB, for folders
    std::string keepText;
    std::string detectorText;

    // Checked values, after parse().
    uint64_t blockSize = kDefaultBlockSize;
    int64_t skipBlocks = 0;
    SourceOptions sourceOptions;  // --sample-rate (raw sources), --channel (from 1 on the command line)
    bool sampleRateGiven = false;
    std::vector<std::pair<std::string, std::string>> sets;
    KeepRule keep = KeepRule::Any;           // --keep any|calls|events
    TableDetectors table{Detector::Both};    // --detector zc|event|both

    void defineSource(CLI::App& sub, bool folders = true);
    void defineBlockSize(CLI::App& sub);
    void defineSourceOptions(CLI::App& sub);
    void defineSkipAndSettings(CLI::App& sub);
    void defineExclude(CLI::App& sub);
    // --keep (which blocks go to files) and --detector (what the table lists).
    void defineKeep(CLI::App& sub);
    void defineDetector(CLI::App& sub);
    // Checks the texts; throws UsageError.
    void parse();
    // How each source starts, its files going to outputFolder.
    WalkStartOptions startOptions(const std::string& outputFolder) const;
};

// The settings of a walk: the persistent store's values, "zfthreshold" 1.5 as
// a run start does it (without writing the store), then each --set.
MemorySettingsStore walkSettings(const SettingsStore& persistent, const WalkOptions& o);

// The user's home folder ($HOME, else "/").
std::string homeFolder();

// The recordings SOURCE names (listSources), with the usage errors of a
// folder: --skip-blocks given for one, or no recordings under it.
SourceSet listWalkSources(const WalkOptions& o);

}  // namespace batsift
