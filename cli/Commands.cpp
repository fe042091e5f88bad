#include "Commands.h"

#include <QBuffer>
#include <QImage>
#include <QSaveFile>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "AnalysisRun.h"
#include "BlockWalk.h"
#include "CallFormat.h"
#include "OutputFiles.h"
#include "PreviewSonagram.h"
#include "SettingsCatalog.h"

namespace batsift {
namespace {

constexpr uint64_t kDefaultBlockSize = 925696;

struct UsageError {
    std::string message;
};

// Options shared by the walking commands.
struct WalkOptions {
    std::string source;
    uint64_t blockSize = kDefaultBlockSize;
    int64_t skipBlocks = 0;
    std::vector<std::pair<std::string, std::string>> sets;
    bool csv = false;
    std::string outputDir;  // -o: the output folder, or the PNG file of `sonagram`
    bool outputDirGiven = false;
    std::string prefix;
    std::string callsFile;
    unsigned jobs = 0;
    int64_t block = 0;
    double width = kDefaultPreviewWidth;
};

bool parseUnsigned(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 19) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    *value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

// Parses the options of a command; `allowed` lists the options it takes.
WalkOptions parseOptions(const std::vector<std::string>& args, size_t first, const std::vector<std::string>& allowed) {
    WalkOptions o;
    auto takes = [&](const std::string& opt) {
        for (const std::string& a : allowed) {
            if (a == opt) return true;
        }
        return false;
    };
    for (size_t i = first; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
            return args[++i];
        };
        // The option's value as a whole number in [lo, hi], else a usage error saying `what`.
        auto number = [&](uint64_t lo, uint64_t hi, const char* what) {
            const std::string& v = value();
            uint64_t n = 0;
            if (!parseUnsigned(v, &n) || n < lo || n > hi) throw UsageError{a + " takes " + what + ", not '" + v + "'"};
            return n;
        };
        if (a.size() > 1 && a[0] == '-') {
            if (!takes(a)) throw UsageError{"unknown option " + a};
            if (a == "--block-size") {
                o.blockSize = number(2, 1ull << 30, "a positive even number of bytes (at most 1 GiB)");
                if (o.blockSize % 2 != 0) throw UsageError{"--block-size takes a positive even number of bytes, not an odd one"};
            } else if (a == "--skip-blocks") {
                o.skipBlocks = static_cast<int64_t>(number(0, 1ull << 40, "a block count"));
            } else if (a == "--set") {
                const std::string& v = value();
                const size_t eq = v.find('=');
                if (eq == std::string::npos) throw UsageError{"--set takes KEY=VALUE, not '" + v + "'"};
                const std::string key = v.substr(0, eq);
                const SettingInfo* info = findSetting(key);
                if (!info) throw UsageError{"--set: unknown settings key '" + key + "'"};
                std::string normalised, error;
                if (!validateSetting(*info, v.substr(eq + 1), &normalised, &error)) throw UsageError{"--set: " + error};
                o.sets.emplace_back(key, normalised);
            } else if (a == "--csv") {
                o.csv = true;
            } else if (a == "-o") {
                o.outputDir = value();
                o.outputDirGiven = true;
            } else if (a == "--prefix") {
                o.prefix = value();
                if (o.prefix.find('/') != std::string::npos) {
                    throw UsageError{"--prefix must not contain '/': files go into the output folder only"};
                }
            } else if (a == "--calls") {
                o.callsFile = value();
            } else if (a == "--jobs") {
                o.jobs = static_cast<unsigned>(number(1, 256, "a number from 1 to 256"));
            } else if (a == "--block") {
                o.block = static_cast<int64_t>(number(0, 1ull << 40, "a block number"));
            } else if (a == "--width") {
                o.width = static_cast<double>(number(1, 100000, "a width in points"));
            }
        } else if (o.source.empty()) {
            o.source = a;
        } else {
            throw UsageError{"unexpected argument '" + a + "'"};
        }
    }
    if (o.source.empty()) throw UsageError{"no SOURCE given"};
    return o;
}

// The settings of a walk: the persistent store's values, "zfthreshold" 1.5 as a
// run start sets it (without writing the store), then each --set.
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

// Opens the source as a run start does; false (and a message) when it cannot
// be used: unopenable, or the skip count passes its end.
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

class CallsPrinter : public WalkObserver {
public:
    CallsPrinter(std::ostream& out, std::ostream& err, bool csv, uint64_t blockSize, const std::string& source)
        : out_(out), err_(err), csv_(csv), blockSize_(blockSize), source_(source) {
        if (csv_) out_ << callsCsvHeader();
    }
    void onBlock(uint64_t offset, const CallListPtr& calls) override {
        const uint64_t n = offset / blockSize_;
        out_ << (csv_ ? callsCsvRows(n, offset, calls) : callsJsonLine(n, offset, calls));
    }
    void onReadError(uint64_t offset, const std::string& error) override {
        err_ << "batsift: read error at byte " << offset << " of " << source_ << ": " << error
             << "; block skipped\n";
    }

private:
    std::ostream& out_;
    std::ostream& err_;
    bool csv_;
    uint64_t blockSize_;
    std::string source_;
};

int commandCalls(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 SettingsStore& persistent) {
    WalkOptions o = parseOptions(args, 2, {"--block-size", "--skip-blocks", "--set", "--csv"});
    MemorySettingsStore store = walkSettings(persistent, o);
    AnalysisRun run(store);
    if (!startWalk(run, o, "/", err)) return 2;
    CallsPrinter printer(out, err, o.csv, o.blockSize, o.source);
    WalkResult r = walkSource(run, store, 1, false, printer);
    out.flush();
    if (r.stats.shrank()) {
        err << "batsift: " << o.source << " ended at byte " << r.stats.endedAt << ", before its size at the start ("
            << r.stats.expectedEnd << " bytes): it shrank or was replaced during the walk\n";
        return 1;
    }
    return r.stats.unreadable.empty() ? 0 : 1;
}

// Progress on a terminal and the scan's call table.
class ScanReporter : public WalkObserver {
public:
    ScanReporter(std::ostream& err, bool terminal, const AnalysisRun& run, const std::string& source)
        : err_(err), terminal_(terminal), run_(run), source_(source), started_(Clock::now()) {}

    void onBlock(uint64_t offset, const CallListPtr& calls) override {
        if (wantCalls) callsCsv += callsCsvRows(offset / run_.blockSize, offset, calls);
    }
    void onFile(const WriteReport& report) override {
        if (report.ok) return;
        clearLine();
        err_ << "batsift: cannot write " << report.path << ": " << report.error << "; source "
             << rangeText(report.sourceStart, report.sourceEnd, run_.blockSize)
             << " not saved; the scan stops here\n";
    }
    void onReadError(uint64_t offset, const std::string& error) override {
        clearLine();
        err_ << "batsift: read error at byte " << offset << " of " << source_ << ": " << error
             << "; block skipped, the scan goes on\n";
    }
    void onProgress(const WalkStats& st, uint64_t /*position*/) override {
        if (!terminal_) return;
        const auto now = Clock::now();
        if (now - lastDraw_ < std::chrono::milliseconds(200)) return;
        lastDraw_ = now;
        const double secs = seconds();
        const double total = static_cast<double>(run_._fileSize);
        const double done = static_cast<double>(st.bytesRead);
        const double pct = total > 0 ? 100.0 * done / total : 100.0;
        const double mbps = secs > 0 ? done / 1e6 / secs : 0.0;
        const double left = (mbps > 0 && total > done) ? (total - done) / 1e6 / mbps : 0.0;
        char line[200];
        std::snprintf(line, sizeof line, "\r%5.1f%%  %7.1f MB/s  calls %" PRIu64 "  files %" PRIu64 "  %02d:%02d left ",
                      pct, mbps, st.calls, st.filesWritten, static_cast<int>(left) / 60, static_cast<int>(left) % 60);
        err_ << line << std::flush;
        drawn_ = true;
    }
    void clearLine() {
        if (drawn_) err_ << "\r" << std::string(70, ' ') << "\r";
        drawn_ = false;
    }
    double seconds() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

    bool wantCalls = false;
    std::string callsCsv;

private:
    using Clock = std::chrono::steady_clock;
    std::ostream& err_;
    bool terminal_;
    const AnalysisRun& run_;
    std::string source_;
    Clock::time_point started_;
    Clock::time_point lastDraw_{};
    bool drawn_ = false;
};

int commandScan(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                SettingsStore& persistent, bool errIsTerminal) {
    WalkOptions o = parseOptions(args, 2, {"--block-size", "--skip-blocks", "--set", "-o", "--prefix", "--calls", "--jobs"});
    MemorySettingsStore store = walkSettings(persistent, o);
    AnalysisRun run(store);
    run.setPrefix(o.prefix);
    if (!startWalk(run, o, o.outputDirGiven ? o.outputDir : "", err)) return 2;
    std::string error;
    if (!checkOutputFolder(run.outputPath(), &error)) {
        err << "batsift: output folder " << run.outputPath() << ": " << error << "\n";
        return 2;
    }
    const unsigned jobs = o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    ScanReporter reporter(err, errIsTerminal, run, o.source);
    reporter.wantCalls = !o.callsFile.empty();
    WalkResult r = walkSource(run, store, jobs, true, reporter);
    reporter.clearLine();

    int status = 0;
    if (!o.callsFile.empty()) {
        std::string csv = callsCsvHeader() + reporter.callsCsv;
        if (!writeFileAtomically(o.callsFile, reinterpret_cast<const uint8_t*>(csv.data()), csv.size(), &error)) {
            err << "batsift: cannot write " << o.callsFile << ": " << error << "\n";
            status = 1;
        }
    }
    const double secs = reporter.seconds();
    const WalkStats& st = r.stats;
    char line[300];
    std::snprintf(line, sizeof line,
                  "%" PRIu64 " blocks read, %" PRIu64 " with calls, %" PRIu64 " calls; %" PRIu64
                  " files written to %s; %.1f s, %.1f MB/s\n",
                  st.blocksRead, st.blocksWithCalls, st.calls, st.filesWritten, run.outputPath().c_str(), secs,
                  secs > 0 ? static_cast<double>(st.bytesRead) / 1e6 / secs : 0.0);
    out << line;
    for (const auto& [a, b] : st.unreadable) out << "unreadable: " << rangeText(a, b, run.blockSize) << "\n";
    if (r.writeFailed) {
        out << "not saved: " << rangeText(r.failedWrite.sourceStart, r.failedWrite.sourceEnd, run.blockSize) << " ("
            << r.failedWrite.error << ")\n";
        status = 1;
    }
    if (!st.unreadable.empty()) status = 1;
    if (st.shrank() && !r.writeFailed) {
        err << "batsift: " << o.source << " ended at byte " << st.endedAt << ", before its size at the start ("
            << st.expectedEnd << " bytes): it shrank or was replaced during the scan\n";
        status = 1;
    }
    return status;
}

int commandSonagram(const std::vector<std::string>& args, std::ostream& /*out*/, std::ostream& err) {
    WalkOptions o = parseOptions(args, 2, {"--block-size", "--block", "--width", "-o"});
    if (o.outputDir.empty()) throw UsageError{"sonagram needs -o FILE.png"};
    std::string error;
    std::unique_ptr<BlockSource> src = openBlockSource(o.source, &error);
    if (!src) {
        err << "batsift: " << error << "\n";
        return 2;
    }
    src->seekToFileOffset(o.blockSize * static_cast<uint64_t>(o.block));
    BlockSource::ReadResult r = src->readDataOfLength(o.blockSize);
    if (r.failed) {
        err << "batsift: read error at byte " << o.blockSize * static_cast<uint64_t>(o.block) << " of " << o.source
            << ": " << r.error << "\n";
        return 1;
    }
    if (r.block.empty()) {
        err << "batsift: block " << o.block << " lies past the end of " << o.source << "\n";
        return 2;
    }
    std::optional<std::vector<uint8_t>> image = previewSonagram(r.block, o.width);
    const int64_t cols = image ? previewColumns(image->size()) : 0;
    if (cols == 0) {
        err << "batsift: block " << o.block << " of " << o.source << " yields no image ("
            << r.block.length() << " bytes; a sonagram needs more than 1024)\n";
        return 2;
    }
    QImage img(image->data(), static_cast<int>(cols), 128, static_cast<qsizetype>(cols), QImage::Format_Grayscale8);
    QSaveFile file(QString::fromStdString(o.outputDir));
    if (!file.open(QIODevice::WriteOnly) || !img.save(&file, "PNG") || !file.commit()) {
        err << "batsift: cannot write " << o.outputDir << ": " << file.errorString().toStdString() << "\n";
        return 1;
    }
    return 0;
}

int commandSettings(const std::vector<std::string>& args, std::ostream& out, SettingsStore& store) {
    if (args.size() == 2) {
        char line[256];
        for (const SettingInfo& s : detectorSettings()) {
            std::optional<std::string> v = store.objectForKey(s.key);
            std::snprintf(line, sizeof line, "%-14s %-12s %-22s %s\n", s.key, v ? v->c_str() : s.defaultText, s.unit,
                          v ? "" : "(default)");
            out << line;
        }
        return 0;
    }
    if (args[2] == "set" && args.size() == 5) {
        const SettingInfo* info = findSetting(args[3]);
        if (!info) throw UsageError{"unknown settings key '" + args[3] + "'"};
        std::string normalised, error;
        if (!validateSetting(*info, args[4], &normalised, &error)) throw UsageError{error};
        store.setObject(info->key, normalised);
        return 0;
    }
    if (args[2] == "reset" && args.size() <= 4) {
        if (args.size() == 4) {
            const SettingInfo* info = findSetting(args[3]);
            if (!info) throw UsageError{"unknown settings key '" + args[3] + "'"};
            store.removeObject(info->key);
        } else {
            for (const SettingInfo& s : detectorSettings()) store.removeObject(s.key);
        }
        return 0;
    }
    throw UsageError{"settings takes no arguments, 'set KEY VALUE' or 'reset [KEY]'"};
}

}  // namespace

std::string usageText() {
    return "usage:\n"
           "  batsift                      open the window\n"
           "  batsift calls SOURCE [--block-size BYTES] [--skip-blocks K] [--set KEY=VALUE]... [--csv]\n"
           "  batsift scan SOURCE [-o DIR] [--prefix P] [--block-size BYTES] [--skip-blocks K]\n"
           "               [--set KEY=VALUE]... [--calls FILE.csv] [--jobs N]\n"
           "  batsift sonagram SOURCE [--block-size BYTES] [--block N] [--width W] -o FILE.png\n"
           "  batsift settings | settings set KEY VALUE | settings reset [KEY]\n"
           "SOURCE is a raw recording (16-bit signed little-endian mono, 500 kHz) or a card's device node.\n";
}

int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               SettingsStore& persistentStore, bool errIsTerminal) {
    if (args.size() < 2 || args[1] == "help" || args[1] == "--help" || args[1] == "-h") {
        out << usageText();
        return args.size() < 2 ? 2 : 0;
    }
    try {
        const std::string& cmd = args[1];
        if (cmd == "calls") return commandCalls(args, out, err, persistentStore);
        if (cmd == "scan") return commandScan(args, out, err, persistentStore, errIsTerminal);
        if (cmd == "sonagram") return commandSonagram(args, out, err);
        if (cmd == "settings") return commandSettings(args, out, persistentStore);
        throw UsageError{"unknown command '" + cmd + "'"};
    } catch (const UsageError& e) {
        err << "batsift: " << e.message << " (see 'batsift help')\n";
        return 2;
    }
}

}  // namespace batsift
