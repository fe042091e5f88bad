// What the commands say of sources that end early or are passed over: cut
// recordings, a card that shrinks to nothing, folders with links and FIFOs,
// and a second Ctrl-C.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "tests/CommandRun.h"
#include "tests/Recordings.h"
#include "tests/Sources.h"

using namespace batsift;
using namespace batsift::test;

namespace {

// Block size in bytes, passed as --block-size in each run here, so the division by B further down
// turns a byte position into a block number: byte 925,696 is the start of block 2.
constexpr uint64_t B = 462848;
const std::string kB = std::to_string(B);

// Gives 0 when stat fails, so a missing file looks the same as an empty one.
uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Cuts the file to `percent` of its size.
void cut(const std::string& path, uint64_t percent) {
    // A failed ASSERT leaves only this function; the calling test goes on with the uncut file. The
    // product is divided last and rounds down to a whole byte.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(fileSize(path) * percent / 100)), 0);
}

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The number after `before` in text, or -1.
int64_t numberAfter(const std::string& text, const std::string& before) {
    // Uses the first match. stoll reads up to the first character that is not a digit, and throws
    // if no number follows the text, so -1 means only that the text is absent.
    const size_t at = text.find(before);
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(at + before.size()));
}

// The output of a shell command, its last newline dropped.
std::string shell(const std::string& command) {
    // Collects standard output only and drops the exit status. A command that fails without
    // printing gives an empty string, as does a failed popen, and callers test for that.
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

TEST(DamagedRecordings, CommandsWalkWhatIsThereAndGiveNoAdviceThatCannotWork) {
    // A cut FLAC said "continue with --skip-blocks 1", and that failed at once
    // with the same advice; a cut WAV was walked with exit 0 and no word.
    TempDir d;
    RecordingForm flac;
    flac.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    std::vector<int16_t> samples = callBlocks(6, {1, 4});
    // Adds a repeatable offset of -15 to 15 to each sample: -15 for i = 0, then 14 - 15 = -1 for i
    // = 1. FLAC packs constant stretches into almost nothing; with the offsets the bytes are
    // spread over the recording, so a cut by file size lands inside the audio.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(samples[i] + static_cast<int>(i * 7919 % 31) - 15);
    ASSERT_TRUE(writeRecording(d.file("cut.flac"), flac, samples));
    cut(d.file("cut.flac"), 80);
    Outcome all = run({"calls", d.file("cut.flac"), "--block-size", kB});
    EXPECT_EQ(all.status, 1);
    EXPECT_NE(all.err.find(d.file("cut.flac") + " is damaged or cut: cannot decode sample "), std::string::npos)
        << all.err;
    EXPECT_EQ(all.err.find("--skip-blocks"), std::string::npos) << "no advice that cannot work: " << all.err;
    // Blocks count from 0 and each gives one line, so N lines end with block N - 1: after 5 lines
    // the next run skips 4 and must report block 4 again. At least two lines are needed for it to
    // skip anything.
    const int64_t lines = static_cast<int64_t>(count(all.out, "\n"));
    ASSERT_GE(lines, 2);
    // Continuing at the block the cut runs through reads its decodable part.
    Outcome last = run({"calls", d.file("cut.flac"), "--block-size", kB, "--skip-blocks", std::to_string(lines - 1)});
    EXPECT_EQ(last.status, 1) << last.err;
    EXPECT_EQ(last.err.find("cannot seek"), std::string::npos) << last.err;
    EXPECT_NE(last.out.find("\"block\":" + std::to_string(lines - 1) + ","), std::string::npos) << last.out;

    RecordingForm wav;
    ASSERT_TRUE(writeRecording(d.file("cut.wav"), wav, callBlocks(5, {1, 4})));
    // Must be taken before the cut. The header keeps the old length, so the bytes removed are
    // exactly the shortfall the command has to name.
    const uint64_t whole = fileSize(d.file("cut.wav"));
    cut(d.file("cut.wav"), 80);
    const std::string missing = std::to_string(whole - fileSize(d.file("cut.wav"))) + " bytes shorter than its header says";
    ::mkdir(d.file("out").c_str(), 0755);
    Outcome scan = run({"scan", d.file("cut.wav"), "-o", d.file("out"), "--block-size", kB});
    EXPECT_EQ(scan.status, 1);
    EXPECT_NE(scan.err.find(d.file("cut.wav") + " is damaged or cut: " + missing), std::string::npos) << scan.err;
    EXPECT_NE(scan.out.find("damaged: " + missing), std::string::npos) << scan.out;
    // Four fifths of five blocks leaves about four, so the call in block 4 is lost with the end.
    ASSERT_EQ(d.list("out").size(), 1u) << "block 1 is saved";
    EXPECT_EQ(d.list("out")[0].rfind("cut-", 0), 0u);

    // In a folder the summary counts it.
    ::mkdir(d.file("recs").c_str(), 0755);
    ::mkdir(d.file("out2").c_str(), 0755);
    ASSERT_EQ(::rename(d.file("cut.wav").c_str(), d.file("recs/cut.wav").c_str()), 0);
    ASSERT_TRUE(writeRecording(d.file("recs/whole.wav"), wav, callBlocks(2, {1})));
    Outcome folder = run({"scan", d.file("recs"), "-o", d.file("out2"), "--block-size", kB});
    EXPECT_EQ(folder.status, 1);
    // A damaged recording still counts as walked; the damage shows in the brackets and in the exit
    // status.
    EXPECT_NE(folder.out.find("2 of 2 recordings walked (1 damaged): "), std::string::npos) << folder.out;
    EXPECT_NE(folder.out.find("damaged: " + missing + " of " + d.file("recs/cut.wav")), std::string::npos)
        << folder.out;
}

TEST(Shrinking, ASourceThatShrinksToNothingSaysWhereToContinue) {
    // A card whose size dropped to 0 mid-walk printed no continue value, as
    // the vanished card and the 8 MB give-up do.
    struct Row {
        const char* name;
        bool loopDevice;  // a real block device shrunk with losetup -c
    };
    for (Row row : {Row{"file", false}, Row{"loop device", true}}) {
        SCOPED_TRACE(row.name);
        TempDir d;
        ::mkdir(d.file("out").c_str(), 0755);
        writeSource(d.file("card.img"), B, 8, {1, 2});
        std::string source = d.file("card.img");
        if (row.loopDevice) {
            // Prints a note and goes on instead of using GTEST_SKIP, which would mark the whole
            // test as skipped although the plain file row has run.
            if (::geteuid() != 0) {
                std::printf("[  SKIPPED ] loop devices need root\n");
                continue;
            }
            source = shell("losetup -f --show '" + d.file("card.img") + "' 2>/dev/null");
            if (source.empty()) {
                std::printf("[  SKIPPED ] no loop device could be made here\n");
                continue;
            }
        }
        Outcome o = runHooked({"scan", source, "-o", d.file("out"), "--block-size", kB, "--jobs", "1"},
                              [&](const RunStats& st) {
                                  // Shrinks the source from inside the walk, once two blocks are
                                  // read. The file is truncated first, because losetup -c then
                                  // makes the loop device take up the new size of its backing
                                  // file.
                                  if (st.blocksRead != 2) return;
                                  EXPECT_EQ(::truncate(d.file("card.img").c_str(), 0), 0);
                                  if (row.loopDevice) {
                                      EXPECT_EQ(std::system(("losetup -c " + source).c_str()), 0);
                                  }
                              });
        // Detached before the checks, since a failing ASSERT leaves the test and would leave the
        // device attached.
        if (row.loopDevice) std::system(("losetup -d " + source).c_str());
        EXPECT_EQ(o.status, 1);
        const int64_t endedAt = numberAfter(o.err, "ended at byte ");
        // Also fails on the -1 that stands for a missing message. The division below rounds down,
        // so a block read only in part is walked again: ending at byte 1,000,000 gives
        // --skip-blocks 2.
        ASSERT_GE(endedAt, static_cast<int64_t>(2 * B)) << o.err;
        EXPECT_NE(o.err.find("continue with --skip-blocks " + std::to_string(endedAt / static_cast<int64_t>(B))),
                  std::string::npos)
            << o.err;
        // The blocks with calls read before it are saved.
        EXPECT_EQ(d.list("out").size(), 1u);
    }
}

TEST(FolderWalks, RF64IsWalkedAndWhatIsPassedOverIsNamed) {
    // .rf64 files were not walked; links to folders, dangling links and FIFOs
    // were passed over without a word.
    TempDir d;
    for (const char* f : {"recs", "elsewhere", "out"}) ::mkdir(d.file(f).c_str(), 0755);
    RecordingForm rf64;
    rf64.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_16;
    ASSERT_TRUE(writeRecording(d.file("recs/a.rf64"), rf64, callBlocks(2, {1})));
    RecordingForm wav;
    ASSERT_TRUE(writeRecording(d.file("recs/b.wav"), wav, callBlocks(1, {0})));
    ASSERT_TRUE(writeRecording(d.file("elsewhere/c.wav"), wav, callBlocks(1, {0})));
    ASSERT_EQ(::symlink(d.file("elsewhere/c.wav").c_str(), d.file("recs/c.wav").c_str()), 0);  // followed
    ASSERT_EQ(::symlink(d.file("elsewhere").c_str(), d.file("recs/night2").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent/night3", d.file("recs/night3").c_str()), 0);
    // Named like a recording, so it has to be reported. Opening a FIFO for reading normally waits
    // for a writer, so a walk that tried it would hang here.
    ASSERT_EQ(::mkfifo(d.file("recs/live.wav").c_str(), 0600), 0);
    writeFile(d.file("recs/notes.txt"), "x", 1);  // not a recording: no word
    ASSERT_EQ(::mkfifo(d.file("recs/fifo").c_str(), 0600), 0);  // nor this

    const std::vector<std::string> passed = {
        d.file("recs/live.wav") + ": not a regular file but a FIFO",
        d.file("recs/night2") + ": a symbolic link to a folder, not followed",
        d.file("recs/night3") + ": a symbolic link to nothing (/nonexistent/night3)",
    };
    Outcome scan = run({"scan", d.file("recs"), "-o", d.file("out"), "--block-size", kB});
    EXPECT_EQ(scan.status, 1) << "something under the folder was not read";
    // a.rf64 has two blocks, b.wav and the linked c.wav one each: four blocks, with one call block
    // per recording.
    EXPECT_NE(scan.out.find("3 of 3 recordings walked (3 passed over): 4 blocks read, 3 with calls"), std::string::npos)
        << scan.out;
    for (const std::string& p : passed) {
        EXPECT_NE(scan.out.find("passed over: " + p + "\n"), std::string::npos) << scan.out;
        EXPECT_NE(scan.err.find("passed over " + p + "\n"), std::string::npos) << scan.err;
    }
    EXPECT_EQ(scan.out.find("notes.txt"), std::string::npos);
    EXPECT_EQ(scan.out.find("fifo:"), std::string::npos);
    // c appears once, through the link to the file. Following night2 as well would walk the same
    // recording twice.
    EXPECT_EQ(d.list("out"), (std::vector<std::string>{"a-100-00000.wav", "b-100-00000.wav", "c-100-00000.wav"}));

    Outcome calls = run({"calls", d.file("recs"), "--block-size", kB, "--csv"});
    EXPECT_EQ(calls.status, 1);
    EXPECT_NE(calls.out.find("\n" + d.file("recs/a.rf64") + ","), std::string::npos) << calls.out;
    EXPECT_NE(calls.err.find("3 entries of the folder passed over, not walked"), std::string::npos) << calls.err;
}

TEST(Interruption, ASecondSignalSaysWhatItLeft) {
    // A second Ctrl-C ended the program without a word.
    TempDir d;
    ::mkdir(d.file("out").c_str(), 0755);
    writeSource(d.file("src.raw"), B, 8, {1, 2, 3, 4});
    int errPipe[2];
    ASSERT_EQ(::pipe(errPipe), 0);
    // The run has to end its whole process, so it gets a child. Status 99 means the run returned
    // in spite of the signals, and _exit keeps the child from going on with the test or removing
    // the shared folder.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(errPipe[1], 2);
        ::close(errPipe[0]);
        // After block 2 is measured, blocks 1-2 wait to be written: two
        // SIGINTs end the program there.
        runHooked({"scan", d.file("src.raw"), "-o", d.file("out"), "--block-size", kB, "--jobs", "1"},
                  [](const RunStats& st) {
                      // raise returns only after the handler has run, so the second signal arrives
                      // when the first has been handled.
                      if (st.blocksRead != 3) return;
                      ::raise(SIGINT);
                      ::raise(SIGINT);
                  });
        ::_exit(99);
    }
    ::close(errPipe[1]);
    std::string err;
    char buf[512];
    // Reads until the child's end of the pipe closes, which works only because the parent has
    // closed its own write end. Waiting for the child first could block both if its output filled
    // the pipe.
    for (ssize_t n; (n = ::read(errPipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    ::close(errPipe[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    // 128 plus SIGINT's number 2, the shell convention, but as a normal exit and not as death by
    // signal.
    EXPECT_EQ(WEXITSTATUS(st), 130);
    EXPECT_NE(err.find("batsift: second SIGINT: ended at once"), std::string::npos) << err;
    // Three blocks were read, but blocks 1 and 2 were not yet written, so continuing at 3 would
    // lose their calls.
    EXPECT_NE(err.find("continue with --skip-blocks 1\n"), std::string::npos) << err;
    EXPECT_EQ(count(err, "\n"), 1u) << "one line: " << err;
    EXPECT_TRUE(d.list("out").empty()) << "nothing was written, and no temporary file is left";
}
