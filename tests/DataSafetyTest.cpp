// What the commands do to the researcher's data on reruns, interruptions,
// full disks, closed pipes and sources they cannot walk. Some cases run the
// real program, so that signals and standard output are the real ones.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "cli/Command.h"
#include "cli/WalkOptions.h"
#include "cli/Commands.h"
#include "files/OutputFiles.h"
#include "files/TemporaryFiles.h"
#include "tests/CommandRun.h"
#include "tests/ProgramRun.h"
#include "tests/Sources.h"

using namespace batsift;
using namespace batsift::test;

// The two scans into folders a and b give the reference for what out must hold after both sources
// go there. Since both sources produce the same file names with different bytes, an overwrite
// would show up as a lost block.
TEST(NoReplace, RerunsAndSecondSourcesKeepEveryFile) {
    TempDir d;
    for (const char* f : {"out", "a", "b"}) ::mkdir(d.file(f).c_str(), 0755);
    writeMarkedSource(d.file("one.raw"), 6, {1, 4}, 11);
    writeMarkedSource(d.file("two.raw"), 6, {1, 4}, 22);  // the same names, other bytes
    auto scan = [&](const char* src, const char* out) {
        return run({"scan", d.file(src), "-o", d.file(out), "--block-size", std::to_string(B)});
    };
    ASSERT_EQ(scan("one.raw", "a").status, 0);
    ASSERT_EQ(scan("two.raw", "b").status, 0);
    ASSERT_EQ(scan("one.raw", "out").status, 0);
    Outcome second = scan("two.raw", "out");
    ASSERT_EQ(second.status, 0) << second.err;
    // Both recordings' files, byte for byte those of scans into separate folders;
    // the second scan's names moved on to free numbers.
    EXPECT_EQ(d.list("out"), (std::vector<std::string>{"-100-00001.raw", "-100-00002.raw", "-50-00000.raw",
                                                       "-50-00001.raw"}));
    // A multiset counts equal blocks separately, so a block dropped or saved twice breaks the
    // comparison as surely as a changed one.
    std::multiset<std::vector<uint8_t>> want = blocksIn(d, "a"), b = blocksIn(d, "b");
    want.insert(b.begin(), b.end());
    EXPECT_EQ(blocksIn(d, "out"), want);
    // A repeated scan finds its files there and writes nothing new.
    const auto before = filesIn(d, "out");
    Outcome again = scan("one.raw", "out");
    ASSERT_EQ(again.status, 0) << again.err;
    // Files that are already there still count as written, and the status stays 0, so repeating a
    // scan is a success and not a conflict.
    EXPECT_NE(again.out.find("2 files written to " + d.file("out") + " (2 of them already there)"), std::string::npos)
        << again.out;
    EXPECT_EQ(filesIn(d, "out"), before);
}

// Two processes pick names in the same folder at the same time. If a name were checked in one step
// and taken in another, the second process could take it in between and a file would be lost,
// leaving fewer than 40.
TEST(NoReplace, TwoScansAtOnceIntoOneFolderLoseNothing) {
    TempDir d;
    ::mkdir(d.file("out").c_str(), 0755);
    std::set<int> calls;
    // Taking only even blocks leaves a block without a call between neighbours, so no two calls
    // share a file: blocks 0, 2, ... 38 give 20 files per source and 40 for both.
    for (int b = 0; b < 40; b += 2) calls.insert(b);  // 20 one-block files each
    writeMarkedSource(d.file("one.raw"), 40, calls, 5);
    writeMarkedSource(d.file("two.raw"), 40, calls, 6);
    const std::vector<std::string> common{"-o", d.file("out"), "--block-size", std::to_string(B), "--jobs", "1"};
    auto args = [&](const char* src) {
        std::vector<std::string> a{"scan", d.file(src)};
        a.insert(a.end(), common.begin(), common.end());
        return a;
    };
    Outcome other;
    // The outcome is written in the thread and read only after join, so the two threads never use
    // it at the same time.
    std::thread t([&] { other = runProgram(args("two.raw")); });
    Outcome one = runProgram(args("one.raw"));
    t.join();
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(d.list("out").size(), 40u);
    // Names alone say nothing of the contents, so the saved blocks are counted too.
    EXPECT_EQ(blocksIn(d, "out").size(), 40u);
}

TEST(NoReplace, NewFilesFollowTheUmaskAndTemporaryNamesStayShort) {
    // Without a name, and under a temporary one (a file system without O_TMPFILE).
    for (bool named : {false, true}) {
        TempDir d;
        std::vector<std::string> temporaries;
        setNamedTemporariesOnly(named);
        // The hook keeps a reference to this pass's vector, so it has to be cleared before the
        // pass ends.
        setTemporaryFileHook([&](const std::string& name) { temporaries.push_back(name); });
        // The umask belongs to the whole process, so it is changed for this one write and put back
        // straight after it.
        const mode_t old = ::umask(027);
        const std::string bytes = "abc";
        // The final name is 240 + 6 = 246 characters ("-0.raw" is added), just under the usual
        // limit of 255 bytes. A temporary name built by lengthening it could easily pass that
        // limit, hence the separate bound of 40 below.
        NewFileResult r = writeNewFile(
            d.path(), [](uint64_t c) { return std::string(240, 'p') + "-" + std::to_string(c) + ".raw"; }, 0,
            {ConstBytes{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}});
        ::umask(old);
        // Both switches are reset before the first ASSERT, which leaves the test on failure and
        // would otherwise hand the changed state to later tests.
        setNamedTemporariesOnly(false);
        setTemporaryFileHook({});
        ASSERT_TRUE(r.ok) << r.error;
        struct stat st {};
        ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
        // 0666 with the bits of 027 taken away is 0640. A temporary file created with private
        // permissions and then renamed would fail here.
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(d.list().size(), 1u) << "no temporary file beside it";
        // The hook must report one name in the named pass and none in the other, which shows that
        // each pass really took its own route.
        ASSERT_EQ(temporaries.size(), named ? 1u : 0u);
        if (named) {
            EXPECT_LE(temporaries[0].size(), 40u) << temporaries[0];
        }
    }
}

TEST(OutputStreams, AFullDiskFailsAndAClosedPipeEndsQuietly) {
    TempDir d;
    writeSource(d.file("src.raw"), B, 30, {1, 5});
    // /dev/full opens like any other file and fails on writing with ENOSPC, so the program meets
    // the error only once it puts out its results.
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "no /dev/full here";
    Outcome o = runProgram({"calls", d.file("src.raw"), "--block-size", std::to_string(B)}, full);
    ::close(full);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << o.err;

    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);  // nobody reads: `| head` that has quit
    // The read end is closed before the program starts, so its first write to the pipe already
    // finds no reader, whatever the timing.
    Outcome closed = runProgram({"calls", d.file("src.raw"), "--block-size", std::to_string(B)}, p[1]);
    ::close(p[1]);
    // SIGPIPE is 13, so this is 141, the status a shell shows for a program ended by that signal.
    // Standard error must stay empty, because a reader that quits early is normal in a pipeline.
    EXPECT_EQ(closed.status, 128 + SIGPIPE);
    EXPECT_TRUE(closed.err.empty()) << closed.err;
    // The recording table still says the recording was not walked to its end.
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    Outcome table = runProgram(
        {"calls", d.file("src.raw"), "--block-size", std::to_string(B), "--recordings", d.file("rec.csv")}, p[1]);
    ::close(p[1]);
    EXPECT_EQ(table.status, 128 + SIGPIPE);
    const std::vector<uint8_t> rec = readFile(d.file("rec.csv"));
    // The newline in front ties the path to the start of a row, and ",stopped," must follow as the
    // very next column, so a match elsewhere in the table does not count.
    EXPECT_NE(std::string(rec.begin(), rec.end()).find("\n" + d.file("src.raw") + ",stopped,"), std::string::npos)
        << std::string(rec.begin(), rec.end());
}

// Each row is a command line that must be turned down before any data is walked, with status 2 and
// a message naming the reason.
TEST(Sources, WhatAWalkCannotHandleIsRefusedAtTheStart) {
    TempDir d;
    writeSource(d.file("src.raw"), B, 2, {});
    ASSERT_EQ(::mkfifo(d.file("fifo").c_str(), 0600), 0);
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    // With 1 GiB blocks, skipping 2^40 of them means byte 2^30 * 2^40 = 2^70, which does not fit
    // in 64 bits; a wrapped product could look like a valid offset. The row with --force shows
    // that leave to replace a table does not extend to the source itself.
    const Row rows[] = {
        {{"calls", d.file("fifo")}, "a pipe or FIFO cannot be walked"},
        {{"calls", "/dev/zero"}, "a character device has no size"},
        {{"calls", d.file("src.raw"), "--block-size", "1073741824", "--skip-blocks", "1099511627776"},
         "reaches beyond any source"},
        {{"scan", d.file("src.raw"), "--calls", d.file("src.raw"), "--force"}, "it is the source"},
        {{"scan", d.file("src.raw"), "-o", d.file("out"), "--calls", d.file("src.raw")}, "it is the source"},
        {{"scan", d.file("src.raw"), "--calls", d.file("nofolder/calls.csv")}, "No such file or directory"},
    };
    ::mkdir(d.file("out").c_str(), 0755);
    for (const Row& row : rows) {
        Outcome r = run(row.args);
        EXPECT_EQ(r.status, 2) << row.message;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    }
    // The refused scans that name this folder must not have saved anything in it first.
    EXPECT_TRUE(d.list("out").empty());
    // An existing table is kept unless --force.
    writeFile(d.file("calls.csv"), "keep", 4);
    Outcome kept = run({"scan", d.file("src.raw"), "-o", d.file("out"), "--calls", d.file("calls.csv")});
    EXPECT_EQ(kept.status, 2);
    EXPECT_NE(kept.err.find("it exists (--force replaces it)"), std::string::npos) << kept.err;
    // The size is checked as well as the message: opening the table for writing before the refusal
    // would already have emptied it.
    EXPECT_EQ(readFile(d.file("calls.csv")).size(), 4u);
    EXPECT_EQ(run({"scan", d.file("src.raw"), "-o", d.file("out"), "--calls", d.file("calls.csv"), "--force"}).status, 0);
    EXPECT_GT(readFile(d.file("calls.csv")).size(), 4u);
}

// The parent holds the write end open until the child has ended, so the pipe never reaches its
// end. A program that tried to read it would block, and waitpid with it.
TEST(Sources, APipeOfTheProgramIsRefusedNotReadForEver) {
    TempDir d;
    writeSource(d.file("src.raw"), B, 2, {});
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The program reads its standard input, a pipe: `cat f | batsift calls /dev/stdin`.
    const pid_t pid = ::fork();
    // The child closes its own copy of the write end after making the read end its standard input.
    // If execl fails, _exit gives 127 without running the test program's exit handlers, and 127
    // cannot be taken for the expected 2.
    if (pid == 0) {
        ::dup2(p[0], 0);
        ::close(p[1]);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execl(BATSIFT_BINARY, BATSIFT_BINARY, "calls", "/dev/stdin", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(p[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(p[1]);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 2);
}

// d.file would give a path that starts with the folder, so the test changes into the folder to
// pass a name that really starts with a hyphen. The "--" ends the options; without it the name
// would be read as one.
TEST(Sources, NamesBeginningWithAHyphen) {
    TempDir d;
    writeSource(d.file("-rec.raw"), B, 3, {1});
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(d.path().c_str()), 0);
    Outcome r = run({"scan", "--block-size", std::to_string(B), "--", "-rec.raw"});
    Outcome missing = run({"calls", "--", "-none.raw"});
    // The working directory is shared by the whole process, so it is restored before either
    // outcome is checked.
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(r.status, 0) << r.err;
    // Without -o the files go to the current folder, shown as ".".
    EXPECT_NE(r.out.find("1 file written to .;"), std::string::npos) << r.out;
    EXPECT_EQ(missing.status, 2);
    // The name is opened with "./" in front, so the message shows a path that cannot be mistaken
    // for an option.
    EXPECT_NE(missing.err.find("cannot open ./-none.raw"), std::string::npos) << missing.err;
}

TEST(Sources, ARealFaultyBlockDeviceCostsOnlyItsBadSectors) {
#ifndef FAULTY_DISK_BINARY
    GTEST_SKIP() << "built without FUSE (libfuse3-dev)";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and FUSE mounts need root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    TempDir d;
    ::mkdir(d.file("mnt").c_str(), 0755);
    ::mkdir(d.file("out").c_str(), 0755);
    std::vector<int16_t> src = writeSource(d.file("card.img"), B, 6, {1, 2, 4});
    // With blocks of 462848 bytes the bad range is 467968-468992. It lies inside one 4096-byte
    // page that starts at 466944, so good sectors on both sides of it share that page and must
    // still be saved.
    const uint64_t badStart = B + 10 * 512, badEnd = badStart + 1024;  // two sectors in block 1
    const std::string bad = std::to_string(badStart) + "-" + std::to_string(badEnd);
    const pid_t fuse = ::fork();
    if (fuse == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execl(FAULTY_DISK_BINARY, FAULTY_DISK_BINARY, d.file("card.img").c_str(), bad.c_str(),
                d.file("mnt").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The mount appears some time after the fork, so its file is polled for up to 200 * 10 ms = 2
    // s. If it never appears, losetup fails below and the test is skipped.
    for (int i = 0; i < 200 && ::access(d.file("mnt/disk").c_str(), R_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Unmounting comes before the signal, and waitpid then reaps the helper, also when it has
    // already ended by itself.
    auto unmount = [&] {
        std::system(("umount '" + d.file("mnt") + "' 2>/dev/null").c_str());
        ::kill(fuse, SIGTERM);
        ::waitpid(fuse, nullptr, 0);
    };
    std::string loop;
    if (FILE* p = ::popen(("losetup -f --show '" + d.file("mnt/disk") + "' 2>/dev/null").c_str(), "r")) {
        char buf[128] = {};
        if (std::fgets(buf, sizeof buf, p)) loop = buf;
        ::pclose(p);
    }
    while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
    if (loop.empty()) {
        unmount();
        GTEST_SKIP() << "no FUSE mount or loop device could be made here";
    }
    Outcome o = runProgram({"scan", loop, "-o", d.file("out"), "--block-size", std::to_string(B)});
    // The loop device has to be released before the unmount, since it keeps the file on that mount
    // open.
    std::system(("losetup -d " + loop).c_str());
    unmount();
    // The status is 1 although both files were written, so a script can tell that part of the
    // source was unreadable.
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("read error at byte " + std::to_string(badStart)), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("unreadable: bytes " + bad), std::string::npos) << o.out;
    // Block 1 and 2 are saved whole but for the two bad sectors.
    std::vector<std::string> files = d.list("out");
    ASSERT_EQ(files.size(), 2u);
    bool found = false;
    for (const std::string& n : files) {
        std::vector<uint8_t> got = readFile(d.file("out/" + n));
        // Blocks 1 and 2 are neighbours and share a file of 2 * B bytes; the file of block 4 is
        // half that size and is passed over.
        if (got.size() != 2 * B) continue;
        found = true;
        const uint8_t* want = reinterpret_cast<const uint8_t*>(src.data()) + B;
        for (uint64_t i = 0; i < got.size(); ++i) {
            // The saved file starts at source byte B, so index i stands for source byte B + i. The
            // bad sectors are therefore at indices 5120 to 6143 and must read as zeros, so that
            // everything after them keeps its place.
            const uint64_t at = B + i;
            const bool lost = at >= badStart && at < badEnd;
            if (lost ? got[i] != 0 : got[i] != want[i]) {
                ADD_FAILURE() << "byte " << at << (lost ? " should be zero" : " should be kept");
                break;
            }
        }
    }
    EXPECT_TRUE(found) << "the file of blocks 1-2";
#endif
}

TEST(Sources, ABlockSizeWhoseBuffersCannotBeHadIsAClearError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit this test sets";
#else
    TempDir d;
    writeSource(d.file("src.raw"), B, 2, {});
    // 1 GiB blocks under a 2 GB address-space limit: 15 of them cannot be had.
    const std::string cmd = "ulimit -v 2000000; '" BATSIFT_BINARY "' calls '" + d.file("src.raw") +
                            "' --block-size 1073741824 2>&1 >/dev/null";
    std::string err;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) err += buf;
    const int st = ::pclose(p);
    // If the program dies by a signal, the shell either dies with it or exits with a status above
    // 128, so one of these two checks fails in either case.
    ASSERT_TRUE(WIFEXITED(st)) << "ended by a signal (an abort?): " << err;
    EXPECT_EQ(WEXITSTATUS(st), 2) << err;
    EXPECT_NE(err.find("cannot allocate the buffers for blocks of 1073741824 bytes"), std::string::npos) << err;
#endif
}

TEST(FailedWrites, AScanStoppedByAFullDiskSaysWhereToGoOnAndNothingElse) {
    TempDir d;
    ::mkdir(d.file("out").c_str(), 0755);
    writeSource(d.file("src.raw"), B, 8, {1, 2, 5});
    // The limit object lives only inside the lambda, so the checks below run without it.
    Outcome r = [&] {
        FileSizeLimit limit(4096);  // below one block: a full disk
        return run({"scan", d.file("src.raw"), "-o", d.file("out"), "--block-size", std::to_string(B), "--jobs", "1"});
    }();
    EXPECT_EQ(r.status, 1);
    // The end of the range is exclusive: block 1 starts at 462848 and block 2 ends before 3 *
    // 462848 = 1388544. Skipping 1 block on the next run leaves out only block 0, so the unsaved
    // file is tried again.
    EXPECT_NE(r.err.find("source bytes 462848-1388544 (blocks 1-2) not saved"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("continue with --skip-blocks 1"), std::string::npos) << r.err;
    // It stopped; the source did not shrink (a walk that stopped early once said it had).
    EXPECT_EQ(r.err.find("shrank"), std::string::npos) << r.err;
    EXPECT_TRUE(d.list("out").empty());
}

// A call table on a full disk once ended in a cut row, said nothing of where
// to go on, and was left under its name (0 bytes when nothing fitted): now it
// ends with a whole row, the walk stops saying which blocks' rows it holds,
// and the table is set aside as TABLE.incomplete.
TEST(FailedWrites, ACallTableOnAFullDiskEndsWithAWholeRowAndSaysWhereToGoOn) {
    TempDir d;
    std::set<int> calls;
    for (int b = 0; b < 30; ++b) {
        // Every third block is left without a call, so 20 of the 30 blocks have one and block
        // numbers in the table have gaps.
        if (b % 3 != 2) calls.insert(b);
    }
    writeSource(d.file("src.raw"), B, 30, calls);
    const std::string bs = std::to_string(B);
    ASSERT_EQ(run({"calls", d.file("src.raw"), "--block-size", bs, "--calls", d.file("whole.csv")}).status, 0);
    const std::vector<uint8_t> wholeBytes = readFile(d.file("whole.csv"));
    const std::string whole(wholeBytes.begin(), wholeBytes.end());
    // The table must be long enough for half of it to hold the header and some rows, or the cut
    // below would prove nothing.
    ASSERT_GT(whole.size(), 2000u);
    const Outcome cut = [&] {
        FileSizeLimit limit(whole.size() / 2);  // the disk fills half way through the table
        return run({"calls", d.file("src.raw"), "--block-size", bs, "--calls", d.file("cut.csv"), "--jobs", "2"});
    }();
    EXPECT_EQ(cut.status, 1) << cut.err;
    EXPECT_FALSE(std::ifstream(d.file("cut.csv")).good()) << "no table under its name";
    const std::vector<uint8_t> keptBytes = readFile(d.file("cut.csv.incomplete"));
    const std::string kept(keptBytes.begin(), keptBytes.end());
    ASSERT_FALSE(kept.empty()) << cut.err;
    EXPECT_NE(cut.err.find("it is kept as " + d.file("cut.csv.incomplete")), std::string::npos) << cut.err;
    // rfind with position 0 can match only at the start, so this asks whether kept is a prefix of
    // whole. It also requires the rows of two jobs to come in the same order as in the full run.
    EXPECT_EQ(whole.rfind(kept, 0), 0u) << "the rows written are the table's first rows";
    EXPECT_EQ(kept.back(), '\n') << "no cut row";
    EXPECT_LT(kept.size(), whole.size());
    const size_t at = cut.err.find("continue with --skip-blocks ");
    ASSERT_NE(at, std::string::npos) << cut.err;
    // The searched text is 28 characters long, so this starts at the number; stoull stops at the
    // first character that is not a digit.
    const uint64_t from = std::stoull(cut.err.substr(at + 28));
    // The block column of a row (source,file,block,...).
    auto blockOf = [](const std::string& row) {
        // Finds the second comma and takes the text up to the third: in "s,f,7,x" a is 4 and the
        // result is 7.
        const size_t a = row.find(',', row.find(',') + 1) + 1;
        return std::stoull(row.substr(a, row.find(',', a) - a));
    };
    std::istringstream rows(kept.substr(kept.find('\n') + 1));
    for (std::string row; std::getline(rows, row);) EXPECT_LT(blockOf(row), from) << row;
    // The first row missing from the kept table. With the loop above it shows that the restart
    // point splits the table exactly, so going on from there neither loses a row nor repeats one.
    const std::string next = whole.substr(kept.size(), whole.find('\n', kept.size()) - kept.size());
    EXPECT_GE(blockOf(next), from) << "every row of the blocks before " << from << " is in the table";

    // Not even the header fits: nothing was done, nothing is left.
    const Outcome none = [&] {
        FileSizeLimit limit(10);
        return run({"calls", d.file("src.raw"), "--block-size", bs, "--calls", d.file("none.csv")});
    }();
    EXPECT_EQ(none.status, 2) << none.err;
    EXPECT_NE(none.err.find("cannot write the call table " + d.file("none.csv")), std::string::npos) << none.err;
    // whole.csv.json goes with the finished table; neither failed run may leave such a file, nor
    // anything called none.csv.
    EXPECT_EQ(d.list(), (std::vector<std::string>{"cut.csv.incomplete", "src.raw", "whole.csv", "whole.csv.json"}));
}
