// The headless commands: output formats, errors and exit statuses.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <png.h>

#include <map>
#include <sstream>

#include "cli/CallFormat.h"
#include "spectrogram/FFTAnalyzer.h"
#include "cli/Command.h"
#include "cli/WalkOptions.h"
#include "cli/Commands.h"
#include "detector/EventDetector.h"
#include "settings/SettingsCatalog.h"
#include "tests/Recordings.h"
#include "tests/CommandRun.h"
#include "tests/Sources.h"

using namespace batsift;
using namespace batsift::test;

namespace {

// A PNG file read back as 8-bit grey levels (libpng); empty when it cannot be read.
struct GreyImage {
    int w = 0, h = 0;
    std::vector<uint8_t> levels;
    // Reads through libpng's simplified interface. On either failure levels ends up empty and w
    // and h stay 0, so isNull() is the test to make before asking for a pixel.
    explicit GreyImage(const std::string& path) {
        png_image image{};
        // libpng checks the version field when reading begins, so it has to be set first.
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_file(&image, path.c_str())) return;
        // Asking for one grey byte per pixel makes libpng convert whatever the file holds.
        // PNG_IMAGE_SIZE depends on this format and on the size read from the header, so the
        // buffer can be sized only after both are known.
        image.format = PNG_FORMAT_GRAY;
        levels.resize(PNG_IMAGE_SIZE(image));
        // A row stride of 0 means rows packed without padding, which is what grey() relies on when
        // it computes y * w + x.
        if (!png_image_finish_read(&image, nullptr, levels.data(), 0, nullptr)) {
            levels.clear();
            return;
        }
        w = static_cast<int>(image.width);
        h = static_cast<int>(image.height);
    }
    bool isNull() const { return levels.empty(); }
    int width() const { return w; }
    int height() const { return h; }
    // Does no range check: x must lie in 0..w-1 and y in 0..h-1, with row 0 on top.
    int grey(int x, int y) const { return levels[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)]; }
};

}  // namespace

// At 500 kHz with 2 bytes per sample, one byte lasts a microsecond. That is why block 2 at byte 2
// * 462848 = 925696 has the time 0.925696.
TEST(CallsCommand, JsonLinesPerBlock) {
    TempDir d;
    writeSource(d.file("src.raw"), 462848, 3, {1});
    // --detector zc: the zero-crossing detector's records alone, as they always were.
    Outcome r = run({"calls", d.file("src.raw"), "--block-size", "462848", "--detector", "zc"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string l0, l1, l2, extra;
    std::getline(lines, l0);
    std::getline(lines, l1);
    std::getline(lines, l2);
    // The fourth read has to fail: there is exactly one line per block, and blocks without calls
    // get a line as well.
    EXPECT_FALSE(std::getline(lines, extra));
    const std::string src = "{\"source\":\"" + d.file("src.raw") + "\",\"file\":null,";
    EXPECT_EQ(l0, src + R"("block":0,"offset_bytes":0,"time_s":0.000000,"datetime":null,"calls":[]})");
    EXPECT_EQ(l2, src + R"("block":2,"offset_bytes":925696,"time_s":0.925696,"datetime":null,"calls":[]})");
    // Only the start of the line is fixed here; the values measured by the detector follow it and
    // are checked by key and order instead.
    ASSERT_EQ(l1.rfind(src + R"("block":1,"offset_bytes":462848,"time_s":0.462848,"datetime":null,"calls":[{"Startsample":)", 0), 0u) << l1;
    // Keys in the order added; the extension point (if any) after Sizesample;
    // "Call" last of the detector's, then the call's time.
    EXPECT_NE(l1.find(R"("Start":)"), std::string::npos);
    EXPECT_LT(l1.find(R"("EFreq":)"), l1.find(R"("Size":)"));
    // The tone starts 100 ms into block 1: 0.462848 s + 0.100010 s.
    EXPECT_NE(l1.find(R"(,"Call":1,"time_s":0.562858,"datetime":null,"datetime_utc":null,"night":null,"pass":1}]})"), std::string::npos) << l1;
}

// Feeds hand-made records to the formatters, so every digit can be fixed without depending on a
// detector.
TEST(CallsCommand, FormatsOfValues) {
    CallRecord r;
    r.setInt("Startsample", 205);
    // The float nearest to 0.41 is printed with nine significant digits, as 0.409999996 in both
    // formats.
    r.setFloat("Start", 0.41f);
    // A value that is not a number becomes null in JSON and an empty field in CSV.
    r.setFloat("SFreq", NAN);
    // Set before Freq1 on purpose: the JSON line still puts Call after it.
    r.setInt64("Call", 3);
    r.setFloat("Freq1", 50.5f);
    auto list = std::make_shared<CallList>(CallList{r});
    CallSource raw;
    raw.path = "/cards/a.raw";
    // 400 bytes = 200 samples; the call 0.41 ms (205 samples) later: 405 / 500000 s.
    EXPECT_EQ(callsJsonLine(raw, 4, 400, list),
              "{\"source\":\"/cards/a.raw\",\"file\":null,\"block\":4,\"offset_bytes\":400,\"time_s\":0.000400,"
              "\"datetime\":null,\"calls\":[{\"Startsample\":205,\"Start\":0.409999996,\"SFreq\":null,\"Freq1\":50.5,"
              "\"Call\":3,\"time_s\":0.000810,\"datetime\":null,\"datetime_utc\":null,\"night\":null,\"pass\":null}]}\n");
    // A null list is accepted and gives the same empty calls array as a block in which nothing was
    // found.
    EXPECT_EQ(callsJsonLine(raw, 0, 0, nullptr),
              "{\"source\":\"/cards/a.raw\",\"file\":null,\"block\":0,\"offset_bytes\":0,\"time_s\":0.000000,"
              "\"datetime\":null,\"calls\":[]}\n");
    // 1000000 bytes = 500000 samples = 1 s, plus 0.41 ms.
    EXPECT_EQ(callsCsvRows(raw, 1, 1000000, list), "/cards/a.raw,,1,1000000,3,1.000410,,205,0.409999996,,0,,,\"50.5\",,,\n");

    // 312.5 kHz with a timestamp: 625000 bytes = 1 s; the detector's 0.41 ms
    // are 0.41 x 312 samples (its whole samples per ms), 1.000409 s in all.
    CallSource rec;
    // The comma and the quotes test the escaping: CSV wraps the field in quotes and doubles those
    // inside, JSON puts a backslash before them.
    rec.path = "/data/night 1, \"A\".wav";
    rec.sampleRate = 312500;
    // The whole number 312 rather than 312.5 shows in the result: 0.41 * 312 = 127.92 samples, and
    // 127.92 / 312500 s = 0.000409 s, where an exact 0.41 ms would give 0.000410.
    rec.samplesPerMs = 312;
    // The clock moves on with the offset: one second into the recording, 22:13:04.250 becomes
    // 22:13:05.250. The UTC column shows the same moment two hours lower, with the offset taken
    // out.
    rec.clock = CallClock(RecordingTime::parse("2024-05-01T22:13:04.250+02:00"), std::nullopt);
    EXPECT_EQ(callsCsvRows(rec, 2, 625000, list, "/out/x-67-00000.wav", nullptr, {}, {4}),
              "\"/data/night 1, \"\"A\"\".wav\",/out/x-67-00000.wav,2,625000,3,1.000409,2024-05-01T22:13:05.250+02:00,205,"
              "0.409999996,,0,,,\"50.5\",2024-05-01T20:13:05.250Z,2024-05-01,4\n");
    // The block's own time_s is its start, 1.000000, while the call inside it has 1.000409. The
    // datetimes agree because they show whole milliseconds only.
    EXPECT_EQ(callsJsonLine(rec, 2, 625000, list, "/out/x-67-00000.wav", nullptr, {}, {4}),
              "{\"source\":\"/data/night 1, \\\"A\\\".wav\",\"file\":\"/out/x-67-00000.wav\",\"block\":2,"
              "\"offset_bytes\":625000,\"time_s\":1.000000,\"datetime\":\"2024-05-01T22:13:05.250+02:00\",\"calls\":[{"
              "\"Startsample\":205,\"Start\":0.409999996,\"SFreq\":null,\"Freq1\":50.5,\"Call\":3,\"time_s\":1.000409,"
              "\"datetime\":\"2024-05-01T22:13:05.250+02:00\",\"datetime_utc\":\"2024-05-01T20:13:05.250Z\","
              "\"night\":\"2024-05-01\",\"pass\":4}]}\n");
    EXPECT_EQ(callsCsvHeader(),
              "source,file,block,offset_bytes,call,time_s,datetime,start_samples,start_ms,size_ms,size_samples,"
              "sfreq_khz,efreq_khz,freq_points_khz,datetime_utc,night,pass\n");
}

TEST(CallsCommand, CsvAndSettingsOverrides) {
    TempDir d;
    writeSource(d.file("src.raw"), 462848, 2, {1});
    Outcome r = run({"calls", d.file("src.raw"), "--block-size", "462848", "--csv", "--detector", "zc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), callsCsvHeader());
    // Two line ends are the header and the one call; unlike the JSON output, CSV has no line for
    // the block without calls.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
    // A call shorter than the minimum length is dropped by --set.
    Outcome r2 = run({"calls", d.file("src.raw"), "--block-size", "462848", "--csv", "--set", "mincalllength=5",
                      "--detector", "zc"});
    // Only the header is left, because the test call is shorter than 5 ms.
    EXPECT_EQ(std::count(r2.out.begin(), r2.out.end(), '\n'), 1);
    // The stored level does not apply: a walk uses 1.5 as a run start does.
    MemorySettingsStore stored;
    stored.setObject("zfthreshold", "90");
    Outcome r3 = run({"calls", d.file("src.raw"), "--block-size", "462848", "--csv", "--detector", "zc"}, &stored);
    // The output is the same with 90 in the store as with an empty store, so the stored level had
    // no influence on the walk.
    EXPECT_EQ(r3.out, r.out);
    // The walk did not write its own level back into the store it was given.
    EXPECT_EQ(*stored.objectForKey("zfthreshold"), "90");
}

TEST(CallsCommand, Errors) {
    TempDir d;
    writeSource(d.file("src.raw"), 462848, 2, {});
    ::mkdir(d.file("empty").c_str(), 0755);
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    // Covers bad option values, unknown names and unusable paths. Each row expects one specific
    // message, so the order of the command's checks matters wherever a line could fail twice.
    const Row rows[] = {
        {{"calls", "/nonexistent/x.raw"}, "cannot open /nonexistent/x.raw: No such file or directory"},
        {{"calls", d.file("src.raw"), "--block-size", "1001"}, "--block-size takes a positive even number"},
        {{"calls", d.file("src.raw"), "--block-size", "0"}, "--block-size takes a positive even number"},
        {{"calls", d.file("src.raw"), "--block-size", "-4"}, "--block-size takes a positive even number"},
        {{"calls", d.file("src.raw"), "--frobnicate"}, "unknown option --frobnicate"},
        {{"calls", d.file("src.raw"), "--set", "nokey=1"}, "unknown settings key 'nokey'"},
        {{"calls", d.file("src.raw"), "--set", "samplehi=abc"}, "samplehi takes a number"},
        {{"calls", d.file("src.raw"), "--skip-blocks", "9"}, "--skip-blocks 9 passes the end"},
        {{"calls"}, "no SOURCE given"},
        {{"calls", d.file("empty")}, "no recordings (.wav, .flac, .w64, .rf64, .raw) under " + d.file("empty")},
        {{"sonagram", d.path(), "-o", d.file("x.png")}, "Is a directory"},
        {{"frob"}, "unknown command 'frob'"},
    };
    for (const Row& row : rows) {
        Outcome r = run(row.args);
        EXPECT_EQ(r.status, 2) << row.message;
        // A refused command prints nothing on standard output, so a script reading the results
        // never gets half a table, and it reports exactly one line on standard error.
        EXPECT_TRUE(r.out.empty()) << row.message;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(ScanCommand, WritesFilesAndSummary) {
    TempDir d;
    ::mkdir(d.file("out").c_str(), 0755);
    writeSource(d.file("src.raw"), 462848, 10, {3, 4, 7});
    Outcome r = run({"scan", d.file("src.raw"), "-o", d.file("out"), "--prefix", "P", "--block-size", "462848",
                 "--calls", d.file("calls.csv"), "--jobs", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Blocks 3 and 4 are neighbours and share one file, block 7 gets its own: three blocks with
    // calls make two files. The last number counts the files from 0.
    EXPECT_EQ(d.list("out"), (std::vector<std::string>{"P-60-00000.raw", "P-90-00001.raw"}));
    EXPECT_NE(r.out.find("10 blocks read, 3 with calls, 3 calls, 3 events (3 blocks with events, 0 kept for events "
                         "alone); 2 files written to " +
                         d.file("out")),
              std::string::npos)
        << r.out;
    std::vector<uint8_t> csv = readFile(d.file("calls.csv"));
    // The header and three calls, the same number as in the summary.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4);
    // Without -o the files go beside the source.
    Outcome r2 = run({"scan", d.file("src.raw"), "--block-size", "462848"});
    ASSERT_EQ(r2.status, 0) << r2.err;
    // Without --prefix the names begin with the dash. The two calls files come from the first run;
    // this one was not asked for a table.
    EXPECT_EQ(d.list(), (std::vector<std::string>{"-60-00000.raw", "-90-00001.raw", "calls.csv", "calls.csv.json", "out",
                                                  "src.raw"}));
}

TEST(ScanCommand, RefusesWhatItCannotUse) {
    TempDir d;
    writeSource(d.file("src.raw"), 462848, 2, {1});
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const Row rows[] = {
        {{"scan", d.file("src.raw"), "-o", d.file("missing")}, "output folder " + d.file("missing") + ": No such file"},
        {{"scan", d.file("src.raw"), "-o", d.file("src.raw")}, "Not a directory"},
        {{"scan", d.file("src.raw"), "--prefix", "../x"}, "--prefix must not contain '/'"},
        {{"scan", d.file("src.raw"), "--skip-blocks", "2", "--block-size", "462848"}, "passes the end"},
        {{"scan", d.file("src.raw"), "--jobs", "0"}, "--jobs takes a number"},
    };
    for (const Row& row : rows) {
        Outcome r = run(row.args);
        EXPECT_EQ(r.status, 2) << row.message;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    }
    // Checked once after the loop: none of the refused runs created a folder, a recording or a
    // temporary file.
    EXPECT_EQ(d.list(), (std::vector<std::string>{"src.raw"})) << "nothing written";
}

TEST(SonagramCommand, WritesAToneAtItsRow) {
    TempDir d;
    // Bin 64 (62.5 kHz at 500 kHz): a period of 8 samples.
    std::vector<int16_t> s(462848 / 2, 0);
    addTone(s, 0, static_cast<int64_t>(s.size()), 8.0, 32000.0);  // near full scale
    writeFile(d.file("tone.raw"), s.data(), s.size() * 2);
    Outcome r = run({"sonagram", d.file("tone.raw"), "--block-size", "462848", "-o", d.file("s.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    GreyImage img(d.file("s.png"));
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.height(), 128);
    // 231424 samples at 760 points: overlap 1.19, hop 471, (231424 - 512) / 471 columns.
    EXPECT_EQ(img.width(), (231424 - 512) / 471);
    // The middle column is well away from both ends of the block.
    const int x = img.width() / 2;
    // Row 0 is the top and low frequencies are at the bottom, so bin b is in row 127 - b: bin 64
    // is in row 63. A level of 0 is the loudest.
    EXPECT_EQ(img.grey(x, 127 - 64), 0) << "the tone's bin is black";
    EXPECT_GT(img.grey(x, 127 - 20), 200) << "far from the tone is light";
    EXPECT_EQ(img.grey(x, 127), 0) << "row 127 is always 0";

    // 1000 bytes are 500 samples, fewer than the 512 that the first column needs.
    writeFile(d.file("short.raw"), s.data(), 1000);
    Outcome shortRun = run({"sonagram", d.file("short.raw"), "-o", d.file("t.png")});
    EXPECT_EQ(shortRun.status, 2);
    EXPECT_NE(shortRun.err.find("yields no image"), std::string::npos);
    Outcome past = run({"sonagram", d.file("tone.raw"), "--block", "5", "-o", d.file("t.png")});
    EXPECT_EQ(past.status, 2);
    EXPECT_NE(past.err.find("past the end"), std::string::npos);
}

TEST(SonagramCommand, NeverReplacesAFileUnlessForcedAndNeverASource) {
    // -o once replaced any file, the source itself too (also through a symlink).
    TempDir d;
    std::vector<int16_t> s(462848 / 2, 0);
    addTone(s, 0, static_cast<int64_t>(s.size()), 8.0, 32000.0);
    writeFile(d.file("tone.raw"), s.data(), s.size() * 2);
    // A hard link has nothing in its path that leads to the source, so only comparing the files
    // themselves can tell that they are the same.
    ASSERT_EQ(::link(d.file("tone.raw").c_str(), d.file("hard.raw").c_str()), 0);
    ASSERT_EQ(::symlink(d.file("tone.raw").c_str(), d.file("link.png").c_str()), 0);
    // The link exists but its target does not. A check that follows links would find nothing there
    // and take the name as free.
    ASSERT_EQ(::symlink(d.file("nowhere").c_str(), d.file("dangling.png").c_str()), 0);
    RecordingForm wav;
    ASSERT_TRUE(writeRecording(d.file("other.wav"), wav, callBlocks(1, {})));
    ASSERT_TRUE(writeRecording(d.file("other.dat"), wav, callBlocks(1, {})));  // a recording by its bytes
    writeFile(d.file("keep.png"), "not a picture", 13);
    std::map<std::string, std::vector<uint8_t>> before;
    // Keeps the bytes behind every name, the links included, for comparison after the refused
    // runs.
    for (const std::string& n : d.list()) before[n] = readFile(d.file(n));
    struct Row {
        std::string out;
        bool force;
        std::string message;
    };
    // The source and the recordings are refused even with --force; for the other two rows the
    // message itself offers --force as the way out.
    const Row rows[] = {
        {"tone.raw", false, "it is the source"},
        {"tone.raw", true, "it is the source"},
        {"link.png", true, "it is the source"},         // a symlink to it
        {"./hard.raw", true, "it is the source"},       // another name of the same file
        {"keep.png", false, "it exists (--force replaces it)"},
        {"dangling.png", false, "it exists (--force replaces it)"},
        {"other.wav", true, "it is a recording"},
        {"other.dat", true, "it is a recording"},
    };
    for (const Row& row : rows) {
        // --block 9 lies past the end: the refusal comes before any reading.
        std::vector<std::string> args{"sonagram", d.file("tone.raw"), "--block", "9", "-o", d.file(row.out)};
        if (row.force) args.push_back("--force");
        Outcome r = run(args);
        EXPECT_EQ(r.status, 2) << row.out;
        EXPECT_NE(r.err.find("cannot write " + d.file(row.out) + ": " + row.message), std::string::npos) << r.err;
    }
    for (const auto& [name, bytes] : before) EXPECT_EQ(readFile(d.file(name)), bytes) << name << " changed";
    EXPECT_EQ(d.list().size(), before.size()) << "nothing new, no temporary file";

    // --force replaces a file that is neither a source nor a recording, in one step.
    Outcome forced = run({"sonagram", d.file("tone.raw"), "-o", d.file("keep.png"), "--force"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    // The text file could not be decoded as a PNG; 128 rows prove that the picture has taken its
    // place.
    EXPECT_EQ(GreyImage(d.file("keep.png")).height(), 128);
    // The same number of names as before: the file was replaced and no temporary one stays beside
    // it.
    EXPECT_EQ(d.list().size(), before.size());
}

// The steps share one store and build on each other, so their order matters.
TEST(SettingsCommand, ListsSetsAndResets) {
    MemorySettingsStore store;
    Outcome list = run({"settings"}, &store);
    ASSERT_EQ(list.status, 0);
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 24);  // 15 zero-crossing keys, 9 event keys
    EXPECT_NE(list.out.find("zcwindowsize   400          microseconds           (default)"), std::string::npos)
        << list.out;
    EXPECT_EQ(run({"settings", "set", "samplehi", "150"}, &store).status, 0);
    EXPECT_EQ(*store.objectForKey("samplehi"), "150");
    EXPECT_NE(run({"settings"}, &store).out.find("samplehi       150 "), std::string::npos);
    Outcome bad = run({"settings", "set", "samplehi", "lots"}, &store);
    EXPECT_EQ(bad.status, 2);
    // The refused word leaves the earlier value in place instead of clearing it.
    EXPECT_EQ(*store.objectForKey("samplehi"), "150");
    EXPECT_EQ(run({"settings", "set", "useHyst", "no"}, &store).status, 0);
    // Switches are stored in one spelling: "no" is accepted but kept as "false".
    EXPECT_EQ(*store.objectForKey("useHyst"), "false");
    EXPECT_EQ(run({"settings", "reset", "samplehi"}, &store).status, 0);
    // Resetting one key removes its entry, so the default applies again, and leaves the others
    // alone; a reset without a key clears the rest.
    EXPECT_FALSE(store.objectForKey("samplehi"));
    EXPECT_TRUE(store.objectForKey("useHyst"));
    EXPECT_EQ(run({"settings", "reset"}, &store).status, 0);
    EXPECT_FALSE(store.objectForKey("useHyst"));
}

// The catalogue offers every event detector key with the detector's own
// default, inside the range it accepts.
TEST(SettingsCommand, CatalogueHoldsTheEventKeysWithTheDetectorsDefaults) {
    const EventSettings d;
    // The order has to follow kEventSettingKeys, because the loop pairs the two by index. The
    // static_assert below notices a different count, but not two entries that changed places.
    const float defaults[9] = {d.lowKhz, d.highKhz, d.startDb, d.endDb, d.minMs,
                              d.maxMs,  d.gapMs,   d.echoMs,  d.minSnrDb};
    static_assert(std::size(defaults) == std::size(kEventSettingKeys));
    for (size_t i = 0; i < std::size(defaults); ++i) {
        const SettingInfo* info = findSetting(kEventSettingKeys[i]);
        ASSERT_NE(info, nullptr) << kEventSettingKeys[i];
        // The catalogue's text is narrowed to float before comparing, since the detector's
        // defaults are floats; a decimal fraction read at higher precision might not compare
        // equal.
        EXPECT_EQ(static_cast<float>(*parseSettingNumber(info->defaultText)), defaults[i]) << info->key;
        EXPECT_GE(defaults[i], info->minimum) << info->key;
        EXPECT_LE(defaults[i], info->maximum) << info->key;
    }
    MemorySettingsStore store;
    EXPECT_EQ(run({"settings", "set", "eventStartDb", "12"}, &store).status, 0);
    // Follows the key the whole way: text from the command line, through the store, to the number
    // the detector uses.
    EXPECT_EQ(EventSettings::fromStore(store).startDb, 12.0f);
    EXPECT_EQ(run({"settings", "set", "eventStartDb", "1"}, &store).status, 2);  // below its range
}

TEST(ScanCommand, FailedWriteNamesTheFileAndTheUnsavedRange) {
    TempDir d;
    ::mkdir(d.file("out").c_str(), 0755);
    writeSource(d.file("src.raw"), 462848, 4, {1, 2});
    // The lambda ends the size limit as soon as the run is over, so it does not touch whatever the
    // test or the framework writes afterwards.
    Outcome r = [&] {
        FileSizeLimit limit(4096);  // below one block: a full disk
        return run({"scan", d.file("src.raw"), "-o", d.file("out"), "--block-size", "462848"});
    }();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write " + d.file("out/-100-00000.raw") + ": File too large"), std::string::npos) << r.err;
    // The range is blocks 1 and 2 with an exclusive end: 1 * 462848 = 462848 up to 3 * 462848 =
    // 1388544.
    EXPECT_NE(r.err.find("bytes 462848-1388544 (blocks 1-2) not saved"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("not saved: bytes 462848-1388544"), std::string::npos) << r.out;
    // The part that did fit under the limit is gone as well, so no cut-off recording is left that
    // could pass for a whole one.
    EXPECT_TRUE(d.list("out").empty());
}

TEST(ScanCommand, ReadOnlyOutputFolderIsRefusedBeforeTheScan) {
    TempDir d;
    ::mkdir(d.file("ro").c_str(), 0555);
    writeSource(d.file("src.raw"), 462848, 2, {1});
    // As root, permission bits do not stop writes; the immutable attribute does.
    if (::access(d.file("ro").c_str(), W_OK) == 0 &&
        std::system(("chattr +i '" + d.file("ro") + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "cannot make a folder read-only for this user here";
    }
    Outcome r = run({"scan", d.file("src.raw"), "-o", d.file("ro"), "--block-size", "462848"});
    // Comes before the checks, since an immutable folder could not be deleted when the test cleans
    // up. Errors are discarded because the attribute may not have been set at all.
    std::system(("chattr -i '" + d.file("ro") + "' 2>/dev/null").c_str());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("output folder " + d.file("ro") + ": "), std::string::npos) << r.err;
    // No summary was printed, which shows that the scan had not run.
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(d.list("ro").empty());
}

TEST(SettingsCommand, ValuesAreStoredAsTypedAndRoundedOnce) {
    // Stored as "%.9g" of the value, 1.0000314116477969 became 1.00003141 and
    // was then read as the float one step below the nearest float of the text.
    MemorySettingsStore store;
    const std::string typed = "1.0000314116477969";
    ASSERT_EQ(run({"settings", "set", "mincalllength", typed}, &store).status, 0);
    EXPECT_EQ(*store.objectForKey("mincalllength"), typed);
    // The store's float has to equal a direct conversion of the typed text, with no rounding to
    // decimal digits in between.
    EXPECT_EQ(*store.floatValue("mincalllength"), std::strtof(typed.c_str(), nullptr));
    // Makes sure the example is a telling one: the text shortened to nine digits really does give
    // a different float.
    EXPECT_NE(*store.floatValue("mincalllength"), std::strtof("1.00003141", nullptr));
    ASSERT_EQ(run({"settings", "set", "samplehi", " 150 "}, &store).status, 0);
    // Blanks around a number are dropped; apart from that the text is kept as typed.
    EXPECT_EQ(*store.objectForKey("samplehi"), "150");
}

TEST(SettingsCommand, StoringZfthresholdSaysThatRunsReplaceIt) {
    MemorySettingsStore store;
    Outcome r = run({"settings", "set", "zfthreshold", "3"}, &store);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(*store.objectForKey("zfthreshold"), "3") << "stored all the same";
    // The note goes to standard error and the status stays 0, so a script still sees a successful
    // set. It repeats the typed value in the --set form, which does affect a run.
    EXPECT_NE(r.err.find("Every run stores 1.5 under zfthreshold when it starts"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("batsift calls SOURCE --set zfthreshold=3"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    // Other keys are stored without a note.
    Outcome other = run({"settings", "set", "samplehi", "150"}, &store);
    EXPECT_TRUE(other.err.empty()) << other.err;
}

// batsift PATH: a path, not a command, is the source the window opens with;
// a command name, an option, a word that names nothing, or more than one
// argument stays a command line.
TEST(Program, APathNotACommandIsTheWindowsSource) {
    TempDir d;
    writeSource(d.file("rec.raw"), 462848, 1, {});
    ::mkdir(d.file("folder").c_str(), 0755);
    struct Row {
        std::vector<std::string> args;
        std::optional<std::string> source;
    };
    // /dev/null is neither a recording nor a folder, yet it exists, and that is enough to count as
    // a source; missing.wav looks like a recording but is not there. Two paths are too many, even
    // when both are valid.
    const Row rows[] = {
        {{"batsift"}, std::nullopt},
        {{"batsift", d.file("rec.raw")}, d.file("rec.raw")},
        {{"batsift", d.file("folder")}, d.file("folder")},
        {{"batsift", "/dev/null"}, "/dev/null"},
        {{"batsift", d.file("missing.wav")}, std::nullopt},
        {{"batsift", "calls"}, std::nullopt},
        {{"batsift", "settings"}, std::nullopt},
        {{"batsift", "help"}, std::nullopt},
        {{"batsift", "--version"}, std::nullopt},
        {{"batsift", d.file("rec.raw"), d.file("rec.raw")}, std::nullopt},
        {{"batsift", "calls", d.file("rec.raw")}, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(windowSourceArgument(row.args), row.source) << row.args.back();
    }
}

namespace {

// The real program in a cleaned environment (no DISPLAY, WAYLAND_DISPLAY or
// QT_QPA_PLATFORM; the sanitizer builds keep their options): its standard
// error and exit status.
std::pair<std::string, int> runWithoutDisplay(const std::string& arg) {
    // Starts from an empty environment, so whatever display the developer's own session has cannot
    // reach the program.
    std::string cmd = "env -i";
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* v = std::getenv(keep)) cmd += std::string(" ") + keep + "='" + v + "'";
    }
    // The order of the redirections matters: standard error is sent to the pipe first, and only
    // then is standard output dropped. The other way round both would be dropped. The single
    // quotes keep blanks in arg together, so arg must not contain a single quote itself.
    cmd += " '" BATSIFT_BINARY "'" + (arg.empty() ? "" : " '" + arg + "'") + " 2>&1 >/dev/null";
    std::string err;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {"popen failed", -1};
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) err += buf;
    const int status = ::pclose(p);
    // A program ended by a signal gives -1, which cannot be mistaken for the expected status 2;
    // this is how an abort is told from an orderly refusal.
    return {err, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

#ifdef BATSIFT_HAVE_GUI
TEST(Program, WithoutADisplaySaysSoInsteadOfAborting) {
    TempDir d;
    writeSource(d.file("rec.raw"), 462848, 1, {});
    // Both ways of opening the window are tried: without an argument and with a source.
    for (const std::string& arg : {std::string(), d.file("rec.raw")}) {
        const auto [err, status] = runWithoutDisplay(arg);
        EXPECT_EQ(status, 2) << err;
        EXPECT_EQ(err.rfind("batsift: no display found", 0), 0u) << err;
        EXPECT_NE(err.find("'batsift help'"), std::string::npos) << err;
    }
}
#else
TEST(Program, WithoutTheWindowAPathSaysWhatWalksIt) {
    TempDir d;
    writeSource(d.file("rec.raw"), 462848, 1, {});
    const auto [err, status] = runWithoutDisplay(d.file("rec.raw"));
    EXPECT_EQ(status, 2) << err;
    // Compares the whole text, so any further line on standard error, such as a library's warning,
    // fails the test too.
    EXPECT_EQ(err, "batsift: this batsift has no window; batsift calls " + d.file("rec.raw") + " or batsift scan " +
                       d.file("rec.raw") + " walks it ('batsift help' lists their options).\n");
}

TEST(Program, HeadlessBuildWithoutArgumentsListsItsCommands) {
    std::string text;
    // Standard output and standard error are read together, so the test does not depend on which
    // of them carries the list.
    FILE* p = ::popen("'" BATSIFT_BINARY "' 2>&1", "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    const int status = ::pclose(p);
    // The exit status below has a meaning only if the program ended by itself, hence the ASSERT.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << text;
    EXPECT_EQ(WEXITSTATUS(status), 2) << text;
    EXPECT_EQ(text.rfind("batsift: this build has no window; its commands:\n", 0), 0u) << text;
    for (const char* command : {"batsift calls SOURCE", "batsift scan SOURCE", "batsift sonagram SOURCE",
                                "batsift merge", "batsift slurm", "batsift settings"}) {
        EXPECT_NE(text.find(command), std::string::npos) << command;
    }
    // The list must not offer the window, which this build does not have.
    EXPECT_EQ(text.find("open the window"), std::string::npos) << text;
}
#endif
