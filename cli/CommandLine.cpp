#include "CommandLine.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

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

unsigned jobsOption(const std::string& text) {
    if (text.empty()) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(wholeNumberOption("--jobs", text, 1, 256, "a number from 1 to 256"));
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
    if (o.skipBlocks > 0 && run.startOffset() >= end) {
        err << "batsift: --skip-blocks " << o.skipBlocks << " passes the end of " << displayPath(o.source) << " ("
            << end << " bytes, " << (end + run.blockSize - 1) / run.blockSize << " blocks)\n";
        return false;
    }
    return true;
}


}  // namespace batsift

namespace batsift {

CommandReporter::CommandReporter(CommandIO& io, const AnalysisRun& run, bool progressLine)
    : io_(io), run_(run), progressLine_(progressLine && io.errIsTerminal), started_(Clock::now()) {}

void CommandReporter::say(const std::string& message) {
    clearLine();
    io_.err << "batsift: " << message << "\n";
}

void CommandReporter::unreadable(const ByteRange& r, const std::string& error) {
    say(runMessages::unreadable(run_.sourcePath(), r, run_.blockSize, error));
}

void CommandReporter::sourceGone(uint64_t offset, const std::string& error) {
    say(runMessages::sourceGone(run_.sourcePath(), offset, run_.sourceEndAtStart(), run_.blockSize, error));
}

void CommandReporter::sourceShrank(uint64_t endedAt, uint64_t expectedEnd) {
    say(runMessages::shrank(run_.sourcePath(), endedAt, expectedEnd));
}

void CommandReporter::writeFailed(const WriteReport& w) {
    if (w.path.empty()) {
        say("source " + runMessages::range(w.sourceStart, w.sourceEnd, run_.blockSize) + " not saved: " + w.error);
    } else {
        say(runMessages::writeFailed(w, run_.blockSize));
    }
}

void CommandReporter::progress(const RunStats& st, uint64_t position) {
    if (io_.afterBlock) io_.afterBlock(st);
    if (!progressLine_) return;
    const auto now = Clock::now();
    if (now - lastDraw_ < std::chrono::milliseconds(200)) return;
    lastDraw_ = now;
    const double secs = seconds();
    // Progress is the share of the bytes to analyse walked so far, unreadable
    // and skipped pieces included.
    const double total = static_cast<double>(run_._fileSize);
    const double done = static_cast<double>(position - std::min(position, run_.startOffset()));
    const double pct = total > 0 ? std::min(100.0, 100.0 * done / total) : 100.0;
    const double mbps = secs > 0 ? done / 1e6 / secs : 0.0;
    const double left = (mbps > 0 && total > done) ? (total - done) / 1e6 / mbps : 0.0;
    char line[200];
    std::snprintf(line, sizeof line, "\r%5.1f%%  %7.1f MB/s  calls %llu  files %llu  %02d:%02d left ", pct, mbps,
                  static_cast<unsigned long long>(st.calls), static_cast<unsigned long long>(st.filesWritten),
                  static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    io_.err << line << std::flush;
    drawn_ = true;
}

void CommandReporter::clearLine() {
    if (drawn_) io_.err << "\r" << std::string(70, ' ') << "\r";
    drawn_ = false;
}

double CommandReporter::seconds() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

int finishWalk(CommandReporter& reporter, const WalkResult& r, const AnalysisRun& run, const InterruptGuard& guard,
               bool outputBroken) {
    reporter.clearLine();
    const uint64_t bs = run.blockSize;
    const std::string cont = "continue with --skip-blocks " + std::to_string(r.continueFrom);
    if (r.interrupted && guard.requested()) {
        reporter.say(std::string("interrupted by ") + guard.signalName() + ": stopped at byte " +
                     std::to_string(r.continueFrom * bs) + " (block " + std::to_string(r.continueFrom) +
                     "), every block before it is measured" + (r.writeFailed ? "" : " and its calls saved") + "; " +
                     cont);
    }
    if (r.writeFailed) reporter.say("the walk stopped after the failed write; mend the output folder and " + cont);
    if (r.interrupted && guard.requested()) return guard.exitStatus();
    if (outputBroken) return 1;
    return r.complete() && r.stats.unreadable.empty() && !r.stats.shrank() ? 0 : 1;
}

}  // namespace batsift
