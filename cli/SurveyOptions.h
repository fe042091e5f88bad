// The options of a walk that make its results a survey's: a time for every
// call (--start-time, --timezone), passes (--pass-gap, --pass-min-calls), the
// recording table (--recordings), the provenance of a table on standard
// output (--provenance) and the review tables (--raven, --audacity); and the
// writer of the review tables of a walk's recordings and extracts.
#pragma once

#include <CLI/CLI.hpp>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "base/SettingsStore.h"
#include "cli/Command.h"
#include "results/ReviewExports.h"
#include "run/FolderWalk.h"

namespace batsift {

struct SurveyOptions {
    std::string recordings, startTimeText, timeZoneText, passGapText, passMinCallsText, raven, audacity, provenance;
    CallTimeRules times;  // after parse()

    // provenanceOption: the command can write its table to standard output.
    void define(CLI::App& sub, bool provenanceOption);
    // Only the rules of the call table's columns: --start-time, --timezone,
    // --pass-gap, --pass-min-calls (slurm passes them on to its tasks).
    void defineTableRules(CLI::App& sub);
    // Those given, as arguments of a walk.
    std::vector<std::string> tableRuleArgs() const;
    // Checks the texts and the review folders; throws UsageError.
    void parse();
    // Puts the survey's part into a walk's request: the time rules, the
    // recording table (replace: --force), what the provenance files say.
    void apply(FolderWalkRequest& walk, const CommandIO& io, const SettingsStore& store, bool replace,
               const std::string& keepRule) const;
};

// Every detector setting with the value a walk over store uses: the stored
// one when it reads, else the default.
std::vector<std::pair<std::string, std::string>> detectorSettingsAsUsed(const SettingsStore& store);

// Writes the review tables of a walk's calls into the --raven and --audacity
// folders: per recording with calls, and per extract with the calls of its
// blocks. A table not written is said (and turns failed true); any thread.
class ReviewFiles {
public:
    ReviewFiles(const SurveyOptions& o, std::atomic<bool>& failed) : o_(o), failed_(failed) {}
    bool wanted() const { return !o_.raven.empty() || !o_.audacity.empty(); }
    // stem: the files' name before their endings; beginPath: the sound file
    // the tables go with (their times are in it).
    void write(WalkConsole& console, const std::string& stem, const std::string& beginPath,
               const std::vector<ReviewCall>& calls);
    uint64_t written() const { return written_; }

private:
    const SurveyOptions& o_;
    std::atomic<bool>& failed_;
    std::atomic<uint64_t> written_{0};
};

}  // namespace batsift
