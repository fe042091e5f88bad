// The headless commands: output formats, errors and exit statuses.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <QImage>
#include <sstream>

#include "CallFormat.h"
#include "FFTAnalyzer.h"
#include "Commands.h"
#include "Sources.h"

using namespace batsift;
using namespace batsift::test;

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

Outcome run(std::vector<std::string> args, SettingsStore* store = nullptr) {
    MemorySettingsStore local;
    std::ostringstream out, err;
    args.insert(args.begin(), "batsift");
    int status = runCommand(args, out, err, store ? *store : local);
    return {status, out.str(), err.str()};
}

}  // namespace

TEST(CallsCommand, JsonLinesPerBlock) {
    TempDir d;
    writeSource(d.file("src.raw"), 462848, 3, {1});
    Outcome r = run({"calls", d.file("src.raw"), "--block-size", "462848"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string l0, l1, l2, extra;
    std::getline(lines, l0);
    std::getline(lines, l1);
    std::getline(lines, l2);
    EXPECT_FALSE(std::getline(lines, extra));
    EXPECT_EQ(l0, R"({"block":0,"offset":0,"calls":[]})");
    EXPECT_EQ(l2, R"({"block":2,"offset":925696,"calls":[]})");
    ASSERT_EQ(l1.rfind(R"({"block":1,"offset":462848,"calls":[{"Startsample":)", 0), 0u) << l1;
    // Keys in the order added; the extension point (if any) after Sizesample; "Call" last.
    EXPECT_NE(l1.find(R"("Start":)"), std::string::npos);
    EXPECT_LT(l1.find(R"("EFreq":)"), l1.find(R"("Size":)"));
    EXPECT_NE(l1.find(R"(,"Call":1}]})"), std::string::npos) << l1;
}

TEST(CallsCommand, FormatsOfValues) {
    CallRecord r;
    r.setInt("Startsample", 205);
    r.setFloat("Start", 0.41f);
    r.setFloat("SFreq", NAN);
    r.setInt64("Call", 3);
    r.setFloat("Freq1", 50.5f);
    auto list = std::make_shared<CallList>(CallList{r});
    EXPECT_EQ(callsJsonLine(4, 400, list),
              "{\"block\":4,\"offset\":400,\"calls\":[{\"Startsample\":205,\"Start\":0.409999996,\"SFreq\":null,"
              "\"Freq1\":50.5,\"Call\":3}]}\n");
    EXPECT_EQ(callsJsonLine(0, 0, nullptr), "{\"block\":0,\"offset\":0,\"calls\":[]}\n");
    const std::string csv = callsCsvRows(1, 1000000, list);
    // 1000000 bytes = 500000 samples = 1 s, plus 0.41 ms.
    EXPECT_EQ(csv, "1,1000000,3,1.000410,205,0.409999996,,0,,,\"50.5\"\n");
}

TEST(CallsCommand, CsvAndSettingsOverrides) {
    TempDir d;
    writeSource(d.file("src.raw"), 462848, 2, {1});
    Outcome r = run({"calls", d.file("src.raw"), "--block-size", "462848", "--csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), callsCsvHeader());
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
    // A call shorter than the minimum length is dropped by --set.
    Outcome r2 = run({"calls", d.file("src.raw"), "--block-size", "462848", "--csv", "--set", "mincalllength=5"});
    EXPECT_EQ(std::count(r2.out.begin(), r2.out.end(), '\n'), 1);
    // The stored level does not apply: a walk uses 1.5 as a run start does.
    MemorySettingsStore stored;
    stored.setObject("zfthreshold", "90");
    Outcome r3 = run({"calls", d.file("src.raw"), "--block-size", "462848", "--csv"}, &stored);
    EXPECT_EQ(r3.out, r.out);
    EXPECT_EQ(*stored.objectForKey("zfthreshold"), "90");
}

TEST(CallsCommand, Errors) {
    TempDir d;
    writeSource(d.file("src.raw"), 462848, 2, {});
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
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
        {{"calls", d.path()}, "Is a directory"},
        {{"frob"}, "unknown command 'frob'"},
    };
    for (const Row& row : rows) {
        Outcome r = run(row.args);
        EXPECT_EQ(r.status, 2) << row.message;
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
    EXPECT_EQ(d.list("out"), (std::vector<std::string>{"P-60-00000.raw", "P-90-00001.raw"}));
    EXPECT_NE(r.out.find("10 blocks read, 3 with calls, 3 calls; 2 files written to " + d.file("out")), std::string::npos)
        << r.out;
    std::vector<uint8_t> csv = readFile(d.file("calls.csv"));
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4);
    // Without -o the files go beside the source.
    Outcome r2 = run({"scan", d.file("src.raw"), "--block-size", "462848"});
    ASSERT_EQ(r2.status, 0) << r2.err;
    EXPECT_EQ(d.list(), (std::vector<std::string>{"-60-00000.raw", "-90-00001.raw", "calls.csv", "out", "src.raw"}));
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
    QImage img(QString::fromStdString(d.file("s.png")));
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.height(), 128);
    // 231424 samples at 760 points: overlap 1.19, hop 471, (231424 - 512) / 471 columns.
    EXPECT_EQ(img.width(), (231424 - 512) / 471);
    const int x = img.width() / 2;
    EXPECT_EQ(qGray(img.pixel(x, 127 - 64)), 0) << "the tone's bin is black";
    EXPECT_GT(qGray(img.pixel(x, 127 - 20)), 200) << "far from the tone is light";
    EXPECT_EQ(qGray(img.pixel(x, 127)), 0) << "row 127 is always 0";

    writeFile(d.file("short.raw"), s.data(), 1000);
    Outcome shortRun = run({"sonagram", d.file("short.raw"), "-o", d.file("t.png")});
    EXPECT_EQ(shortRun.status, 2);
    EXPECT_NE(shortRun.err.find("yields no image"), std::string::npos);
    Outcome past = run({"sonagram", d.file("tone.raw"), "--block", "5", "-o", d.file("t.png")});
    EXPECT_EQ(past.status, 2);
    EXPECT_NE(past.err.find("past the end"), std::string::npos);
}

TEST(SettingsCommand, ListsSetsAndResets) {
    MemorySettingsStore store;
    Outcome list = run({"settings"}, &store);
    ASSERT_EQ(list.status, 0);
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 15);
    EXPECT_NE(list.out.find("zcwindowsize   400          microseconds           (default)"), std::string::npos)
        << list.out;
    EXPECT_EQ(run({"settings", "set", "samplehi", "150"}, &store).status, 0);
    EXPECT_EQ(*store.objectForKey("samplehi"), "150");
    EXPECT_NE(run({"settings"}, &store).out.find("samplehi       150 "), std::string::npos);
    Outcome bad = run({"settings", "set", "samplehi", "lots"}, &store);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(*store.objectForKey("samplehi"), "150");
    EXPECT_EQ(run({"settings", "set", "useHyst", "no"}, &store).status, 0);
    EXPECT_EQ(*store.objectForKey("useHyst"), "false");
    EXPECT_EQ(run({"settings", "reset", "samplehi"}, &store).status, 0);
    EXPECT_FALSE(store.objectForKey("samplehi"));
    EXPECT_TRUE(store.objectForKey("useHyst"));
    EXPECT_EQ(run({"settings", "reset"}, &store).status, 0);
    EXPECT_FALSE(store.objectForKey("useHyst"));
}

TEST(ScanCommand, FailedWriteNamesTheFileAndTheUnsavedRange) {
    TempDir d;
    ::mkdir(d.file("out").c_str(), 0755);
    writeSource(d.file("src.raw"), 462848, 4, {1, 2});
    Outcome r = [&] {
        FileSizeLimit limit(4096);  // below one block: a full disk
        return run({"scan", d.file("src.raw"), "-o", d.file("out"), "--block-size", "462848"});
    }();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write " + d.file("out/-100-00000.raw") + ": File too large"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bytes 462848-1388544 (blocks 1-2) not saved"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("not saved: bytes 462848-1388544"), std::string::npos) << r.out;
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
    std::system(("chattr -i '" + d.file("ro") + "' 2>/dev/null").c_str());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("output folder " + d.file("ro") + ": "), std::string::npos) << r.err;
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
    EXPECT_EQ(*store.floatValue("mincalllength"), std::strtof(typed.c_str(), nullptr));
    EXPECT_NE(*store.floatValue("mincalllength"), std::strtof("1.00003141", nullptr));
    ASSERT_EQ(run({"settings", "set", "samplehi", " 150 "}, &store).status, 0);
    EXPECT_EQ(*store.objectForKey("samplehi"), "150");
}

TEST(SettingsCommand, StoringZfthresholdSaysThatRunsReplaceIt) {
    MemorySettingsStore store;
    Outcome r = run({"settings", "set", "zfthreshold", "3"}, &store);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(*store.objectForKey("zfthreshold"), "3") << "stored all the same";
    EXPECT_NE(r.err.find("Every run stores 1.5 under zfthreshold when it starts"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("batsift calls SOURCE --set zfthreshold=3"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    // Other keys are stored without a note.
    Outcome other = run({"settings", "set", "samplehi", "150"}, &store);
    EXPECT_TRUE(other.err.empty()) << other.err;
}

#ifdef BATSIFT_HAVE_GUI
TEST(Program, WithoutADisplaySaysSoInsteadOfAborting) {
    // A cleaned environment: no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM.
    // The sanitizer builds keep their options.
    std::string cmd = "env -i";
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* v = std::getenv(keep)) cmd += std::string(" ") + keep + "='" + v + "'";
    }
    cmd += " '" BATSIFT_BINARY "' 2>&1 >/dev/null";
    std::string err;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) err += buf;
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << err;
    EXPECT_EQ(WEXITSTATUS(status), 2) << err;
    EXPECT_EQ(err.rfind("batsift: no display found", 0), 0u) << err;
    EXPECT_NE(err.find("'batsift help'"), std::string::npos) << err;
}
#endif
