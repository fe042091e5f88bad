/*
 * Checks that the tables of several shards join into the table one machine would have written, and
 * that a faulty set of parts is refused with its reasons. A small fixed folder is split by
 * shardRanges into parts, each a manifest with its table, and the expected result is built
 * separately from the same rows. Most tests alter such parts in memory and pass them to
 * mergeParts. The file tests first write them to a temporary folder, then go through
 * mergeShardFiles, which adds reading the parts and saving the result.
 */
#include "archive/ShardMerge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/TempDir.h"
#include "files/OutputFiles.h"

namespace batsift {
namespace {

// A folder of five recordings; a name with a comma and quotes is quoted in
// the table, and two recordings have no rows at all.
const std::vector<Recording> kFolder = {
    {"a.wav", 100}, {"b/c.wav", 300}, {"d, \"e\".wav", 200}, {"f.wav", 0}, {"g.wav", 400}};
// Goes by index with kFolder: a.wav has 2 rows, d has 1 and g.wav 3, six in all. Both lists must
// change together.
const std::vector<int> kRowsOf = {2, 0, 1, 0, 3};
// Held without its line break, so that a case can replace the header text and leave the break in
// place.
const std::string kHeader = "recording,call,points";

// Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes inside.
// So a.wav stays bare, while d, "e".wav becomes "d, ""e"".wav". The merge has to undo this to
// match a row with a path in the manifest.
std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

// Gives the rows of recording i, calls numbered from 1, or an empty string if it has none. The
// prefix is joined to the path before quoting, so it ends up inside the quotes.
std::string rowsOf(size_t i, const std::string& prefix = "") {
    std::string rows;
    for (int call = 1; call <= kRowsOf[i]; ++call) {
        // A quoted field with a line break stays one row.
        rows += csvField(prefix + kFolder[i].path) + "," + std::to_string(call) + ",\"40.5,\n39.0\"\n";
    }
    return rows;
}

// The table of a one-machine walk of the folder.
std::string wholeTable() {
    std::string t = kHeader + "\n";
    for (size_t i = 0; i < kFolder.size(); ++i) t += rowsOf(i);
    return t;
}

// The parts of a run with `count` shards, in shard order.
std::vector<ShardPart> partsOf(uint32_t count) {
    std::vector<ShardPart> parts;
    // Ranges are half-open and counted from 0, shards are numbered from 1, hence ranges[k - 1].
    // For three shards the ranges are 0-2, 2-4 and 4-5.
    const std::vector<IndexRange> ranges = shardRanges(kFolder, count);
    for (uint32_t k = 1; k <= count; ++k) {
        ShardPart p;
        p.name = "part-" + std::to_string(k) + ".manifest";
        p.manifest.command = "calls";
        p.manifest.shard = {k, count};
        p.manifest.folder = "/data/site";
        p.manifest.table = "part-" + std::to_string(k) + ".csv";
        p.manifest.complete = true;
        p.manifest.folder_recordings = kFolder;
        // Each part carries its own header; a part without rows is still a table with one line.
        p.table = kHeader + "\n";
        for (size_t i = ranges[k - 1].begin; i < ranges[k - 1].end; ++i) {
            WalkedRecording r;
            r.path = kFolder[i].path;
            r.size_bytes = kFolder[i].size_bytes;
            // The row count must match what goes into the table, because the merge compares the
            // two and refuses a part where they differ.
            r.rows = r.calls = static_cast<uint64_t>(kRowsOf[i]);
            p.manifest.recordings.push_back(r);
            p.table += rowsOf(i);
        }
        parts.push_back(p);
    }
    return parts;
}

TEST(ShardMerge, CompletePartsGiveTheOneMachineTable) {
    // With 8 shards for 5 recordings at least three parts are empty, so the merge must accept
    // parts that hold a header and nothing else.
    for (uint32_t count : {1u, 2u, 3u, 5u, 8u}) {
        std::vector<ShardPart> parts = partsOf(count);
        std::string error;
        // mergeParts gives an optional; a refusal is an empty one, which is unequal to the
        // expected text and prints the error.
        EXPECT_EQ(mergeParts(parts, {}, &error), wholeTable()) << count << " shards: " << error;
        // The order the parts are given in does not matter.
        std::reverse(parts.begin(), parts.end());
        EXPECT_EQ(mergeParts(parts, {}, &error), wholeTable()) << count << " shards, reversed: " << error;
    }
}

// Puts the path in the second column and behind a folder, so the merge can rely neither on the
// first column nor on the bare path.
TEST(ShardMerge, FindsThePathInANamedColumnBehindAPrefix) {
    std::vector<ShardPart> parts = partsOf(3);
    std::string expected = "call,recording,points\n";
    for (ShardPart& p : parts) {
        p.table = "call,recording,points\n";
        for (const WalkedRecording& r : p.manifest.recordings) {
            // Finds the index in kFolder because kRowsOf is addressed by it. The search always
            // hits, as the manifests were filled from kFolder.
            const size_t i = static_cast<size_t>(
                std::find_if(kFolder.begin(), kFolder.end(), [&](const Recording& f) { return f.path == r.path; }) -
                kFolder.begin());
            for (int call = 1; call <= kRowsOf[i]; ++call) {
                p.table += std::to_string(call) + "," + csvField("/data/site/" + r.path) + ",x\n";
            }
        }
    }
    // Expected rows follow the order of the folder list, not that of the parts.
    for (size_t i = 0; i < kFolder.size(); ++i) {
        for (int call = 1; call <= kRowsOf[i]; ++call) {
            expected += std::to_string(call) + "," + csvField("/data/site/" + kFolder[i].path) + ",x\n";
        }
    }
    std::string error;
    EXPECT_EQ(mergeParts(parts, {"recording", "/data/site/"}, &error), expected) << error;
    // Without the prefix no row names a recording of its shard.
    EXPECT_FALSE(mergeParts(parts, {"recording", ""}, &error));
    // Rows are counted from 1 without the header, so the first data row is row 1.
    EXPECT_NE(error.find("row 1 names '/data/site/"), std::string::npos) << error;
    // A column name that is not in the header is refused rather than replaced by some other
    // column.
    EXPECT_FALSE(mergeParts(parts, {"file", "/data/site/"}, &error));
    EXPECT_NE(error.find("part-1.manifest: its table has no column 'file'"), std::string::npos) << error;
}

// Each case spoils a good set of three parts (shards: {a, b/c}, {d, f}, {g})
// and names the lines the refusal must hold.
TEST(ShardMerge, RefusesAndNamesWhatIsWrong) {
    // One way to spoil the parts, with the lines expected in the refusal. The function changes the
    // vector in place and may also add or remove parts.
    struct Row {
        const char* what;
        std::function<void(std::vector<ShardPart>&)> spoil;
        std::vector<std::string> expected;
    };
    // Some cases rest on exact positions. Cutting 6 bytes from part 2's table removes 39.0, the
    // closing quote and the line break, so its last field stays open. rfind("g.wav") finds the
    // last of three rows and leaves 2. Part 1 has two rows of its own, so an added one is row 3,
    // even though each of its fields with a line break spans two lines.
    const std::vector<Row> rows = {
        {"part 2 missing", [](auto& p) { p.erase(p.begin() + 1); },
         {"2 recordings in no complete part: d, \"e\".wav, f.wav"}},
        {"parts 1 and 3 missing", [](auto& p) { p = {p[1]}; },
         {"3 recordings in no complete part: a.wav, b/c.wav, g.wav"}},
        {"part 3 twice", [](auto& p) { p.push_back(p[2]); },
         {"1 recording in more than one part: g.wav (in part-3.manifest, part-3.manifest)"}},
        {"part 1 also claims d",
         [](auto& p) {
             // Recording 0 of part 2 is d, which is index 2 in kFolder. The manifest entry and its
             // row are both added, so part 1 agrees with itself and the double claim is what
             // remains to be refused.
             WalkedRecording d = p[1].manifest.recordings[0];
             p[0].manifest.recordings.push_back(d);
             p[0].table += rowsOf(2);
         },
         {"1 recording in more than one part: d, \"e\".wav (in part-1.manifest, part-2.manifest)"}},
        {"part 2 incomplete", [](auto& p) { p[1].manifest.complete = false; },
         {"part-2.manifest (shard 2/3) is incomplete", "2 recordings in no complete part: d, \"e\".wav, f.wav"}},
        {"part 3's header differs", [](auto& p) { p[2].table.replace(0, kHeader.size(), "recording,call"); },
         {"part-3.manifest: its table's header differs from part-1.manifest's"}},
        {"part 2 listed another size",
         [](auto& p) { p[1].manifest.folder_recordings[4].size_bytes = 401; },
         {"part-2.manifest lists the folder otherwise than part-1.manifest: 'g.wav' has 401 bytes, not 400"}},
        {"part 3 listed one recording less",
         [](auto& p) { p[2].manifest.folder_recordings.pop_back(); },
         {"part-3.manifest lists the folder otherwise than part-1.manifest: 4 recordings, not 5"}},
        {"part 2 from a split in four",
         [](auto& p) { p[1].manifest.shard = {2, 4}; },
         {"part-2.manifest: shard 2/4, part-1.manifest: shard 1/3"}},
        {"part 2 of another folder",
         [](auto& p) { p[1].manifest.folder = "/data/other"; },
         {"part-2.manifest: folder '/data/other', part-1.manifest: '/data/site'"}},
        {"part 3 lost its last row",
         [](auto& p) { p[2].table.erase(p[2].table.rfind("g.wav")); },
         {"part-3.manifest: 'g.wav' has 2 rows in the table, 3 in the manifest"}},
        {"part 1 holds a row of part 3's",
         [](auto& p) { p[0].table += "g.wav,9,x\n"; },
         {"part-1.manifest: row 3 names 'g.wav', not a recording of its shard"}},
        // Regression: a row of a recording outside the folder threw.
        {"part 1 walked a recording that is not in the folder",
         [](auto& p) {
             // Takes the place of b/c.wav, which has no rows in the table. That causes two
             // complaints at once: h.wav is not in the folder, and b/c.wav is now in no part.
             p[0].manifest.recordings[1].path = "h.wav";
             // The count is raised from 0 to match the row added below, so that the merge does not
             // complain about a differing count instead.
             p[0].manifest.recordings[1].rows = 1;
             p[0].table += "h.wav,1,x\n";
         },
         {"part-1.manifest: 'h.wav' is not a recording of the folder",
          "1 recording in no complete part: b/c.wav"}},
        {"part 2's table cut inside a quoted field",
         [](auto& p) { p[1].table.resize(p[1].table.size() - 6); },
         {"part-2.manifest: its table ends inside a quoted field"}},
        {"part 3's table empty", [](auto& p) { p[2].table.clear(); },
         {"part-3.manifest: its table has no header"}},
        {"no parts", [](auto& p) { p.clear(); }, {"no parts"}},
    };
    for (const Row& row : rows) {
        // Built anew for every case, since the case before has spoiled its own copy.
        std::vector<ShardPart> parts = partsOf(3);
        // The cases reach for recordings by fixed index. If shardRanges split the folder
        // otherwise, this stops the test before an index runs past the end.
        ASSERT_EQ(parts[0].manifest.recordings.size(), 2u);
        ASSERT_EQ(parts[1].manifest.recordings.size(), 2u);
        row.spoil(parts);
        std::string error;
        EXPECT_FALSE(mergeParts(parts, {}, &error)) << row.what;
        EXPECT_EQ(error.rfind("merge refused:", 0), 0u) << row.what << ": " << error;
        // Every reason stands on its own line, indented by two spaces. Further reasons may appear
        // next to the expected ones, because one fault often causes another, as an incomplete part
        // also leaves its recordings uncovered.
        for (const std::string& line : row.expected) {
            EXPECT_NE(error.find("\n  " + line), std::string::npos) << row.what << ": " << error;
        }
    }
}

// The parts as a shard writes them: manifest and table side by side.
std::vector<std::string> writeParts(const test::TempDir& dir, const std::vector<ShardPart>& parts) {
    std::vector<std::string> manifests;
    for (const ShardPart& p : parts) {
        std::string error;
        bool already = false;
        // The manifest names its table without a folder, so the table has to lie beside the
        // manifest for the merge to find it.
        EXPECT_TRUE(writeNewFileAt(dir.file(p.manifest.table), p.table, &already, &error)) << error;
        EXPECT_TRUE(writeManifest(dir.file(p.name), p.manifest, &error)) << error;
        // Paths are returned in the order of the parts, so manifests[0] belongs to shard 1.
        manifests.push_back(dir.file(p.name));
    }
    return manifests;
}

// Runs the merge three times on the same parts: to a free name, to the name that now holds the
// same table, and to a name taken by another file.
TEST(ShardMergeFiles, WritesTheMergedTableOnlyAsANewFile) {
    test::TempDir dir;
    const std::vector<std::string> manifests = writeParts(dir, partsOf(3));
    std::string error;
    ASSERT_TRUE(mergeShardFiles(manifests, dir.file("calls.csv"), {}, &error)) << error;
    std::string merged;
    ASSERT_TRUE(readWholeFile(dir.file("calls.csv"), &merged, &error));
    EXPECT_EQ(merged, wholeTable());

    // The same merge again finds its table there and counts it as written.
    MergeNotes notes;
    // Merging again succeeds because the contents are equal, so a repeated command does no harm;
    // the note tells the caller that the file was there before.
    ASSERT_TRUE(mergeShardFiles(manifests, dir.file("calls.csv"), {}, &error, &notes)) << error;
    EXPECT_TRUE(notes.already_there);
    // A file of other contents under the name is refused and stays as it was.
    test::writeFile(dir.file("other.csv"), "mine\n", 5);
    EXPECT_FALSE(mergeShardFiles(manifests, dir.file("other.csv"), {}, &error));
    // The message separates a failed save from a refused merge: the parts were fine here, so it
    // does not begin with "merge refused:".
    EXPECT_EQ(error, "the merged table is not saved: " + dir.file("other.csv") +
                         ": File exists with other contents; it is not replaced");
    ASSERT_TRUE(readWholeFile(dir.file("other.csv"), &merged, &error));
    EXPECT_EQ(merged, "mine\n");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"calls.csv", "other.csv", "part-1.csv", "part-1.manifest",
                                                    "part-2.csv", "part-2.manifest", "part-3.csv", "part-3.manifest"}));
}

// An exit status other than 0 does not keep a part out, as long as its manifest is marked
// complete. The merged table is the usual one, and what went unread is handed to the caller as
// notes instead of an error.
TEST(ShardMerge, APartThatDidNotReadEverythingIsJoinedAndNoted) {
    std::vector<ShardPart> parts = partsOf(2);
    ShardManifest& m = parts[1].manifest;
    m.exit_status = 1;
    m.errors = {"cannot list /data/site/x: Permission denied"};
    // One range of unread bytes gives one note, here "bytes 512-1024 not read".
    m.recordings[0].unreadable = {{512, 1024}};
    m.recordings[1].error = "cannot open /data/site/f.wav: not a WAV file";
    std::string error;
    MergeNotes notes;
    const std::optional<std::string> merged = mergeParts(parts, {}, &error, &notes);
    ASSERT_TRUE(merged) << error;
    EXPECT_EQ(*merged, wholeTable());
    // The notes begin with the part's status and its errors on one line, then follow the
    // recordings in the manifest's order. Paths are taken from the manifest, so the check depends
    // on part 2 holding at least two recordings, not on which ones.
    EXPECT_EQ(notes.not_read,
              (std::vector<std::string>{"part-2.manifest (shard 2/2) ended with status 1; cannot list /data/site/x: "
                                        "Permission denied",
                                        "'" + m.recordings[0].path + "': bytes 512-1024 not read",
                                        "'" + m.recordings[1].path + "': cannot open /data/site/f.wav: not a WAV file"}));
}

// Here the prefix is not given as text but taken from each manifest's folder: "/data/site" and a
// slash before "a.wav" must equal the path in the row.
TEST(ShardMerge, RowsNameTheirRecordingUnderTheManifestsFolder) {
    std::vector<ShardPart> parts = partsOf(2);
    for (ShardPart& p : parts) {
        p.table = kHeader + "\n";
        for (const WalkedRecording& r : p.manifest.recordings) {
            const size_t i = static_cast<size_t>(std::find_if(kFolder.begin(), kFolder.end(), [&](const Recording& f) {
                                                     return f.path == r.path;
                                                 }) - kFolder.begin());
            // Same rows as before but with the full path, so the counts in the manifests still
            // hold.
            p.table += rowsOf(i, "/data/site/");
        }
    }
    MergeOptions options;
    options.path_column = "recording";
    options.folder_prefix = true;
    std::string error;
    std::optional<std::string> merged = mergeParts(parts, options, &error);
    ASSERT_TRUE(merged) << error;
    std::string expected = kHeader + "\n";
    for (size_t i = 0; i < kFolder.size(); ++i) expected += rowsOf(i, "/data/site/");
    EXPECT_EQ(*merged, expected);
    // Rows of the same recordings under another folder are not this folder's.
    for (ShardPart& p : parts) p.manifest.folder = "/data/other";
    // All parts were given the same new folder, so they still agree with one another; what fails
    // is the match between the rows and the folder.
    EXPECT_FALSE(mergeParts(parts, options, &error));
    EXPECT_NE(error.find("row 1 names '/data/site/a.wav', not a recording of its shard"), std::string::npos) << error;
}

// Removes one manifest and another part's table. Both parts then count as absent, and their
// recordings are listed as uncovered.
TEST(ShardMergeFiles, AMissingPartFileIsNamedWithItsRecordings) {
    test::TempDir dir;
    std::vector<std::string> manifests = writeParts(dir, partsOf(3));
    ::unlink(manifests[0].c_str());
    ::unlink(dir.file("part-3.csv").c_str());
    std::string error;
    EXPECT_FALSE(mergeShardFiles(manifests, dir.file("calls.csv"), {}, &error));
    // The full text is compared to fix the order: unreadable files first, then the recordings they
    // leave out. Part 2 is the one part still usable, and its copy of the folder list is what lets
    // the merge name a.wav, b/c.wav and g.wav.
    EXPECT_EQ(error, "merge refused:\n  " + manifests[0] + ": No such file or directory\n  " + manifests[2] +
                         ": its table " + dir.file("part-3.csv") + ": No such file or directory\n" +
                         "  3 recordings in no complete part: a.wav, b/c.wav, g.wav");
    // lstat does not follow links, so even a dangling link under the output name would count as
    // something left behind.
    struct stat st {};
    EXPECT_NE(::lstat(dir.file("calls.csv").c_str(), &st), 0);

    ::unlink(manifests[1].c_str());
    ::unlink(manifests[2].c_str());
    EXPECT_FALSE(mergeShardFiles(manifests, dir.file("calls.csv"), {}, &error));
    // Every manifest is gone now. With no folder list at hand the merge cannot say which
    // recordings are lacking, so it says that instead.
    EXPECT_NE(error.find("no manifest could be read, so the folder's recordings are not known"), std::string::npos)
        << error;
}

}  // namespace
}  // namespace batsift
