// The survey results of calls and scan: the recording table, a time and a
// pass for every call, provenance beside every table, review tables, and the
// GUANO an extract keeps.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/Utf8.h"
#include "files/Csv.h"
#include "tests/CommandRun.h"
#include "tests/Recordings.h"
#include "tests/Sources.h"

using namespace batsift;
using namespace batsift::test;

namespace {

// Equals two bytes for each of the 231424 samples. Every expected time below follows from it, so
// changing it shifts the datetimes, the pass gaps and the extract's length together.
constexpr uint64_t B = 462848;  // a block: 231424 samples, 0.462848 s at 500 kHz
const std::string kB = std::to_string(B);

using Row = std::map<std::string, std::string>;

// A CSV table's rows by column name.
std::vector<Row> tableRows(const std::string& text) {
    // The first record becomes the header and each later one a map from column name to text. Tests
    // then look columns up by name, so a new or moved column does not disturb them.
    std::vector<Row> rows;
    CsvReader reader(text);
    std::vector<std::string_view> fields;
    std::vector<std::string> header;
    while (reader.next(&fields)) {
        if (header.empty()) {
            header.assign(fields.begin(), fields.end());
            continue;
        }
        Row r;
        // The views are copied into strings, so a row does not depend on the reader's buffer. A
        // record shorter than the header leaves its last columns out of the map, and at() on them
        // throws instead of reading as empty; fields beyond the header are dropped.
        for (size_t i = 0; i < header.size() && i < fields.size(); ++i) r[header[i]] = std::string(fields[i]);
        rows.push_back(std::move(r));
    }
    // Checked after the loop, since malformed CSV may only show once reading has ended. It is
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    EXPECT_FALSE(reader.broken());
    return rows;
}

std::string contents(const std::string& path) {
    const std::vector<uint8_t> b = readFile(path);
    return std::string(b.begin(), b.end());
}

std::vector<Row> tableAt(const std::string& path) { return tableRows(contents(path)); }

// stat follows symbolic links, so a link whose target is gone counts as absent, as does a path
// that cannot be looked up.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// One folder holds five kinds of entry: timed by GUANO, timed by file name, cut short, not a WAV,
// and a linked folder. scan and then calls must each give a row to all five.
TEST(SurveyWalks, RecordingTableAccountsForEveryRecording) {
    // Recordings without calls had no row, and those damaged or unreadable
    // were only told on the terminal: "no bats" could not be told from "not
    // analysed".
    TempDir d;
    // The folder "elsewhere" lies outside "recs", so the link made below is the only way the walk
    // could reach it.
    for (const char* f : {"recs", "out", "elsewhere"}) ::mkdir(d.file(f).c_str(), 0755);
    RecordingForm timed;
    timed.guano = "GUANO|Version: 1.0\nTimestamp: 2024-06-12T22:13:04+02:00\nLoc Position: 52.52 13.405\n";
    ASSERT_TRUE(writeRecording(d.file("recs/a.wav"), timed, callBlocks(2, {1})));
    // Without metadata, the date and time in the name are the only source of a start time. They
    // carry no offset, so the result depends on --timezone.
    writeSource(d.file("recs/quiet_20240612_230000.raw"), B, 2, {});
    RecordingForm wav;
    ASSERT_TRUE(writeRecording(d.file("recs/cut.wav"), wav, callBlocks(4, {0})));
    // The file was written with four blocks of samples and is cut to the size of two, so its
    // header promises more than is there. The call in block 0 lies before the cut and must still
    // be counted.
    ASSERT_EQ(::truncate(d.file("recs/cut.wav").c_str(), static_cast<off_t>(B * 2)), 0);
    writeFile(d.file("recs/junk.wav"), "not a recording at all", 22);
    ASSERT_EQ(::symlink(d.file("elsewhere").c_str(), d.file("recs/night2").c_str()), 0);

    // Two jobs run here, yet the rows are compared by position below, so the table's order must
    // not depend on which recording finishes first. Exit status 1 is expected although the tables
    // are written, as not every recording could be read whole.
    Outcome scan = run({"scan", d.file("recs"), "-o", d.file("out"), "--block-size", kB, "--calls", d.file("calls.csv"),
                        "--recordings", d.file("rec.csv"), "--timezone", "Europe/Berlin", "--jobs", "2"});
    EXPECT_EQ(scan.status, 1) << scan.err;
    const std::vector<Row> rows = tableAt(d.file("rec.csv"));
    // Must stop the test on failure, because the loop below indexes rows without a check of its
    // own.
    ASSERT_EQ(rows.size(), 5u) << contents(d.file("rec.csv"));
    // An empty blocks or datetime means "not compared", as for the cut file, whose block count is
    // left open. An empty timeSource is compared and requires an empty column. reason only says
    // whether some text must be present.
    struct Want {
        std::string source, status, calls, blocks, datetime, timeSource;
        bool reason;
    };
    // Files come in name order and the link that was not followed comes last, though "night2"
    // would sort before "quiet".
    const std::vector<Want> want = {
        {"recs/a.wav", "complete", "1", "2", "2024-06-12T22:13:04.000+02:00", "guano", false},
        {"recs/cut.wav", "damaged", "1", "", "", "", true},
        {"recs/junk.wav", "unreadable", "0", "0", "", "", true},
        {"recs/quiet_20240612_230000.raw", "complete", "0", "2", "2024-06-12T23:00:00.000+02:00", "file name", false},
        {"recs/night2", "not walked", "0", "0", "", "", true},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        const Row& r = rows[i];
        const Want& w = want[i];
        EXPECT_EQ(r.at("source"), d.file(w.source)) << i;
        EXPECT_EQ(r.at("status"), w.status) << w.source;
        EXPECT_EQ(r.at("calls"), w.calls) << w.source;
        if (!w.blocks.empty()) {
            EXPECT_EQ(r.at("blocks"), w.blocks) << w.source;
        }
        if (!w.datetime.empty()) {
            EXPECT_EQ(r.at("datetime"), w.datetime) << w.source;
        }
        EXPECT_EQ(r.at("time_source"), w.timeSource) << w.source;
        EXPECT_EQ(!r.at("reason").empty(), w.reason) << w.source << ": " << r.at("reason");
    }
    // 22:13:04 at +02:00 is 20:13:04 UTC. The stamp's own offset decides here, and it agrees with
    // Berlin's summer time.
    EXPECT_EQ(rows[0].at("datetime_utc"), "2024-06-12T20:13:04.000Z");
    EXPECT_EQ(rows[0].at("loc_position"), "52.52 13.405");
    EXPECT_EQ(rows[0].at("sample_rate"), "500000");
    EXPECT_EQ(rows[0].at("files_written"), "1");
    EXPECT_NE(rows[1].at("unreadable_bytes"), "0");
    EXPECT_NE(rows[1].at("reason").find("shorter than its header says"), std::string::npos) << rows[1].at("reason");
    EXPECT_NE(rows[2].at("reason").find("does not begin like a WAV"), std::string::npos) << rows[2].at("reason");
    EXPECT_EQ(rows[4].at("reason"), "a symbolic link to a folder, not followed");
    // The summary names each recording with how it fared.
    for (const std::string& line :
         {"  complete: " + d.file("recs/a.wav") + ": 2 blocks, 1 with calls, 1 call, 1 file\n",
          "  complete: " + d.file("recs/quiet_20240612_230000.raw") + ": 2 blocks, 0 with calls, 0 calls, 0 files\n",
          "  damaged: " + d.file("recs/cut.wav") + ": ", "  unreadable: " + d.file("recs/junk.wav") + ": ",
          "  not walked: " + d.file("recs/night2") + ": a symbolic link to a folder, not followed\n"}) {
        EXPECT_NE(scan.out.find(line), std::string::npos) << line << "\n" << scan.out;
    }

    // calls says the same, on standard error beside a table on standard output.
    Outcome calls = run({"calls", d.file("recs"), "--block-size", kB, "--csv", "--recordings", d.file("rec2.csv")});
    EXPECT_EQ(calls.status, 1);
    EXPECT_NE(calls.err.find("recordings:\n  complete: " + d.file("recs/a.wav")), std::string::npos) << calls.err;
    // calls makes no extracts, so files_written is 0 for the recording that gave one file under
    // scan. No --timezone is passed this time, which leaves the UTC column of the recording timed
    // by its name empty.
    std::vector<Row> rows2 = tableAt(d.file("rec2.csv"));
    ASSERT_EQ(rows2.size(), 5u);
    EXPECT_EQ(rows2[0].at("files_written"), "0");
    EXPECT_EQ(rows2[3].at("datetime"), "2024-06-12T23:00:00.000") << "no zone: a local reading without offset";
    EXPECT_EQ(rows2[3].at("datetime_utc"), "");

    // The table is a new file: a name taken is refused before the walk, unless --force.
    Outcome again = run({"calls", d.file("recs"), "--block-size", kB, "--csv", "--recordings", d.file("rec2.csv")});
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.err.find("cannot write the recording table " + d.file("rec2.csv")), std::string::npos) << again.err;
    EXPECT_EQ(again.out, "");
    // Adding --timezone UTC makes the new table differ from the old one: the filled datetime_utc
    // proves that the file was replaced and not just left in place.
    Outcome forced = run({"calls", d.file("recs"), "--block-size", kB, "--csv", "--recordings", d.file("rec2.csv"),
                          "--force", "--timezone", "UTC"});
    EXPECT_EQ(forced.status, 1);
    EXPECT_EQ(tableAt(d.file("rec2.csv"))[3].at("datetime_utc"), "2024-06-12T23:00:00.000Z");
    // Never a recording of the walk, nor the call table.
    Outcome inside = run({"calls", d.file("recs"), "--csv", "--recordings", d.file("recs/x.wav")});
    EXPECT_EQ(inside.status, 2);
    Outcome same = run({"calls", d.file("recs"), "--calls", d.file("t.csv"), "--recordings", d.file("t.csv")});
    EXPECT_EQ(same.status, 2);
    EXPECT_NE(same.err.find("--calls and --recordings name the same file"), std::string::npos) << same.err;
}

// SIGINT arrives while the first of three recordings is being walked. The table must still hold
// all three and tell the one begun from the two never reached.
TEST(SurveyWalks, InterruptedWalkStillAccountsForEveryRecording) {
    TempDir d;
    ::mkdir(d.file("recs").c_str(), 0755);
    for (const char* f : {"recs/a.raw", "recs/b.raw", "recs/c.raw"}) writeSource(d.file(f), B, 4, {1});
    // Limits the hook to one signal however often it is called. With one job the recordings are
    // walked one after another, so b.raw and c.raw have not been started when the signal comes.
    bool raised = false;
    Outcome r = runHooked({"calls", d.file("recs"), "--block-size", kB, "--csv", "--jobs", "1", "--recordings",
                           d.file("rec.csv")},
                          [&](const RunStats&) {
                              if (!raised) ::raise(SIGINT);
                              raised = true;
                          });
    // The shell's convention for a program ended by a signal: 128 plus its number, 130 for SIGINT.
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    const std::vector<Row> rows = tableAt(d.file("rec.csv"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].at("status"), "stopped");
    // The reason must give the block to go on from, so that a stopped walk can be continued
    // without repeating what is done.
    EXPECT_NE(rows[0].at("reason").find("continue it with --skip-blocks 2"), std::string::npos) << rows[0].at("reason");
    EXPECT_EQ(rows[1].at("status"), "not walked");
    EXPECT_EQ(rows[2].at("status"), "not walked");
    EXPECT_TRUE(exists(d.file("rec.csv.json")));
}

TEST(SurveyWalks, EveryCallHasATimeANightAndAPass) {
    // Calls 0.1 s into blocks 0, 1 and 3: at 0.100010, 0.562858 and 1.488554 s.
    TempDir d;
    writeSource(d.file("SM4_20240612_235959.raw"), B, 4, {0, 1, 3});
    writeSource(d.file("card.raw"), B, 4, {0, 1, 3});
    // Runs a command that must succeed and reads its standard output as CSV. The arguments
    // therefore need --csv and must not send the call table to a file.
    auto callRows = [&](std::vector<std::string> args) {
        Outcome o = run(args);
        EXPECT_EQ(o.status, 0) << o.err;
        return tableRows(o.out);
    };
    // The file name's time, read in the zone; the night keeps its date past midnight.
    std::vector<Row> rows =
        callRows({"calls", d.file("SM4_20240612_235959.raw"), "--block-size", kB, "--csv", "--timezone", "Europe/Berlin"});
    ASSERT_EQ(rows.size(), 3u);
    // Start plus call time, rounded to milliseconds: 23:59:59 + 0.562858 s gives 59.563, and
    // 23:59:59 + 1.488554 s gives 00:00:00.489 on the next date. The night stays 2024-06-12 for
    // all three.
    const std::vector<std::array<std::string, 4>> want = {
        {"2024-06-12T23:59:59.100+02:00", "2024-06-12T21:59:59.100Z", "2024-06-12", "1"},
        {"2024-06-12T23:59:59.563+02:00", "2024-06-12T21:59:59.563Z", "2024-06-12", "1"},
        {"2024-06-13T00:00:00.489+02:00", "2024-06-12T22:00:00.489Z", "2024-06-12", "1"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].at("datetime"), want[i][0]) << i;
        EXPECT_EQ(rows[i].at("datetime_utc"), want[i][1]) << i;
        EXPECT_EQ(rows[i].at("night"), want[i][2]) << i;
    }
    // Passes: 0.463 s and 0.926 s apart. The default 1 s joins all; 0.9 s the
    // first two; 0.4 s none.
    for (const auto& [gap, passes] : std::vector<std::pair<std::string, std::string>>{
             {"", "1 1 1"}, {"0.9", "1 1 2"}, {"0.4", "1 2 3"}}) {
        // The distances are 0.562858 - 0.100010 = 0.462848 s and 1.488554 - 0.562858 = 0.925696 s.
        // An empty gap leaves the option out, which is how the default is tested.
        std::vector<std::string> args = {"calls", d.file("card.raw"), "--block-size", kB, "--csv"};
        if (!gap.empty()) args.insert(args.end(), {"--pass-gap", gap});
        std::string got;
        for (const Row& r : callRows(args)) got += (got.empty() ? "" : " ") + r.at("pass");
        EXPECT_EQ(got, passes) << "--pass-gap " << gap;
    }
    // A raw card has no time but the one given; with an offset it needs no zone,
    // and a change of summer time shows in the local time after it.
    rows = callRows({"calls", d.file("card.raw"), "--block-size", kB, "--csv", "--start-time",
                     "2024-03-31T01:59:59.600", "--timezone", "Europe/Berlin"});
    ASSERT_EQ(rows.size(), 3u);
    // The first call falls at 01:59:59.700, still winter time. The second would be at
    // 02:00:00.163, an hour that Berlin's clocks skip that night, so it reads 03:00:00.163 at
    // +02:00. In UTC the two are only 0.463 s apart.
    EXPECT_EQ(rows[0].at("datetime"), "2024-03-31T01:59:59.700+01:00");
    EXPECT_EQ(rows[1].at("datetime"), "2024-03-31T03:00:00.163+02:00");
    EXPECT_EQ(rows[1].at("datetime_utc"), "2024-03-31T01:00:00.163Z");
    rows = callRows({"calls", d.file("card.raw"), "--block-size", kB, "--csv", "--start-time", "2024-06-12T21:30:00-04:00"});
    // 21:30 at -04:00 is 01:30 UTC on the next day. The night must follow the local date, not the
    // UTC one.
    EXPECT_EQ(rows[0].at("datetime_utc"), "2024-06-13T01:30:00.100Z");
    EXPECT_EQ(rows[0].at("night"), "2024-06-12");
    // Nothing gives a time: the columns stay empty.
    rows = callRows({"calls", d.file("card.raw"), "--block-size", kB, "--csv"});
    // Joining the three columns lets one comparison require that each of them is empty.
    EXPECT_EQ(rows[0].at("datetime") + rows[0].at("datetime_utc") + rows[0].at("night"), "");
    // JSON carries the same.
    Outcome json = run({"calls", d.file("SM4_20240612_235959.raw"), "--block-size", kB, "--timezone", "+02:00"});
    // A fixed offset is accepted in place of a zone name. The closing brace in the expected text
    // pins these four as the last fields of the call's object.
    EXPECT_NE(json.out.find("\"datetime\":\"2024-06-13T00:00:00.489+02:00\",\"datetime_utc\":\"2024-06-12T22:00:00.489Z\","
                            "\"night\":\"2024-06-12\",\"pass\":1}"),
              std::string::npos)
        << json.out;

    // Values that do not read are refused before anything is done.
    for (const auto& [option, value] : std::vector<std::pair<std::string, std::string>>{
             {"--timezone", "Mars/Olympus"}, {"--timezone", "+25:00"}, {"--start-time", "yesterday"},
             {"--start-time", "2024-02-30T21:00:00"}, {"--pass-gap", "0"}, {"--pass-gap", "x"},
             {"--pass-min-calls", "0"}, {"--raven", d.file("nowhere")}, {"--audacity", d.file("card.raw")}}) {
        // The bad values cover an unknown zone, an offset beyond a day, a date that does not
        // exist, a gap or count of zero, a folder that is missing and a file given as a folder.
        // The message must name the option, and the empty output shows that no table was begun.
        Outcome o = run({"calls", d.file("card.raw"), "--block-size", kB, "--csv", option, value});
        EXPECT_EQ(o.status, 2) << option << " " << value;
        EXPECT_NE(o.err.find(option), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "") << option << " " << value;
    }
}

TEST(SurveyWalks, EveryTableHasItsProvenanceBesideIt) {
    TempDir d;
    ::mkdir(d.file("out").c_str(), 0755);
    writeSource(d.file("card.raw"), B, 2, {1});
    // Sets options away from their defaults, so the provenance can be told apart from a fixed list
    // of defaults. --pass-min-calls is left out on purpose: the 3 expected below is its default.
    Outcome scan = run({"scan", d.file("card.raw"), "-o", d.file("out"), "--block-size", kB, "--calls",
                        d.file("calls.csv"), "--recordings", d.file("rec.csv"), "--start-time", "2024-06-12T21:30:00",
                        "--timezone", "Europe/Berlin", "--pass-gap", "0.5", "--set", "mincalllength=0.5"});
    ASSERT_EQ(scan.status, 0) << scan.err;
    for (const char* table : {"calls.csv", "rec.csv"}) {
        // The provenance takes the table's full name plus ".json", so calls.csv gives
        // calls.csv.json. Text that is not valid JSON makes parse throw, which fails the test.
        const nlohmann::json j = nlohmann::json::parse(contents(d.file(std::string(table) + ".json")));
        EXPECT_EQ(j["table"], table);
        EXPECT_EQ(j["command_line"][1], "scan");
        // The program's name and the 18 arguments above. An option added to that command changes
        // this number.
        EXPECT_EQ(j["command_line"].size(), 19u);
        EXPECT_EQ(j["block_size_bytes"], B);
        EXPECT_EQ(j["detector_settings"]["mincalllength"], 0.5) << "as used: --set";
        EXPECT_EQ(j["detector_settings"]["zfthreshold"], 1.5) << "as a walk uses it";
        EXPECT_EQ(j["detector_settings"]["zcwindowsize"], 400) << "the default of a key not stored";
        EXPECT_EQ(j["detector_settings"].size(), 24u);
        EXPECT_NE(j["keep_rule"].get<std::string>().find("blocks with calls"), std::string::npos);
        EXPECT_EQ(j["time"]["start_time"], "2024-06-12T21:30:00");
        EXPECT_EQ(j["time"]["time_zone"], "Europe/Berlin");
        EXPECT_EQ(j["passes"]["gap_s"], 0.5);
        EXPECT_EQ(j["passes"]["min_calls"], 3);
    }
    // calls to standard output: where --provenance says, a new file.
    Outcome calls = run({"calls", d.file("card.raw"), "--block-size", kB, "--csv", "--provenance", d.file("p.json")});
    ASSERT_EQ(calls.status, 0) << calls.err;
    const nlohmann::json j = nlohmann::json::parse(contents(d.file("p.json")));
    EXPECT_EQ(j["table"], "standard output");
    // calls keeps no blocks, so its rule must not read like the one scan reports above.
    EXPECT_EQ(j["keep_rule"].get<std::string>().find("blocks with calls"), std::string::npos);
    // Known contents, so that the check after the refused run can show the file was left
    // untouched.
    writeFile(d.file("taken.json"), "{}", 2);
    Outcome taken = run({"calls", d.file("card.raw"), "--block-size", kB, "--csv", "--provenance", d.file("taken.json")});
    EXPECT_EQ(taken.status, 2) << "refused before the walk, as a taken table is";
    EXPECT_EQ(taken.out, "");
    EXPECT_NE(taken.err.find("cannot write the provenance file " + d.file("taken.json")), std::string::npos)
        << taken.err;
    EXPECT_EQ(contents(d.file("taken.json")), "{}");
    // With --calls the provenance already has its place beside the table, so a second place is
    // refused. The missing c2.csv shows that this happens before any output is created.
    Outcome both = run({"calls", d.file("card.raw"), "--calls", d.file("c2.csv"), "--provenance", d.file("q.json")});
    EXPECT_EQ(both.status, 2);
    EXPECT_FALSE(exists(d.file("c2.csv")));
    // A rerun of the same table (--force) replaces its own provenance too;
    // without --force the table is refused and nothing changes.
    Outcome rerun = run({"calls", d.file("card.raw"), "--block-size", kB, "--calls", d.file("calls.csv"), "--force"});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(nlohmann::json::parse(contents(d.file("calls.csv.json")))["command_line"][1], "calls");
    EXPECT_FALSE(exists(d.file("calls.csv.json.2")));
}

TEST(SurveyWalks, ReviewTablesOfRecordingsAndExtracts) {
    TempDir d;
    for (const char* f : {"out", "raven", "labels"}) ::mkdir(d.file(f).c_str(), 0755);
    // Calls 0.1 s into blocks 1 and 3: two extracts of one block each.
    writeSource(d.file("night.raw"), B, 4, {1, 3});
    Outcome scan = run({"scan", d.file("night.raw"), "-o", d.file("out"), "--block-size", kB, "--prefix", "n",
                        "--raven", d.file("raven"), "--audacity", d.file("labels")});
    ASSERT_EQ(scan.status, 0) << scan.err;
    ASSERT_EQ(d.list("out").size(), 2u);
    // The name up to its first dot is the stem that the review tables share with their extract.
    // This relies on the extract names having no other dot before the extension.
    const std::string x1 = d.list("out")[0].substr(0, d.list("out")[0].find('.'));
    const std::string x2 = d.list("out")[1].substr(0, d.list("out")[1].find('.'));
    // Each folder gets one table for each of the two extracts and one for the recording: three in
    // each format, six in all.
    EXPECT_EQ(d.list("raven"), (std::vector<std::string>{x1 + ".Table.1.selections.txt", x2 + ".Table.1.selections.txt",
                                                         "night.Table.1.selections.txt"}));
    EXPECT_EQ(d.list("labels"), (std::vector<std::string>{x1 + ".txt", x2 + ".txt", "night.txt"}));
    EXPECT_NE(scan.out.find("6 review tables written"), std::string::npos) << scan.out;
    // Times in the recording's table are the recording's; in an extract's, the extract's.
    auto beginTimes = [&](const std::string& file) {
        // Skips the header line, then takes the fourth and eighth tab-separated fields, the begin
        // time and the sound file's path. at() throws on a line with too few fields.
        std::vector<std::string> times;
        std::istringstream in(contents(file));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
            times.push_back(f.at(3) + " " + f.at(7));
        }
        return times;
    };
    // The call in block 1 is at 0.462848 + 0.100010 = 0.562858 s in the recording. Its extract
    // starts with that block, so the same call is at 0.100010 s there, and the path names the
    // extract.
    EXPECT_EQ(beginTimes(d.file("raven/night.Table.1.selections.txt")),
              (std::vector<std::string>{"0.562858 " + d.file("night.raw"), "1.488554 " + d.file("night.raw")}));
    EXPECT_EQ(beginTimes(d.file("raven/" + x1 + ".Table.1.selections.txt")),
              (std::vector<std::string>{"0.100010 " + d.file("out/" + d.list("out")[0])}));
    const std::string track = contents(d.file("labels/night.txt"));
    // rfind from position 0 matches only at the start of the text. The label spans 2 ms, and the
    // line after it begins with a backslash, Audacity's mark for a label's frequency range.
    EXPECT_EQ(track.rfind("0.562858\t0.564858\tblock 1 call 1\n\\\t", 0), 0u) << track;

    // A rerun finds its own tables there (the same text counts as written);
    // other bytes under a name are kept and the table takes the next number.
    writeFile(d.file("labels/night.txt"), "mine\n", 5);
    Outcome again = run({"calls", d.file("night.raw"), "--block-size", kB, "--raven", d.file("raven"), "--audacity",
                         d.file("labels")});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(contents(d.file("labels/night.txt")), "mine\n");
    EXPECT_EQ(contents(d.file("labels/night-2.txt")), track);
    // The Raven table for the recording came out with the same text as before, so no numbered copy
    // was added; in the labels folder the changed file forced one.
    EXPECT_EQ(d.list("raven").size(), 3u);
    // A folder that cannot be written to: said, exit 1, the table still out.
    if (::geteuid() != 0) {
        ::chmod(d.file("labels").c_str(), 0555);
        // Root is left out because mode 0555 does not stop it from writing. The mode is restored
        // before the check, so the folder is writable again whatever the result.
        Outcome ro = run({"calls", d.file("night.raw"), "--block-size", kB, "--csv", "--audacity", d.file("labels")});
        ::chmod(d.file("labels").c_str(), 0755);
        EXPECT_EQ(ro.status, 2) << "checked before the walk: " << ro.err;
    }
}

TEST(Extracts, KeepTheSourcesGuanoAndStayUtf8) {
    TempDir d;
    ::mkdir(d.file("out").c_str(), 0755);
    RecordingForm layout;
    // Mixes fields to be carried over with ones that must not be: Length and the block count are
    // wrong for the extract on purpose, and the byte FF in the note is not valid UTF-8.
    layout.guano =
        "GUANO|Version: 1.0\nTimestamp: 2024-06-12T22:13:04+02:00\nMake: Acme\nSerial: SN-0042\n"
        "Species Manual ID: Pippip\nSpecies Auto ID: Pipnat\nTags: pond, north\nNote: wind \xFF later\n"
        "Original Filename: 20240612_221304.wav\nFirmware Version: 1.2\nWA|Song Meter|Prefix: POND\n"
        "SB|Classifier: v3\nbatsift|Blocks: 99\nbatsift|Reviewer: ann\nLength: 99\n";
    ASSERT_TRUE(writeRecording(d.file("rec.wav"), layout, callBlocks(2, {1})));
    Outcome scan = run({"scan", d.file("rec.wav"), "-o", d.file("out"), "--block-size", kB});
    ASSERT_EQ(scan.status, 0) << scan.err;
    ASSERT_EQ(d.list("out").size(), 1u);
    const std::string text = readGuanoChunk(d.file("out/" + d.list("out")[0]));
    EXPECT_TRUE(isValidUtf8(text));
    const GuanoFields f = parseGuano(text);
    // The invalid byte becomes U+FFFD, written here as its three UTF-8 bytes. The extract holds
    // only block 1, so its length is 0.462848 s and its timestamp is the source's 22:13:04 plus
    // that same 0.462848 s, rounded to .463.
    const std::vector<std::pair<std::string, std::string>> kept = {
        {"Serial", "SN-0042"},
        {"Species Manual ID", "Pippip"},
        {"Species Auto ID", "Pipnat"},
        {"Tags", "pond, north"},
        {"Note", "wind \xEF\xBF\xBD later"},
        {"Original Filename", "20240612_221304.wav"},
        {"WA|Song Meter|Prefix", "POND"},
        {"SB|Classifier", "v3"},
        {"batsift|Reviewer", "ann"},
        // Its own, not the source's.
        {"batsift|Blocks", "1"},
        {"Length", "0.462848"},
        {"Timestamp", "2024-06-12T22:13:04.463+02:00"},
    };
    for (const auto& [key, value] : kept) EXPECT_EQ(guanoValue(f, key), value) << key;
    EXPECT_FALSE(guanoValue(f, "Firmware Version")) << "a field of the recorder, not of the extract";
    // Looking a key up gives a single value and would not show a duplicate, so the fields are
    // counted: the source's block count must be replaced, not joined by a second one.
    size_t blocksFields = 0;
    for (const auto& [k, v] : f) blocksFields += k == "batsift|Blocks";
    EXPECT_EQ(blocksFields, 1u);
}

TEST(SurveyWalks, SlurmTasksGetTheCallTablesRules) {
    // The shards of a cluster's walk make the one table: each must read times
    // and count passes as one machine would.
    TempDir d;
    ::mkdir(d.file("recs").c_str(), 0755);
    writeSource(d.file("recs/a.raw"), B, 2, {1});
    // A dry run puts the script on standard output, where the options passed on to the tasks can
    // be read.
    Outcome r = run({"slurm", "calls", d.file("recs"), "-o", d.file("out"), "--dry-run", "--batsift", "/opt/batsift",
                     "--timezone", "Europe/Berlin", "--start-time", "2024-06-12T21:30:00", "--pass-gap", "0.5",
                     "--pass-min-calls", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each value is quoted for the shell, and the options come in a fixed order: --start-time
    // stands before --timezone although the command line gave them the other way round.
    EXPECT_NE(r.out.find("'--start-time' '2024-06-12T21:30:00' '--timezone' 'Europe/Berlin' '--pass-gap' '0.5' "
                         "'--pass-min-calls' '2'"),
              std::string::npos)
        << r.out;
    // A bad zone must be refused here, when the job is prepared, and not first in the tasks on the
    // cluster.
    Outcome bad = run({"slurm", "calls", d.file("recs"), "-o", d.file("out"), "--dry-run", "--timezone", "Nowhere/Zone"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--timezone"), std::string::npos) << bad.err;
}
