// Interrupted walks: signals to the real program, what a stopped or killed run
// leaves (whole files, the table, where to go on) and what a rerun writes.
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
