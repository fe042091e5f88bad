/*
 * Checks how a shard's manifest is stored and how output files come to have a name. One hostile
 * sample manifest feeds the tests: it is written and read back, overwritten, and damaged as text
 * to see that the parser refuses it with a telling message. The last tests go down to the file
 * writers and list the folder after a write, so that leftovers of a half-done or refused write
 * would show.
 */
#include "archive/ShardManifest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/TempDir.h"
#include "files/OutputFiles.h"

namespace batsift {
namespace {

// Every name in the folder, hidden temporary files included.
std::vector<std::string> allNames(const std::string& folder) {
    // Sorted because directory_iterator gives entries in no set order, while the tests compare the
    // whole list.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Values picked to break a careless writer or parser: spaces, an apostrophe, quotes, a comma, a
// line break, UTF-8, bytes that are not UTF-8, and the largest 64-bit size. Tests search the
// written text for several of these values, so a change here must be carried over to their
// patterns.
ShardManifest sampleManifest() {
    ShardManifest m;
    m.command = "scan";
    m.shard = {2, 3};
    m.folder = "/data/site 3/it's $HOME";
    m.table = "part-2.csv";
    m.complete = true;
    m.exit_status = 1;
    m.folder_recordings = {{"a.wav", 100},
                           {"night 1/\"quoted\", with comma.wav", 18446744073709551615u},
                           {"Fledermaus-\xc3\xa4.flac", 0},
                           {"latin1-\xe4\xff.raw", 7},
                           {"line\nbreak.wav", 9}};
    WalkedRecording big;
    // Path and size are copied from the folder list, so that the walked entry agrees with the
    // listed one.
    big.path = m.folder_recordings[1].path;
    big.size_bytes = m.folder_recordings[1].size_bytes;
    big.rows = 4;
    big.calls = 4;
    big.files = {"night-1-40-00001.raw", "night-1-80-00002.raw"};
    // The second range ends at 2^64 - 1. A reader that passed numbers through a double would round
    // it, and the comparison after reading would fail.
    big.unreadable = {{4096, 4608}, {18446744073709551000u, 18446744073709551615u}};
    big.exit_status = 1;
    m.errors = {"cannot list /data/site 3/x: Permission denied"};
    WalkedRecording empty;
    // Apart from the path this entry keeps its defaults, so empty lists and an empty error have to
    // survive the trip too.
    empty.path = m.folder_recordings[2].path;
    WalkedRecording latin;
    latin.path = m.folder_recordings[3].path;
    latin.size_bytes = 7;
    latin.files = {"latin1-\xe4\xff-0-00001.raw"};
    m.recordings = {big, empty, latin};
    return m;
}

TEST(ShardManifest, RoundTripsThroughItsFile) {
    test::TempDir dir;
    const ShardManifest m = sampleManifest();
    std::string error;
    ASSERT_TRUE(writeManifest(dir.file("part-2.manifest"), m, &error)) << error;
    const std::optional<ShardManifest> back = readManifest(dir.file("part-2.manifest"), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, m);
    // A path that is not UTF-8 goes as its bytes in hex; the summary comes first.
    std::string text;
    ASSERT_TRUE(readWholeFile(dir.file("part-2.manifest"), &text, &error));
    // The 13 bytes of "latin1-\xe4\xff.raw" become 26 digits: 6c is 'l', and e4 ff are the two
    // bytes that are not valid UTF-8.
    EXPECT_NE(text.find("{\"hex\":\"6c6174696e312de4ff2e726177\"}"), std::string::npos) << text;
    // rfind with position 0 can match at the very start only, so this reads as "the text begins
    // with".
    EXPECT_EQ(text.rfind("{\n  \"batsift_shard_manifest\": 1,\n  \"command\": \"scan\",\n  \"shard\": \"2/3\",\n", 0), 0u)
        << text;
    // A temporary file left over from the write would appear here as a second name.
    EXPECT_EQ(allNames(dir.path()), std::vector<std::string>{"part-2.manifest"});
}

// The second manifest is shorter than the first, one walked recording instead of three. Writing
// over the old bytes without dropping the tail would leave text that no longer reads back as m.
TEST(ShardManifest, RewritingReplacesTheWholeFile) {
    test::TempDir dir;
    ShardManifest m = sampleManifest();
    m.complete = false;
    std::string error;
    ASSERT_TRUE(writeManifest(dir.file("m"), m, &error)) << error;
    m.complete = true;
    m.recordings.resize(1);
    ASSERT_TRUE(writeManifest(dir.file("m"), m, &error)) << error;
    // An empty optional is unequal to any manifest, so a failed read fails here as well.
    EXPECT_EQ(readManifest(dir.file("m"), &error), m) << error;
    EXPECT_EQ(allNames(dir.path()), std::vector<std::string>{"m"});
}

// Starts from a valid text and changes one thing per row, so that a refusal can be put down to
// that change.
TEST(ShardManifest, RefusesWhatIsNotAManifest) {
    const std::string good = manifestText(sampleManifest());
    // Swaps the first occurrence of a piece of the good text. If the piece is not found, the
    // expectation names it and replace() then throws out_of_range, so an outdated pattern cannot
    // pass as a refusal.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        const size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return t.replace(at, from.size(), to);
    };
    struct Row {
        std::string text;
        std::string why;  // expected in the error
    };
    // The patterns depend on the writer's spacing: top-level keys have a space after the colon,
    // keys inside a recording have none. Among the cases, 4/3 is a shard beyond its count,
    // 18446744073709551615 is too large for an exit status, and "6c6" has three digits where two
    // make a byte.
    const Row rows[] = {
        {"", "not a shard manifest"},
        {good.substr(0, good.size() / 2), "not a shard manifest"},
        {"[1, 2]", "not a shard manifest"},
        {replaced("\"batsift_shard_manifest\": 1", "\"batsift_shard_manifest\": 2"), "manifest format 2"},
        {replaced("\"shard\": \"2/3\"", "\"shard\": \"4/3\""), "shard '4/3'"},
        {replaced("\"complete\": true", "\"complete\": \"yes\""), "not a shard manifest"},
        // Regression: a negative size was read as a huge one.
        {replaced("\"size_bytes\":100", "\"size_bytes\":-100"), "size_bytes is not a whole number of 0 or more"},
        {replaced("\"rows\":4", "\"rows\":4.5"), "rows is not a whole number of 0 or more"},
        {replaced("\"exit_status\": 1", "\"exit_status\": 18446744073709551615"), "exit_status is not a status number"},
        {replaced("\"table\": \"part-2.csv\",\n", ""), "table"},
        {replaced("{\"hex\":\"6c6174696e312de4ff2e726177\"}", "{\"hex\":\"6c6\"}"), "odd number of hex digits"},
    };
    for (const Row& row : rows) {
        std::string error;
        EXPECT_FALSE(parseManifest(row.text, &error)) << row.text;
        // Looks for a part of the message, so its wording around that part may change freely.
        EXPECT_NE(error.find(row.why), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(readManifest("/nonexistent/part-1.manifest", &error));
    // A file that cannot be opened is reported with the system's reason, unlike one that opens but
    // does not parse.
    EXPECT_EQ(error, "/nonexistent/part-1.manifest: No such file or directory");
}

TEST(ShardManifest, AFileThatIsNotAManifestIsNeverReplaced) {
    test::TempDir dir;
    // 8 is the length of "my notes"; the test later expects exactly these bytes back.
    test::writeFile(dir.file("part-1.manifest"), "my notes", 8);
    std::string error;
    EXPECT_FALSE(writeManifest(dir.file("part-1.manifest"), sampleManifest(), &error));
    EXPECT_EQ(error, dir.file("part-1.manifest") + ": it exists and is not a shard manifest; it is not replaced");
    std::string text;
    ASSERT_TRUE(readWholeFile(dir.file("part-1.manifest"), &text, &error));
    EXPECT_EQ(text, "my notes");
    EXPECT_EQ(allNames(dir.path()), std::vector<std::string>{"part-1.manifest"});
}

TEST(PendingFile, IsNamedOnlyWhenCompleteAndNeverReplacesAFile) {
    test::TempDir dir;
    std::string error, text;
    // Starts as true so that the later check for false proves that name() sets it.
    bool already = true;
    {
        // The inner scope ends the PendingFile before the file is read back, so the name must
        // outlive its writer.
        PendingFile f;
        ASSERT_TRUE(f.open(dir.file("t.csv"), &error)) << error;
        ASSERT_TRUE(f.append("first\n", &error)) << error;
        // Written but not named: nothing under any name, hidden or not.
        EXPECT_EQ(allNames(dir.path()), std::vector<std::string>{});
        ASSERT_TRUE(f.name(&already, &error)) << error;
        EXPECT_FALSE(already);
    }
    ASSERT_TRUE(readWholeFile(dir.file("t.csv"), &text, &error));
    EXPECT_EQ(text, "first\n");
    // The same bytes again count as written; other bytes are refused.
    EXPECT_TRUE(writeNewFileAt(dir.file("t.csv"), "first\n", &already, &error)) << error;
    EXPECT_TRUE(already);
    EXPECT_FALSE(writeNewFileAt(dir.file("t.csv"), "first\nsecond\n", &already, &error));
    EXPECT_EQ(error, "File exists");
    // "firsT\n" has the same 6 bytes in length as "first\n", so a comparison of sizes alone would
    // wrongly accept it.
    EXPECT_FALSE(writeNewFileAt(dir.file("t.csv"), "firsT\n", &already, &error));
    ASSERT_TRUE(readWholeFile(dir.file("t.csv"), &text, &error));
    EXPECT_EQ(text, "first\n");
    {
        // A writer that ends before naming its file leaves nothing.
        PendingFile f;
        ASSERT_TRUE(f.open(dir.file("u.csv"), &error)) << error;
        ASSERT_TRUE(f.append("half", &error)) << error;
    }
    EXPECT_EQ(allNames(dir.path()), std::vector<std::string>{"t.csv"});
    // The writer does not create a missing folder; it passes on the system's error.
    EXPECT_FALSE(writeNewFileAt(dir.file("missing/t.csv"), "x", &already, &error));
    EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
}  // namespace batsift
