#include "CommandLine.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "SettingsCatalog.h"

namespace batsift {

uint64_t wholeNumberOption(const std::string& option, const std::string& text, uint64_t lo, uint64_t hi,
                           const char* what) {
    bool digits = !text.empty() && text.size() <= 19;
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    const uint64_t n = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
    if (!digits || n < lo || n > hi) throw UsageError{option + " takes " + what + ", not '" + text + "'"};
    return n;
}

void WalkOptions::defineSource(CLI::App& sub) {
    sub.add_option("SOURCE", source, "a raw recording (16-bit signed little-endian mono, 500 kHz) or a card's device node");
}

void WalkOptions::defineBlockSize(CLI::App& sub) {
    sub.add_option("--block-size", blockSizeText, "bytes per block (default 925696)")->option_text("BYTES");
}

void WalkOptions::defineSkipAndSettings(CLI::App& sub) {
    sub.add_option("--skip-blocks", skipBlocksText, "blocks to pass over at the start")->option_text("K");
    sub.add_option("--set", setTexts, "a detector setting for this walk only (repeatable)")
        ->allow_extra_args(false)
        ->option_text("KEY=VALUE");
}

void WalkOptions::parse() {
    if (!blockSizeText.empty()) {
        blockSize = wholeNumberOption("--block-size", blockSizeText, 2, 1ull << 30,
                                      "a positive even number of bytes (at most 1 GiB)");
        if (blockSize % 2 != 0) throw UsageError{"--block-size takes a positive even number of bytes, not an odd one"};
    }
    if (!skipBlocksText.empty()) {
        skipBlocks = static_cast<int64_t>(wholeNumberOption("--skip-blocks", skipBlocksText, 0, 1ull << 40, "a block count"));
    }
    for (const std::string& v : setTexts) {
        const size_t eq = v.find('=');
        if (eq == std::string::npos) throw UsageError{"--set takes KEY=VALUE, not '" + v + "'"};
        const std::string key = v.substr(0, eq);
        const SettingInfo* info = findSetting(key);
        if (!info) throw UsageError{"--set: unknown settings key '" + key + "'"};
        std::string normalised, error;
        if (!validateSetting(*info, v.substr(eq + 1), &normalised, &error)) throw UsageError{"--set: " + error};
        sets.emplace_back(key, normalised);
    }
    if (source.empty()) throw UsageError{"no SOURCE given"};
}

MemorySettingsStore walkSettings(const SettingsStore& persistent, const WalkOptions& o) {
    std::vector<std::string> keys(std::begin(kDetectorSettingKeys), std::end(kDetectorSettingKeys));
    MemorySettingsStore store = MemorySettingsStore::copyOf(persistent, keys);
    store.setFloat("zfthreshold", 1.5f);
    for (const auto& [k, v] : o.sets) store.setObject(k, v);
    return store;
}

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? home : "/";
}

bool startWalk(AnalysisRun& run, const WalkOptions& o, const std::string& outputDir, std::ostream& err) {
    std::string error;
    if (!run.start(o.source, o.blockSize, o.skipBlocks, outputDir, homeFolder(), &error)) {
        err << "batsift: " << error << "\n";
        return false;
    }
    const uint64_t end = run.sourceEndAtStart();
    if (o.skipBlocks > 0 && run.blockSize * static_cast<uint64_t>(o.skipBlocks) >= end) {
        err << "batsift: --skip-blocks " << o.skipBlocks << " passes the end of " << o.source << " (" << end
            << " bytes, " << (end + run.blockSize - 1) / run.blockSize << " blocks)\n";
        return false;
    }
    return true;
}

std::string rangeText(uint64_t start, uint64_t end, uint64_t blockSize) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "bytes %" PRIu64 "-%" PRIu64 " (blocks %" PRIu64 "-%" PRIu64 ")", start, end,
                  start / blockSize, end == 0 ? 0 : (end - 1) / blockSize);
    return buf;
}

}  // namespace batsift
