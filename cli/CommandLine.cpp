/*
 * Checks option text, starts walks, shows their progress and works out the exit status.
 * WalkOptions receives its values as text, parse turns them into numbers or throws UsageError, and
 * startWalk makes the checks that need the opened source. During a walk each CommandReporter feeds
 * a shared WalkConsole, whose mutex keeps messages and the progress line from mixing. finishWalks
 * comes last and turns the outcomes into closing messages and a status. Helpers list the sources,
 * divide the jobs and open and close the call table.
 */
#include "cli/CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "files/FileHelpers.h"
#include "settings/SettingsCatalog.h"

namespace batsift {

// Both bounds are inclusive, and what completes the sentence "takes ..." in the error.
uint64_t wholeNumberOption(const std::string& option, const std::string& text, uint64_t lo, uint64_t hi,
                           const char* what) {
    // At most 19 digits keeps the number below 2^64, so strtoull cannot overflow. Signs, spaces
    // and hex are refused because only 0 to 9 pass; 007 is read as 7.
    bool digits = !text.empty() && text.size() <= 19;
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    // Bad text gives 0 here, but digits is tested first, so that 0 is never taken for a value even
    // where lo is 0.
    const uint64_t n = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
    if (!digits || n < lo || n > hi) throw UsageError{option + " takes " + what + ", not '" + text + "'"};
    return n;
}

unsigned jobsOption(const std::string& text) {
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. The limit
    // of 256 holds only for a typed number.
    if (text.empty()) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(wholeNumberOption("--jobs", text, 1, 256, "a number from 1 to 256"));
}

// The folders flag changes the help text only; whether SOURCE is a folder is found out in
// listWalkSources.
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
    // The option fills a list, so without allow_extra_args(false) one --set would also swallow the
    // arguments after it, SOURCE among them.
    sub.add_option("--set", setTexts, "a detector setting for this walk only (repeatable)")
        ->allow_extra_args(false)
        ->option_text("KEY=VALUE");
}

// Empty text means the option was not given and leaves the default alone. Call this once: sets is
// appended to and not cleared, so a second call would add every setting again.
void WalkOptions::parse() {
    if (!blockSizeText.empty()) {
        blockSize = wholeNumberOption("--block-size", blockSizeText, 2, 1ull << 30,
                                      "a positive even number of bytes (at most 1 GiB)");
        // Samples are 16 bits wide, so an odd block size would cut one in half at each block's
        // end.
        if (blockSize % 2 != 0) throw UsageError{"--block-size takes a positive even number of bytes, not an odd one"};
    }
    if (!skipBlocksText.empty()) {
        skipBlocks = static_cast<int64_t>(wholeNumberOption("--skip-blocks", skipBlocksText, 0, 1ull << 40, "a block count"));
    }
    if (!sampleRateText.empty()) {
        sourceOptions.rawSampleRate = static_cast<int64_t>(
            wholeNumberOption("--sample-rate", sampleRateText, 1000, 10000000, "samples per second from 1000 to 10000000"));
        // The default rate cannot be told from the same number typed, so the fact is kept for
        // startWalk, which refuses the option for a recording with its own rate.
        sampleRateGiven = true;
    }
    if (!channelText.empty()) {
        // Channels count from 1 on the command line and from 0 inside: --channel 2 is stored as 1.
        sourceOptions.channel =
            static_cast<int>(wholeNumberOption("--channel", channelText, 1, 65535, "a channel number from 1")) - 1;
    }
    for (const std::string& v : setTexts) {
        // The split is at the first equals sign, so a value may hold more of them: KEY=b=c gives
        // the value b=c.
        const size_t eq = v.find('=');
        if (eq == std::string::npos) throw UsageError{"--set takes KEY=VALUE, not '" + v + "'"};
        const std::string key = v.substr(0, eq);
        const SettingInfo* info = findSetting(key);
        if (!info) throw UsageError{"--set: unknown settings key '" + key + "'"};
        std::string normalised, error;
        if (!validateSetting(*info, v.substr(eq + 1), &normalised, &error)) throw UsageError{"--set: " + error};
        // What is kept is the normalised text from validateSetting, not the text as typed.
        sets.emplace_back(key, normalised);
    }
    // This test comes last, so a bad option value is reported before a missing SOURCE.
    if (source.empty()) throw UsageError{"no SOURCE given"};
}

// The walk gets its own copy of the detector keys, so --set changes nothing in the persistent
// store.
MemorySettingsStore walkSettings(const SettingsStore& persistent, const WalkOptions& o) {
    std::vector<std::string> keys(std::begin(kDetectorSettingKeys), std::end(kDetectorSettingKeys));
    MemorySettingsStore store = MemorySettingsStore::copyOf(persistent, keys);
    // This value replaces whatever the persistent store holds. It must stay before the loop over
    // sets, so that a --set of the same key still has the last word.
    store.setFloat("zfthreshold", 1.5f);
    for (const auto& [k, v] : o.sets) store.setObject(k, v);
    return store;
}

void removeStaleTemporaries(std::ostream& err, const std::vector<std::string>& folders) {
    std::vector<std::string> seen, removed;
    for (const std::string& folder : folders) {
        // foldersOf keeps repeats when several files share a folder; each folder name is cleaned
        // once.
        if (std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
        seen.push_back(folder);
        for (const std::string& path : removeStaleTemporaryFiles(folder)) removed.push_back(displayPath(path));
    }
    if (removed.empty()) return;
    std::string list;
    for (const std::string& path : removed) list += (list.empty() ? "" : ", ") + path;
    err << "batsift: removed " << removed.size() << (removed.size() == 1 ? " unfinished file" : " unfinished files")
        << " of an earlier run that was killed: " << list << "\n";
}

std::vector<std::string> foldersOf(const std::vector<std::string>& files) {
    std::vector<std::string> folders;
    for (const std::string& f : files) {
        // An empty name belongs to an option that was not given and has no folder to add.
        if (!f.empty()) folders.push_back(folderOf(f));
    }
    return folders;
}

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    // An empty HOME is treated like an unset one.
    return home && *home ? home : "/";
}

// The run is started first because the checks after it need the source's format and size. A false
// return can therefore leave a run that has started but must not be walked.
bool startWalk(AnalysisRun& run, const std::string& path, const WalkOptions& o, const std::string& outputDir,
               bool inFolder, std::string* error) {
    if (!run.start(path, o.blockSize, o.skipBlocks, outputDir, homeFolder(), error, o.sourceOptions)) return false;
    const SourceInfo& info = run.sourceInfo();
    // In a folder the rate is meant for the raw files among the recordings, so only a single
    // recording is refused.
    if (!inFolder && o.sampleRateGiven && info.isRecording()) {
        *error = "--sample-rate applies to raw sources; " + displayPath(path) + " is a " + info.format +
                 " recording with its own rate (" + std::to_string(info.sampleRate) + " Hz)";
        return false;
    }
    const uint64_t end = run.sourceEndAtStart();
    // With 1000000 bytes in blocks of 925696, rounding up gives 2 blocks: skipping 1 is accepted,
    // skipping 2 starts past the end. Without --skip-blocks an empty source is not refused here.
    if (o.skipBlocks > 0 && run.startOffset() >= end) {
        *error = "--skip-blocks " + std::to_string(o.skipBlocks) + " passes the end of " + displayPath(path) + " (" +
                 std::to_string(end) + " bytes, " + std::to_string((end + run.blockSize - 1) / run.blockSize) +
                 " blocks)";
        return false;
    }
    return true;
}

// The line is drawn only when asked for and when the messages go to a terminal. There is one
// weight, and so one share, per source, and progress uses the same index.
WalkConsole::WalkConsole(CommandIO& io, bool progressLine, std::vector<double> weights)
    : io_(io), progressLine_(progressLine && io.errIsTerminal), shares_(weights.size()), started_(Clock::now()) {
    double total = 0;
    for (double w : weights) total += w;
    // Sources of no size (or none known) weigh alike.
    for (size_t i = 0; i < weights.size(); ++i) shares_[i].weight = total > 0 ? weights[i] : 1.0;
}

void WalkConsole::say(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The progress line has no newline, so it is overwritten with spaces before the message takes
    // its place; the next progress call may draw it again.
    if (drawn_) io_.err << "\r" << std::string(70, ' ') << "\r";
    drawn_ = false;
    io_.err << "batsift: " << message << "\n";
}

void WalkConsole::clearLine() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (drawn_) io_.err << "\r" << std::string(70, ' ') << "\r";
    drawn_ = false;
}

double WalkConsole::seconds() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

// The mutex is held across draw, which takes no lock itself and must not: std::mutex cannot be
// locked twice by one thread. The clamp keeps one source from adding more than its weight.
void WalkConsole::progress(size_t i, double fraction, uint64_t bytes, const RunStats& stats) {
    std::lock_guard<std::mutex> lock(mutex_);
    Share& s = shares_[i];
    s.fraction = std::clamp(fraction, 0.0, 1.0);
    s.bytes = bytes;
    s.calls = stats.calls;
    s.files = stats.filesWritten;
    draw();
}

// The share counts as full even when the walk stopped early, so the total can still reach 100%.
// Nothing is drawn until the next progress call.
void WalkConsole::finished(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    shares_[i].fraction = 1.0;
}

void WalkConsole::draw() {
    if (!progressLine_) return;
    const auto now = Clock::now();
    // At most five redraws a second; an update that falls in between is kept in its share and
    // shows with the next one.
    if (now - lastDraw_ < std::chrono::milliseconds(200)) return;
    lastDraw_ = now;
    const double secs = std::chrono::duration<double>(now - started_).count();
    // Progress is the share of the bytes to analyse walked so far, unreadable
    // and skipped pieces included; each source counts by its weight.
    double weight = 0, done = 0, bytes = 0;
    uint64_t calls = 0, files = 0;
    // With weights 300 and 100, the first source half done and the second finished, the part is
    // (150 + 100) / 400, shown as 62.5%.
    for (const Share& s : shares_) {
        weight += s.weight;
        done += s.weight * s.fraction;
        bytes += static_cast<double>(s.bytes);
        calls += s.calls;
        files += s.files;
    }
    const double part = weight > 0 ? done / weight : 1.0;
    const double mbps = secs > 0 ? bytes / 1e6 / secs : 0.0;
    // Assumes the pace so far goes on: a quarter done in 60 s leaves 60 * 0.75 / 0.25 = 180 s,
    // shown as 03:00. The test on part also avoids a division by zero at the start.
    const double left = part > 0 && part < 1 ? secs * (1 - part) / part : 0.0;
    char line[200];
    // Minutes do not roll over into hours, so two hours show as 120:00.
    std::snprintf(line, sizeof line, "\r%5.1f%%  %7.1f MB/s  calls %llu  files %llu  %02d:%02d left ", 100.0 * part, mbps,
                  static_cast<unsigned long long>(calls), static_cast<unsigned long long>(files),
                  static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    // Without a newline the stream may hold the text back, hence the flush.
    io_.err << line << std::flush;
    drawn_ = true;
}

CommandReporter::CommandReporter(WalkConsole& console, const AnalysisRun& run, size_t index, bool inFolder)
    : console_(console), run_(run), index_(index), inFolder_(inFolder) {}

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
    // Walks of a folder share one console, so the message has to say which recording it is about.
    const std::string of = inFolder_ ? displayPath(run_.sourcePath()) + ": " : "";
    // Without a path there is no file to name, so the message gives the range of the source that
    // was lost.
    if (w.path.empty()) {
        say(of + "source " + runMessages::range(w.sourceStart, w.sourceEnd, run_.blockSize) + " not saved: " + w.error);
    } else {
        say(of + runMessages::writeFailed(w, run_.blockSize));
    }
}

void CommandReporter::progress(const RunStats& st, uint64_t position) {
    CommandIO& io = console_.io();
    if (io.afterBlock) io.afterBlock(st);
    // Blocks skipped at the start do not count as done. The min keeps the unsigned difference from
    // wrapping: with a start of 100, position 250 gives 150 and position 80 gives 0.
    const uint64_t done = position - std::min(position, run_.startOffset());
    const double total = static_cast<double>(run_._fileSize);
    // A total of zero counts as complete instead of dividing by zero.
    console_.progress(index_, total > 0 ? static_cast<double>(done) / total : 1.0, done, st);
}

// Copies out of the run what the closing report needs, so the outcome does not refer back to the
// run.
SourceOutcome walkedOutcome(const AnalysisRun& run, WalkResult result) {
    SourceOutcome o;
    o.state = SourceOutcome::State::Walked;
    o.result = std::move(result);
    o.blockSize = run.blockSize;
    o.startOffset = run.startOffset();
    o.outputPath = run.outputPath();
    o.format = run.outputFormat();
    return o;
}

// An interrupt's status wins over 1 for a problem, and 1 over 0. The outcomes must be in the order
// of set.paths, and a single source needs exactly one.
int finishWalks(WalkConsole& console, const SourceSet& set, const std::vector<SourceOutcome>& outcomes,
                const InterruptGuard& guard, bool outputBroken) {
    console.clearLine();
    auto stoppedAt = [&](const WalkResult& r, uint64_t bs) {
        // continueFrom is a block number: block 3 of 925696 bytes is byte 2777088. The calls are
        // said to be saved only if no write failed.
        return "stopped at byte " + std::to_string(r.continueFrom * bs) + " (block " + std::to_string(r.continueFrom) +
               "), every block before it is measured" + (r.writeFailed ? "" : " and its calls saved");
    };
    if (!set.folder) {
        const SourceOutcome& o = outcomes.front();
        // Nothing is printed for a single source that was not walked; only the status tells.
        if (o.state != SourceOutcome::State::Walked) return guard.requested() ? guard.exitStatus() : 1;
        const WalkResult& r = o.result;
        const std::string cont = "continue with --skip-blocks " + std::to_string(r.continueFrom);
        if (r.interrupted && guard.requested()) {
            console.say(std::string("interrupted by ") + guard.signalName() + ": " + stoppedAt(r, o.blockSize) + "; " +
                        cont);
        }
        if (r.writeFailed) console.say("the walk stopped after the failed write; mend the output folder and " + cont);
        // The return waits until here so that a walk both interrupted and hit by a failed write
        // gets both messages.
        if (r.interrupted && guard.requested()) return guard.exitStatus();
        if (outputBroken) return 1;
        // A walk that reached its end still gives 1 if pieces were unreadable or the source
        // shrank.
        return r.complete() && r.stats.unreadable.empty() && !r.stats.shrank() ? 0 : 1;
    }

    bool problem = outputBroken || !set.problems.empty();
    if (guard.requested()) console.say(std::string("interrupted by ") + guard.signalName());
    size_t notWalked = 0;
    std::string firstNotWalked;
    // A problem is only noted and the loop goes on, so that each stopped recording gets its own
    // line on how to continue.
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const SourceOutcome& o = outcomes[i];
        const std::string path = displayPath(set.paths[i]);
        if (o.state == SourceOutcome::State::NotWalked) {
            if (notWalked++ == 0) firstNotWalked = path;
            problem = true;
            continue;
        }
        if (o.state == SourceOutcome::State::Unreadable) {
            problem = true;
            continue;
        }
        const WalkResult& r = o.result;
        if (!r.complete() || !r.stats.unreadable.empty() || r.stats.shrank()) problem = true;
        const std::string cont = "continue it with --skip-blocks " + std::to_string(r.continueFrom);
        // A failed write is told in preference to an interruption, so a recording gets one line at
        // most.
        if (r.writeFailed) {
            console.say(path + ": the walk stopped after the failed write; mend the output folder and " + cont);
        } else if (r.interrupted) {
            console.say(path + ": " + stoppedAt(r, o.blockSize) + "; " + cont);
        }
    }
    if (notWalked > 0) {
        console.say(std::to_string(notWalked) + (notWalked == 1 ? " recording" : " recordings") +
                    " not walked, from " + firstNotWalked + " on (in name order); the same command again walks the "
                    "folder anew, finding the files already written and writing none twice");
    }
    if (guard.requested()) return guard.exitStatus();
    return problem ? 1 : 0;
}

SourceSet listWalkSources(const WalkOptions& o) {
    SourceSet set = listSources(o.source);
    if (!set.folder) return set;
    // The text is tested and not the number, so even --skip-blocks 0 is refused for a folder.
    if (!o.skipBlocksText.empty()) throw UsageError{"--skip-blocks applies to one recording, not to a folder"};
    // A folder with no recordings but with listing problems is let through; finishWalks then gives
    // 1 for the problems.
    if (set.paths.empty() && set.problems.empty()) {
        throw UsageError{"no recordings (.wav, .flac, .w64, .raw) under " + displayPath(o.source)};
    }
    return set;
}

JobSplit splitJobs(unsigned jobs, const SourceSet& set) {
    JobSplit split;
    // 8 jobs and 3 recordings give 3 walks with 2 threads each, the remainder unused. The floor of
    // 1 keeps an empty list from causing a division by zero below.
    if (set.folder) split.parallel = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(set.paths.size())));
    split.perWalk = std::max(1u, jobs / split.parallel);
    return split;
}

// A shard's part goes to openWhole, without the path check and whatever replace says. Any other
// table is opened only if checkTablePath accepts it, so a refusal opens nothing.
bool openCallTable(TableFile& table, const std::string& path, const std::string& source, bool shardPart,
                   bool replace, std::string* error) {
    if (shardPart) return table.openWhole(path, error);
    return checkTablePath(path, source, replace, error) && table.open(path, replace, error);
}

std::string tablePartNotSaved(const std::string& path, const std::string& why) {
    return "table part " + path + " not saved: " + why;
}

bool closeCallTable(TableFile& table, const std::string& path, WalkConsole& console,
                    std::vector<std::string>& problems) {
    std::string why;
    if (table.close(&why)) return true;
    // close gives its reason as text only, so an existing file is recognised by comparing with the
    // system's message for EEXIST.
    console.say("cannot write the call table " + displayPath(path) + ": " + why +
                (why == std::strerror(EEXIST) ? " with other contents; it is not replaced" : ""));
    // The failure is also added to problems, so that the caller has it after the message has gone
    // by.
    problems.push_back(tablePartNotSaved(path, why));
    return false;
}

}  // namespace batsift
