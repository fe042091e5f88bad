#include "archive/SlurmScripts.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "archive/ShardManifest.h"
#include "tests/TempDir.h"
#include "files/OutputFiles.h"

namespace batsift {
namespace {

// Paths no script may take apart: blanks, both quotes, $, backslash, #, %.
const std::string kOdd = "site 3/it's \"$HOME\" \\ #1 100%";

// Runs a bash command line; its standard output, and its status in *status.
std::string runBash(const std::string& script, int* status = nullptr) {
    // The script goes through a file, so its text needs no quoting for the shell that popen
    // starts; only the file's path does.
    test::TempDir dir;
    test::writeFile(dir.file("script"), script.data(), script.size());
    FILE* p = ::popen(("bash '" + dir.file("script") + "'").c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    // pclose waits for the command and returns a wait status, not an exit code. The output is read
    // to its end first, since a script still writing would otherwise lose its reader. -1 marks an
    // end without an exit code and cannot be confused with one, as those run from 0 to 255.
    const int s = ::pclose(p);
    if (status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// With shards left unset the array covers 1 to tasks. The base lets a test move folder and out
// into its temporary folder. The scripts path is built from out here, so a test that changes out
// afterwards keeps the old scripts path.
SlurmRun sampleRun(const std::string& base = "/data") {
    SlurmRun run;
    run.command = "calls";
    run.folder = base + "/" + kOdd;
    run.out = base + "/out " + kOdd;
    run.tasks = 4;
    run.batsift = "/opt/batsift/bin/batsift";
    run.scripts = run.out + "/jobs/1";
    return run;
}

TEST(SlurmScripts, ArraySpecJoinsRuns) {
    // Neighbouring numbers become a range even when there are just two of them, and a lone number
    // stays alone: 1, 3, 4, 6, 8, 9 gives 1,3-4,6,8-9.
    struct Row {
        std::vector<uint32_t> shards;
        const char* ranges;
    };
    const Row rows[] = {{{1, 2, 3, 4}, "1-4"}, {{2, 4}, "2,4"}, {{1, 2, 3, 7}, "1-3,7"},
                        {{3}, "3"},           {{1, 3, 4, 6, 8, 9}, "1,3-4,6,8-9"}};
    for (const Row& row : rows) EXPECT_EQ(arrayRanges(row.shards), row.ranges);
}

TEST(SlurmScripts, QuotedWordsReachBashAsTheyWere) {
    for (const std::string& word : {std::string(), kOdd, std::string("''"), std::string("a\nb"), std::string("$(false)`x`")}) {
        // printf '%s' adds no line break, so the output must equal the word byte for byte.
        // Unquoted, $HOME would be expanded and $(false) and `x` run as commands.
        EXPECT_EQ(runBash("printf '%s' " + shellQuoted(word)), word);
    }
    struct Row {
        const char* word;
        const char* quoted;
    };
    // #SBATCH lines are read by sbatch, not by bash, so they need their own quoting: double quotes
    // around a word with blanks, quotes or #, a backslash before each inner double quote and
    // backslash, while $HOME and % stay as they are.
    const Row rows[] = {{"--partition=long", "--partition=long"},
                        {"--comment=a b", "\"--comment=a b\""},
                        {"it's", "\"it's\""},
                        {"#1", "\"#1\""},
                        {"it's \"x\" \\ #1 $HOME 100%", "\"it's \\\"x\\\" \\\\ #1 $HOME 100%\""}};
    for (const Row& row : rows) EXPECT_EQ(sbatchQuoted(row.word), std::string(row.quoted));
    // An #SBATCH option ends with its line, so a word with a line break has no quoted form.
    EXPECT_FALSE(sbatchQuoted("a\nb"));
}

TEST(SlurmScripts, KeyLinesOfAFirstSubmission) {
    const SlurmRun run = sampleRun();
    std::string error;
    const std::optional<SlurmScripts> s = slurmScripts(run, &error);
    ASSERT_TRUE(s) << error;
    // The opening quote is left unclosed here; each use below appends the rest of the path and the
    // closing quote. The path's own % is doubled, because Slurm replaces patterns such as %A in
    // this file name, while the % of %A_%a must stay single to be replaced by the job and task
    // numbers.
    const std::string outForSbatch = "\"/data/out site 3/it's \\\"$HOME\\\" \\\\ #1 100%%";
    // The line breaks around the texts make them match whole lines, so a line with something added
    // at its end is not taken for the expected one.
    for (const std::string& line : {
             std::string("#!/bin/bash\n#SBATCH --job-name=batsift-calls\n#SBATCH --array=1-4\n"),
             "\n#SBATCH --output=" + outForSbatch + "/logs/batsift-calls-%A_%a.out\"\n",
             std::string("\nfolder='/data/site 3/it'\\''s \"$HOME\" \\ #1 100%'\n"),
             // A task walks with the CPUs Slurm gave it.
             std::string("\n\"$batsift\" calls \"$folder\" --shard \"$k/4\" --calls \"$out/parts/part-$k.csv\" "
                         "--manifest \"$out/parts/part-$k.manifest\" --jobs \"${SLURM_CPUS_PER_TASK:-1}\"\n"),
         }) {
        EXPECT_TRUE(contains(s->array, line)) << line << "\nin\n" << s->array;
    }
    // The merge is a single job, so its log is named by %j instead of %A_%a. Without
    // kill-on-invalid-dep it could stay queued for good after a failed array task, as its
    // dependency can then no longer be met.
    for (const std::string& line : {
             "\n#SBATCH --output=" + outForSbatch + "/logs/batsift-calls-merge-%j.out\"\n",
             std::string("\n#SBATCH --kill-on-invalid-dep=yes\n"),
             std::string("\nfor ((k = 1; k <= 4; k++)); do parts+=(\"$out/parts/part-$k.manifest\"); done\n"),
             std::string("\n\"$batsift\" merge \"${parts[@]}\" -o \"$out/calls.csv\"\n"),
         }) {
        EXPECT_TRUE(contains(s->merge, line)) << line << "\nin\n" << s->merge;
    }
    // --parsable makes sbatch print the bare job number, which the script can store. afterok
    // starts the merge only when every array task has ended with status 0, which is why the array
    // script has to turn batsift's status 1 into 0.
    EXPECT_TRUE(contains(s->submit, "\nmerge=$(sbatch --parsable --dependency=\"afterok:$array\" \"$scripts/merge.sh\")\n"))
        << s->submit;
    EXPECT_FALSE(contains(s->array + s->submit, "files")) << "calls writes no files";
}

TEST(SlurmScripts, ResubmittedScanRunsOnlyItsShardsButMergesAll) {
    SlurmRun run = sampleRun();
    run.command = "scan";
    // Only the array's range shrinks. Each task still asks for k/4, since another N would move
    // recordings between shards, and the merge still loops over all 4 parts to take in those of
    // the shards not run again.
    run.shards = {2, 4};
    // Both jobs get these options, one per line and in the given order; only the one with a blank
    // is quoted.
    run.sbatch_args = {"--partition=long", "--comment=night 3"};
    // The walk's own --jobs takes the place of the default built from SLURM_CPUS_PER_TASK: the
    // expected command below holds --jobs once, with 3.
    run.walk_args = {"--set", "zfthreshold=2", "--jobs", "3"};
    std::string error;
    const std::optional<SlurmScripts> s = slurmScripts(run, &error);
    ASSERT_TRUE(s) << error;
    EXPECT_TRUE(contains(s->array, "\n#SBATCH --array=2,4\n")) << s->array;
    EXPECT_TRUE(contains(s->array, "\n#SBATCH --partition=long\n#SBATCH \"--comment=night 3\"\n")) << s->array;
    EXPECT_TRUE(contains(s->merge, "\n#SBATCH --partition=long\n#SBATCH \"--comment=night 3\"\n")) << s->merge;
    EXPECT_TRUE(contains(s->array, "\"$batsift\" scan \"$folder\" --shard \"$k/4\" -o \"$out/files\" --calls "
                                   "\"$out/parts/part-$k.csv\" --manifest \"$out/parts/part-$k.manifest\" '--set' "
                                   "'zfthreshold=2' '--jobs' '3'\n"))
        << s->array;
    EXPECT_TRUE(contains(s->merge, "k <= 4;")) << s->merge;
    EXPECT_TRUE(contains(s->submit, "mkdir -p \"$out/parts\" \"$out/logs\" \"$out/files\"\n")) << s->submit;
}

// The task's command line as batsift receives it, and the task's status for
// each status of batsift: 1 (walked, something not read) is the task's success.
TEST(SlurmScripts, ArrayTaskPassesEveryPathWhole) {
    test::TempDir dir;
    SlurmRun run = sampleRun(dir.path());
    run.command = "scan";
    run.walk_args = {"--set", "a=b c"};
    run.batsift = dir.file("stand-in");
    // Prints each argument in brackets on a line of its own, so a path split at a blank would show
    // up as two lines. The status to end with comes from the environment, which lets one script
    // text be run for every row below.
    const std::string standIn = "#!/bin/bash\nprintf '[%s]\\n' \"$@\"\nexit $STATUS\n";
    test::writeFile(run.batsift, standIn.data(), standIn.size());
    ::chmod(run.batsift.c_str(), 0755);
    std::string error;
    const std::optional<SlurmScripts> s = slurmScripts(run, &error);
    ASSERT_TRUE(s) << error;
    for (const auto& [batsiftStatus, taskStatus] : {std::pair{0, 0}, {1, 0}, {2, 2}, {137, 137}}) {
        int status = -1;
        // No Slurm is needed: to bash the #SBATCH lines are comments, and the script takes its
        // shard and CPU count from these variables. Task 3 with 2 CPUs must therefore pass 3/4 and
        // --jobs 2.
        const std::string args = runBash("export SLURM_ARRAY_TASK_ID=3 SLURM_CPUS_PER_TASK=2 STATUS=" +
                                             std::to_string(batsiftStatus) + "\n" + s->array,
                                         &status);
        EXPECT_EQ(status, taskStatus) << "batsift status " << batsiftStatus;
        EXPECT_EQ(args, "[scan]\n[" + run.folder + "]\n[--shard]\n[3/4]\n[-o]\n[" + run.out + "/files]\n[--calls]\n[" +
                            partTablePath(run.out, 3) + "]\n[--manifest]\n[" + partManifestPath(run.out, 3) +
                            "]\n[--set]\n[a=b c]\n[--jobs]\n[2]\n");
    }
    // The merge job succeeds when the table is written, damaged recordings
    // and all (merge's 1, listed in its log); a refused merge (1, no table) fails.
    std::string expected = "[merge]\n";
    for (uint32_t k = 1; k <= 4; ++k) expected += "[" + partManifestPath(run.out, k) + "]\n";
    expected += "[-o]\n[" + mergedTablePath(run.out) + "]\n";
    const std::string writes = "#!/bin/bash\nprintf '[%s]\\n' \"$@\"\n[ \"$WRITE\" = 1 ] && : > \"${@: -1}\"\nexit $STATUS\n";
    ::unlink(run.batsift.c_str());
    test::writeFile(run.batsift, writes.data(), writes.size());
    ::chmod(run.batsift.c_str(), 0755);
    std::filesystem::create_directories(run.out);
    struct Merge {
        int status;
        bool writes;
        int jobStatus;
    };
    // The table is removed before each run; otherwise the row with status 1 and no table would
    // find the one left by the row before it and count as a success.
    for (const Merge& m : {Merge{0, true, 0}, Merge{1, true, 0}, Merge{1, false, 1}, Merge{2, false, 2}}) {
        ::unlink(mergedTablePath(run.out).c_str());
        int status = -1;
        const std::string args = runBash("export STATUS=" + std::to_string(m.status) + " WRITE=" +
                                             (m.writes ? "1" : "0") + "\n" + s->merge,
                                         &status);
        EXPECT_EQ(status, m.jobStatus) << "merge status " << m.status << (m.writes ? ", table written" : "");
        EXPECT_EQ(args, expected);
    }
}

TEST(SlurmScripts, OwnedSbatchOptionsThrottleAndNodeSetup) {
    // The scripts' own options, in every form sbatch reads them.
    struct Owned {
        const char* word;
        const char* owned;  // "" for none
    };
    // sbatch takes a long option by any unambiguous beginning, so --arr is --array, and a short
    // one with its value attached, as in -a5. Options that merely start alike stay free: --export
    // and --exclusive beside --error, --open-mode beside --output.
    for (const Owned& row : {Owned{"--array=1-3", "--array"}, {"--arr=2", "--array"}, {"-a5", "--array"},
                             {"--dependency=afterok:7", "--dependency"}, {"--dep=x", "--dependency"}, {"-d", "--dependency"},
                             {"--output=x.out", "--output"}, {"-ox", "--output"}, {"--error=e", "--error"},
                             {"-e", "--error"}, {"--job-name=mine", "--job-name"}, {"--job=m", "--job-name"},
                             {"-Jmine", "--job-name"}, {"--partition=long", ""}, {"--export=ALL", ""},
                             {"--exclusive", ""}, {"--open-mode=append", ""}, {"-plong", ""}, {"--time=1:00", ""}}) {
        const std::optional<std::string> owned = sbatchOptionOwned(row.word);
        EXPECT_EQ(owned.value_or(""), row.owned) << row.word;
    }
    SlurmRun run = sampleRun();
    // The first option is allowed, so the refusal has to pick out the second, quoting it as typed
    // and naming the option it stands for.
    run.sbatch_args = {"--partition=long", "--arr=1-2"};
    std::string error;
    EXPECT_FALSE(slurmScripts(run, &error));
    EXPECT_TRUE(contains(error, "'--arr=1-2' would set --array")) << error;

    // At most 2 tasks at once; the node's setup before anything of batsift's, in both jobs.
    run = sampleRun();
    // The limit becomes the %2 after the array's range. The run was made anew above, so the
    // refused option is gone.
    run.max_running = 2;
    run.node_setup = "module load gcc/12\nexport OMP_NUM_THREADS=1";
    const std::optional<SlurmScripts> s = slurmScripts(run, &error);
    ASSERT_TRUE(s) << error;
    EXPECT_TRUE(contains(s->array, "\n#SBATCH --array=1-4%2\n")) << s->array;
    // The setup has to stand between two things: after the last #SBATCH line, and before set -u,
    // under which bash would end the job as soon as the setup read an unset variable.
    for (const std::string* script : {&s->array, &s->merge}) {
        const size_t setup = script->find("\nmodule load gcc/12\nexport OMP_NUM_THREADS=1\n");
        ASSERT_NE(setup, std::string::npos) << *script;
        EXPECT_LT(script->rfind("#SBATCH"), setup) << "sbatch reads its options up to the first command";
        EXPECT_LT(setup, script->find("set -u")) << *script;
    }
    // In the script this line would follow a command, where sbatch no longer reads options, so the
    // whole run is refused.
    run.node_setup = "module load gcc\n#SBATCH --array=1-100\n";
    EXPECT_FALSE(slurmScripts(run, &error));
    EXPECT_TRUE(contains(error, "holds an #SBATCH line")) << error;

    // The value is found despite the padding before the equals sign and the similar MaxJobCount
    // line; without the setting the result is empty, not 0.
    EXPECT_EQ(maxArraySizeOf("ClusterName = c\nMaxArraySize            = 40001\nMaxJobCount = 1\n"), 40001u);
    EXPECT_EQ(maxArraySizeOf("ClusterName = c\n"), std::nullopt);
}

// Which program a task runs: the submitting batsift where the node has it,
// else the one installed on the node's PATH; a program named with --batsift
// is never swapped for another.
TEST(SlurmScripts, TaskRunsTheSubmittingBatsiftElseTheInstalledOne) {
    test::TempDir dir;
    ::mkdir(dir.file("bin").c_str(), 0755);
    // Makes a program that prints one word, so the output of a script tells which program it ran.
    const auto standIn = [&](const std::string& path, const std::string& says) {
        const std::string text = "#!/bin/bash\necho " + says + "\n";
        test::writeFile(path, text.data(), text.size());
        ::chmod(path.c_str(), 0755);
    };
    standIn(dir.file("bin/batsift"), "installed");
    standIn(dir.file("submitting"), "submitting");
    struct Row {
        const char* what;
        std::string batsift;
        bool orInstalled;
        std::string says;
        int status;
    };
    // Rows two and four name the same absent path and differ only in orInstalled: with it the task
    // falls back to the program on PATH, without it the task ends with 127, bash's status for a
    // command not found.
    const Row rows[] = {
        {"the submitting program, present", dir.file("submitting"), true, "submitting\n", 0},
        {"the submitting program, absent", dir.file("gone/batsift"), true, "installed\n", 0},
        {"a program named, present", dir.file("submitting"), false, "submitting\n", 0},
        {"a program named, absent", dir.file("gone/batsift"), false, "", 127},
        {"a name looked up in PATH", "batsift", false, "installed\n", 0},
    };
    for (const Row& row : rows) {
        SlurmRun run = sampleRun(dir.path());
        run.batsift = row.batsift;
        run.batsift_or_installed = row.orInstalled;
        const std::optional<SlurmScripts> s = slurmScripts(run, nullptr);
        ASSERT_TRUE(s) << row.what;
        for (const std::string* script : {&s->array, &s->merge}) {
            int status = -1;
            // The temporary bin folder goes in front of PATH, so its batsift is found before one
            // installed on the machine, while the rest of PATH still serves the scripts. Bash's
            // complaint about the absent program is kept out of the test log.
            const std::string says =
                runBash("exec 2>/dev/null\nexport PATH='" + dir.file("bin") + "':\"$PATH\" SLURM_ARRAY_TASK_ID=1\n" +
                            *script,
                        &status);
            EXPECT_EQ(says, row.says) << row.what;
            EXPECT_EQ(status, row.status) << row.what;
        }
    }
}

TEST(SlurmScripts, RefusesWhatCannotBeScripted) {
    struct Row {
        const char* what;
        void (*spoil)(SlurmRun&);
        const char* why;
    };
    // Each row spoils one field of an otherwise valid run, so the refusal can only come from that
    // field. The shard rows are measured against the 4 tasks of sampleRun.
    const Row rows[] = {
        {"command", [](SlurmRun& r) { r.command = "sonagram"; }, "command 'sonagram' is not calls or scan"},
        {"no tasks", [](SlurmRun& r) { r.tasks = 0; }, "at least 1 task"},
        {"relative folder", [](SlurmRun& r) { r.folder = "data"; }, "must be absolute paths"},
        {"relative out", [](SlurmRun& r) { r.out = "out"; }, "must be absolute paths"},
        {"relative batsift", [](SlurmRun& r) { r.batsift = "build/batsift"; }, "must be an absolute path or a name"},
        {"shard 0", [](SlurmRun& r) { r.shards = {0, 1}; }, "ascend within 1..4"},
        {"shard 5", [](SlurmRun& r) { r.shards = {5}; }, "ascend within 1..4"},
        {"shards unsorted", [](SlurmRun& r) { r.shards = {3, 2}; }, "ascend within 1..4"},
        {"line break in out", [](SlurmRun& r) { r.out = "/data/a\nb"; }, "holds a line break"},
        {"line break in an option", [](SlurmRun& r) { r.sbatch_args = {"--comment=a\nb"}; }, "holds a line break"},
    };
    for (const Row& row : rows) {
        SlurmRun run = sampleRun();
        row.spoil(run);
        std::string error;
        EXPECT_FALSE(slurmScripts(run, &error)) << row.what;
        EXPECT_TRUE(contains(error, row.why)) << row.what << ": " << error;
    }
    SlurmRun run = sampleRun();
    // A bare name has no slash and is looked up on the node, so it is allowed, unlike
    // build/batsift, whose meaning would depend on the folder the job starts in.
    run.batsift = "batsift";
    EXPECT_TRUE(slurmScripts(run, nullptr)) << "a name looked up in PATH";
}

TEST(SlurmScripts, ShardsToRunAreThoseWithoutACompleteManifest) {
    test::TempDir dir;
    ::mkdir(dir.file("parts").c_str(), 0755);
    // The number in the file name and the shard inside are given separately, so that a file can
    // hold a shard of another split. A table part is written only beside a complete manifest.
    // ASSERT_TRUE leaves just this lambda, not the test.
    auto manifest = [&](uint32_t file, Shard shard, bool complete) {
        ShardManifest m;
        m.command = "calls";
        m.shard = shard;
        m.complete = complete;
        m.table = "part-" + std::to_string(file) + ".csv";
        std::string error;
        ASSERT_TRUE(writeManifest(partManifestPath(dir.path(), file), m, &error)) << error;
        if (complete) test::writeFile(partTablePath(dir.path(), file), "source\n", 7);
    };
    manifest(1, {1, 5}, true);
    manifest(2, {2, 5}, false);
    // 3: none
    manifest(4, {4, 4}, true);  // of a split in four
    test::writeFile(partManifestPath(dir.path(), 5), "{", 1);
    // Only shard 1 is done. 2 is incomplete, 3 has no manifest, 4 belongs to a split in four whose
    // ranges differ from those of five, and the file of 5 cannot be read as a manifest.
    EXPECT_EQ(shardsToRun(dir.path(), 5), (std::vector<uint32_t>{2, 3, 4, 5}));
    // A file that is not a manifest is never replaced; the user removes it.
    ::unlink(partManifestPath(dir.path(), 5).c_str());
    for (uint32_t k = 2; k <= 5; ++k) manifest(k, {k, 5}, true);
    EXPECT_EQ(shardsToRun(dir.path(), 5), std::vector<uint32_t>{});
    // A complete manifest whose table part is gone: that shard again.
    ::unlink(partTablePath(dir.path(), 3).c_str());
    EXPECT_EQ(shardsToRun(dir.path(), 5), std::vector<uint32_t>{3});
}

TEST(SlurmScripts, EachSubmissionGetsItsOwnScriptsFolder) {
    test::TempDir dir;
    SlurmRun run = sampleRun(dir.path());
    // Nothing has been submitted yet, so the number is 1. Once that folder has been written, the
    // same call at the end of the test gives 2.
    run.scripts = nextScriptsFolder(run.out);
    EXPECT_EQ(run.scripts, run.out + "/jobs/1");
    std::string error;
    ASSERT_TRUE(writeSlurmScripts(run, &error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat((run.scripts + "/submit.sh").c_str(), &st), 0);
    // The owner must be able to start submit.sh by its path.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    std::string array;
    ASSERT_TRUE(readWholeFile(run.scripts + "/array.sh", &array, &error));
    EXPECT_EQ(array, slurmScripts(run, nullptr)->array);
    // An existing folder is refused, not written over, so the scripts of an earlier submission
    // stay as they were even if two submissions pick the same number.
    EXPECT_FALSE(writeSlurmScripts(run, &error)) << "the same folder again";
    EXPECT_EQ(error, run.scripts + ": File exists");
    EXPECT_EQ(nextScriptsFolder(run.out), run.out + "/jobs/2");
}

}  // namespace
}  // namespace batsift
