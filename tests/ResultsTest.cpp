// Results a researcher takes away: call times, passes, recording tables,
// provenance, review exports, sun times and the nightly activity.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "base/Version.h"
#include "results/Activity.h"
#include "results/ActivityPlot.h"
#include "results/CallTimes.h"
#include "results/Passes.h"
#include "results/Provenance.h"
#include "results/RecordingTable.h"
#include "results/ReviewExports.h"
#include "results/SunTimes.h"
#include "tests/SurveyTables.h"
#include "tests/TempDir.h"

namespace batsift {
namespace {

// Feeds literal file names, timestamps, call times and CSV text to the results code and compares
// what comes back with values worked out beforehand, often byte for byte. The CallTimes tests
// follow a recording's start from its source through a zone to a call's local time, UTC time and
// night; the table, export and activity tests then check how such values are grouped, written and
// read back. No state passes from one test to another, and the two tests that write files do so in
// a temporary directory of their own. The Activity and ActivityPlot tests share the survey tables
// of tests/SurveyTables.h, so a change to those moves the expected counts in both.
std::string fileText(const std::string& path) {
    const std::vector<uint8_t> bytes = test::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// A date and time count when their digits stand apart from other digits, form a real calendar date
// and clock time, and sit in the last part of the path. When several readings fit, the first wins.
// The refused names matter as much as the accepted ones, since a wrong time would be harder to
// notice than a missing one.
TEST(CallTimes, StartFromFileNames) {
    struct Case {
        const char* name;
        const char* start;  // the reading, or nullptr: no time
    };
    // Two near misses show the boundary rule: 120240612_221304 holds a valid reading from its
    // second digit on, but the digit before it rules it out, and 20240612_2213045 fails on the
    // extra digit after the seconds. A letter may follow, as in 213045T, and an underscore with
    // three digits is read as milliseconds.
    const Case cases[] = {
        {"20240612_221304.wav", "2024-06-12T22:13:04.000"},
        {"night-0612/20240612_221304.wav", "2024-06-12T22:13:04.000"},
        {"SM4BAT_20190715_213045.wav", "2019-07-15T21:30:45.000"},
        {"S4U09999_20200601_220000_123.wav", "2020-06-01T22:00:00.123"},  // _mmm milliseconds
        {"20180530_213516_000.wav", "2018-05-30T21:35:16.000"},
        {"20230615_213045T.WAV", "2023-06-15T21:30:45.000"},  // a triggered recording
        {"20180530_213516-EPTSER-Myotis.wav", "2018-05-30T21:35:16.000"},
        {"0166_20240531_223911.wav", "2024-05-31T22:39:11.000"},  // a recorder's serial first
        {"Car300937-2015-Pass2-Z4-U1-00907_0_20150903_001412_000.wav", "2015-09-03T00:14:12.000"},
        {"BATREC-20240612-221304.flac", "2024-06-12T22:13:04.000"},
        {"20190715T213045.wav", "2019-07-15T21:30:45.000"},
        {"2019-07-15_21-30-45.wav", "2019-07-15T21:30:45.000"},
        {"site3_2019-07-15_21_30_45_left.wav", "2019-07-15T21:30:45.000"},
        {"2019-07-15 21-30-45.w64", "2019-07-15T21:30:45.000"},
        {"2019-07-15T21:30:45.wav", "2019-07-15T21:30:45.000"},
        {"2019-07-15_213045.raw", "2019-07-15T21:30:45.000"},
        {"2024-02-29_00-00-00.wav", "2024-02-29T00:00:00.000"},                       // a leap day
        {"rec 0007 20240612_221304 20250101_000000.wav", "2024-06-12T22:13:04.000"},  // the first
        // Look like dates but are not.
        {"20241312_221304.wav", nullptr},      // month 13
        {"20240230_221304.wav", nullptr},      // 30 February
        {"2023-02-29_10-00-00.wav", nullptr},  // not a leap year
        {"20240612_241304.wav", nullptr},      // hour 24
        {"20240612_226004.wav", nullptr},      // minute 60
        {"20240612_221360.wav", nullptr},      // second 60
        {"120240612_221304.wav", nullptr},     // inside a longer number
        {"20240612_2213045.wav", nullptr},     // a digit after the time
        {"00010203_040506.wav", nullptr},      // year 1
        {"SN123456789012345.wav", nullptr},    // a serial number
        {"20240612.wav", nullptr},             // a date alone
        {"2024-06-12_22-13.wav", nullptr},     // no seconds
        {"2024-06_12-22-13-04.wav", nullptr},  // mixed separators
        {"rec_0001.wav", nullptr},
        {"20240612_221304/rec.wav", nullptr},  // the folder's name does not count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<RecordingTime> t = timeFromFileName(c.name);
        if (!c.start) {
            // The message dereferences t, which is sound because gtest evaluates it when the
            // expectation fails, and that is when t holds a value.
            EXPECT_FALSE(t) << t->iso8601Milliseconds();
            continue;
        }
        // ASSERT leaves the whole test, so one unread name also hides the cases after it; going on
        // would dereference an empty optional.
        ASSERT_TRUE(t);
        EXPECT_EQ(t->iso8601Milliseconds(), c.start);
        // A file name gives wall-clock digits and no zone. The offset has to stay empty so that a
        // zone can still be applied later: a reading that has its own offset keeps it and ignores
        // the zone.
        EXPECT_FALSE(t->utcOffsetMinutes());
    }
}

// The strongest source is taken away step by step while the weaker ones stay in place, so each
// step shows which one comes next. The three candidates have different dates (12 June, 1 January,
// 1 June), so a wrong choice can't pass by coincidence.
TEST(CallTimes, StartComesFromGuanoThenFileNameThenGiven) {
    const auto guano = RecordingTime::parse("2024-06-12T22:13:04+02:00");
    const auto given = RecordingTime::parse("2024-06-01T21:00:00");
    RecordingStart s = recordingStart(guano, "x/20240101_000000.wav", given);
    EXPECT_EQ(s.source, TimeSource::Guano);
    EXPECT_EQ(s.time, guano);
    s = recordingStart(std::nullopt, "x/20240101_000000.wav", given);
    EXPECT_EQ(s.source, TimeSource::FileName);
    EXPECT_EQ(s.time->iso8601Milliseconds(), "2024-01-01T00:00:00.000");
    // A device path has no date in its last part, so the file name yields nothing and the given
    // time is used.
    s = recordingStart(std::nullopt, "/dev/sdb", given);
    EXPECT_EQ(s.source, TimeSource::Given);
    EXPECT_EQ(s.time, given);
    s = recordingStart(std::nullopt, "/dev/sdb", std::nullopt);
    EXPECT_EQ(s.source, TimeSource::None);
    EXPECT_FALSE(s.time);
    EXPECT_STREQ(timeSourceName(TimeSource::FileName), "file name");
}

// Seconds are added to the instant, not to the wall clock, and the offset is looked up again for
// the result. Across the change back, 02:59:59 in Berlin is first read as +02:00, which is
// 00:59:59Z; two seconds on is 01:00:01Z, where +01:00 holds, so the local time is 02:00:01.
// Adding to the wall clock would give 03:00:01, an hour off.
TEST(CallTimes, ZonesAndOffsetsGiveUtcAcrossSummerTimeChanges) {
    struct Case {
        const char* what;
        const char* start;
        const char* zone;  // nullptr: none given
        // Position of the call, counted from the start of the recording.
        double seconds;
        const char* datetime;
        // Stays empty when neither the reading nor a zone gives an offset, because a local time
        // alone doesn't fix an instant.
        const char* utc;
    };
    // For a reading in the skipped hour, 02:30 is taken with the offset before the change, +01:00.
    // That is 01:30Z, which already lies after the change and so prints as 03:30+02:00.
    const Case cases[] = {
        {"no offset, no zone: local only", "2024-06-12T22:13:04", nullptr, 0.053, "2024-06-12T22:13:04.053", ""},
        {"a fixed offset for a local reading", "2024-06-12T22:13:04", "+02:00", 0.053, "2024-06-12T22:13:04.053+02:00",
         "2024-06-12T20:13:04.053Z"},
        {"a negative offset without colon", "2024-06-12T22:13:04", "-0530", 1.0, "2024-06-12T22:13:05.000-05:30",
         "2024-06-13T03:43:05.000Z"},
        {"UTC", "2024-06-12T22:13:04", "UTC", 0, "2024-06-12T22:13:04.000+00:00", "2024-06-12T22:13:04.000Z"},
        {"winter time in a named zone", "2024-01-15T20:00:00", "Europe/Berlin", 0, "2024-01-15T20:00:00.000+01:00",
         "2024-01-15T19:00:00.000Z"},
        {"summer time in a named zone", "2024-06-12T22:13:04", "Europe/Berlin", 0, "2024-06-12T22:13:04.000+02:00",
         "2024-06-12T20:13:04.000Z"},
        // Clocks go forward at 2024-03-31 01:00Z: 02:00 CET becomes 03:00 CEST.
        {"a recording across the change forward", "2024-03-31T01:59:59", "Europe/Berlin", 2.0,
         "2024-03-31T03:00:01.000+02:00", "2024-03-31T01:00:01.000Z"},
        {"a reading in the skipped hour: the offset before", "2024-03-31T02:30:00", "Europe/Berlin", 0,
         "2024-03-31T03:30:00.000+02:00", "2024-03-31T01:30:00.000Z"},
        // Clocks go back at 2024-10-27 01:00Z: 03:00 CEST becomes 02:00 CET.
        {"a recording across the change back", "2024-10-27T02:59:59", "Europe/Berlin", 2.0,
         "2024-10-27T02:00:01.000+01:00", "2024-10-27T01:00:01.000Z"},
        {"the repeated hour: its first occurrence", "2024-10-27T02:30:00", "Europe/Berlin", 0,
         "2024-10-27T02:30:00.000+02:00", "2024-10-27T00:30:00.000Z"},
        {"the repeated hour an hour on", "2024-10-27T02:30:00", "Europe/Berlin", 3600, "2024-10-27T02:30:00.000+01:00",
         "2024-10-27T01:30:00.000Z"},
        {"a zone south of the equator", "2024-06-21T18:00:00", "Australia/Sydney", 0, "2024-06-21T18:00:00.000+10:00",
         "2024-06-21T08:00:00.000Z"},
        // A reading with its own offset keeps it; the zone is for readings without one.
        {"the recorder's offset wins", "2024-10-27T02:30:00+01:00", "Europe/Berlin", 0, "2024-10-27T02:30:00.000+01:00",
         "2024-10-27T01:30:00.000Z"},
        {"the recorder's offset across the change", "2024-10-27T02:59:59+02:00", "Europe/Berlin", 2.0,
         "2024-10-27T03:00:01.000+02:00", "2024-10-27T01:00:01.000Z"},
        {"Z stays Z", "2024-06-12T20:13:04Z", nullptr, 0.5, "2024-06-12T20:13:04.500Z", "2024-06-12T20:13:04.500Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Left empty when the case names no zone, which differs from UTC: the first case must give
        // no UTC time, whereas the UTC case gives one.
        std::optional<TimeZoneRule> zone;
        if (c.zone) {
            std::string error;
            zone = TimeZoneRule::parse(c.zone, &error);
            ASSERT_TRUE(zone) << error;
        }
        const CallClock clock(RecordingTime::parse(c.start), zone);
        const CallTime t = clock.at(c.seconds);
        EXPECT_EQ(t.datetime, c.datetime);
        EXPECT_EQ(t.datetimeUtc, c.utc);
    }
}

// The inputs fail in different ways: an unknown zone name, hours or minutes out of range, a number
// without a sign, empty text and a sign alone.
TEST(CallTimes, ZonesThatDoNotRead) {
    for (const char* text : {"Mars/Olympus_Mons", "+25:00", "+02:61", "2", "", "+"}) {
        std::string error;
        EXPECT_FALSE(TimeZoneRule::parse(text, &error)) << text;
        // The message must quote the text as it was given. For the empty input the search is for
        // two quotes side by side, so even that case has to be named.
        EXPECT_NE(error.find(std::string("'") + text + "'"), std::string::npos) << error;
    }
}

// A night runs from noon to noon and carries the date of the noon that began it, so calls before
// and after midnight fall under one date.
TEST(CallTimes, NightKeepsOneDateAcrossMidnight) {
    const CallClock clock(RecordingTime::parse("2024-06-12T23:59:00+02:00"), std::nullopt);
    EXPECT_EQ(clock.at(0).night, "2024-06-12");
    EXPECT_EQ(clock.at(120).datetime, "2024-06-13T00:01:00.000+02:00");
    EXPECT_EQ(clock.at(120).night, "2024-06-12");
    // From 23:59 it is 60 s to midnight and 12 h more to noon, 43260 s in all.
    const double toNoon = 12 * 3600 + 60;
    EXPECT_EQ(clock.at(toNoon - 0.5).datetime, "2024-06-13T11:59:59.500+02:00");
    EXPECT_EQ(clock.at(toNoon - 0.5).night, "2024-06-12");
    EXPECT_EQ(clock.at(toNoon).night, "2024-06-13");  // noon begins the next night
    // A time that rounds up to noon is in the night that noon begins.
    EXPECT_EQ(clock.at(toNoon - 0.0004).datetime, "2024-06-13T12:00:00.000+02:00");
    // The call is at 11:59:59.9996, which prints as 12:00:00.000. The night has to come from the
    // rounded time; taken from the unrounded one, a row would show a noon datetime beside the
    // previous night's date.
    EXPECT_EQ(clock.at(toNoon - 0.0004).night, "2024-06-13");
    // No start: no times.
    const CallTime none = CallClock(std::nullopt, std::nullopt).at(1.0);
    // The joined text is empty only if all three fields are, so one check covers them.
    EXPECT_EQ(none.datetime + none.datetimeUtc + none.night, "");
}

// Calls are grouped in time order whatever order they come in, and a new pass begins when the gap
// to the call before exceeds the limit. A pass counts as a bat pass once it has the minimum number
// of calls; smaller ones are still numbered.
TEST(Passes, GapsOrderAndCounts) {
    const PassRule rule;  // 1 s, 3 calls
    struct Case {
        const char* what;
        std::vector<double> times;
        // One pass number for each call, in the order the times were given, counting from 1.
        std::vector<int> passOfCall;
        // Indexed from 0, so entry 0 is the size of pass 1.
        std::vector<int> callsInPass;
        int batPasses;
    };
    // For the calls out of order, sorting gives 0.0, 0.5, 1.2 and then 5.0, 5.5. The 3.8 s gap
    // splits them, and the numbers go back to the input positions as 2, 1, 1, 2, 1. With three
    // calls needed, just the first group is a bat pass. NAN has no place in a sorted order, so
    // that call gets the last number although it comes first in the input.
    const Case cases[] = {
        {"no calls", {}, {}, {}, 0},
        {"a single call", {4.2}, {1}, {1}, 0},
        {"gaps exactly at the limit join", {0.0, 1.0, 2.0}, {1, 1, 1}, {3}, 1},
        {"the limit between times read from a table", {10.3, 11.3, 12.3}, {1, 1, 1}, {3}, 1},
        {"a microsecond past the limit splits", {0.0, 1.0, 2.000001}, {1, 1, 2}, {2, 1}, 0},
        {"calls out of order", {5.0, 0.0, 0.5, 5.5, 1.2}, {2, 1, 1, 2, 1}, {3, 2}, 1},
        {"equal times", {2.0, 2.0, 2.0}, {1, 1, 1}, {3}, 1},
        {"a call without a time stands alone, last", {NAN, 0.0, 0.2, 0.4}, {2, 1, 1, 1}, {3, 1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PassAssignment a = assignPasses(c.times, rule);
        EXPECT_EQ(a.passOfCall, c.passOfCall);
        EXPECT_EQ(a.callsInPass, c.callsInPass);
        EXPECT_EQ(a.batPasses(rule), c.batPasses);
    }
    // Another rule: 0.2 s, two calls.
    const PassRule tight{0.2, 2};
    // In double arithmetic 1.1 - 0.9 comes out slightly above 0.2, yet these two calls must join,
    // so the comparison needs a small tolerance. The 1.000001 s gap above must still split, which
    // keeps that tolerance under a microsecond.
    const PassAssignment a = assignPasses({0.0, 0.2, 0.5, 0.9, 1.1}, tight);
    EXPECT_EQ(a.callsInPass, (std::vector<int>{2, 1, 2}));
    EXPECT_EQ(a.batPasses(tight), 2);
    // Takes the pass number, counted from 1, not an index into callsInPass: pass 3 has two calls
    // and pass 2 has one.
    EXPECT_TRUE(a.isBatPass(3, tight));
    EXPECT_FALSE(a.isBatPass(2, tight));

    // As a walk finds them, in time order: the same passes.
    PassCounter counter(tight);
    std::vector<int> passes;
    for (double t : {0.0, 0.2, 0.5, 0.9, 1.1}) passes.push_back(counter.passOf(t));
    EXPECT_EQ(passes, (std::vector<int>{1, 1, 2, 3, 3}));
    // The pass at 0.9 and 1.1 s is counted although no later call closed it, so a walk needs no
    // finishing step before it reads the total.
    EXPECT_EQ(counter.batPasses(), 2);
}

// Checks the exact text first and then that reading it gives equal rows. With the round trip
// alone, a writer and a reader that changed in the same way would go unnoticed by people with
// older tables.
TEST(RecordingTable, RowsWriteAndReadBack) {
    RecordingRow complete;
    complete.source = "night, one/20240612_221304.wav";  // a comma: quoted
    complete.durationS = 299.5;
    complete.sampleRate = 384000;
    complete.channel = 1;
    complete.datetime = "2024-06-12T22:13:04.000+02:00";
    complete.datetimeUtc = "2024-06-12T20:13:04.000Z";
    complete.night = "2024-06-12";
    complete.timeSource = "guano";
    complete.blocks = 125;
    complete.blocksWithCalls = 3;
    complete.calls = 17;
    complete.filesWritten = 2;
    complete.locPosition = "52.5 13.4";
    complete.extra["Site Name"] = "pond \"north\"";
    RecordingRow unreadable;
    unreadable.source = "night/broken.wav";
    unreadable.status = recordingStatus::kUnreadable;
    unreadable.reason = "not a WAV file: bad header\nsecond line";
    // Header and rows must get the same list in the same order, or values would land under the
    // wrong column names.
    const std::vector<std::string> extra{"Site Name"};
    const std::string text =
        recordingTableHeader(extra) + recordingTableRow(complete, extra) + recordingTableRow(unreadable, extra);
    // Quoting is forced in three ways: a comma in the source, quotes in the site name (which are
    // doubled) and a line break in the reason. In the unreadable row the unknown duration, rate
    // and channel are left empty, while the counters are written as 0.
    EXPECT_EQ(text,
              "source,status,duration_s,sample_rate,channel,datetime,datetime_utc,night,time_source,blocks,"
              "blocks_with_calls,calls,files_written,unreadable_bytes,loc_position,reason,Site Name\n"
              "\"night, one/20240612_221304.wav\",complete,299.500000,384000,1,2024-06-12T22:13:04.000+02:00,"
              "2024-06-12T20:13:04.000Z,2024-06-12,guano,125,3,17,2,0,52.5 13.4,,\"pond \"\"north\"\"\"\n"
              "night/broken.wav,unreadable,,,,,,,,0,0,0,0,0,,\"not a WAV file: bad header\nsecond line\",\n");
    std::string error;
    const auto rows = readRecordingTable(text, &error);
    ASSERT_TRUE(rows) << error;
    // The text has more line breaks than records, as one stands inside a quoted reason, so a
    // reader that split on line ends would not get two rows.
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0], complete);
    // An empty extra field reads back as a key with empty text, not as a missing key. The expected
    // row needs the same entry or the comparison fails.
    unreadable.extra["Site Name"] = "";
    EXPECT_EQ((*rows)[1], unreadable);
}

// 960000 frames at 384000 Hz give 2.5 s. The start comes from the file name as local time, and the
// Berlin zone adds +02:00 to it. The counters are still 0, as no block has been looked at.
TEST(RecordingTable, RowForASourceBeforeItsWalk) {
    SourceInfo info;
    info.path = "night/SM4_20240612_221304.wav";
    info.format = "WAV";
    info.sampleRate = 384000;
    info.frames = 384000 * 5 / 2;
    info.channels = 2;
    info.channel = 1;
    info.metadata["Loc Position"] = "52.5 13.4";
    std::string error;
    const RecordingRow r = recordingRowFor(info, recordingStart(std::nullopt, info.path, std::nullopt),
                                           TimeZoneRule::parse("Europe/Berlin", &error));
    // Without a list of extra columns the row ends at the reason, which is empty here, hence the
    // closing comma.
    EXPECT_EQ(recordingTableRow(r),
              "night/SM4_20240612_221304.wav,complete,2.500000,384000,2,2024-06-12T22:13:04.000+02:00,"
              "2024-06-12T20:13:04.000Z,2024-06-12,file name,0,0,0,0,0,52.5 13.4,\n");
}

TEST(RecordingTable, ReadsColumnsByNameAndRefusesOtherTables) {
    std::string error;
    // Columns in another order, some missing, CRLF line ends, a spreadsheet's byte-order mark.
    const auto rows = readRecordingTable("\xEF\xBB\xBFstatus,calls,source\r\ndamaged,4,a.wav\r\n", &error);
    ASSERT_TRUE(rows) << error;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].source, "a.wav");
    EXPECT_EQ((*rows)[0].status, "damaged");
    EXPECT_EQ((*rows)[0].calls, 4u);
    // A column the table lacks leaves its value unset, so an unknown duration can't be mistaken
    // for one of zero.
    EXPECT_FALSE((*rows)[0].durationS);
    struct Bad {
        const char* text;
        const char* reason;
    };
    // Records are counted with the header as the first, so the bad count in the first data row is
    // reported as record 2.
    for (const Bad& b : {Bad{"", "empty"}, Bad{"source,time_s\na,1\n", "no recording table"},
                         Bad{"source,status,calls\na,complete,many\n", "record 2"},
                         Bad{"source,status\n\"a,complete\n", "quoted field"}}) {
        EXPECT_FALSE(readRecordingTable(b.text, &error)) << b.text;
        EXPECT_NE(error.find(b.reason), std::string::npos) << error;
    }
}

TEST(Provenance, SaysWhatMadeTheTableAndKeepsEarlierFiles) {
    test::TempDir dir;
    Provenance p;
    p.table = dir.file("night.csv");
    p.commandLine = {"batsift", "scan", "night/", "--calls", "night.csv", "--timezone", "Europe/Berlin"};
    p.madeAt = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours{11} +
               std::chrono::minutes{22} + std::chrono::seconds{56};
    // Settings arrive as text and are stored as JSON numbers or booleans when the whole text reads
    // as one. "1.5x" begins like a number but must remain a string.
    p.detectorSettings = {{"zcwindowsize", "400"}, {"zfthreshold", "1.5"}, {"useHyst", "true"}, {"odd", "1.5x"}};
    p.blockSizeBytes = 925696;
    p.keepRule = "blocks with calls";
    p.timeRules = true;
    p.timeZone = "Europe/Berlin";
    p.passes = PassRule{};
    const nlohmann::json j = nlohmann::json::parse(provenanceJson(p));
    EXPECT_EQ(j["batsift_provenance"], 1);
    // The file name is recorded without its folder, although p.table holds the full path.
    EXPECT_EQ(j["table"], "night.csv");
    EXPECT_EQ(j["version"], kVersion);
    EXPECT_EQ(j["command_line"], nlohmann::json(p.commandLine));
    EXPECT_EQ(j["made_utc"], "2026-12-16T11:22:56Z");
    EXPECT_EQ(j["detector_settings"]["zcwindowsize"], 400);
    EXPECT_EQ(j["detector_settings"]["zfthreshold"], 1.5);
    EXPECT_EQ(j["detector_settings"]["useHyst"], true);
    EXPECT_EQ(j["detector_settings"]["odd"], "1.5x");
    EXPECT_EQ(j["block_size_bytes"], 925696);
    EXPECT_EQ(j["keep_rule"], "blocks with calls");
    EXPECT_EQ(j["time"]["time_zone"], "Europe/Berlin");
    // The same order in which recordingStart tries its sources.
    EXPECT_EQ(j["time"]["sources"], nlohmann::json({"guano", "file name", "given"}));
    EXPECT_EQ(j["passes"]["gap_s"], 1.0);
    EXPECT_EQ(j["passes"]["min_calls"], 3);

    std::string written, error;
    ASSERT_TRUE(writeProvenance(p, false, &written, &error)) << error;
    EXPECT_EQ(written, dir.file("night.csv.json"));
    EXPECT_EQ(fileText(written), provenanceJson(p));
    // The same text again counts as written; another run's goes beside it.
    ASSERT_TRUE(writeProvenance(p, false, &written, &error)) << error;
    EXPECT_EQ(written, dir.file("night.csv.json"));
    // A later time changes the text, so the next write no longer matches the existing file and has
    // to take a new name. The repeat above must come before this step, as it relies on identical
    // text.
    p.madeAt += std::chrono::hours{1};
    ASSERT_TRUE(writeProvenance(p, false, &written, &error)) << error;
    EXPECT_EQ(written, dir.file("night.csv.json.2"));
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"night.csv.json", "night.csv.json.2"}));
    // The first run's file must still hold its own text after the second write.
    EXPECT_NE(fileText(dir.file("night.csv.json")), provenanceJson(p));
    // --force on the table lets its provenance be replaced too.
    ASSERT_TRUE(writeProvenance(p, true, &written, &error)) << error;
    // Forcing rewrites the first name and doesn't go on to a third file.
    EXPECT_EQ(fileText(dir.file("night.csv.json")), provenanceJson(p));
}

// The three calls cover the frequency cases: all points present, one point missing as NAN, and no
// points at all. The second label also carries a tab, which would split a field in both export
// formats.
std::vector<ReviewCall> knownCalls() {
    return {
        reviewCall(0.052718, 0.001899, {79.7664642, 77.2463684, 42.7154999}, 82.2865677, 42.7154999, reviewLabel(0, 1)),
        reviewCall(1.5, 0.0025, {NAN, 55.25, 41.0}, 56.0, 41.0, "block 3 call 2\twith a tab"),
        reviewCall(2.0, 0.001, {}, 30.5, 45.125, reviewLabel(4, 1))};
}

TEST(ReviewExports, RavenAndAudacityFilesByteForByte) {
    test::TempDir dir;
    const std::vector<ReviewCall> calls = knownCalls();
    NewFileResult r = writeRavenTable(dir.path(), "20240612_221304", "/data/night/20240612_221304.wav", calls);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.path, dir.file("20240612_221304.Table.1.selections.txt"));
    // Low and high come from the smallest and largest points, in Hz: the first call gives 42715.5
    // and 79766.5, although its start frequency is higher, at 82.287 kHz. NAN is skipped. The
    // third call has no points, so its start and end frequencies serve instead, put in order:
    // 30500 and 45125. The end time is start plus duration, 0.052718 + 0.001899 = 0.054617.
    EXPECT_EQ(fileText(r.path),
              "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)\tBegin Path\t"
              "File Offset (s)\tCall\tSFreq (kHz)\tEFreq (kHz)\n"
              "1\tSpectrogram 1\t1\t0.052718\t0.054617\t42715.5\t79766.5\t/data/night/20240612_221304.wav\t0.052718\t"
              "block 0 call 1\t82.287\t42.715\n"
              "2\tSpectrogram 1\t1\t1.500000\t1.502500\t41000.0\t55250.0\t/data/night/20240612_221304.wav\t1.500000\t"
              "block 3 call 2 with a tab\t56.000\t41.000\n"
              "3\tSpectrogram 1\t1\t2.000000\t2.001000\t30500.0\t45125.0\t/data/night/20240612_221304.wav\t2.000000\t"
              "block 4 call 1\t30.500\t45.125\n");
    r = writeAudacityLabels(dir.path(), "20240612_221304", calls);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.path, dir.file("20240612_221304.txt"));
    // A label takes two lines, and the second begins with a backslash and holds the frequency
    // range. The values have six decimals here, so 42715.4999 is not rounded to 42715.5 as in the
    // Raven table.
    EXPECT_EQ(fileText(r.path),
              "0.052718\t0.054617\tblock 0 call 1\n\\\t42715.499900\t79766.464200\n"
              "1.500000\t1.502500\tblock 3 call 2 with a tab\n\\\t41000.000000\t55250.000000\n"
              "2.000000\t2.001000\tblock 4 call 1\n\\\t30500.000000\t45125.000000\n");

    // Never replaced: the same text counts as written, other text moves on.
    r = writeRavenTable(dir.path(), "20240612_221304", "/data/night/20240612_221304.wav", calls);
    EXPECT_TRUE(r.ok && r.alreadyThere);
    // Stands for a file that someone else put under the wanted name; it has to survive unchanged
    // while the labels go to x-2.txt.
    test::writeFile(dir.file("x.txt"), "mine", 4);
    r = writeAudacityLabels(dir.path(), "x", calls);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.path, dir.file("x-2.txt"));
    EXPECT_EQ(fileText(dir.file("x.txt")), "mine");
    // One call instead of three makes different text under a taken name, so the table number goes
    // up to 2.
    r = writeRavenTable(dir.path(), "20240612_221304", "/data/night/20240612_221304.wav", {calls[0]});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.path, dir.file("20240612_221304.Table.2.selections.txt"));
    const std::vector<double> points = parseFreqPoints("79.5;;x;42");
    // Empty and unreadable parts keep their places as NAN, so later points don't shift to an
    // earlier position.
    ASSERT_EQ(points.size(), 4u);
    EXPECT_EQ(points[0], 79.5);
    EXPECT_TRUE(std::isnan(points[1]) && std::isnan(points[2]));
    EXPECT_EQ(points[3], 42.0);
}

TEST(SunTimes, KnownSunrisesAndSunsets) {
    // Published times (to the minute) for the places and dates; the algorithm
    // is good to about a minute.
    struct Case {
        const char* what;
        const char* date;
        double lat, lon;
        // Minutes from 00:00 UTC of the date, which may be negative: sunrise in Sydney at 07:00
        // AEST is 21:00 UTC on the day before, or -180.
        double riseUtcMin, setUtcMin;
    };
    const Case cases[] = {
        {"Berlin, midsummer: 04:43 and 21:33 CEST", "2024-06-21", 52.52, 13.405, 2 * 60 + 43, 19 * 60 + 33},
        {"London, midwinter: 08:04 and 15:54 GMT", "2024-12-21", 51.5074, -0.1278, 8 * 60 + 4, 15 * 60 + 54},
        {"Sydney, midwinter: 07:00 and 16:54 AEST", "2024-06-21", -33.8688, 151.2093, -3 * 60, 6 * 60 + 54},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto day = RecordingTime::parse(std::string(c.date) + "T00:00:00");
        // A day is 86400000000 microseconds, so the division turns midnight of the date into a day
        // number.
        const SunEvents ev = sunEvents(day->wallMicroseconds() / 86400000000LL, c.lat, c.lon);
        ASSERT_TRUE(ev.sunriseUtcMin && ev.sunsetUtcMin);
        EXPECT_NEAR(*ev.sunriseUtcMin, c.riseUtcMin, 2.0);
        EXPECT_NEAR(*ev.sunsetUtcMin, c.setUtcMin, 2.0);
    }
    // Tromsø: midnight sun in June, polar night in December.
    const int64_t june21 = RecordingTime::parse("2024-06-21T00:00:00")->wallMicroseconds() / 86400000000LL;
    SunEvents ev = sunEvents(june21, 69.6496, 18.956);
    EXPECT_TRUE(ev.alwaysUp && !ev.sunriseUtcMin && !ev.sunsetUtcMin);
    // 183 days after 21 June is 21 December.
    ev = sunEvents(june21 + 183, 69.6496, 18.956);
    EXPECT_TRUE(ev.alwaysDown && !ev.sunriseUtcMin && !ev.sunsetUtcMin);

    EXPECT_EQ(parseLocPosition("52.52 13.405")->longitudeDeg, 13.405);
    EXPECT_EQ(parseLocPosition(" -33.8688, 151.2093 ")->latitudeDeg, -33.8688);
    // Exactly two numbers are accepted, latitude first, within 90 and 180 degrees; a third number
    // makes the text unusable.
    for (const char* bad : {"", "52.5", "north east", "91 10", "10 181", "52.5 13.4 100"}) {
        EXPECT_FALSE(parseLocPosition(bad)) << bad;
    }
}

TEST(Activity, NightsOfATwoNightSurveyByHand) {
    std::string error;
    const auto result = computeActivity({{"calls.csv", test::surveyCallTable()}},
                                        {{"recordings.csv", test::surveyRecordingTable()}}, ActivityOptions{}, &error);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(activityTableCsv(*result), test::surveyNights());
    // The call without a time is counted and mentioned in a note, so the totals don't shrink
    // without a word.
    EXPECT_EQ(result->callsWithoutTime, 1u);
    ASSERT_EQ(result->notes.size(), 1u);
    EXPECT_NE(result->notes[0].find("1 call has no time"), std::string::npos);

    // What the plot gets: the pond's first night in minutes after noon.
    const NightRow& pond = result->rows[1];
    // Guards the row index: the checks below hold for the pond, and a change in row order should
    // fail here first.
    ASSERT_EQ(pond.site, "survey/pond");
    EXPECT_EQ(pond.callMinutes.size(), 9u);
    // Minutes run from the noon that begins the night, so times after midnight go on growing:
    // 22:13:04.1 is 613.07 and 01:30:01 on the next day is 810.02.
    EXPECT_NEAR(pond.callMinutes[0], 10 * 60 + 13 + 4.1 / 60, 1e-3);  // 22:13:04.1
    ASSERT_EQ(pond.batPassMinutes.size(), 2u);
    EXPECT_NEAR(pond.batPassMinutes[1], 13 * 60 + 30 + 1.0 / 60, 1e-3);  // 01:30:01
    ASSERT_EQ(pond.recordedMinutes.size(), 2u);
    EXPECT_NEAR(pond.recordedMinutes[0].second - pond.recordedMinutes[0].first, 5.0, 1e-4);
    // Berlin's sun on 12/13 June 2024 (CEST): sets 21:30, rises 04:43.
    ASSERT_TRUE(pond.sunsetMinutes && pond.sunriseMinutes);
    EXPECT_NEAR(*pond.sunsetMinutes, 9 * 60 + 30, 3);
    // The sunrise is that of the following morning, 13 June, so both sun times fall inside the
    // same noon-to-noon night.
    EXPECT_NEAR(*pond.sunriseMinutes, 16 * 60 + 43, 3);
    // The meadow has no position: no sun lines.
    EXPECT_FALSE(result->rows[0].sunsetMinutes);
}

TEST(Activity, SitesFromAColumnAndThePassRule) {
    // The site as a column of the recording table, joined on source.
    std::string recs = test::surveyRecordingTable();
    std::string withSite;
    bool header = true;
    // Adds the column line by line, which relies on no record spanning two lines and on the text
    // ending with a line break.
    for (size_t pos = 0; pos < recs.size();) {
        const size_t nl = recs.find('\n', pos);
        const std::string line = recs.substr(pos, nl - pos);
        withSite += line + (header ? ",Site Name" : ",lake") + "\n";
        header = false;
        pos = nl + 1;
    }
    ActivityOptions o;
    o.siteFrom = "Site Name";
    o.passes = PassRule{2.0, 2};
    std::string error;
    const auto r = computeActivity({{"calls.csv", test::surveyCallTable()}}, {{"rec.csv", withSite}}, o, &error);
    ASSERT_TRUE(r) << error;
    ASSERT_EQ(r->rows.size(), 3u);  // both folders are the lake; the card keeps its folder
    EXPECT_EQ(r->rows[0].site, "lake");
    EXPECT_EQ(r->rows[0].recordings, 3u);
    EXPECT_EQ(r->rows[0].calls, 11u);
    // 2 s, 2 calls: {0.1..0.4} {5} {70} {1..2.5} at the pond, the meadow's pair.
    EXPECT_EQ(r->rows[0].passes, 5u);
    // Two calls are enough under this rule, so the groups 0.1..0.4 and 1..2.5 and the meadow's
    // pair count, while the single calls at 5 and 70 s are passes but not bat passes.
    EXPECT_EQ(r->rows[0].batPasses, 3u);
    EXPECT_EQ(r->rows[1].batPasses, 1u);  // 1.1 s apart now joins
    EXPECT_EQ(r->rows[2].site, ".");

    o.siteFrom = "Habitat";
    // A site column that no table has is refused with its name, instead of falling back to
    // folders.
    EXPECT_FALSE(computeActivity({{"calls.csv", test::surveyCallTable()}}, {}, o, &error));
    EXPECT_NE(error.find("no table has a column 'Habitat'"), std::string::npos) << error;
}

// An error begins with the name of the table at fault, since several can be given at once.
TEST(Activity, TablesThatCannotBeUsed) {
    std::string error;
    EXPECT_FALSE(computeActivity({{"x.csv", "night,calls\n2024-06-12,3\n"}}, {}, ActivityOptions{}, &error));
    EXPECT_NE(error.find("x.csv: no 'source' and 'time_s' columns"), std::string::npos) << error;
    EXPECT_FALSE(computeActivity({{"x.csv", "source,time_s\na.wav,soon\n"}}, {}, ActivityOptions{}, &error));
    EXPECT_NE(error.find("x.csv: record 2: time_s 'soon'"), std::string::npos) << error;
    // A call table passed in place of a recording table is refused by its columns, even though it
    // has no rows.
    EXPECT_FALSE(
        computeActivity({{"c.csv", "source,time_s\n"}}, {{"r.csv", "source,time_s\n"}}, ActivityOptions{}, &error));
    EXPECT_NE(error.find("r.csv: "), std::string::npos) << error;
    // A source in two tables is counted from each, and said so.
    const std::string t = "source,time_s,datetime\na.wav,1.0,2024-06-12T22:00:00\n";
    // Each copy holds one call, so the night shows 2. The overlap gives a note, not an error, and
    // the result can still be used.
    const auto r = computeActivity({{"one.csv", t}, {"two.csv", t}}, {}, ActivityOptions{}, &error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->rows.at(0).calls, 2u);
    ASSERT_EQ(r->notes.size(), 1u);
    EXPECT_NE(r->notes[0].find("a.wav has calls in more than one table"), std::string::npos);
}

TEST(ActivityPlot, SizeAndContentFollowTheNights) {
    std::string error;
    const auto result = computeActivity({{"calls.csv", test::surveyCallTable()}},
                                        {{"recordings.csv", test::surveyRecordingTable()}}, ActivityOptions{}, &error);
    ASSERT_TRUE(result) << error;
    const PlotSize size = activityPlotSize(*result, PlotOptions{});
    EXPECT_EQ(size.widthPx, 1000);
    const std::string svg = activityPlotSvg(*result, PlotOptions{});
    // The size is computed apart from the drawing, so the two must agree on the layout; a caller
    // relying on activityPlotSize would otherwise get the wrong height.
    EXPECT_NE(svg.find("width=\"1000\" height=\"" + std::to_string(size.heightPx) + "\""), std::string::npos);
    // Three rows with a night; the hour axis 18:00 to 08:00; the sun lines at the pond only.
    for (const char* label :
         {">2024-06-12  survey/meadow<", ">2024-06-12  survey/pond<", ">2024-06-13  survey/pond<", ">18:00<", ">08:00<",
          ">sunset<", ">2 nights, 13 calls, 2 bat passes; 2 sites; 1 call without a time not shown<"}) {
        EXPECT_NE(svg.find(label), std::string::npos) << label;
    }
    EXPECT_EQ(svg.find(">17:00<"), std::string::npos);
    size_t sunLines = 0;
    // Moving p one past each match stops the search from finding the same place again. The count
    // goes by colour, so another element drawn in this colour would change it.
    for (size_t p = 0; (p = svg.find("stroke=\"#e66101\"", p)) != std::string::npos; ++p) ++sunLines;
    EXPECT_EQ(sunLines, 2u + 1u);  // two pond nights and the legend
    // One more night adds one row's height.
    const auto more = computeActivity(
        {{"calls.csv", test::surveyCallTable() + test::surveyCallRow("survey/pond/x.wav", 1, "2024-06-20T23:00:00")}},
        {}, ActivityOptions{}, &error);
    // The added call is on 20 June, a night that the pond has no row for yet. It adds one row of
    // 22 pixels, and the days in between get no empty rows.
    EXPECT_EQ(activityPlotSize(*more, PlotOptions{}).heightPx, size.heightPx + 22);
}

}  // namespace
}  // namespace batsift
