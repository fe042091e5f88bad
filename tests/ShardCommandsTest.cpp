// Archive runs through the commands: calls and scan of one shard with its
// manifest, resuming a shard, merge and the slurm command's scripts.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "cli/CallFormat.h"
#include "cli/Command.h"
#include "cli/WalkOptions.h"
#include "cli/Commands.h"
#include "files/OutputFiles.h"
#include "tests/Recordings.h"
#include "archive/ShardManifest.h"
#include "tests/CommandRun.h"
#include "tests/Sources.h"

using namespace batsift;
using namespace batsift::test;

namespace {

// The result of the read is dropped and no error is asked for, so a file that cannot be read shows
// up only through the comparison the caller makes with the text.
std::string contents(const std::string& path) {
    std::string text;
    readWholeFile(path, &text, nullptr);
    return text;
}

// lstat does not follow a symbolic link, so even a dangling link counts as something written.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The text form of the number the raw recordings are written with. Runs whose tables are compared
// have to use the same block size.
const std::string kBlock = "462848";

// Six recordings of different sizes and formats in nested folders, as the
// folder's order has them; one name with a blank, one with a comma.
const std::vector<std::string> kRecordings = {"a.raw", "b.wav", "c d/e.wav", "c d/f.raw", "g,h.flac", "z.raw"};

// The function has to return void, because the ASSERT macros leave it with a bare return.
void writeArchive(const TempDir& d) {
    ::mkdir(d.file("recs").c_str(), 0755);
    ::mkdir(d.file("recs/c d").c_str(), 0755);
    writeSource(d.file("recs/a.raw"), 462848, 2, {1});
    RecordingForm wav;
    ASSERT_TRUE(writeRecording(d.file("recs/b.wav"), wav, callBlocks(1, {0})));
    // The two blocks listed for e.wav are the two calls that the manifest test later expects of
    // this recording.
    ASSERT_TRUE(writeRecording(d.file("recs/c d/e.wav"), wav, callBlocks(3, {0, 2})));
    writeSource(d.file("recs/c d/f.raw"), 462848, 1, {});
    RecordingForm flac;
    flac.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    ASSERT_TRUE(writeRecording(d.file("recs/g,h.flac"), flac, callBlocks(2, {0})));
    writeSource(d.file("recs/z.raw"), 462848, 1, {0});
}

// calls of shard k of n into parts/, its table part and manifest.
Outcome callsShard(const TempDir& d, uint32_t k, uint32_t n, const std::string& name = "") {
    // Without a name the files are called after the split: shard 2 of 4 gives parts/4-2.csv and
    // parts/4-2.manifest. Several splits can so share one folder.
    const std::string base = d.file("parts/" + (name.empty() ? std::to_string(n) + "-" + std::to_string(k) : name));
    // Odd shards run with two jobs and even ones with one (k = 1 gives 1 + 1, k = 2 gives 1 + 0),
    // so the comparisons with a single run also show that the number of jobs does not change the
    // table.
    return run({"calls", d.file("recs"), "--block-size", kBlock, "--shard", std::to_string(k) + "/" + std::to_string(n),
                "--calls", base + ".csv", "--manifest", base + ".manifest", "--jobs", std::to_string(1 + k % 2)});
}

}  // namespace

// The table of one unsharded run is the reference. The folder is then split in four ways, and each
// split is checked manifest by manifest, merged and compared with the reference.
TEST(ShardWalks, ShardsOfCallsTogetherAreTheOneMachineTable) {
    TempDir d;
    writeArchive(d);
    ::mkdir(d.file("parts").c_str(), 0755);
    const Outcome one = run({"calls", d.file("recs"), "--csv", "--block-size", kBlock});
    ASSERT_EQ(one.status, 0) << one.err;
    // More than six line ends means the header and at least six rows, so that the comparisons
    // below are not made between nearly empty tables.
    ASSERT_GT(std::count(one.out.begin(), one.out.end(), '\n'), 6);
    // With six recordings, a split in eight leaves at least two shards with nothing to walk; these
    // must still succeed and write a part and a manifest.
    for (uint32_t n : {1u, 2u, 4u, 8u}) {
        std::vector<std::string> manifests, walked;
        for (uint32_t k = 1; k <= n; ++k) {
            const Outcome r = callsShard(d, k, n);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "") << "the table goes to its file";
            manifests.push_back(d.file("parts/" + std::to_string(n) + "-" + std::to_string(k) + ".manifest"));
            std::string error;
            const std::optional<ShardManifest> m = readManifest(manifests.back(), &error);
            ASSERT_TRUE(m) << error;
            EXPECT_TRUE(m->complete);
            EXPECT_EQ(m->exit_status, 0);
            EXPECT_EQ(m->shard, (Shard{k, n}));
            EXPECT_EQ(m->folder, d.file("recs"));
            // The manifest holds the bare file name of its table part, such as "4-2.csv", without
            // the folder; the check of the header below puts parts/ in front again.
            EXPECT_EQ(m->table, std::to_string(n) + "-" + std::to_string(k) + ".csv");
            // Even a shard that walks little or nothing lists the whole folder, which gives merge
            // something to check the parts against.
            ASSERT_EQ(m->folder_recordings.size(), kRecordings.size());
            for (const WalkedRecording& w : m->recordings) {
                walked.push_back(w.path);
                // For the calls command each table row is one call, so the two counts must agree.
                EXPECT_EQ(w.rows, w.calls) << w.path;
            }
            // Every part begins with the header, an empty shard's too.
            EXPECT_EQ(contents(d.file("parts/" + m->table)).rfind(callsCsvHeader(TableDetectors{Detector::Both}), 0), 0u)
                << m->table;
        }
        // The paths were gathered shard by shard, so equality also requires that a shard is a
        // contiguous stretch of the folder's order; dealing the recordings out in turn would fail
        // from two shards on.
        EXPECT_EQ(walked, kRecordings) << n << " shards: each recording in exactly one, in the folder's order";
        const std::string table = d.file("merged-" + std::to_string(n) + ".csv");
        std::vector<std::string> args = {"merge"};
        // The manifests are handed over last shard first. The merged table must follow the
        // folder's order and not that of the arguments.
        args.insert(args.end(), manifests.rbegin(), manifests.rend());
        args.insert(args.end(), {"-o", table});
        const Outcome merged = run(args);
        ASSERT_EQ(merged.status, 0) << merged.err;
        // The tables are compared byte for byte, so a header repeated from a later part would be
        // noticed.
        EXPECT_EQ(contents(table), one.out) << n << " shards";
    }
}

// The three shards write into one common output folder while their tables and manifests go to
// parts/. Afterwards the folder, the files listed in the manifests and the merged table are each
// held against an unsharded scan.
TEST(ShardWalks, ShardsOfScanWriteTheOneMachineFiles) {
    TempDir d;
    writeArchive(d);
    for (const char* dir : {"one", "sharded", "parts"}) ::mkdir(d.file(dir).c_str(), 0755);
    const Outcome one = run({"scan", d.file("recs"), "-o", d.file("one"), "--block-size", kBlock, "--calls",
                             d.file("one.csv")});
    ASSERT_EQ(one.status, 0) << one.err;
    std::vector<std::string> manifests, files;
    for (uint32_t k = 1; k <= 3; ++k) {
        const std::string base = d.file("parts/part-" + std::to_string(k));
        const Outcome r = run({"scan", d.file("recs"), "-o", d.file("sharded"), "--block-size", kBlock, "--shard",
                               std::to_string(k) + "/3", "--calls", base + ".csv", "--manifest", base + ".manifest"});
        ASSERT_EQ(r.status, 0) << r.err;
        manifests.push_back(base + ".manifest");
        const std::optional<ShardManifest> m = readManifest(manifests.back(), nullptr);
        ASSERT_TRUE(m);
        // Each walked recording names the files made from it; they are gathered over all shards
        // for the comparison with the folder.
        for (const WalkedRecording& w : m->recordings) files.insert(files.end(), w.files.begin(), w.files.end());
    }
    // The files' names come from the recordings, never from the shards.
    const std::vector<std::string> names = d.list("one");
    // The loop below opens files by these names in both folders, so a differing list has to stop
    // the test here.
    ASSERT_EQ(d.list("sharded"), names);
    std::vector<std::string> expectedFiles;
    for (const std::string& name : names) {
        expectedFiles.push_back(d.file("sharded/" + name));
        EXPECT_EQ(contents(d.file("sharded/" + name)), contents(d.file("one/" + name))) << name;
    }
    // The manifests list files in the order of the recordings, which need not be that of the
    // names. Comparing sorted lists, not sets, also finds a file that two recordings claim.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, expectedFiles) << "the manifests list the files written";
    const Outcome merged = run({"merge", manifests[0], manifests[1], manifests[2], "-o", d.file("merged.csv")});
    ASSERT_EQ(merged.status, 0) << merged.err;
    std::string table = contents(d.file("merged.csv"));
    // The scan table names its output files with their folder, the one thing in which the two
    // tables may differ. Each pass replaces one occurrence, and the loop ends because the new text
    // does not contain the old.
    for (size_t at; (at = table.find(d.file("sharded/"))) != std::string::npos;) {
        table.replace(at, d.file("sharded/").size(), d.file("one/"));
    }
    EXPECT_EQ(table, contents(d.file("one.csv")));
}

// One unreadable file among good ones: the walk goes on past it and ends with status 1, the
// manifest records it, and merge still writes the table but passes the failure on.
TEST(ShardWalks, TheManifestSaysWhatWasNotReadAndMergeReportsIt) {
    TempDir d;
    writeArchive(d);
    ::mkdir(d.file("parts").c_str(), 0755);
    writeFile(d.file("recs/c d/bad.wav"), "not a recording at all", 22);
    // The reference run meets the same bad file, so its table holds the rows of the good
    // recordings only.
    const Outcome one = run({"calls", d.file("recs"), "--csv", "--block-size", kBlock});
    EXPECT_EQ(one.status, 1);
    // Without --shard, the whole folder as shard 1/1.
    const Outcome r = run({"calls", d.file("recs"), "--block-size", kBlock, "--calls", d.file("parts/p.csv"),
                           "--manifest", d.file("parts/p.manifest")});
    EXPECT_EQ(r.status, 1) << r.err;
    std::string error;
    const std::optional<ShardManifest> m = readManifest(d.file("parts/p.manifest"), &error);
    ASSERT_TRUE(m) << error;
    EXPECT_TRUE(m->complete) << "walked to the end, as a one-machine walk";
    EXPECT_EQ(m->exit_status, 1);
    EXPECT_EQ(m->shard, (Shard{1, 1}));
    // The bad file is listed among the walked recordings too, hence one more than the archive has.
    ASSERT_EQ(m->recordings.size(), kRecordings.size() + 1);
    // The index follows from the folder's order: a.raw is 0, b.wav is 1, and "c d/bad.wav" comes
    // before "c d/e.wav" at 3.
    const WalkedRecording& bad = m->recordings[2];
    EXPECT_EQ(bad.path, "c d/bad.wav");
    EXPECT_EQ(bad.exit_status, 1);
    // A recording that could not be opened adds no rows but keeps its own status and message.
    EXPECT_EQ(bad.rows, 0u);
    EXPECT_NE(bad.error.find("cannot open " + d.file("recs/c d/bad.wav")), std::string::npos) << bad.error;
    const WalkedRecording& e = m->recordings[3];
    EXPECT_EQ(e.path, "c d/e.wav");
    // The failure stays with the recording that caused it; the next one has status 0 and no error,
    // although the shard as a whole ended with 1.
    EXPECT_EQ(e.exit_status, 0);
    EXPECT_EQ(e.calls, 2u);
    EXPECT_EQ(e.error, "");

    const Outcome merged = run({"merge", d.file("parts/p.manifest"), "-o", d.file("t.csv")});
    // Status 1 does not mean that nothing was written here: the table is there and complete for
    // what could be read, and the error output names the rest.
    EXPECT_EQ(merged.status, 1);
    EXPECT_EQ(contents(d.file("t.csv")), one.out) << "the table is as complete as a one-machine walk's";
    EXPECT_NE(merged.err.find("batsift: not read: " + d.file("parts/p.manifest") + " (shard 1/1) ended with status 1"),
              std::string::npos)
        << merged.err;
    // Besides the line for the whole shard there is one for the recording, with its path relative
    // to the folder.
    EXPECT_NE(merged.err.find("batsift: not read: 'c d/bad.wav': cannot open"), std::string::npos) << merged.err;
}

// A FLAC cut at 80 % once left its shard incomplete for ever (no part, no
// merge): a recording walked to its damaged end is walked, with its error and
// the bytes not read in the manifest, and merge joins it and names it.
TEST(ShardWalks, ADamagedRecordingIsWalkedToItsEndAndMergeNamesIt) {
    TempDir d;
    writeArchive(d);
    ::mkdir(d.file("parts").c_str(), 0755);
    // Six blocks with calls near the start and near the end, so that the cut falls inside the
    // recording's audio and not right behind its header.
    RecordingForm flac;
    flac.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    ASSERT_TRUE(writeRecording(d.file("recs/cut.flac"), flac, callBlocks(6, {0, 1, 4, 5})));
    struct stat st {};
    ASSERT_EQ(::stat(d.file("recs/cut.flac").c_str(), &st), 0);
    // Multiplying first matters, as 8 / 10 alone is 0 in integers: a file of 1000 bytes is cut to
    // 800.
    ASSERT_EQ(::truncate(d.file("recs/cut.flac").c_str(), st.st_size * 8 / 10), 0);
    // The reference is taken after the cut, so it contains what a single run can still read of the
    // damaged file.
    const Outcome one = run({"calls", d.file("recs"), "--csv", "--block-size", kBlock});
    EXPECT_EQ(one.status, 1) << one.err;

    std::vector<std::string> manifests;
    bool found = false;
    // Which shard gets cut.flac depends on the split, so both are run and searched, and the flag
    // makes sure that one of them had it.
    for (uint32_t k = 1; k <= 2; ++k) {
        const Outcome r = callsShard(d, k, 2);
        manifests.push_back(d.file("parts/2-" + std::to_string(k) + ".manifest"));
        std::string error;
        const std::optional<ShardManifest> m = readManifest(manifests.back(), &error);
        ASSERT_TRUE(m) << error;
        EXPECT_TRUE(m->complete) << "a damaged recording does not hold its shard back";
        const auto cut = std::find_if(m->recordings.begin(), m->recordings.end(),
                                      [](const WalkedRecording& w) { return w.path == "cut.flac"; });
        // The shard without the damaged file has nothing more to show; the statuses below apply to
        // the other one alone.
        if (cut == m->recordings.end()) continue;
        found = true;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(m->exit_status, 1);
        EXPECT_EQ(cut->exit_status, 1);
        // Either an error text or a list of unreadable stretches will do, since where the cut
        // falls decides how the damage is noticed.
        EXPECT_FALSE(cut->error.empty() && cut->unreadable.empty()) << "the manifest says what was not read";
    }
    ASSERT_TRUE(found);
    const std::string p1 = manifests[0], p2 = manifests[1];

    const Outcome merged = run({"merge", p1, p2, "-o", d.file("t.csv")});
    EXPECT_EQ(merged.status, 1) << merged.err;
    // The rows found before the damage must survive the split and the merge just as in the single
    // run.
    EXPECT_EQ(contents(d.file("t.csv")), one.out) << "the one-machine table";
    EXPECT_NE(merged.err.find("batsift: not read: 'cut.flac': "), std::string::npos) << merged.err;
}

// --exclude leaves recordings out of a folder walk; the manifests list them
// as excluded, so merge still checks that the parts add up.
TEST(ShardWalks, ExcludedRecordingsAreCountedAndListed) {
    TempDir d;
    writeArchive(d);
    for (const char* dir : {"parts", "files"}) ::mkdir(d.file(dir).c_str(), 0755);
    const std::vector<std::string> exclude = {"--exclude", "*.flac", "--exclude", "c d/*"};
    std::vector<std::string> args = {"calls", d.file("recs"), "--csv", "--block-size", kBlock};
    args.insert(args.end(), exclude.begin(), exclude.end());
    const Outcome one = run(args);
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.err.find("3 of 6 recordings excluded (--exclude)"), std::string::npos) << one.err;
    // The table gives recordings by their full path, so the excluded names are searched for with
    // the folder in front.
    for (const char* gone : {"g,h.flac", "c d/e.wav", "c d/f.raw"}) {
        EXPECT_EQ(one.out.find(d.file(std::string("recs/") + gone)), std::string::npos) << gone;
    }
    EXPECT_NE(one.out.find(d.file("recs/a.raw")), std::string::npos);

    std::vector<std::string> manifests;
    for (uint32_t k = 1; k <= 2; ++k) {
        // These parts are called x-1 and x-2 to leave the names 2-1 and 2-2 free for the ordinary
        // shard made further down.
        const std::string base = d.file("parts/x-" + std::to_string(k));
        std::vector<std::string> shard = {"calls", d.file("recs"), "--block-size", kBlock, "--shard",
                                          std::to_string(k) + "/2", "--calls", base + ".csv", "--manifest", base + ".manifest"};
        // The shards must be given the same patterns as each other, since merge compares the
        // folder lists in their manifests.
        shard.insert(shard.end(), exclude.begin(), exclude.end());
        ASSERT_EQ(run(shard).status, 0);
        manifests.push_back(base + ".manifest");
    }
    const std::optional<ShardManifest> m = readManifest(manifests[0], nullptr);
    ASSERT_TRUE(m);
    std::vector<std::string> excluded;
    for (const Recording& r : m->folder_recordings) {
        // Excluded recordings remain in the folder's list and are only marked, so the list still
        // describes the whole folder.
        if (r.excluded) excluded.push_back(r.path);
    }
    EXPECT_EQ(excluded, (std::vector<std::string>{"c d/e.wav", "c d/f.raw", "g,h.flac"}));
    // This looks at the text on disk, where the mark stands before the path, and not at what the
    // reader makes of it.
    EXPECT_NE(contents(manifests[0]).find("{\"excluded\":true,\"path\":\"c d/e.wav\""), std::string::npos);
    const Outcome merged = run({"merge", manifests[0], manifests[1], "-o", d.file("t.csv")});
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_NE(merged.out.find("(3 recordings of the folder excluded)"), std::string::npos) << merged.out;
    EXPECT_EQ(contents(d.file("t.csv")), one.out);
    // A part of the whole folder does not pass for one of the excluding walk.
    ASSERT_EQ(callsShard(d, 2, 2).status, 0);
    // Both manifests are complete and say shard 1/2 and 2/2, so the numbers alone would fit. Only
    // the excluded marks in their folder lists tell the two walks apart.
    const Outcome mixed = run({"merge", manifests[0], d.file("parts/2-2.manifest"), "-o", d.file("u.csv")});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_NE(mixed.err.find("lists the folder otherwise"), std::string::npos) << mixed.err;

    // scan counts them in its summary; slurm passes them on to every task.
    args = {"scan", d.file("recs"), "-o", d.file("files"), "--block-size", kBlock};
    args.insert(args.end(), exclude.begin(), exclude.end());
    const Outcome scan = run(args);
    ASSERT_EQ(scan.status, 0) << scan.err;
    // The excluded recordings are left out of both numbers: six less three gives "3 of 3", with
    // the three in brackets.
    EXPECT_EQ(scan.out.rfind("3 of 3 recordings walked (3 excluded): ", 0), 0u) << scan.out;
    args = {"slurm", "scan", d.file("recs"), "-o", d.file("out"), "--dry-run"};
    args.insert(args.end(), exclude.begin(), exclude.end());
    const Outcome slurm = run(args);
    ASSERT_EQ(slurm.status, 0) << slurm.err;
    EXPECT_NE(slurm.out.find("'--exclude' '*.flac' '--exclude' 'c d/*'"), std::string::npos) << slurm.out;
    // Patterns that leave nothing to walk are a usage error with status 2, not a successful run
    // with an empty table.
    const Outcome none = run({"calls", d.file("recs"), "--exclude", "*"});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("--exclude leaves none of the recordings"), std::string::npos) << none.err;
}

// One shard goes through the states a repeated job can find: interrupted, complete, table lost,
// manifest behind its table, and a foreign table in the way. The steps build on each other through
// the files in parts/, so their order matters.
TEST(ShardWalks, AShardIsResumedWithoutReplacingWhatOthersWrote) {
    TempDir d;
    writeArchive(d);
    ::mkdir(d.file("parts").c_str(), 0755);
    const std::string table = d.file("parts/2-2.csv"), manifest = d.file("parts/2-2.manifest");

    // Interrupted after its first block: an incomplete manifest, no table part, no leftovers.
    bool raised = false;
    // The hook raises the signal from inside the walk, and the flag limits it to one signal
    // however often the hook is called.
    const Outcome cut = runHooked({"calls", d.file("recs"), "--block-size", kBlock, "--shard", "2/2", "--calls", table,
                                   "--manifest", manifest, "--jobs", "1"},
                                  [&](const RunStats&) {
                                      if (!raised) ::raise(SIGINT);
                                      raised = true;
                                  });
    // 128 plus the signal's number is the shell's convention, 130 for SIGINT; the manifest records
    // the same status.
    EXPECT_EQ(cut.status, 128 + SIGINT);
    std::optional<ShardManifest> m = readManifest(manifest, nullptr);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->complete);
    EXPECT_EQ(m->exit_status, 128 + SIGINT);
    // The whole listing is compared, so a temporary file left behind would fail as well as a table
    // part.
    EXPECT_EQ(d.list("parts"), std::vector<std::string>{"2-2.manifest"});

    // Run again: walked whole, the incomplete manifest replaced.
    Outcome again = callsShard(d, 2, 2);
    ASSERT_EQ(again.status, 0) << again.err;
    m = readManifest(manifest, nullptr);
    ASSERT_TRUE(m && m->complete);
    // Kept as the reference: each later run that writes the part again must arrive at these very
    // bytes.
    const std::string part = contents(table);

    // Complete: a rerun walks nothing and leaves both files as they are.
    again = callsShard(d, 2, 2);
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.err.find("shard 2/2 of " + d.file("recs") + " is complete already"), std::string::npos) << again.err;
    EXPECT_EQ(contents(table), part);
    // Complete, but its table part gone: walked again.
    ::unlink(table.c_str());
    again = callsShard(d, 2, 2);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("complete already"), std::string::npos) << again.err;
    // A complete manifest is not enough to skip the walk; the table part it names has to exist
    // too.
    EXPECT_EQ(contents(table), part);

    // A table part left whole by an attempt killed before its manifest counts as written ...
    m->complete = false;
    // The manifest read above is written back with only its complete flag cleared, which is how
    // the files look if an attempt ends between saving its table and its manifest.
    ASSERT_TRUE(writeManifest(manifest, *m, nullptr));
    again = callsShard(d, 2, 2);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(readManifest(manifest, nullptr)->complete);
    // ... one with other contents is not replaced, and the shard stays incomplete.
    ASSERT_TRUE(writeManifest(manifest, *m, nullptr));
    ::unlink(table.c_str());
    writeFile(table, "mine\n", 5);
    again = callsShard(d, 2, 2);
    // The walk itself succeeds, but its table cannot take the place of the file already there, so
    // the run ends with 1.
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(contents(table), "mine\n");
    m = readManifest(manifest, nullptr);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->complete);
    ASSERT_EQ(m->errors.size(), 1u);
    // The ending is the system's text for EEXIST: saving fails on an existing name instead of
    // overwriting it.
    EXPECT_EQ(m->errors[0], "table part " + table + " not saved: File exists");
    EXPECT_EQ(d.list("parts"), (std::vector<std::string>{"2-2.csv", "2-2.manifest"})) << "no leftovers";

    // Refused before walking: another shard's manifest, a file that is no
    // manifest, a folder that changed since its shard was complete.
    ::unlink(table.c_str());
    // With the foreign table gone the shard completes again, which gives the rows below a valid
    // manifest to start from.
    ASSERT_EQ(callsShard(d, 2, 2).status, 0);
    struct Row {
        std::function<void()> setUp;
        std::string args;  // shard
        std::string message;
    };
    // The rows share the folder and run in order: the first two need the real manifest, the last
    // one destroys it. In the second, y.raw sorts before z.raw and takes its place as number 6,
    // counted from 1.
    const Row rows[] = {
        {[] {}, "1/2", manifest + " is the manifest of calls shard 2/2 of " + d.file("recs") +
                           ", not of calls shard 1/2"},
        {[&] { writeFile(d.file("recs/y.raw"), "\0\0", 2); }, "2/2",
         d.file("recs") + " has changed since " + manifest + " was written (recording 6 is 'y.raw', not 'z.raw')"},
        {[&] { ::unlink(manifest.c_str()), writeFile(manifest, "notes", 5); }, "2/2",
         manifest + " exists and is not a shard manifest"},
    };
    for (const Row& row : rows) {
        row.setUp();
        // Read after the row's preparation, which may change the manifest itself; only the refused
        // run must leave it alone.
        const std::string before = contents(manifest);
        // The table goes to a name of its own, so its absence afterwards shows that the run was
        // refused before it wrote anything.
        const Outcome r = run({"calls", d.file("recs"), "--block-size", kBlock, "--shard", row.args, "--calls",
                               d.file("parts/other.csv"), "--manifest", manifest});
        EXPECT_EQ(r.status, 2) << row.message;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        EXPECT_EQ(contents(manifest), before);
        EXPECT_FALSE(exists(d.file("parts/other.csv")));
    }
}

// Two good parts are offered to merge in wrong combinations: one left out, one given twice, and
// one whose manifest does not exist.
TEST(MergeCommand, RefusesNamingWhatIsMissingOrDoubled) {
    TempDir d;
    writeArchive(d);
    ::mkdir(d.file("parts").c_str(), 0755);
    for (uint32_t k = 1; k <= 2; ++k) ASSERT_EQ(callsShard(d, k, 2).status, 0);
    const std::string p1 = d.file("parts/2-1.manifest"), p2 = d.file("parts/2-2.manifest");
    // The expected messages are built from what the first manifest says it walked, so they do not
    // depend on where the folder is split.
    std::vector<std::string> shard1;
    const std::optional<ShardManifest> m1 = readManifest(p1, nullptr);
    ASSERT_TRUE(m1);
    for (const WalkedRecording& w : m1->recordings) shard1.push_back(w.path);
    // The first row names two recordings of this shard by index, so there have to be at least two.
    ASSERT_GE(shard1.size(), 2u);
    struct Row {
        std::vector<std::string> manifests;
        std::string message;
    };
    const Row rows[] = {
        {{p2}, std::to_string(shard1.size()) + " recordings in no complete part: " + shard1[0] + ", " + shard1[1]},
        {{p1, p2, p1}, "in more than one part: " + shard1[0] + " (in " + p1 + ", " + p1 + ")"},
        {{p1, d.file("parts/2-3.manifest"), p2}, d.file("parts/2-3.manifest") + ": No such file or directory"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {"merge"};
        args.insert(args.end(), row.manifests.begin(), row.manifests.end());
        args.insert(args.end(), {"-o", d.file("t.csv")});
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 1) << row.message;
        // The refusal must open the error output; the reason follows on later lines.
        EXPECT_EQ(r.err.rfind("batsift: merge refused:\n", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        // A refused merge leaves no partial table, and the next row relies on the name still being
        // free.
        EXPECT_FALSE(exists(d.file("t.csv")));
    }
}

// The same output folder is looked at with no part done, with two of three and with all three. The
// dry run prints the scripts, so what would be submitted can be read from its output.
TEST(SlurmCommand, DryRunScriptsRunOnlyTheShardsStillToDo) {
    TempDir d;
    writeArchive(d);
    const std::string out = d.file("out");
    // The common arguments stay the same between the calls, so a change in the scripts comes from
    // the parts on disk or from the extra options.
    auto dryRun = [&](std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"slurm", "calls", d.file("recs"), "-o", out, "--tasks", "3", "--dry-run",
                                         "--batsift", "/opt/bin/batsift", "--block-size", kBlock};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    };
    Outcome r = dryRun({"--sbatch", "--time=01:00:00 --partition=long"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A loop over a braced list needs elements of one type, which is why the bare literals are
    // wrapped in std::string; the sums are strings already.
    for (const std::string& line : {
             "# " + out + "/jobs/1/array.sh\n",
             std::string("#SBATCH --array=1-3\n#SBATCH --output="),
             std::string("\n#SBATCH --time=01:00:00\n#SBATCH --partition=long\n"),
             "\nfolder='" + d.file("recs") + "'\nout='" + out + "'\nbatsift='/opt/bin/batsift'\n",
             std::string(" --manifest \"$out/parts/part-$k.manifest\" '--block-size' '462848' --jobs "),
             "# " + out + "/jobs/1/merge.sh\n",
             std::string("--dependency=\"afterok:$array\""),
         }) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin\n" << r.out;
    }
    EXPECT_FALSE(exists(out)) << "a dry run writes nothing";
    // A program named is the one the tasks run; without --batsift, this one
    // where a node has it, else the node's installed batsift.
    const std::string orInstalled = "if [ ! -x \"$batsift\" ]; then batsift=batsift; fi\n";
    // With --batsift the named program is final, so the scripts must not fall back to another one.
    EXPECT_EQ(r.out.find(orInstalled), std::string::npos) << r.out;
    const Outcome own = run({"slurm", "calls", d.file("recs"), "-o", out, "--tasks", "3", "--dry-run"});
    ASSERT_EQ(own.status, 0) << own.err;
    // The opening slash shows that the program's own path is written in absolute form, as a task
    // need not start in the same directory.
    EXPECT_NE(own.out.find("\nbatsift='/"), std::string::npos) << own.out;
    EXPECT_NE(own.out.find(orInstalled), std::string::npos) << own.out;

    // Shards 1 and 3 done: the next submission runs shard 2 alone.
    ::mkdir(out.c_str(), 0755);
    ::mkdir((out + "/parts").c_str(), 0755);
    // The parts are made by plain calls runs, but under the names the array script uses, part-1
    // and part-3, and with the same split in three. That is how the next dry run recognizes them.
    for (uint32_t k : {1u, 3u}) {
        const std::string base = out + "/parts/part-" + std::to_string(k);
        ASSERT_EQ(run({"calls", d.file("recs"), "--block-size", kBlock, "--shard", std::to_string(k) + "/3",
                       "--calls", base + ".csv", "--manifest", base + ".manifest"})
                      .status,
                  0);
    }
    r = dryRun();
    ASSERT_EQ(r.status, 0) << r.err;
    // The line end right after the 2 excludes a range or a list such as 2-3.
    EXPECT_NE(r.out.find("#SBATCH --array=2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("for ((k = 1; k <= 3; k++))"), std::string::npos) << "the merge takes all parts";

    // All done but not merged: the merge alone.
    const std::string base = out + "/parts/part-2";
    // Shard 2 completes the set, but no merge has been run, so the merged table is still missing.
    ASSERT_EQ(run({"calls", d.file("recs"), "--block-size", kBlock, "--shard", "2/3", "--calls", base + ".csv",
                   "--manifest", base + ".manifest"})
                  .status,
              0);
    r = dryRun();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("array.sh"), std::string::npos) << r.out;
    // With no array to wait for, the merge is submitted without a --dependency option; the text
    // leaves no room for one.
    EXPECT_NE(r.out.find("merge=$(sbatch --parsable \"$scripts/merge.sh\")"), std::string::npos) << r.out;

    // Parts of another number of tasks are not resumed.
    r = run({"slurm", "calls", d.file("recs"), "-o", out, "--tasks", "4", "--dry-run"});
    // Three finished parts cannot be taken into a split in four, as shard k covers other
    // recordings there, so the command refuses and names the split it found.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(out + " holds parts of calls of " + d.file("recs") + " in 3 tasks"), std::string::npos)
        << r.err;
}

// Each row is a command line that must end with status 2 and its own message. All use one folder,
// which is listed once at the end.
TEST(ShardWalks, UsageThatCannotWork) {
    TempDir d;
    writeArchive(d);
    const std::string recs = d.file("recs");
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    // The --sbatch rows also cover other spellings of options that batsift sets itself: "-J"
    // stands for --job-name and "--dep" shortens --dependency. "-p long" fails at its second word,
    // since options are only taken as single words.
    const Row rows[] = {
        {{"calls", d.file("recs/a.raw"), "--shard", "1/2"}, "--shard and --manifest apply to a folder SOURCE"},
        {{"calls", recs, "--shard", "3/2"}, "--shard: shard '3/2': K must be from 1 to N"},
        {{"calls", recs, "--shard", "1/2", "--manifest", d.file("m")}, "--manifest needs --calls FILE.csv"},
        {{"scan", recs, "-o", d.path(), "--shard", "1/2", "--calls", d.file("m"), "--manifest", d.file("m")},
         "--manifest and --calls must name two files"},
        {{"scan", recs, "-o", d.path(), "--calls", d.file("t.csv"), "--manifest", d.file("m"), "--force"},
         "--force does not apply with --manifest"},
        {{"calls", recs, "--calls", d.file("t.csv"), "--manifest", d.file("m"), "--force"},
         "--force does not apply with --manifest"},
        {{"calls", recs, "--force"}, "--force applies to --calls"},
        {{"calls", recs, "--calls", d.file("t.csv"), "--manifest", d.file("no/m")},
         "cannot write the manifest " + d.file("no/m") + ": No such file or directory"},
        {{"merge", "-o", d.file("t.csv")}, "no MANIFEST given"},
        {{"merge", d.file("m")}, "merge needs -o TABLE.csv"},
        {{"slurm", "sonagram", recs, "-o", d.file("out")}, "slurm runs calls or scan, not 'sonagram'"},
        {{"slurm", "calls", recs}, "slurm needs -o OUT"},
        {{"slurm", "calls", recs, "-o", d.file("recs/out")}, "lies inside"},
        {{"slurm", "calls", recs, "-o", d.file("out"), "--sbatch", "-p long"},
         "--sbatch takes options as --name=value words, not 'long'"},
        {{"slurm", "calls", recs, "-o", d.file("out"), "--sbatch", "--time=1:00:00 --array=1-9"},
         "--sbatch: '--array=1-9' would set --array, which batsift sets itself"},
        {{"slurm", "calls", recs, "-o", d.file("out"), "--sbatch", "-J mine"}, "'-J' would set --job-name"},
        {{"slurm", "calls", recs, "-o", d.file("out"), "--sbatch", "--dep=afterok:1"}, "would set --dependency"},
        {{"slurm", "calls", recs, "-o", d.file("out"), "--max-running", "0"}, "--max-running takes a number of tasks"},
        {{"slurm", "calls", recs, "-o", d.file("out"), "--node-setup", d.file("none.sh")},
         "--node-setup: cannot read " + d.file("none.sh")},
        {{"slurm", "calls", recs, "-o", d.file("out"), "--format", "wav"}, "--format and --prefix apply to scan"},
        {{"slurm", "calls", recs, "-o", d.file("out"), "--tasks", "0"}, "--tasks takes a number of tasks"},
        {{"slurm", "calls", d.file("recs/a.raw"), "-o", d.file("out")}, "is not a folder"},
    };
    for (const Row& row : rows) {
        const Outcome r = run(row.args);
        EXPECT_EQ(r.status, 2) << row.message;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    }
    // One stray table, manifest or output folder from any row would appear beside recs and fail
    // here.
    EXPECT_EQ(d.list(), std::vector<std::string>{"recs"}) << "nothing written";
}

// The array's task ids must stay below the cluster's MaxArraySize, which
// scontrol tells; where it does not answer, below Slurm's default.
TEST(SlurmCommand, TasksStayBelowTheClustersMaxArraySize) {
    TempDir d, bin;
    writeArchive(d);
    // Copied into a string before PATH is changed, because setenv may invalidate what getenv
    // returned; the fallback covers an environment without PATH.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    struct Row {
        const char* scontrol;  // the stand-in's output, or null for one that fails
        const char* tasks;
        int status;
        const char* message;
    };
    // Task ids start at 1 and must stay below the limit, so a limit of 50 allows 49 tasks and the
    // default of 1001 allows 1000. The rows test both sides of each of these borders.
    const Row rows[] = {
        {nullptr, "1000", 0, ""},
        {nullptr, "1001", 2, "MaxArraySize is 1001 (Slurm's default: scontrol show config did not tell); at most 1000"},
        {"MaxArraySize = 50\n", "49", 0, ""},
        {"MaxArraySize = 50\n", "50", 2, "this cluster's MaxArraySize is 50; at most 49 tasks"},
        {"MaxArraySize = 4001\n", "4000", 0, ""},
    };
    for (const Row& row : rows) {
        // The row's line end becomes a real one inside the script's single quotes, and printf
        // passes it on. The null row gives a script that fails without any output.
        const std::string standIn = row.scontrol ? "#!/bin/sh\nprintf '" + std::string(row.scontrol) + "'\n"
                                                 : std::string("#!/bin/sh\nexit 1\n");
        ::unlink(bin.file("scontrol").c_str());
        writeFile(bin.file("scontrol"), standIn.data(), standIn.size());
        ::chmod(bin.file("scontrol").c_str(), 0755);
        ::setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
        const Outcome r = run({"slurm", "calls", d.file("recs"), "-o", d.file("out"), "--tasks", row.tasks,
                               "--max-running", "5", "--dry-run"});
        ::setenv("PATH", path.c_str(), 1);
        EXPECT_EQ(r.status, row.status) << row.tasks << ": " << r.err;
        // An empty message is found at position 0 in any text, so the rows that succeed ask
        // nothing of the error output.
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        if (row.status == 0) {
            // The limit on running tasks follows the range after a percent sign: 49 tasks with
            // --max-running 5 give "1-49%5".
            EXPECT_NE(r.out.find("#SBATCH --array=1-" + std::string(row.tasks) + "%5\n"), std::string::npos);
        }
    }
}
