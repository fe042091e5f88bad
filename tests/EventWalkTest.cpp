// The event detector in the commands' walks: which blocks scan keeps (--keep),
// the one table of both detectors (--detector), an event across a block
// boundary listed once whatever the blocks and jobs, the options passed on to
// Slurm tasks, and the table's numbers printed as printf would.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cli/CallFormat.h"
#include "tests/CommandRun.h"
#include "tests/SyntheticCalls.h"
#include "tests/TempDir.h"

using namespace batsift;
using namespace batsift::test;

namespace {

constexpr int64_t kRate = 500000;
constexpr int64_t kBlockBytes = 462848;  // 462.848 ms at 500 kHz
constexpr double kBlockMs = 462.848;

std::vector<int16_t> sixBlocks() { return sixBlocksOfCalls(kRate, kBlockMs); }

std::string writeSixBlocks(const TempDir& d) {
    const std::vector<int16_t> s = sixBlocks();
    writeFile(d.file("src.raw"), s.data(), s.size() * 2);
    return d.file("src.raw");
}

std::vector<std::vector<std::string>> csvRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::string f;
        bool quoted = false;
        for (char c : line) {
            if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                fields.push_back(f);
                f.clear();
            } else {
                f += c;
            }
        }
        fields.push_back(f);
        rows.push_back(fields);
    }
    return rows;
}

std::string readText(const std::string& path) {
    const std::vector<uint8_t> bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// The sizes of the files in folder, in name order.
std::vector<int64_t> fileSizes(const TempDir& d, const std::string& folder) {
    std::vector<int64_t> sizes;
    for (const std::string& name : d.list(folder)) {
        struct stat st {};
        if (::stat(d.file(folder + "/" + name).c_str(), &st) == 0) sizes.push_back(st.st_size);
    }
    return sizes;
}

}  // namespace

// scan keeps the blocks with zero-crossing calls or events by default, those
// with calls alone with --keep calls (the files and table as before), those
// with events with --keep events; a block an event reaches from the block
// before is kept too.
TEST(EventWalks, ScanKeepsBlocksByTheRuleChosen) {
    TempDir d;
    const std::string src = writeSixBlocks(d);
    struct Case {
        std::vector<std::string> options;
        std::vector<int64_t> files;  // their sizes, in blocks
        std::string summary;
    };
    const std::vector<Case> cases = {
        {{}, {1, 3}, "6 blocks read, 1 with calls, 1 call, 3 events (4 blocks with events, 3 kept for events alone)"},
        {{"--keep", "any"}, {1, 3}, "6 blocks read, 1 with calls, 1 call, 3 events"},
        {{"--keep", "events"}, {1, 3}, "6 blocks read, 1 with calls, 1 call, 3 events"},
        {{"--keep", "calls", "--detector", "zc"}, {1}, "6 blocks read, 1 with calls, 1 call; 1 file written"},
        // The table lists events: the detector runs, the rule still keeps calls alone.
        {{"--keep", "calls"}, {1}, "6 blocks read, 1 with calls, 1 call, 3 events (4 blocks with events, 0 kept"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string out = "out" + std::to_string(i);
        ::mkdir(d.file(out).c_str(), 0755);
        std::vector<std::string> args = {"scan", src, "-o", d.file(out), "--block-size", std::to_string(kBlockBytes),
                                         "--calls", d.file(out + ".csv"), "--jobs", "2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<int64_t> blocks;
        for (int64_t size : fileSizes(d, out)) blocks.push_back(size / kBlockBytes);
        std::sort(blocks.begin(), blocks.end());
        EXPECT_EQ(blocks, c.files) << i;
        EXPECT_NE(r.out.find(c.summary), std::string::npos) << i << ": " << r.out;
        // Each row names the file of its block, or none when the block was not kept.
        const std::vector<std::vector<std::string>> rows = csvRows(readText(d.file(out + ".csv")));
        for (size_t k = 1; k < rows.size(); ++k) {
            const bool kept = c.files.size() > 1 || rows[k][2] == "0";
            EXPECT_EQ(rows[k][1].empty(), !kept) << i << ": row " << k;
        }
    }
}

// The default table lists each call once: the loud call as one row of both
// detectors with the zero-crossing measures and the event's frequencies, the
// events no zero-crossing call overlaps as rows of their own; --detector zc is
// the zero-crossing table as before, --detector event the events alone. JSON
// keeps the zero-crossing records under "calls" and adds "events".
TEST(EventWalks, OneTableOfBothDetectors) {
    TempDir d;
    const std::string src = writeSixBlocks(d);
    const std::string bs = std::to_string(kBlockBytes);
    const Outcome both = run({"calls", src, "--block-size", bs, "--csv", "--jobs", "1"});
    ASSERT_EQ(both.status, 0) << both.err;
    const std::vector<std::vector<std::string>> rows = csvRows(both.out);
    ASSERT_EQ(rows.size(), 4u) << both.out;
    EXPECT_EQ(rows[0].size(), 22u);
    EXPECT_EQ(rows[0][14], "detector");
    EXPECT_EQ(rows[0][18], "snr_db");
    EXPECT_EQ(rows[0][21], "pass");
    // block, call, detector; fmin and snr filled
    auto summary = [](const std::vector<std::string>& r) { return r[2] + " " + r[4] + " " + r[14]; };
    EXPECT_EQ(summary(rows[1]), "0 1 both");
    EXPECT_EQ(summary(rows[2]), "2 1 event");
    EXPECT_EQ(summary(rows[3]), "3 1 event");
    for (size_t k = 1; k < rows.size(); ++k) {
        ASSERT_EQ(rows[k].size(), 22u);
        EXPECT_FALSE(rows[k][15].empty() || rows[k][18].empty()) << k;
        EXPECT_FALSE(rows[k][21].empty()) << k;  // event rows have their pass too
    }
    // The zero-crossing measures of the call both found, its event's frequencies.
    const Outcome zc = run({"calls", src, "--block-size", bs, "--csv", "--detector", "zc"});
    const std::vector<std::vector<std::string>> zcRows = csvRows(zc.out);
    ASSERT_EQ(zcRows.size(), 2u) << zc.out;
    EXPECT_EQ(zc.out.substr(0, zc.out.find('\n') + 1), callsCsvHeader());
    EXPECT_EQ(std::vector<std::string>(rows[1].begin(), rows[1].begin() + 14),
              std::vector<std::string>(zcRows[1].begin(), zcRows[1].begin() + 14));
    // fmin and fmax near the call's lowest and highest (within a frame's bins, 2 kHz, and its fades).
    EXPECT_NEAR(std::stof(rows[1][15]), std::stof(rows[1][12]), 4.0f);
    EXPECT_NEAR(std::stof(rows[1][16]), std::stof(rows[1][11]), 4.0f);
    // The CF call: one event of about 60 ms at about 80 kHz (its second harmonic).
    EXPECT_NEAR(std::stod(rows[3][9]), 60.0, 2.0);
    EXPECT_NEAR(std::stod(rows[3][17]), 80.0, 2.0);
    EXPECT_NEAR(std::stod(rows[3][5]), (4 * kBlockMs - 25.0) / 1000.0, 0.002);

    const Outcome events = run({"calls", src, "--block-size", bs, "--csv", "--detector", "event"});
    const std::vector<std::vector<std::string>> eventRows = csvRows(events.out);
    ASSERT_EQ(eventRows.size(), 4u) << events.out;
    EXPECT_EQ(summary(eventRows[1]), "0 1 both");  // its own measures, a call overlaps it
    EXPECT_NE(eventRows[1][9], rows[1][9]);
    EXPECT_EQ(eventRows[3], rows[3]);

    const Outcome json = run({"calls", src, "--block-size", bs});
    const Outcome jsonZc = run({"calls", src, "--block-size", bs, "--detector", "zc"});
    std::istringstream a(json.out), b(jsonZc.out);
    std::string la, lb;
    size_t lines = 0, withEvents = 0;
    while (std::getline(a, la) && std::getline(b, lb)) {
        ++lines;
        // The zero-crossing line, with "events" before its closing brace.
        ASSERT_EQ(la.rfind(lb.substr(0, lb.size() - 1) + ",\"events\":[", 0), 0u) << la;
        if (la.find("\"events\":[]") == std::string::npos) ++withEvents;
    }
    EXPECT_EQ(lines, 6u);
    EXPECT_EQ(withEvents, 3u);
    EXPECT_NE(json.out.find("\"events\":[{\"detector\":\"both\",\"start_samples\":"), std::string::npos) << json.out;
}

// The detector is a stream over the blocks: the CF call that crosses a block
// boundary is one event, whole, whatever the block size (also blocks shorter
// than the detector's context) and the number of jobs.
TEST(EventWalks, AnEventAcrossBlocksIsListedOnceWhateverTheBlocksAndJobs) {
    TempDir d;
    const std::string src = writeSixBlocks(d);
    // Per event: its time (s) and size (samples), from the source's start.
    auto eventsOf = [&](const std::string& blockBytes, const std::string& jobs) {
        const Outcome r = run({"calls", src, "--block-size", blockBytes, "--csv", "--detector", "event", "--jobs", jobs});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> out;
        const std::vector<std::vector<std::string>> rows = csvRows(r.out);
        for (size_t k = 1; k < rows.size(); ++k) out.push_back(rows[k][5] + " " + rows[k][10] + " " + rows[k][17]);
        return out;
    };
    const std::vector<std::string> reference = eventsOf(std::to_string(kBlockBytes), "1");
    ASSERT_EQ(reference.size(), 3u);
    for (const auto& [bytes, jobs] : std::vector<std::pair<std::string, std::string>>{
             {std::to_string(kBlockBytes), "3"}, {"65536", "1"}, {"65536", "3"}, {"2777088", "2"}}) {
        EXPECT_EQ(eventsOf(bytes, jobs), reference) << bytes << " bytes, " << jobs << " jobs";
    }
}

// The review tables (Raven, Audacity) list the rows of the call table: with
// both detectors the merged rows (the loud call once, the events no
// zero-crossing call overlaps), with --detector zc the calls alone, with
// event the events; labelled with the table's block and call, an event's
// row from its lowest to its highest frequency. scan's table of the
// recording has the same rows.
TEST(EventWalks, ReviewTablesListTheRowsOfTheCallTable) {
    TempDir d;
    const std::string src = writeSixBlocks(d);
    auto tabFields = [](const std::string& line) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
        return f;
    };
    auto hz = [](const std::string& khz) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(std::stof(khz)) * 1000.0);
        return std::string(buf);
    };
    for (const auto& [detector, rowCount] :
         std::vector<std::pair<std::string, size_t>>{{"both", 3}, {"zc", 1}, {"event", 3}}) {
        const std::string raven = "raven-" + detector, labels = "labels-" + detector;
        ::mkdir(d.file(raven).c_str(), 0755);
        ::mkdir(d.file(labels).c_str(), 0755);
        const Outcome r = run({"calls", src, "--block-size", std::to_string(kBlockBytes), "--csv", "--detector",
                               detector, "--raven", d.file(raven), "--audacity", d.file(labels)});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::vector<std::string>> rows = csvRows(r.out);
        ASSERT_EQ(rows.size(), rowCount + 1) << detector;
        std::istringstream table(readText(d.file(raven + "/src.Table.1.selections.txt")));
        std::string line;
        std::getline(table, line);  // the header
        for (size_t k = 1; k < rows.size(); ++k) {
            ASSERT_TRUE(std::getline(table, line)) << detector << ": row " << k << " missing";
            const std::vector<std::string> f = tabFields(line);
            const std::vector<std::string>& row = rows[k];
            EXPECT_EQ(f.at(9), "block " + row[2] + " call " + row[4]) << detector;
            EXPECT_EQ(f.at(3), row[5]) << detector << ": the begin time is the table's time";
            if (detector != "zc" && row[14] == "event") {
                EXPECT_EQ(f.at(5), hz(row[15])) << detector << ": an event's lowest frequency";
                EXPECT_EQ(f.at(6), hz(row[16])) << detector << ": an event's highest frequency";
            }
        }
        EXPECT_FALSE(std::getline(table, line)) << detector << ": a row more than the call table";
        const std::string track = readText(d.file(labels + "/src.txt"));
        EXPECT_EQ(static_cast<size_t>(std::count(track.begin(), track.end(), '\n')), 2 * rowCount) << detector;
    }
    ::mkdir(d.file("out").c_str(), 0755);
    ::mkdir(d.file("scan-raven").c_str(), 0755);
    const Outcome scan = run({"scan", src, "-o", d.file("out"), "--block-size", std::to_string(kBlockBytes), "--raven",
                              d.file("scan-raven")});
    ASSERT_EQ(scan.status, 0) << scan.err;
    EXPECT_EQ(readText(d.file("scan-raven/src.Table.1.selections.txt")),
              readText(d.file("raven-both/src.Table.1.selections.txt")));
}

// The rule reaches a folder's walks, several recordings at once (each its own
// event stream), and a shard's.
TEST(EventWalks, FolderAndShardWalksKeepByTheRule) {
    TempDir d;
    ::mkdir(d.file("recs").c_str(), 0755);
    const std::vector<int16_t> s = sixBlocks();
    writeFile(d.file("recs/a.raw"), s.data(), s.size() * 2);
    writeFile(d.file("recs/b.raw"), s.data(), s.size() * 2);
    struct Case {
        std::vector<std::string> options;
        size_t files;
    };
    const std::vector<Case> cases = {{{}, 4},
                                     {{"--keep", "calls"}, 2},
                                     {{"--shard", "1/1"}, 4},
                                     {{"--shard", "1/1", "--keep", "calls"}, 2}};
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string out = "out" + std::to_string(i);
        ::mkdir(d.file(out).c_str(), 0755);
        std::vector<std::string> args = {"scan", d.file("recs"), "-o", d.file(out), "--block-size",
                                         std::to_string(kBlockBytes), "--jobs", "2"};
        args.insert(args.end(), cases[i].options.begin(), cases[i].options.end());
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(d.list(out).size(), cases[i].files) << i;
    }
}

// --keep and --detector are checked and passed on to every Slurm task.
TEST(EventWalks, OptionsAreCheckedAndPassedOn) {
    TempDir d;
    const std::string src = writeSixBlocks(d);
    Outcome r = run({"scan", src, "-o", d.path(), "--keep", "some"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--keep takes any, calls or events, not 'some'"), std::string::npos) << r.err;
    r = run({"calls", src, "--detector", "zero"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--detector takes zc, event or both, not 'zero'"), std::string::npos) << r.err;
    ::mkdir(d.file("recs").c_str(), 0755);
    const std::vector<int16_t> s = sixBlocks();
    writeFile(d.file("recs/a.raw"), s.data(), s.size() * 2);
    r = run({"slurm", "scan", d.file("recs"), "-o", d.file("out"), "--dry-run", "--keep", "calls", "--detector", "zc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("'--keep' 'calls' '--detector' 'zc'"), std::string::npos) << r.out;
    r = run({"slurm", "calls", d.file("recs"), "-o", d.file("out"), "--dry-run", "--keep", "calls"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--keep applies to scan"), std::string::npos) << r.err;
}

// The table's numbers: std::to_chars gives printf's text, byte for byte (%.9g
// for 32-bit floats, %.6f for seconds), rounding edges included.
TEST(CallTableText, NumbersAreThoseOfPrintf) {
    auto printfFloat = [](float v) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
        return std::string(buf);
    };
    auto printfSeconds = [](double v) {
        char buf[80];
        std::snprintf(buf, sizeof buf, "%.6f", v);
        return std::string(buf);
    };
    std::vector<float> floats = {0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 0.5f, 1e-7f, 1.5e-5f, 52.7184563f, 123456789.0f,
                                 999999999.0f, 99999999.5f, 1e9f, 3.40282347e38f, -3.40282347e38f, 1.17549435e-38f,
                                 1.4e-45f, 9.99999940e-1f, 1.00000012f, 250.153595f, 0.000123456789f};
    std::vector<double> seconds = {0.0, -0.0, 0.0000005, 0.0000015, 0.0000025, 0.9999995, 1.0000005, 0.052718,
                                   123.4564995, 1e15, 1e20, -0.5, 2.5e-7, 0.925696, 3599.9999995};
    std::mt19937 rng(5);
    for (int i = 0; i < 200000; ++i) {
        const uint32_t bits = rng();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (std::isfinite(f)) floats.push_back(f);
        // Seconds as a table has them: up to days, at sample resolution and between.
        seconds.push_back(static_cast<double>(rng() % 100000000) / 384000.0 + static_cast<double>(rng() % 7) * 1e-7);
    }
    for (float f : floats) ASSERT_EQ(floatText(f), printfFloat(f)) << printfFloat(f);
    for (double s : seconds) ASSERT_EQ(secondsText(s), printfSeconds(s)) << printfSeconds(s);
}
