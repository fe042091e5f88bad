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
#include "tests/Sources.h"

using namespace batsift;
using namespace batsift::test;

namespace {

constexpr uint64_t B = 462848;

// Runs the program with args; stdout goes to outFd (or a pipe that is read).
// How the program is started, besides its arguments.
struct ProgramStart {
    // The program takes every file system as one without O_TMPFILE (FAT,
    // NFS), through its test seam.
    bool namedTemporaries = false;
    // A signal the program starts with ignored (as under nohup).
    int ignored = 0;
};
Outcome runProgram(const std::vector<std::string>& args, int outFd = -1, std::function<void(pid_t)> whileRunning = {},
                   ProgramStart start = {}) {
    int outPipe[2], errPipe[2];
    EXPECT_EQ(::pipe(outPipe), 0);
    EXPECT_EQ(::pipe(errPipe), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (start.namedTemporaries) ::setenv("BATSIFT_TEST_NO_O_TMPFILE", "1", 1);
        ::dup2(outFd >= 0 ? outFd : outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        if (start.ignored) ::signal(start.ignored, SIG_IGN);
        std::vector<char*> argv{const_cast<char*>(BATSIFT_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(BATSIFT_BINARY, argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (whileRunning) whileRunning(pid);
    auto drain = [](int fd) {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return s;
    };
    Outcome o;
    o.out = drain(outPipe[0]);
    o.err = drain(errPipe[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return o;
}

// The blocks of every file in folder, each as its bytes (the files are blocks back to back).
std::multiset<std::vector<uint8_t>> blocksIn(const TempDir& d, const std::string& folder) {
    std::multiset<std::vector<uint8_t>> blocks;
    for (const std::string& name : d.list(folder)) {
        std::vector<uint8_t> bytes = readFile(d.file(folder + "/" + name));
        EXPECT_EQ(bytes.size() % B, 0u) << name << " is not whole blocks";
        for (size_t i = 0; i + B <= bytes.size(); i += B) blocks.emplace(bytes.begin() + i, bytes.begin() + i + B);
    }
    return blocks;
}

// A source like writeSource's whose blocks with calls differ from those of
// other seeds (a DC level would not do: the detector removes it).
void writeMarkedSource(const std::string& path, int blocks, const std::set<int>& calls, int16_t seed) {
    std::vector<int16_t> all;
    for (int b = 0; b < blocks; ++b) {
        std::vector<int16_t> s = blockSamples(B, calls.count(b) > 0);
        s[100] = static_cast<int16_t>(s[100] + seed + b);
        all.insert(all.end(), s.begin(), s.end());
    }
    writeFile(path, all.data(), all.size() * 2);
}

std::map<std::string, std::vector<uint8_t>> filesIn(const TempDir& d, const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const std::string& name : d.list(folder)) files[name] = readFile(d.file(folder + "/" + name));
    return files;
}

}  // namespace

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
    std::multiset<std::vector<uint8_t>> want = blocksIn(d, "a"), b = blocksIn(d, "b");
    want.insert(b.begin(), b.end());
    EXPECT_EQ(blocksIn(d, "out"), want);
    // A repeated scan finds its files there and writes nothing new.
    const auto before = filesIn(d, "out");
    Outcome again = scan("one.raw", "out");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("2 files written to " + d.file("out") + " (2 of them already there)"), std::string::npos)
        << again.out;
    EXPECT_EQ(filesIn(d, "out"), before);
}

TEST(NoReplace, TwoScansAtOnceIntoOneFolderLoseNothing) {
    TempDir d;
    ::mkdir(d.file("out").c_str(), 0755);
    std::set<int> calls;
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
    std::thread t([&] { other = runProgram(args("two.raw")); });
    Outcome one = runProgram(args("one.raw"));
    t.join();
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(d.list("out").size(), 40u);
    EXPECT_EQ(blocksIn(d, "out").size(), 40u);
}

TEST(NoReplace, NewFilesFollowTheUmaskAndTemporaryNamesStayShort) {
    // Without a name, and under a temporary one (a file system without O_TMPFILE).
    for (bool named : {false, true}) {
        TempDir d;
        std::vector<std::string> temporaries;
        setNamedTemporariesOnly(named);
        setTemporaryFileHook([&](const std::string& name) { temporaries.push_back(name); });
        const mode_t old = ::umask(027);
        const std::string bytes = "abc";
        NewFileResult r = writeNewFile(
            d.path(), [](uint64_t c) { return std::string(240, 'p') + "-" + std::to_string(c) + ".raw"; }, 0,
            {ConstBytes{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}});
        ::umask(old);
        setNamedTemporariesOnly(false);
        setTemporaryFileHook({});
        ASSERT_TRUE(r.ok) << r.error;
        struct stat st {};
        ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(d.list().size(), 1u) << "no temporary file beside it";
        ASSERT_EQ(temporaries.size(), named ? 1u : 0u);
        if (named) {
            EXPECT_LE(temporaries[0].size(), 40u) << temporaries[0];
        }
    }
}

TEST(Interruption, AStoppedScanKeepsWholeFilesTheTableAndWhereToGoOn) {
    TempDir d;
    for (const char* f : {"part", "whole"}) ::mkdir(d.file(f).c_str(), 0755);
    std::set<int> calls = {1, 2, 3, 6, 7, 9, 12, 13, 14, 15, 18};
    writeSource(d.file("src.raw"), B, 20, calls, 9);
    const std::string bs = std::to_string(B);
    // SIGINT once the walk has handled block 7 (blocks 6-7 are pending then).
    Outcome first = runHooked({"scan", d.file("src.raw"), "-o", d.file("part"), "--block-size", bs, "--jobs", "2",
                         "--calls", d.file("part1.csv")},
                        [](const RunStats& st) {
                            if (st.blocksRead == 8) ::kill(::getpid(), SIGINT);
                        });
    EXPECT_EQ(first.status, 130) << first.err;
    const size_t at = first.err.find("continue with --skip-blocks ");
    ASSERT_NE(at, std::string::npos) << first.err;
    const std::string skip = first.err.substr(at + 28, first.err.find_first_not_of("0123456789", at + 28) - at - 28);
    EXPECT_GE(std::stoi(skip), 8);
    EXPECT_LE(std::stoi(skip), 11);
    for (const std::string& n : d.list("part")) EXPECT_NE(n[0], '.') << "temporary file left: " << n;
    // The table holds the rows of the blocks measured so far.
    std::vector<uint8_t> table = readFile(d.file("part1.csv"));
    EXPECT_GE(std::count(table.begin(), table.end(), '\n'), 1 + 5);
    // Continuing from there saves, over both parts, the blocks of an uninterrupted scan.
    Outcome second = run({"scan", d.file("src.raw"), "-o", d.file("part"), "--block-size", bs, "--skip-blocks", skip,
                          "--calls", d.file("part2.csv")});
    ASSERT_EQ(second.status, 0) << second.err;
    ASSERT_EQ(run({"scan", d.file("src.raw"), "-o", d.file("whole"), "--block-size", bs}).status, 0);
    EXPECT_EQ(blocksIn(d, "part"), blocksIn(d, "whole"));
    EXPECT_EQ(blocksIn(d, "whole").size(), calls.size());
}

TEST(Interruption, SignalsToTheProgramStopItTidily) {
    TempDir d;
    std::set<int> calls;
    for (int b = 0; b < 400; ++b) calls.insert(b);
    writeSource(d.file("src.raw"), B, 400, calls);
    struct Row {
        int signal;
        int times;
        int status;
        bool namedTemporaries;  // as on a file system without O_TMPFILE
    };
    int n = 0;
    for (Row row : {Row{SIGTERM, 1, 143, false}, Row{SIGHUP, 1, 129, false}, Row{SIGINT, 2, 130, false},
                    Row{SIGINT, 1, 130, true}, Row{SIGINT, 2, 130, true}}) {
        const std::string out = "out" + std::to_string(n++);
        ::mkdir(d.file(out).c_str(), 0755);
        Outcome o = runProgram({"scan", d.file("src.raw"), "-o", d.file(out), "--block-size", std::to_string(B)}, -1,
                               [&](pid_t pid) {
                                   // Once the first file is there, the walk is well under way.
                                   for (int i = 0; i < 2000 && d.list(out).empty(); ++i) {
                                       std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                   }
                                   for (int i = 0; i < row.times; ++i) ::kill(pid, row.signal);
                               },
                               ProgramStart{.namedTemporaries = row.namedTemporaries});
        EXPECT_EQ(o.status, row.status) << o.err;
        for (const std::string& name : d.list(out)) {
            EXPECT_NE(name[0], '.') << "temporary file left: " << name;
            EXPECT_EQ(readFile(d.file(out + "/" + name)).size() % B, 0u) << name << " is cut";
        }
        if (row.times == 1) {
            EXPECT_NE(o.err.find("continue with --skip-blocks"), std::string::npos) << o.err;
        }
    }
}

// nohup, `trap '' HUP` and a script's background jobs start the program with
// signals ignored; it used to catch them anyway (nohup'd scans ended on logout).
TEST(Interruption, ASignalIgnoredAtTheStartStaysIgnored) {
    TempDir d;
    std::set<int> calls;
    for (int b = 0; b < 120; ++b) calls.insert(b);
    writeSource(d.file("src.raw"), B, 120, calls);
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        const std::string out = "out" + std::to_string(sig);
        ::mkdir(d.file(out).c_str(), 0755);
        bool sentWhileRunning = false;
        const Outcome o = runProgram(
            {"scan", d.file("src.raw"), "-o", d.file(out), "--block-size", std::to_string(B)}, -1,
            [&](pid_t pid) {
                for (int i = 0; i < 4000 && d.list(out).empty(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                std::string pidText, name, state;
                stat >> pidText >> name >> state;
                sentWhileRunning = state != "Z" && state != "";
                ::kill(pid, sig);
            },
            ProgramStart{.ignored = sig});
        EXPECT_TRUE(sentWhileRunning) << "the walk ended before the signal; the test shows nothing";
        EXPECT_EQ(o.status, 0) << strsignal(sig) << ": " << o.err;
        EXPECT_EQ(o.err.find("interrupted"), std::string::npos) << o.err;
        EXPECT_EQ(blocksIn(d, out).size(), calls.size()) << "every block with calls saved";
    }
}

TEST(OutputStreams, AFullDiskFailsAndAClosedPipeEndsQuietly) {
    TempDir d;
    writeSource(d.file("src.raw"), B, 30, {1, 5});
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "no /dev/full here";
    Outcome o = runProgram({"calls", d.file("src.raw"), "--block-size", std::to_string(B)}, full);
    ::close(full);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << o.err;

    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);  // nobody reads: `| head` that has quit
    Outcome closed = runProgram({"calls", d.file("src.raw"), "--block-size", std::to_string(B)}, p[1]);
    ::close(p[1]);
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
    EXPECT_NE(std::string(rec.begin(), rec.end()).find("\n" + d.file("src.raw") + ",stopped,"), std::string::npos)
        << std::string(rec.begin(), rec.end());
}

TEST(Sources, WhatAWalkCannotHandleIsRefusedAtTheStart) {
    TempDir d;
    writeSource(d.file("src.raw"), B, 2, {});
    ASSERT_EQ(::mkfifo(d.file("fifo").c_str(), 0600), 0);
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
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
    EXPECT_TRUE(d.list("out").empty());
    // An existing table is kept unless --force.
    writeFile(d.file("calls.csv"), "keep", 4);
    Outcome kept = run({"scan", d.file("src.raw"), "-o", d.file("out"), "--calls", d.file("calls.csv")});
    EXPECT_EQ(kept.status, 2);
    EXPECT_NE(kept.err.find("it exists (--force replaces it)"), std::string::npos) << kept.err;
    EXPECT_EQ(readFile(d.file("calls.csv")).size(), 4u);
    EXPECT_EQ(run({"scan", d.file("src.raw"), "-o", d.file("out"), "--calls", d.file("calls.csv"), "--force"}).status, 0);
    EXPECT_GT(readFile(d.file("calls.csv")).size(), 4u);
}

TEST(Sources, APipeOfTheProgramIsRefusedNotReadForEver) {
    TempDir d;
    writeSource(d.file("src.raw"), B, 2, {});
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The program reads its standard input, a pipe: `cat f | batsift calls /dev/stdin`.
    const pid_t pid = ::fork();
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

TEST(Sources, NamesBeginningWithAHyphen) {
    TempDir d;
    writeSource(d.file("-rec.raw"), B, 3, {1});
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(d.path().c_str()), 0);
    Outcome r = run({"scan", "--block-size", std::to_string(B), "--", "-rec.raw"});
    Outcome missing = run({"calls", "--", "-none.raw"});
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 file written to .;"), std::string::npos) << r.out;
    EXPECT_EQ(missing.status, 2);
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
    for (int i = 0; i < 200 && ::access(d.file("mnt/disk").c_str(), R_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
    std::system(("losetup -d " + loop).c_str());
    unmount();
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("read error at byte " + std::to_string(badStart)), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("unreadable: bytes " + bad), std::string::npos) << o.out;
    // Block 1 and 2 are saved whole but for the two bad sectors.
    std::vector<std::string> files = d.list("out");
    ASSERT_EQ(files.size(), 2u);
    bool found = false;
    for (const std::string& n : files) {
        std::vector<uint8_t> got = readFile(d.file("out/" + n));
        if (got.size() != 2 * B) continue;
        found = true;
        const uint8_t* want = reinterpret_cast<const uint8_t*>(src.data()) + B;
        for (uint64_t i = 0; i < got.size(); ++i) {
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
    ASSERT_TRUE(WIFEXITED(st)) << "ended by a signal (an abort?): " << err;
    EXPECT_EQ(WEXITSTATUS(st), 2) << err;
    EXPECT_NE(err.find("cannot allocate the buffers for blocks of 1073741824 bytes"), std::string::npos) << err;
#endif
}

TEST(FailedWrites, AScanStoppedByAFullDiskSaysWhereToGoOnAndNothingElse) {
    TempDir d;
    ::mkdir(d.file("out").c_str(), 0755);
    writeSource(d.file("src.raw"), B, 8, {1, 2, 5});
    Outcome r = [&] {
        FileSizeLimit limit(4096);  // below one block: a full disk
        return run({"scan", d.file("src.raw"), "-o", d.file("out"), "--block-size", std::to_string(B), "--jobs", "1"});
    }();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("source bytes 462848-1388544 (blocks 1-2) not saved"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("continue with --skip-blocks 1"), std::string::npos) << r.err;
    // It stopped; the source did not shrink (a walk that stopped early once said it had).
    EXPECT_EQ(r.err.find("shrank"), std::string::npos) << r.err;
    EXPECT_TRUE(d.list("out").empty());
}

TEST(Interruption, ASecondSignalRemovesTheTemporariesOfEveryWriter) {
    // The registry of temporary names had 8 places and passed over the rest
    // without a word: a second Ctrl-C left their files.
    TempDir d;
    for (const char* f : {"recs", "out"}) ::mkdir(d.file(f).c_str(), 0755);
    constexpr int kWriters = 12;
    for (int i = 0; i < kWriters; ++i) {
        writeMarkedSource(d.file("recs/r" + std::to_string(10 + i) + ".raw"), 2, {0}, static_cast<int16_t>(i));
    }
    // The command runs in a child, whose second signal ends it: as the program,
    // on a file system without O_TMPFILE, with every writer held inside its
    // temporary file until all of them are.
    const pid_t pid = ::fork();
    if (pid == 0) {
        setNamedTemporariesOnly(true);
        std::mutex mutex;
        std::condition_variable cv;
        int inside = 0;
        setTemporaryFileHook([&](const std::string&) {
            std::unique_lock<std::mutex> lock(mutex);
            if (++inside < kWriters) {
                // Bounded only so that a fault cannot hang the test: the writers stay until the end.
                cv.wait_for(lock, std::chrono::minutes(2), [] { return false; });
                ::_exit(3);
            }
            size_t temporaries = 0;
            for (const std::string& n : d.list("out")) temporaries += n.rfind(".bs-", 0) == 0;
            if (temporaries != kWriters) ::_exit(4);
            lock.unlock();
            ::raise(SIGINT);  // stops the walks tidily
            ::raise(SIGINT);  // ends the process at once
            ::_exit(5);
        });
        runBatsift({"scan", d.file("recs"), "-o", d.file("out"), "--block-size", std::to_string(B), "--jobs",
                    std::to_string(kWriters)});
        ::_exit(6);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 130) << "3: a writer waited in vain, 4: not every writer held a temporary file";
    EXPECT_EQ(d.list("out"), std::vector<std::string>{}) << "temporary files left";
}

TEST(Interruption, ALaterRunRemovesWhatAKilledRunLeftAndNothingElse) {
    TempDir d;
    for (const char* f : {"recs", "tbl"}) ::mkdir(d.file(f).c_str(), 0755);
    writeSource(d.file("recs/long.raw"), B, 200, {});
    // kill -9 while the table part is in the making, on a file system without
    // O_TMPFILE: it stays under its hidden temporary name.
    const std::vector<std::string> args{"calls", d.file("recs"), "--block-size", std::to_string(B), "--calls",
                                        d.file("tbl/part.csv"), "--manifest", d.file("tbl/m.json"), "--jobs", "1"};
    // The folder is watched from before the program starts, so that the kill
    // lands the moment the table part's temporary file appears.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, d.file("tbl").c_str(), IN_CREATE), 0);
    std::string left;
    Outcome killed = runProgram(
        args, -1,
        [&](pid_t pid) {
            alignas(inotify_event) char buf[4096];
            pollfd p{watch, POLLIN, 0};
            // Bounded only so that a fault cannot hang the test.
            while (left.empty() && ::poll(&p, 1, 60000) > 0) {
                const ssize_t n = ::read(watch, buf, sizeof buf);
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                    if (e->len > 0 && std::string(e->name).rfind(".bs-", 0) == 0) {
                        ::kill(pid, SIGKILL);
                        left = e->name;
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
            ::kill(pid, SIGKILL);
        },
        ProgramStart{.namedTemporaries = true});
    ::close(watch);
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    ASSERT_FALSE(left.empty()) << "the table part never showed";
    // Temporary names of other writers: this process stands for a batsift still
    // running, the others for another machine sharing the folder and for the
    // names of earlier versions, which cannot tell whether their writer runs.
    // Names: ".bs-" + 6 characters of the machine + 4 of its boot + "-PID-START-N".
    const std::string running = temporaryNameOf(::getpid(), 123);
    ASSERT_FALSE(running.empty());
    std::string otherMachine = running;
    otherMachine[4] = otherMachine[4] == 'z' ? 'y' : 'z';
    std::string earlierBoot = left;
    earlierBoot[10] = earlierBoot[10] == 'z' ? 'y' : 'z';
    const std::vector<std::string> kept = {running, otherMachine, ".bs-k2j4a9x0", ".bs-notes"};
    for (const std::string& n : kept) writeFile(d.file("tbl/" + n), "x", 1);
    writeFile(d.file("tbl/" + earlierBoot), "x", 1);

    Outcome again = run(args);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("batsift: removed 2 unfinished files of an earlier run that was killed: "),
              std::string::npos)
        << again.err;
    for (const std::string& n : {left, earlierBoot}) {
        EXPECT_NE(again.err.find(d.file("tbl/" + n)), std::string::npos) << again.err;
    }
    std::vector<std::string> want = kept;
    want.push_back("m.json");
    want.push_back("part.csv");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(d.list("tbl"), want);
}

TEST(Interruption, RerunningAndContinuingWriteEveryBlockOnce) {
    // A rerun after an interrupted folder walk wrote the group cut short by the
    // interruption again, in a longer group of another name.
    TempDir d;
    for (const char* f : {"recs", "out"}) ::mkdir(d.file(f).c_str(), 0755);
    const std::set<int> calls = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11};
    int16_t seed = 1;
    for (const char* name : {"a.raw", "b.raw", "c.raw"}) {
        writeMarkedSource(d.file(std::string("recs/") + name), 12, calls, static_cast<int16_t>(40 * seed++));
    }
    const std::vector<std::string> args{"scan", d.file("recs"), "-o", d.file("out"), "--block-size",
                                        std::to_string(B), "--jobs", "1"};
    // Interrupted at the given block of the walks (counted over the recordings).
    auto interruptedAt = [&](int block) {
        int seen = 0;
        return runHooked(args, [&, block](const RunStats&) {
            if (++seen == block) ::raise(SIGINT);
        });
    };
    Outcome first = interruptedAt(4);  // in a.raw, in its group of blocks 1-8
    ASSERT_EQ(first.status, 130) << first.err;
    Outcome second = interruptedAt(12 + 5);  // the same command again, stopped in b.raw
    ASSERT_EQ(second.status, 130) << second.err;
    // "b.raw: stopped at byte N (block N), ... continue it with --skip-blocks N"
    const std::string line = "b.raw: stopped at byte ";
    const std::string cont = "continue it with --skip-blocks ";
    const size_t at = second.err.find(line);
    ASSERT_NE(at, std::string::npos) << second.err;
    const size_t c = second.err.find(cont, at);
    ASSERT_NE(c, std::string::npos) << second.err;
    ASSERT_EQ(second.err.find('\n', at), second.err.find('\n', c)) << second.err;
    const std::string skip = second.err.substr(c + cont.size(), second.err.find_first_not_of("0123456789", c + cont.size()) - c - cont.size());
    ASSERT_FALSE(skip.empty()) << second.err;
    // b.raw continued from the value printed, then the whole command to its end.
    Outcome third = run({"scan", d.file("recs/b.raw"), "-o", d.file("out"), "--block-size", std::to_string(B),
                         "--skip-blocks", skip, "--prefix", "b"});
    ASSERT_EQ(third.status, 0) << third.err;
    Outcome last = run(args);
    ASSERT_EQ(last.status, 0) << last.err;
    // Every block with calls of every recording is in exactly one file.
    std::multiset<std::vector<uint8_t>> want;
    for (const char* name : {"a.raw", "b.raw", "c.raw"}) {
        TempDir alone;
        ::mkdir(alone.file("out").c_str(), 0755);
        ASSERT_EQ(run({"scan", d.file(std::string("recs/") + name), "-o", alone.file("out"), "--block-size",
                       std::to_string(B)})
                      .status,
                  0);
        std::multiset<std::vector<uint8_t>> blocks = blocksIn(alone, "out");
        want.insert(blocks.begin(), blocks.end());
    }
    ASSERT_EQ(want.size(), 3 * calls.size());
    const std::multiset<std::vector<uint8_t>> got = blocksIn(d, "out");
    EXPECT_EQ(got.size(), want.size()) << "blocks written twice, or not at all";
    EXPECT_TRUE(got == want) << "other blocks than an uninterrupted walk's";
    // A rerun of a walk that ended writes nothing and finds every file.
    const auto before = filesIn(d, "out");
    Outcome rerun = run(args);
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(filesIn(d, "out"), before);
    const std::string files = std::to_string(before.size());
    EXPECT_NE(rerun.out.find(files + " files written to " + d.file("out") + " (" + files + " of them already there)"),
              std::string::npos)
        << rerun.out;
}

// A call table on a full disk once ended in a cut row, said nothing of where
// to go on, and was left under its name (0 bytes when nothing fitted): now it
// ends with a whole row, the walk stops saying which blocks' rows it holds,
// and the table is set aside as TABLE.incomplete.
TEST(FailedWrites, ACallTableOnAFullDiskEndsWithAWholeRowAndSaysWhereToGoOn) {
    TempDir d;
    std::set<int> calls;
    for (int b = 0; b < 30; ++b) {
        if (b % 3 != 2) calls.insert(b);
    }
    writeSource(d.file("src.raw"), B, 30, calls);
    const std::string bs = std::to_string(B);
    ASSERT_EQ(run({"calls", d.file("src.raw"), "--block-size", bs, "--calls", d.file("whole.csv")}).status, 0);
    const std::vector<uint8_t> wholeBytes = readFile(d.file("whole.csv"));
    const std::string whole(wholeBytes.begin(), wholeBytes.end());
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
    EXPECT_EQ(whole.rfind(kept, 0), 0u) << "the rows written are the table's first rows";
    EXPECT_EQ(kept.back(), '\n') << "no cut row";
    EXPECT_LT(kept.size(), whole.size());
    const size_t at = cut.err.find("continue with --skip-blocks ");
    ASSERT_NE(at, std::string::npos) << cut.err;
    const uint64_t from = std::stoull(cut.err.substr(at + 28));
    // The block column of a row (source,file,block,...).
    auto blockOf = [](const std::string& row) {
        const size_t a = row.find(',', row.find(',') + 1) + 1;
        return std::stoull(row.substr(a, row.find(',', a) - a));
    };
    std::istringstream rows(kept.substr(kept.find('\n') + 1));
    for (std::string row; std::getline(rows, row);) EXPECT_LT(blockOf(row), from) << row;
    const std::string next = whole.substr(kept.size(), whole.find('\n', kept.size()) - kept.size());
    EXPECT_GE(blockOf(next), from) << "every row of the blocks before " << from << " is in the table";

    // Not even the header fits: nothing was done, nothing is left.
    const Outcome none = [&] {
        FileSizeLimit limit(10);
        return run({"calls", d.file("src.raw"), "--block-size", bs, "--calls", d.file("none.csv")});
    }();
    EXPECT_EQ(none.status, 2) << none.err;
    EXPECT_NE(none.err.find("cannot write the call table " + d.file("none.csv")), std::string::npos) << none.err;
    EXPECT_EQ(d.list(), (std::vector<std::string>{"cut.csv.incomplete", "src.raw", "whole.csv", "whole.csv.json"}));
}
