// Folder walks of the headless commands: one table for a folder, files for
// every recording, names, interruption and failed writes across recordings.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <sstream>

#include "cli/CallFormat.h"
#include "cli/Commands.h"
#include "tests/CommandRun.h"
#include "tests/Recordings.h"
#include "tests/Sources.h"

using namespace batsift;
using namespace batsift::test;

namespace {

// Rows of a CSV table without its header, split into fields (no quoted commas in these tests).
std::vector<std::vector<std::string>> csvRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream f(line);
        std::string field;
        while (std::getline(f, field, ',')) fields.push_back(field);
        rows.push_back(fields);
    }
    return rows;
}

// The first column of each row, runs of the same value merged.
std::vector<std::string> sourcesOf(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
        if (out.empty() || out.back() != r[0]) out.push_back(r[0]);
    }
    return out;
}

// A folder of three recordings in three formats, a hidden file and a text
// file that are passed over.
void writeFolder(const TempDir& d) {
    ::mkdir(d.file("recs").c_str(), 0755);
    ::mkdir(d.file("recs/sub").c_str(), 0755);
    RecordingForm wav;
    ASSERT_TRUE(writeRecording(d.file("recs/b.wav"), wav, callBlocks(3, {1, 2})));
    RecordingForm flac;
    flac.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    ASSERT_TRUE(writeRecording(d.file("recs/a.flac"), flac, callBlocks(4, {0})));
    std::vector<int16_t> raw = callBlocks(2, {1});
    writeFile(d.file("recs/sub/c.RAW"), raw.data(), raw.size() * 2);
    writeFile(d.file("recs/.hidden.wav"), "x", 1);
    writeFile(d.file("recs/notes.txt"), "x", 1);
}

}  // namespace

TEST(FolderWalks, CallsOfAFolderAreOneTableInNameOrder) {
    TempDir d;
    writeFolder(d);
    const std::vector<std::string> sources = {d.file("recs/a.flac"), d.file("recs/b.wav"), d.file("recs/sub/c.RAW")};
    Outcome one = run({"calls", d.file("recs"), "--block-size", "462848", "--csv", "--jobs", "1"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out.substr(0, one.out.find('\n') + 1), callsCsvHeader(TableDetectors{Detector::Both}));
    std::vector<std::vector<std::string>> rows = csvRows(one.out);
    EXPECT_EQ(sourcesOf(rows), sources);
    EXPECT_EQ(rows.size(), 4u);
    // Walked side by side, the table is the same.
    Outcome two = run({"calls", d.file("recs"), "--block-size", "462848", "--csv", "--jobs", "3"});
    EXPECT_EQ(two.out, one.out);

    // An unreadable recording is reported and passed over; the rest is walked.
    writeFile(d.file("recs/a2.wav"), "not a recording at all", 22);
    Outcome bad = run({"calls", d.file("recs"), "--block-size", "462848", "--csv", "--jobs", "2"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, one.out);
    EXPECT_NE(bad.err.find("cannot open " + d.file("recs/a2.wav") + ": named like a recording, but it does not begin "
                           "like a WAV, RF64, W64 or FLAC file; skipped"),
              std::string::npos)
        << bad.err;
    // JSON lines name their source too.
    Outcome json = run({"calls", d.file("recs"), "--block-size", "462848"});
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 9);
    EXPECT_EQ(json.out.rfind("{\"source\":\"" + d.file("recs/a.flac") + "\"", 0), 0u);
}

TEST(FolderWalks, ScanWritesEveryRecordingsFilesAndOneTable) {
    TempDir d;
    writeFolder(d);
    ::mkdir(d.file("out").c_str(), 0755);
    Outcome r = run({"scan", d.file("recs"), "-o", d.file("out"), "--block-size", "462848", "--calls",
                     d.file("calls.csv"), "--jobs", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each recording's name is its files' prefix; raw files stay raw.
    EXPECT_EQ(d.list("out"), (std::vector<std::string>{"a-50-00000.wav", "b-100-00000.wav", "c-100-00000.raw"}));
    EXPECT_NE(r.out.find("3 of 3 recordings walked: 9 blocks read, 4 with calls, 4 calls, 4 events (4 blocks with "
                         "events, 0 kept for events alone); 3 files written to " +
                         d.file("out")),
              std::string::npos)
        << r.out;
    std::vector<uint8_t> bytes = readFile(d.file("calls.csv"));
    std::vector<std::vector<std::string>> rows = csvRows(std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(rows.size(), 4u);
    const std::vector<std::string> files = {d.file("out/a-50-00000.wav"), d.file("out/b-100-00000.wav"),
                                            d.file("out/b-100-00000.wav"), d.file("out/c-100-00000.raw")};
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][1], files[i]) << i;
    EXPECT_EQ(rows[0][0], d.file("recs/a.flac"));
}

TEST(FolderWalks, UsageThatCannotWork) {
    TempDir d;
    writeFolder(d);
    ::mkdir(d.file("empty").c_str(), 0755);
    RecordingForm two;
    two.channels = 2;
    ASSERT_TRUE(writeRecording(d.file("two.wav"), two, std::vector<int16_t>(2000, 0)));
    writeSource(d.file("src.raw"), 462848, 1, {});
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const Row rows[] = {
        {{"scan", d.file("recs")}, "a folder SOURCE needs -o DIR, a folder outside it"},
        {{"scan", d.file("recs"), "-o", d.file("recs/sub")}, "lies inside " + d.file("recs")},
        {{"scan", d.file("recs"), "-o", d.path(), "--skip-blocks", "1"}, "--skip-blocks applies to one recording"},
        {{"scan", d.file("empty"), "-o", d.path()}, "no recordings (.wav, .flac, .w64, .rf64, .raw) under"},
        {{"scan", d.file("src.raw"), "--format", "mp3"}, "--format takes raw or wav, not 'mp3'"},
        {{"calls", d.file("two.wav"), "--channel", "3"}, "it has 2 channels, there is no channel 3"},
        {{"calls", d.file("two.wav"), "--channel", "0"}, "--channel takes a channel number from 1"},
        {{"calls", d.file("src.raw"), "--channel", "2"}, "a raw source has 1 channel, there is no channel 2"},
        {{"calls", d.file("two.wav"), "--sample-rate", "250000"},
         "--sample-rate applies to raw sources; " + d.file("two.wav") + " is a WAV recording with its own rate (500000 Hz)"},
        {{"calls", d.file("src.raw"), "--sample-rate", "12"}, "--sample-rate takes samples per second"},
    };
    for (const Row& row : rows) {
        Outcome r = run(row.args);
        EXPECT_EQ(r.status, 2) << row.message;
        EXPECT_TRUE(r.out.empty()) << row.message;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(d.list("recs/sub"), std::vector<std::string>{"c.RAW"}) << "nothing written";
}

// `calls FOLDER --calls FOLDER/b.wav --force` once replaced a recording of
// the walk: a table is never one of the walk's sources (through a link too),
// never a file a walk of the folder takes for a recording, and --force never
// replaces a recording.
TEST(FolderWalks, ATableIsNeverARecordingTheWalkReads) {
    TempDir d;
    writeFolder(d);
    const std::string recs = d.file("recs");
    writeSource(d.file("lone.raw"), 462848, 1, {});
    RecordingForm wav;
    ASSERT_TRUE(writeRecording(d.file("other.wav"), wav, callBlocks(1, {})));
    ASSERT_EQ(::symlink(d.file("recs/b.wav").c_str(), d.file("link.csv").c_str()), 0);
    writeFile(d.file("old.csv"), "old\n", 4);
    const std::vector<uint8_t> b = readFile(d.file("recs/b.wav")), other = readFile(d.file("other.wav"));
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Row rows[] = {
        {{"calls", recs, "--calls", d.file("recs/b.wav"), "--force"}, 2,
         "cannot write the call table " + d.file("recs/b.wav") + ": it is " + d.file("recs/b.wav") +
             ", a recording of the walk"},
        {{"calls", recs, "--calls", d.file("link.csv"), "--force"}, 2, "a recording of the walk"},
        {{"calls", recs, "--calls", d.file("recs/new.wav")}, 2,
         "it lies inside " + recs + ", where a walk takes it for a recording"},
        {{"scan", recs, "-o", d.path(), "--calls", d.file("recs/sub/t.flac")}, 2, "where a walk takes it for a recording"},
        {{"calls", d.file("lone.raw"), "--calls", d.file("other.wav"), "--force"}, 2,
         "it is a recording (--force replaces a table, never a recording)"},
        {{"calls", d.file("lone.raw"), "--calls", d.file("old.csv"), "--force"}, 0, ""},
        {{"calls", recs, "--calls", d.file("recs/sub/t.csv")}, 0, ""},
    };
    for (const Row& row : rows) {
        const Outcome r = run(row.args);
        EXPECT_EQ(r.status, row.status) << row.message << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(readFile(d.file("recs/b.wav")), b);
    EXPECT_EQ(readFile(d.file("other.wav")), other);
    EXPECT_EQ(d.list("recs"), (std::vector<std::string>{".hidden.wav", "a.flac", "b.wav", "notes.txt", "sub"}));
    EXPECT_EQ(d.list("recs/sub"), (std::vector<std::string>{"c.RAW", "t.csv", "t.csv.json"}));
    EXPECT_EQ(readFile(d.file("old.csv")).front(), 's') << "a table that is not a recording is replaced";
}

// Recordings of the same name (a.flac and a.w64; one name in two subfolders)
// once swapped counters between --jobs 1 and more: names now depend on the
// folder's listing alone, in any number of jobs and in shards alike.
TEST(FolderWalks, NamesDependOnlyOnTheFoldersContents) {
    TempDir d;
    for (const char* dir : {"recs", "recs/n1", "recs/n2", "one", "four", "shards", "parts"}) ::mkdir(d.file(dir).c_str(), 0755);
    RecordingForm flac, w64, wav;
    flac.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    w64.format = SF_FORMAT_W64 | SF_FORMAT_PCM_16;
    for (const auto& [name, form] : {std::pair{"recs/a.flac", flac}, {"recs/a.w64", w64}, {"recs/n1/c.wav", wav},
                                     {"recs/n2/c.wav", wav}, {"recs/A.wav", wav}}) {
        ASSERT_TRUE(writeRecording(d.file(name), form, callBlocks(1, {0})));
    }
    const std::vector<std::string> names = {"A-100-00000.wav", "a.flac-100-00000.wav", "a.w64-100-00000.wav",
                                            "c-100-00000.wav", "n2_c.wav-100-00000.wav"};
    const std::vector<std::string> sources = {"A.wav", "a.flac", "a.w64", "n1/c.wav", "n2/c.wav"};
    for (const char* jobs : {"1", "4"}) {
        const std::string out = jobs == std::string("1") ? "one" : "four";
        const Outcome r = run({"scan", d.file("recs"), "-o", d.file(out), "--block-size", "462848", "--jobs", jobs});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(d.list(out), names) << jobs << " jobs";
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_NE(readGuanoChunk(d.file(out + "/" + names[i])).find("batsift|Source: " + d.file("recs/" + sources[i])),
                      std::string::npos)
                << names[i];
        }
    }
    for (const char* k : {"2", "1"}) {
        const std::string part = d.file(std::string("parts/p") + k);
        const Outcome r = run({"scan", d.file("recs"), "-o", d.file("shards"), "--block-size", "462848", "--shard",
                               std::string(k) + "/2", "--calls", part + ".csv", "--manifest", part + ".manifest"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(d.list("shards"), names) << "shards walked in the other order";
    for (const std::string& n : names) EXPECT_EQ(readFile(d.file("shards/" + n)), readFile(d.file("one/" + n))) << n;
}

TEST(ScanCommand, TableRowsNameTheFileTheirBlocksWentTo) {
    // The rows of a block name its file only once the file is written: a name
    // taken by another file moves the counter on, and the rows follow it.
    TempDir d;
    ::mkdir(d.file("out").c_str(), 0755);
    writeSource(d.file("src.raw"), 462848, 7, {1, 2, 5});
    writeFile(d.file("out/-57-00000.raw"), "someone else's", 14);
    Outcome r = run({"scan", d.file("src.raw"), "-o", d.file("out"), "--block-size", "462848", "--calls",
                     d.file("calls.csv"), "--jobs", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Blocks 1-2 written after block 3 (4 of 7 blocks read), block 5 after block 6.
    EXPECT_EQ(d.list("out"), (std::vector<std::string>{"-100-00002.raw", "-57-00000.raw", "-57-00001.raw"}));
    std::vector<uint8_t> bytes = readFile(d.file("calls.csv"));
    std::vector<std::vector<std::string>> rows = csvRows(std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][1], d.file("out/-57-00001.raw"));
    EXPECT_EQ(rows[1][1], d.file("out/-57-00001.raw"));
    EXPECT_EQ(rows[2][1], d.file("out/-100-00002.raw"));
    EXPECT_EQ(rows[2][2], "5");

    // Blocks that were not saved: their rows have no file.
    TempDir e;
    ::mkdir(e.file("out").c_str(), 0755);
    writeSource(e.file("src.raw"), 462848, 3, {1});
    Outcome failed = [&] {
        FileSizeLimit limit(4096);  // below one block, above the table: a full disk for the blocks
        return run({"scan", e.file("src.raw"), "-o", e.file("out"), "--block-size", "462848", "--calls",
                    e.file("calls.csv")});
    }();
    EXPECT_EQ(failed.status, 1);
    bytes = readFile(e.file("calls.csv"));
    rows = csvRows(std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], "");
}

TEST(ScanCommand, FileFormatFollowsTheSourceUnlessChosen) {
    TempDir d;
    RecordingForm layout;
    layout.rate = 384000;
    layout.guano = "GUANO|Version: 1.0\nTimestamp: 2024-05-01T22:13:04\n";
    ASSERT_TRUE(writeRecording(d.file("night.wav"), layout, callBlocks(2, {1})));
    writeSource(d.file("card.raw"), 462848, 2, {1});
    struct Row {
        std::vector<std::string> args;
        std::string file;
        int64_t rate;  // 0: raw
    };
    const Row rows[] = {
        // A recording given alone: its name is the default prefix.
        {{"scan", d.file("night.wav")}, "night-100-00000.wav", 384000},
        {{"scan", d.file("night.wav"), "--format", "raw", "--prefix", "n"}, "n-100-00000.raw", 0},
        {{"scan", d.file("card.raw")}, "-100-00000.raw", 0},
        {{"scan", d.file("card.raw"), "--format", "wav", "--sample-rate", "384000"}, "-100-00000.wav", 384000},
    };
    for (const Row& row : rows) {
        TempDir out;
        std::vector<std::string> args = row.args;
        for (const char* a : {"-o", "", "--block-size", "462848"}) args.push_back(a);
        args[args.size() - 3] = out.path();
        Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(out.list(), std::vector<std::string>{row.file});
        if (row.rate == 0) continue;
        SF_INFO info;
        std::vector<int16_t> samples = readRecordingShorts(out.file(row.file), &info);
        EXPECT_EQ(info.samplerate, row.rate);
        EXPECT_EQ(samples.size(), 462848u / 2);
        GuanoFields f = parseGuano(readGuanoChunk(out.file(row.file)));
        EXPECT_EQ(guanoValue(f, "Samplerate"), std::to_string(row.rate));
    }
}

TEST(FolderWalks, InterruptionSaysWhereEachRecordingStands) {
    TempDir d;
    writeFolder(d);
    ::mkdir(d.file("out").c_str(), 0755);
    // SIGINT after the first block of the first recording (a.flac, 4 blocks);
    // the block read ahead is still measured.
    bool raised = false;
    Outcome r = runHooked({"scan", d.file("recs"), "-o", d.file("out"), "--block-size", "462848", "--jobs", "1"},
                          [&](const RunStats&) {
                              if (!raised) ::raise(SIGINT);
                              raised = true;
                          });
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_NE(r.err.find("interrupted by SIGINT\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(d.file("recs/a.flac") + ": stopped at byte 925696 (block 2), every block before it is "
                                                 "measured and its calls saved; continue it with --skip-blocks 2"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("2 recordings not walked, from " + d.file("recs/b.wav") + " on (in name order)"),
              std::string::npos)
        << r.err;
    // Block 0 of a.flac held a call: its file is written, the rest is not begun.
    EXPECT_EQ(d.list("out"), std::vector<std::string>{"a-50-00000.wav"});
}

TEST(FolderWalks, RecordingsOfDifferentRatesSideBySideKeepTheirOwnCalls) {
    // The detector keeps its fit window process-wide, scaled by its rate: two
    // recordings of different rates walked at once used to trace each other's
    // blocks with the wrong window, and the table changed from run to run.
    TempDir d;
    ::mkdir(d.file("recs").c_str(), 0755);
    const int rates[] = {384000, 250000, 500000};
    for (int i = 0; i < 3; ++i) {
        std::vector<int16_t> s = sweepsAt(rates[i], 5, 462848 / 2, {0, 1, 2, 3, 4});
        addNoise(s, 30.0, 7 + i);
        RecordingForm layout;
        layout.rate = rates[i];
        ASSERT_TRUE(writeRecording(d.file("recs/r" + std::to_string(i) + ".wav"), layout, s));
    }
    Outcome alone = run({"calls", d.file("recs"), "--block-size", "462848", "--csv", "--jobs", "1"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    // Per block: 6 sweeps at 384 kHz (602 ms), 9 at 250 kHz (926 ms), 4 at 500 kHz (463 ms).
    EXPECT_EQ(csvRows(alone.out).size(), 5u * (6 + 9 + 4));
    for (int k = 0; k < 3; ++k) {
        Outcome together = run({"calls", d.file("recs"), "--block-size", "462848", "--csv", "--jobs", "3"});
        ASSERT_EQ(together.out, alone.out) << "run " << k;
    }
}

TEST(FolderWalks, FailedWriteStopsTheSetAndSaysWhereEachStands) {
    TempDir d;
    writeFolder(d);
    ::mkdir(d.file("out").c_str(), 0755);
    Outcome r = [&] {
        FileSizeLimit limit(4096);  // below one block: a full disk
        return run({"scan", d.file("recs"), "-o", d.file("out"), "--block-size", "462848", "--jobs", "1"});
    }();
    EXPECT_EQ(r.status, 1);
    const std::string a = d.file("recs/a.flac");
    for (const std::string& line :
         {a + ": cannot write " + d.file("out/a-50-00000.wav") + ": File too large; source bytes 0-462848 (blocks 0-0) "
                                                                  "not saved",
          a + ": the walk stopped after the failed write; mend the output folder and continue it with --skip-blocks 0",
          "2 recordings not walked, from " + d.file("recs/b.wav") + " on (in name order)"}) {
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }
    EXPECT_NE(r.out.find("1 of 3 recordings walked: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("not saved: bytes 0-462848 (blocks 0-0) of " + a + " (File too large)"), std::string::npos)
        << r.out;
    EXPECT_TRUE(d.list("out").empty());
}
