/*
 * Turns the command-line texts of a walk into checked values, then into the settings, start
 * options and source list the walk uses. The define functions bind options to strings or lists of
 * strings, so CLI11 only stores text, and parse() converts it and throws UsageError at the first
 * bad value. walkSettings() and startOptions() read what parse() wrote, so it must run before
 * them; listWalkSources() reads the source, exclude and skip texts directly.
 */
#include "cli/WalkOptions.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "cli/Command.h"
#include "detector/EventDetector.h"
#include "settings/SettingsCatalog.h"
#include "sources/RecordingExtensions.h"

namespace batsift {

uint64_t wholeNumberOption(const std::string& option, const std::string& text, uint64_t lo, uint64_t hi,
                           const char* what) {
    // At most 19 digits are accepted because the largest such number, 9999999999999999999, still
    // fits in 64 bits, so strtoull cannot overflow. Leading zeros count towards the 19.
    bool digits = !text.empty() && text.size() <= 19;
    // Signs, blanks and decimal points fail here, although strtoull itself would accept a leading
    // blank or minus sign.
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    const uint64_t n = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
    // The digits test is needed beside the range: bad text gives n = 0, which is in range when lo
    // is 0, as for --skip-blocks.
    if (!digits || n < lo || n > hi) throw UsageError{option + " takes " + what + ", not '" + text + "'"};
    return n;
}

unsigned jobsOption(const std::string& text) {
    // hardware_concurrency() may return 0 when the count is unknown; max turns that into one job.
    // The limit of 256 applies only to a given number.
    if (text.empty()) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(wholeNumberOption("--jobs", text, 1, 256, "a number from 1 to 256"));
}

void WalkOptions::defineSource(CLI::App& sub, bool folders) {
    sub.add_option("SOURCE", source,
                   folders ? "a recording (WAV, RF64, W64, FLAC), a raw recording (16-bit signed little-endian mono, "
                             "500 kHz unless --sample-rate), a card's device node, or a folder of recordings"
                           : "a recording (WAV, RF64, W64, FLAC), a raw recording (16-bit signed little-endian mono, "
                             "500 kHz unless --sample-rate) or a card's device node");
}

void WalkOptions::defineBlockSize(CLI::App& sub) {
    sub.add_option("--block-size", blockSizeText, "bytes per block of 16-bit samples (default 925696)")
        ->option_text("BYTES");
}

void WalkOptions::defineSourceOptions(CLI::App& sub) {
    sub.add_option("--sample-rate", sampleRateText, "the rate of raw sources (default 500000); recordings have their own")
        ->option_text("HZ");
    sub.add_option("--channel", channelText, "the channel of recordings with several (default 1, the first)")
        ->option_text("N");
}

void WalkOptions::defineSkipAndSettings(CLI::App& sub) {
    sub.add_option("--skip-blocks", skipBlocksText, "blocks to pass over at the start")->option_text("K");
    // Without extra arguments each --set takes exactly one value, so a SOURCE written after it is
    // not taken as another setting.
    sub.add_option("--set", setTexts, "a detector setting for this walk only (repeatable)")
        ->allow_extra_args(false)
        ->option_text("KEY=VALUE");
}

void WalkOptions::defineExclude(CLI::App& sub) {
    sub.add_option("--exclude", excludes,
                   "leave out a folder's recordings whose path relative to the folder matches GLOB ('*' also "
                   "matches '/'; repeatable)")
        ->allow_extra_args(false)
        ->option_text("GLOB");
}

void WalkOptions::defineKeep(CLI::App& sub) {
    sub.add_option("--keep", keepText,
                   "which blocks are written: 'any' (default) those with zero-crossing calls or an event, 'calls' "
                   "those with zero-crossing calls only (the recorder's own rule), 'events' those with an event")
        ->option_text("any|calls|events");
}

void WalkOptions::defineDetector(CLI::App& sub) {
    sub.add_option("--detector", detectorText,
                   "what the call table lists: 'both' (default) the zero-crossing calls and the events no call "
                   "overlaps, in one list; 'zc' the zero-crossing calls alone (the table as before); 'event' the events")
        ->option_text("zc|event|both");
}

// An empty text counts as not given and leaves the member's default in place. Settings are
// appended to sets, so a second call on the same object would add them again.
void WalkOptions::parse() {
    if (!keepText.empty()) {
        const std::optional<KeepRule> rule = parseKeepRule(keepText);
        if (!rule) throw UsageError{"--keep takes any, calls or events, not '" + keepText + "'"};
        keep = *rule;
    }
    if (!detectorText.empty()) {
        if (detectorText == "zc") {
            table.detector = Detector::ZeroCrossing;
        } else if (detectorText == "event") {
            table.detector = Detector::Event;
        } else if (detectorText == "both") {
            table.detector = Detector::Both;
        } else {
            throw UsageError{"--detector takes zc, event or both, not '" + detectorText + "'"};
        }
    }
    if (!blockSizeText.empty()) {
        blockSize = wholeNumberOption("--block-size", blockSizeText, 2, 1ull << 30,
                                      "a positive even number of bytes (at most 1 GiB)");
        // The range check lets odd numbers such as 4097 through; a 16-bit sample takes two bytes,
        // so an odd size would split one.
        if (blockSize % 2 != 0) throw UsageError{"--block-size takes a positive even number of bytes, not an odd one"};
    }
    if (!skipBlocksText.empty()) {
        skipBlocks = static_cast<int64_t>(wholeNumberOption("--skip-blocks", skipBlocksText, 0, 1ull << 40, "a block count"));
    }
    if (!sampleRateText.empty()) {
        sourceOptions.rawSampleRate = static_cast<int64_t>(
            wholeNumberOption("--sample-rate", sampleRateText, 1000, 10000000, "samples per second from 1000 to 10000000"));
        // Kept apart from the rate itself, so that an explicit 500000 can be told from no option
        // at all.
        sampleRateGiven = true;
    }
    if (!channelText.empty()) {
        // Channels count from 1 on the command line and from 0 inside: "1" becomes 0 and "65535"
        // becomes 65534.
        sourceOptions.channel =
            static_cast<int>(wholeNumberOption("--channel", channelText, 1, 65535, "a channel number from 1")) - 1;
    }
    for (const std::string& v : setTexts) {
        // Only the first '=' separates, so "a=b=c" gives key "a" and value "b=c".
        const size_t eq = v.find('=');
        if (eq == std::string::npos) throw UsageError{"--set takes KEY=VALUE, not '" + v + "'"};
        const std::string key = v.substr(0, eq);
        const SettingInfo* info = findSetting(key);
        if (!info) throw UsageError{"--set: unknown settings key '" + key + "'"};
        std::string normalised, error;
        if (!validateSetting(*info, v.substr(eq + 1), &normalised, &error)) throw UsageError{"--set: " + error};
        // The normalised text is stored, not the typed one. Repeated keys all stay, in
        // command-line order, which is the order walkSettings() applies them.
        sets.emplace_back(key, normalised);
    }
    // Checked last, so a bad option value is reported before a missing source.
    if (source.empty()) throw UsageError{"no SOURCE given"};
}

MemorySettingsStore walkSettings(const SettingsStore& persistent, const WalkOptions& o) {
    std::vector<std::string> keys(std::begin(kDetectorSettingKeys), std::end(kDetectorSettingKeys));
    keys.insert(keys.end(), std::begin(kEventSettingKeys), std::end(kEventSettingKeys));
    MemorySettingsStore store = MemorySettingsStore::copyOf(persistent, keys);
    // Set after the copy, so it replaces a persistent value, and before the loop, so a --set of
    // the same key is applied over it.
    store.setFloat("zfthreshold", 1.5f);
    for (const auto& [k, v] : o.sets) store.setObject(k, v);
    return store;
}

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? home : "/";
}

WalkStartOptions WalkOptions::startOptions(const std::string& outputFolder) const {
    WalkStartOptions s;
    s.blockSize = blockSize;
    s.skipBlocks = skipBlocks;
    s.sourceOptions = sourceOptions;
    s.sampleRateGiven = sampleRateGiven;
    s.outputFolder = outputFolder;
    s.homeFolder = homeFolder();
    return s;
}

SourceSet listWalkSources(const WalkOptions& o) {
    SourceSet set = listSources(o.source);
    if (!set.folder) {
        if (!o.excludes.empty()) throw UsageError{"--exclude applies to a folder SOURCE"};
        return set;
    }
    // The text is tested, not the number, so "--skip-blocks 0" is refused for a folder too.
    if (!o.skipBlocksText.empty()) throw UsageError{"--skip-blocks applies to one recording, not to a folder"};
    const std::vector<bool> excluded = excludedBy(set, o.excludes);
    // The count of false flags is also 0 for an empty folder; the test for paths keeps that case
    // for the message below.
    if (!set.paths.empty() && std::count(excluded.begin(), excluded.end(), false) == 0) {
        throw UsageError{"--exclude leaves none of the recordings under " + displayPath(o.source)};
    }
    // A folder without recordings but with problems is returned, leaving the caller to deal with
    // set.problems.
    if (set.paths.empty() && set.problems.empty()) {
        std::string passed;
        // The first entry brings the lead-in and later ones a comma, giving "; passed over A, B";
        // with no entries the message gets no addition.
        for (const PassedOver& p : set.passedOver) passed += (passed.empty() ? "; passed over " : ", ") + passedOverText(p);
        throw UsageError{"no recordings (" + walkedExtensionsText() + ") under " + displayPath(o.source) + passed};
    }
    return set;
}

}  // namespace batsift
