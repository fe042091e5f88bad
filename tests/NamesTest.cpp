// Names and metadata that are not UTF-8 or hold control characters: file names
// on Linux are bytes, and a recorder may write any bytes into its GUANO chunk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/Utf8.h"
#include "tests/CommandRun.h"
#include "tests/Recordings.h"
#include "tests/Sources.h"

using namespace batsift;
using namespace batsift::test;

namespace {
// Feeds broken UTF-8 and control characters to the text helpers, then to whole command runs. The
// table test pins the helpers on single strings. The second test runs the commands on names
// holding the same kinds of bytes and checks each output by its own rule: JSON and GUANO get
// U+FFFD, CSV keeps the raw bytes, and messages show hex escapes. Each step of that test reads
// what an earlier one put into the same temporary folder, so their order matters.
constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(Text, Utf8CheckReplacementAndEscapes) {
    const std::string fffd = kReplacement;
    struct Row {
        std::string in;
        bool valid;
        std::string replaced;
        std::string escaped;
    };
    // Each byte that fits no valid sequence is replaced by itself: C0 AF gives two U+FFFD, ED A0
    // 80 three. Control characters are valid UTF-8, so only the escaped column changes them. The
    // NUL row passes its length, 5, because a plain literal would end at the NUL.
    const Row rows[] = {
        {"plain.wav", true, "plain.wav", "plain.wav"},
        {"caf\xC3\xA9 \xF0\x9F\xA6\x87", true, "caf\xC3\xA9 \xF0\x9F\xA6\x87", "caf\xC3\xA9 \xF0\x9F\xA6\x87"},
        {"bad\xFFname", false, "bad" + fffd + "name", "bad\\xffname"},
        {"cut\xC3", false, "cut" + fffd, "cut\\xc3"},
        {"\xC0\xAF", false, fffd + fffd, "\\xc0\\xaf"},                       // an overlong '/'
        {"\xED\xA0\x80", false, fffd + fffd + fffd, "\\xed\\xa0\\x80"},       // a surrogate
        {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd, "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {"a\x1B[2Jb", true, "a\x1B[2Jb", "a\\x1b[2Jb"},
        {"tab\tline\n\x7F", true, "tab\tline\n\x7F", "tab\\x09line\\x0a\\x7f"},
        {"\xC2\x9B" "1m", true, "\xC2\x9B" "1m", "\\xc2\\x9b1m"},            // C1 CSI
        {std::string("nul\0x", 5), true, std::string("nul\0x", 5), "nul\\x00x"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(isValidUtf8(row.in), row.valid) << row.escaped;
        EXPECT_EQ(validUtf8(row.in), row.replaced) << row.escaped;
        EXPECT_TRUE(isValidUtf8(validUtf8(row.in))) << row.escaped;
        EXPECT_EQ(escapeControls(row.in), row.escaped);
    }
}

TEST(Names, JsonAndGuanoStayUtf8AndMessagesEscapeControlCharacters) {
    TempDir d;
    // JSON of a source whose name is not UTF-8: valid, the byte replaced, said once.
    const std::string bad = d.file("bad\xFFname.raw");
    writeSource(bad, 462848, 3, {1});
    Outcome json = run({"calls", bad, "--block-size", "462848"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 3);
    EXPECT_TRUE(isValidUtf8(json.out)) << json.out;
    EXPECT_NE(json.out.find("\"source\":\"" + d.file("bad") + kReplacement + "name.raw\""), std::string::npos);
    size_t said = 0;
    // The search resumes one byte after each hit, so a warning repeated for every record would be
    // counted again.
    for (size_t at = json.err.find("not valid UTF-8"); at != std::string::npos; at = json.err.find("not valid UTF-8", at + 1)) {
        ++said;
    }
    EXPECT_EQ(said, 1u) << json.err;
    EXPECT_NE(json.err.find(d.file("bad\\xffname.raw")), std::string::npos) << json.err;
    // CSV keeps the name's bytes, so that its paths open the files.
    Outcome csv = run({"calls", bad, "--block-size", "462848", "--csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    // The leading newline pins the path to the start of a row below the first line.
    EXPECT_NE(csv.out.find("\n" + bad + ",,1,"), std::string::npos) << csv.out;

    // An extract's GUANO is UTF-8, whatever bytes the source's chunk and name hold.
    RecordingForm layout;
    // Make ends in a stray FF, Model in a C3 whose continuation byte is missing. The newline after
    // C3 must survive the replacement, or the two lines would merge.
    layout.guano = "GUANO|Version: 1.0\nMake: Acme\xFF\nModel: Bat\xC3\n";
    const std::string rec = d.file("n\xFEight.wav");
    ASSERT_TRUE(writeRecording(rec, layout, callBlocks(2, {1})));
    ::mkdir(d.file("out").c_str(), 0755);
    Outcome scan = run({"scan", rec, "-o", d.file("out"), "--block-size", "462848"});
    ASSERT_EQ(scan.status, 0) << scan.err;
    const std::string extract = d.file("out/n\xFEight-100-00000.wav");
    const std::string text = readGuanoChunk(extract);
    ASSERT_FALSE(text.empty()) << "no extract at " << escapeControls(extract);
    EXPECT_TRUE(isValidUtf8(text)) << escapeControls(text);
    GuanoFields f = parseGuano(text);
    EXPECT_EQ(guanoValue(f, "Make"), std::string("Acme") + kReplacement);
    EXPECT_EQ(guanoValue(f, "Model"), std::string("Bat") + kReplacement);
    // A missing field becomes an empty string here, so it fails the check instead of dereferencing
    // an empty optional.
    EXPECT_NE(guanoValue(f, "batsift|Source").value_or("").find(std::string("n") + kReplacement + "ight.wav"),
              std::string::npos);

    // Control characters in names reach the terminal escaped, in every message.
    const std::string folder = d.file("recs\x1B[2J");
    ::mkdir(folder.c_str(), 0755);
    // The name ends in .wav but the 15 bytes are plain text, which makes the walk report a file it
    // cannot open.
    writeFile(folder + "/a\x1B]0;x\x07.wav", "not a recording", 15);
    writeSource(folder + "/b.raw", 462848, 2, {1});
    const std::string out = d.file("out\x1B[31m");
    ::mkdir(out.c_str(), 0755);
    Outcome walk = run({"scan", folder, "-o", out, "--block-size", "462848"});
    // Status 1 goes with a walk that met one bad file and still reached its closing message; the
    // single missing source below gives 2.
    EXPECT_EQ(walk.status, 1) << walk.err;
    // Both streams are joined, so a raw ESC in either one fails.
    EXPECT_EQ((walk.out + walk.err).find('\x1B'), std::string::npos) << escapeControls(walk.out + walk.err);
    EXPECT_NE(walk.err.find("cannot open " + d.file("recs\\x1b[2J/a\\x1b]0;x\\x07.wav")), std::string::npos)
        << walk.err;
    EXPECT_NE(walk.out.find("written to " + d.file("out\\x1b[31m")), std::string::npos) << walk.out;
    Outcome missing = run({"calls", d.file("gone\x1B[2J.raw")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err.find('\x1B'), std::string::npos) << escapeControls(missing.err);
}
