// The run's block logic: grouping into files, names, percent, saving, faults.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "run/AnalysisRun.h"
#include "run/BlockWalk.h"
#include "files/OutputFiles.h"
#include "tests/Sources.h"

using namespace batsift;
using namespace batsift::test;

namespace {

// Block size in bytes for these tests, the size blockSizeForIndex gives for index 0. It is exactly
// 904 sectors of 512 bytes, so block offsets divide evenly into sector numbers, and it holds
// 231424 16-bit samples.
constexpr uint64_t kSmall = 462848;

// The run is built on the store, so the store must be declared before it, and destruction in
// reverse order then ends the run while the store and the folder still exist. The run writes to
// "out" inside the temporary folder, but the fixture does not create it: a test that expects files
// makes it first, and one that leaves it out gets failing writes.
struct RunFixture {
    TempDir dir;
    MemorySettingsStore store;
    AnalysisRun run{store};
    WalkReporter quiet;

    RunFixture() { store.setFloat("zfthreshold", 1.5f); }
    // An ASSERT in a helper returns from the helper, not from the test, so a failed start is
    // reported and the test body still goes on.
    void start(const std::string& source, uint64_t blockSize = kSmall, int64_t skip = 0) {
        std::string error;
        ASSERT_TRUE(run.start(source, blockSize, skip, dir.path() + "/out", "/home", &error)) << error;
    }
    void start(std::unique_ptr<BlockSource> source, uint64_t blockSize = kSmall) {
        std::string error;
        ASSERT_TRUE(run.start(std::move(source), blockSize, 0, dir.path() + "/out", "/home", &error)) << error;
    }
    WalkResult walk(unsigned jobs = 1) {
        WalkSettings ws;
        ws.jobs = jobs;
        return walkSource(run, store, ws, quiet);
    }
};

}  // namespace

// The middle part of the name is position * 100 / fileSize, rounded to a whole number with halves
// going to the even neighbour. The counter is padded to five digits, and a size of zero gives 0
// instead of a division by zero.
TEST(OutputNames, PercentCounterAndPrefix) {
    struct Row {
        std::string prefix;
        uint64_t position, fileSize, counter;
        std::string name;
    };
    const Row rows[] = {
        {"P", 6 * kSmall, 10 * kSmall, 0, "P-60-00000.raw"},
        {"P", 1, 8, 3, "P-12-00003.raw"},        // 12.5 rounds to even
        {"P", 3, 8, 3, "P-38-00003.raw"},        // 37.5 rounds to even
        {"", 996, 1000, 1, "-100-00001.raw"},    // 99.6
        {"x", 20, 10, 123456, "x-200-123456.raw"},  // beyond 100 %; counter never cut
        {"z", 5, 0, 0, "z-0-00000.raw"},         // nothing to analyse
    };
    for (const Row& r : rows) EXPECT_EQ(outputFileName(r.prefix, r.position, r.fileSize, r.counter), r.name);
}

TEST(OutputNames, DefaultFolder) {
    EXPECT_EQ(defaultOutputPath("/dev/disk4", "/home/u"), "/home/u");
    EXPECT_EQ(defaultOutputPath("/devices/a.raw", "/home/u"), "/home/u");
    EXPECT_EQ(defaultOutputPath("/data/card/a.raw", "/home/u"), "/data/card");
    // A bare file name has no folder part, so the result is the current directory, not the home
    // folder.
    EXPECT_EQ(defaultOutputPath("a.raw", "/home/u"), ".");
}

TEST(RunBlocks, BlockSizeTable) {
    struct Row {
        int64_t index;
        uint64_t bytes;
    };
    // Each index from 0 to 3 doubles the size before it, from 462848 up to 3702784. An index
    // outside that range, below or above, falls back to the size of index 1, 925696.
    for (Row r : {Row{0, 462848}, {1, 925696}, {2, 1851392}, {3, 3702784}, {-1, 925696}, {4, 925696}}) {
        EXPECT_EQ(AnalysisRun::blockSizeForIndex(r.index), r.bytes) << r.index;
    }
}

// A group of neighbouring blocks with calls is written once the next block without calls has been
// read, and the name takes the read position at that moment. Blocks 3 and 4 are closed by block 5,
// so 6 of 10 blocks gives 60; block 7 is closed by block 8, which gives 90.
TEST(RunBlocks, WorkedExampleWritesTwoFilesOfCorrectedBlocks) {
    RunFixture f;
    ::mkdir(f.dir.file("out").c_str(), 0755);
    std::vector<int16_t> src = writeSource(f.dir.file("src.raw"), kSmall, 10, {3, 4, 7}, 100);
    f.run.setPrefix("P");
    f.start(f.dir.file("src.raw"));
    WalkResult r = f.walk();
    EXPECT_FALSE(r.writeFailed);
    EXPECT_EQ(r.stats.blocksRead, 10u);
    EXPECT_EQ(r.stats.blocksWithCalls, 3u);
    ASSERT_EQ(f.dir.list("out"), (std::vector<std::string>{"P-60-00000.raw", "P-90-00001.raw"}));
    std::vector<uint8_t> first = readFile(f.dir.file("out/P-60-00000.raw"));
    ASSERT_EQ(first.size(), 2 * kSmall);
    EXPECT_EQ(readFile(f.dir.file("out/P-90-00001.raw")).size(), kSmall);
    // The blocks as the detector left them: the DC level of 100 removed.
    const int16_t* s = reinterpret_cast<const int16_t*>(first.data());
    // Block 3 begins at byte 3 * kSmall; halving turns that into an index of 16-bit samples,
    // 694272.
    const size_t base = 3 * kSmall / 2;
    // Steps through both blocks of the file, comparing about 465 of its 462848 samples, so the
    // join between block 3 and block 4 is covered as well.
    for (size_t i = 0; i < first.size() / 2; i += 997) EXPECT_EQ(s[i], src[base + i] - 100) << i;
}

TEST(RunBlocks, GroupsLongerThanFifteenBlocksAreCut) {
    RunFixture f;
    ::mkdir(f.dir.file("out").c_str(), 0755);
    std::set<int> calls;
    // Twenty blocks in a row, 2 to 21, so the limit of 15 falls inside the group and a rest of 5
    // remains.
    for (int b = 2; b < 22; ++b) calls.insert(b);
    writeSource(f.dir.file("src.raw"), kSmall, 24, calls);
    f.start(f.dir.file("src.raw"));
    f.walk();
    // 15 blocks written when the 15th is appended (after block 16), 5 at block 22.
    std::vector<std::string> files = f.dir.list("out");
    ASSERT_EQ(files.size(), 2u);
    // The full group is written as soon as its last block, 16, is in, without waiting for a block
    // without calls: 17 of 24 blocks gives 71. The rest waits for block 22, and 23 of 24 gives 96.
    EXPECT_EQ(files[0], outputFileName("", 17 * kSmall, 24 * kSmall, 0));
    EXPECT_EQ(files[1], outputFileName("", 23 * kSmall, 24 * kSmall, 1));
    EXPECT_EQ(readFile(f.dir.file("out/" + files[0])).size(), 15 * kSmall);
    EXPECT_EQ(readFile(f.dir.file("out/" + files[1])).size(), 5 * kSmall);
}

TEST(RunBlocks, CallsInTheLastBlockAndSkippedBlocks) {
    {
        RunFixture f;
        ::mkdir(f.dir.file("out").c_str(), 0755);
        // With calls in the last block no later block closes the group, so the end of the walk has
        // to write it; the position is then the full size, hence 100.
        writeSource(f.dir.file("src.raw"), kSmall, 4, {3});
        f.start(f.dir.file("src.raw"));
        f.walk();
        EXPECT_EQ(f.dir.list("out"), (std::vector<std::string>{"-100-00000.raw"}));
    }
    {
        // Skip 2 of 4 blocks: percent is the absolute position over the bytes to analyse.
        RunFixture f;
        ::mkdir(f.dir.file("out").c_str(), 0755);
        writeSource(f.dir.file("src.raw"), kSmall, 4, {2});
        // Block numbers stay absolute, so block 2 is the first one read. When block 3 closes the
        // group the position is 4 blocks and the bytes to analyse are 2, which gives 200.
        f.start(f.dir.file("src.raw"), kSmall, 2);
        EXPECT_EQ(f.run.bytesToAnalyse(), 2 * kSmall);
        EXPECT_EQ(f.run.readPosition(), 2 * kSmall);
        f.walk();
        EXPECT_EQ(f.dir.list("out"), (std::vector<std::string>{"-200-00000.raw"}));
    }
    {
        // A source that is not a whole number of blocks: the short last block counts.
        RunFixture f;
        ::mkdir(f.dir.file("out").c_str(), 0755);
        std::vector<int16_t> s = blockSamples(kSmall, false);
        std::vector<int16_t> tail = blockSamples(kSmall, true);
        // 60000 samples are 120000 bytes, about a quarter of a block. The saved file must have
        // that length and not be padded to a whole block.
        s.insert(s.end(), tail.begin(), tail.begin() + 60000);
        writeFile(f.dir.file("src.raw"), s.data(), s.size() * 2);
        f.start(f.dir.file("src.raw"));
        WalkResult r = f.walk();
        EXPECT_EQ(r.stats.blocksRead, 2u);
        ASSERT_EQ(f.dir.list("out").size(), 1u);
        EXPECT_EQ(readFile(f.dir.file("out/" + f.dir.list("out")[0])).size(), 120000u);
    }
}

TEST(RunBlocks, ParallelWalkWritesTheSameFiles) {
    TempDir shared;
    std::set<int> calls = {0, 1, 5, 6, 7, 9};
    // The calls form three groups, 0-1, 5-7 and 9, so a parallel walk that handed blocks on out of
    // order would change the grouping, the names or the bytes.
    writeSource(shared.file("src.raw"), kSmall, 12, calls, 40);
    std::vector<std::vector<uint8_t>> contents[2];
    std::vector<std::string> names[2];
    for (int k = 0; k < 2; ++k) {
        // A new fixture per pass gives an empty folder and a counter starting at zero; otherwise
        // the names of the two passes could not be equal.
        RunFixture f;
        ::mkdir(f.dir.file("out").c_str(), 0755);
        f.start(shared.file("src.raw"));
        f.walk(k == 0 ? 1 : 4);
        names[k] = f.dir.list("out");
        for (const std::string& n : names[k]) contents[k].push_back(readFile(f.dir.file("out/" + n)));
    }
    EXPECT_EQ(names[0].size(), 3u);
    EXPECT_EQ(names[0], names[1]);
    EXPECT_EQ(contents[0], contents[1]);
}

TEST(RunBlocks, SavingReReadsTheBlockAsStored) {
    RunFixture f;
    ::mkdir(f.dir.file("out").c_str(), 0755);
    std::vector<int16_t> src = writeSource(f.dir.file("src.raw"), kSmall, 3, {1}, 100);
    f.start(f.dir.file("src.raw"));
    AnalysisRun::Read r = f.run.readNextBlock(f.quiet);
    // Two reads put the position after block 1, at 2 of 3 blocks, which is where the 67 in the
    // file names comes from.
    r = f.run.readNextBlock(f.quiet);  // block 1 on display
    // Measuring takes the DC level of 100 out of the block in memory. The saved file must still
    // contain it, which shows that saving reads the source again and does not write the measured
    // block.
    f.run.measure(r.block);
    WriteReport a = f.run.saveSelectedBlock(f.quiet);
    // Saving the same block twice moves the counter on, so the second file gets its own name and
    // does not replace the first.
    WriteReport b = f.run.saveSelectedBlock(f.quiet);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.path, f.dir.file("out/-67-00000.raw"));
    EXPECT_EQ(b.path, f.dir.file("out/-67-00001.raw"));
    std::vector<uint8_t> saved = readFile(a.path);
    ASSERT_EQ(saved.size(), kSmall);
    EXPECT_EQ(0, std::memcmp(saved.data(), reinterpret_cast<const uint8_t*>(src.data()) + kSmall, kSmall));
    // The extra reads for saving must leave the run's position alone, or the next block read would
    // be the wrong one.
    EXPECT_EQ(f.run.readPosition(), 2 * kSmall);
}

TEST(RunFaults, UnopenableSourceStartsNothing) {
    MemorySettingsStore store;
    AnalysisRun run(store);
    std::string error;
    EXPECT_FALSE(run.start("/nonexistent/card.raw", kSmall, 0, "", "/home", &error));
    EXPECT_NE(error.find("/nonexistent/card.raw"), std::string::npos);
    EXPECT_NE(error.find("No such file"), std::string::npos);
    EXPECT_FALSE(run.hasSource());
}

TEST(RunFaults, BadSectorsCostOnlyTheirOwnBytes) {
    // A bad sector used to throw the whole block away; now only its bytes are
    // lost: the block is read again piece by piece, measured and saved.
    RunFixture f;
    ::mkdir(f.dir.file("out").c_str(), 0755);
    std::vector<int16_t> src = writeSource(f.dir.file("src.raw"), kSmall, 6, {1, 2, 4});
    auto dev = FaultyDevice::fromFile(f.dir.file("src.raw"));
    // Works out as sector 1816, so the two bad sectors cover bytes 929792 to 930816.
    const uint64_t bad = (2 * kSmall + 4096) / 512;  // one sector inside block 2
    dev->badSectors = {bad, bad + 1, 6 * kSmall / 512 - 1};  // two in a row, and the card's last sector
    f.start(faultySource(std::move(dev), f.dir.file("src.raw")));
    WalkResult r = f.walk(2);
    // Three bad sectors give two ranges, because neighbouring ones are joined. The one in block 5
    // is still reported although that block has no calls and goes into no file.
    ASSERT_EQ(r.stats.unreadable.size(), 2u);
    EXPECT_EQ(r.stats.unreadable[0], (ByteRange{bad * 512, bad * 512 + 1024}));
    EXPECT_EQ(r.stats.unreadable[1], (ByteRange{6 * kSmall - 512, 6 * kSmall}));
    EXPECT_EQ(r.stats.blocksRead, 6u);
    EXPECT_EQ(r.stats.blocksWithCalls, 3u);
    // Lost bytes alone do not make a walk incomplete; the walk still reached the end of the
    // source.
    EXPECT_TRUE(r.complete());
    // Blocks 1-2 in one file, the bad bytes as zeros and every other byte kept.
    EXPECT_EQ(f.dir.list("out"), (std::vector<std::string>{"-100-00001.raw", "-67-00000.raw"}));
    std::vector<uint8_t> got = readFile(f.dir.file("out/-67-00000.raw"));
    ASSERT_EQ(got.size(), 2 * kSmall);
    // Byte i of the file is byte kSmall + i of the source, as the file starts with block 1. No DC
    // level is passed to writeSource here, so the saved blocks can be compared directly with the
    // source.
    const uint8_t* want = reinterpret_cast<const uint8_t*>(src.data()) + kSmall;
    for (uint64_t i = 0; i < got.size(); ++i) {
        const uint64_t at = kSmall + i;
        const bool lost = at >= bad * 512 && at < bad * 512 + 1024;
        if (lost ? got[i] != 0 : got[i] != want[i]) {
            ADD_FAILURE() << "byte " << at << (lost ? " should be zero" : " should be kept");
            // One wrong byte is enough to fail; going on could print a failure for nearly a
            // million bytes.
            break;
        }
    }
}

TEST(RunFaults, TransientFaultsAreRetriedAndAVanishedSourceEndsTheWalk) {
    {
        // A sector that fails twice and then reads: retried, nothing lost.
        RunFixture f;
        ::mkdir(f.dir.file("out").c_str(), 0755);
        writeSource(f.dir.file("src.raw"), kSmall, 3, {1});
        auto dev = FaultyDevice::fromFile(f.dir.file("src.raw"));
        // Sector 911, the eighth sector of block 1, which is the block with calls.
        dev->badSectors = {kSmall / 512 + 7};
        dev->transient = 2;
        f.start(faultySource(std::move(dev), f.dir.file("src.raw")));
        WalkResult r = f.walk();
        EXPECT_TRUE(r.stats.unreadable.empty());
        EXPECT_TRUE(r.complete());
    }
    {
        // The card is pulled in block 3 of 6: the walk stops there (it used to
        // read the same block again for ever), writes the pending block and says
        // where to continue.
        RunFixture f;
        ::mkdir(f.dir.file("out").c_str(), 0755);
        writeSource(f.dir.file("src.raw"), kSmall, 6, {2});
        auto dev = FaultyDevice::fromFile(f.dir.file("src.raw"));
        dev->goneFrom = 3 * kSmall + 1000;
        // Taken before the device is moved into the source, so that its read counters can be
        // looked at after the walk while the run still holds it.
        FaultyDevice* d = dev.get();
        f.start(faultySource(std::move(dev), f.dir.file("src.raw")));
        WalkResult r = f.walk(2);
        EXPECT_TRUE(r.gone);
        EXPECT_FALSE(r.complete());
        EXPECT_EQ(r.stats.blocksRead, 3u);
        // Blocks 0 to 2 were read, so the number of the first block not read is 3.
        EXPECT_EQ(r.continueFrom, 3u);
        ASSERT_EQ(r.stats.unreadable.size(), 1u);
        // The lost range starts at the beginning of block 3, not 1000 bytes in where the device
        // stops answering, and runs to the end of the source: a block cut off this way counts as
        // wholly unread.
        EXPECT_EQ(r.stats.unreadable[0], (ByteRange{3 * kSmall, 6 * kSmall}));
        EXPECT_EQ(f.dir.list("out").size(), 1u) << "block 2 is saved";
        EXPECT_LT(d->reads + d->pieceReads, 100) << "no endless retries";
    }
}

TEST(RunFaults, FailedWriteKeepsThePendingBlocks) {
    RunFixture f;
    writeSource(f.dir.file("src.raw"), kSmall, 4, {1});
    f.start(f.dir.file("src.raw"));  // the folder "out" does not exist
    WalkResult r = f.walk();
    ASSERT_TRUE(r.writeFailed);
    ASSERT_EQ(r.notSaved.size(), 1u);
    EXPECT_EQ(r.notSaved[0].sourceStart, kSmall);
    EXPECT_EQ(r.notSaved[0].sourceEnd, 2 * kSmall);
    EXPECT_NE(r.notSaved[0].error.find("No such file"), std::string::npos);
    // This is the first block that was not saved, not the place where reading stopped, so
    // continuing from here covers the lost group again.
    EXPECT_EQ(r.continueFrom, 1u);
    EXPECT_TRUE(f.run.hasPending());
    // Once the folder exists the kept blocks are written.
    ::mkdir(f.dir.file("out").c_str(), 0755);
    // Takes the job out of the run together with its samples. From here the test owns the only
    // handle it uses on them, and write() is given it by move.
    std::optional<FileJob> kept = f.run.takeFailedJob();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->data.length(), kSmall);
    WriteReport again = f.run.write(std::move(*kept), f.quiet);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(readFile(again.path).size(), kSmall);
}

TEST(RunFaults, FullDiskFailsTheWriteWithItsReason) {
    RunFixture f;
    ::mkdir(f.dir.file("out").c_str(), 0755);
    writeSource(f.dir.file("src.raw"), kSmall, 3, {1});
    f.start(f.dir.file("src.raw"));
    // The lambda bounds the life of the limit: it is gone again before the checks run, while the
    // walk and its writes happen wholly under it.
    WalkResult r = [&] {
        FileSizeLimit limit(4096);  // below one block: a full disk
        return f.walk();
    }();
    ASSERT_TRUE(r.writeFailed);
    ASSERT_FALSE(r.notSaved.empty());
    EXPECT_NE(r.notSaved[0].error.find("too large"), std::string::npos) << r.notSaved[0].error;
    EXPECT_TRUE(f.dir.list("out").empty()) << "no partial or temporary file is left behind";
}

TEST(RunFaults, SourceShrinkingDuringTheWalkIsNoticed) {
    RunFixture f;
    ::mkdir(f.dir.file("out").c_str(), 0755);
    writeSource(f.dir.file("src.raw"), kSmall, 6, {1, 2});
    // Cut the file to 3 blocks once the walk has begun.
    struct Shrinking : RawDevice {
        std::string path;
        int reads = 0;
        int fd;
        // Members are initialised in the order they are declared, so path is filled before fd. The
        // open must use the member, as the parameter p has been moved from by then.
        explicit Shrinking(std::string p) : path(std::move(p)), fd(::open(path.c_str(), O_RDONLY)) {}
        ~Shrinking() override { ::close(fd); }
        // Keeps announcing six blocks after the cut, so the walk can learn of the loss only from
        // what its reads return.
        uint64_t size() const override { return 6 * kSmall; }
        uint32_t sectorSize() const override { return 512; }
        int64_t readAt(uint64_t offset, void* buf, size_t n) override {
            // The cut comes before the pread of the same call, so the second read already sees the
            // shorter file. Reads past the new end return 0 bytes rather than an error, which is
            // what sets a shrunken source apart from a failing one.
            if (++reads == 2) {
                EXPECT_EQ(::truncate(path.c_str(), 3 * kSmall), 0);
            }
            return ::pread(fd, buf, n, static_cast<off_t>(offset));
        }
        // Piece reads go through readAt and therefore count towards the read that triggers the
        // cut.
        int64_t readPieceAt(uint64_t offset, void* buf, size_t n) override { return readAt(offset, buf, n); }
    };
    SourceInfo info;
    info.path = f.dir.file("src.raw");
    f.start(makeRawSource(std::make_unique<Shrinking>(info.path), info));
    WalkResult r = f.walk();
    // Shrinking is told by two positions: reading ended at 3 blocks where 6 were expected.
    EXPECT_TRUE(r.stats.shrank());
    EXPECT_EQ(r.stats.endedAt, 3 * kSmall);
    EXPECT_EQ(r.stats.expectedEnd, 6 * kSmall);
    // The blocks with calls read before the end are written, not dropped.
    ASSERT_EQ(f.dir.list("out").size(), 1u);
    EXPECT_EQ(readFile(f.dir.file("out/" + f.dir.list("out")[0])).size(), 2 * kSmall);
}

namespace {

// FNV-1a, 64 bits: a short fingerprint of bytes to pin an output in one line.
uint64_t fnv1a(const void* data, size_t n, uint64_t h = 0xcbf29ce484222325ull) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// Eight blocks of 500 kHz samples: a DC level, a little noise of our own
// (reproducible everywhere), 80 -> 30 kHz sweeps in blocks 1, 2, 3 and 6.
std::vector<int16_t> mixedRawSource() {
    std::vector<int16_t> s(8 * kSmall / 2, 25);
    uint32_t x = 12345;
    for (int16_t& v : s) {
        x = x * 1664525u + 1013904223u;
        // The top 6 bits of x give 0 to 63, so the noise runs from -32 to 31 and the samples,
        // before the sweeps, from -7 to 56.
        v = static_cast<int16_t>(v + static_cast<int>(x >> 26) - 32);
    }
    const int64_t block = static_cast<int64_t>(kSmall / 2);
    // Ten sweeps start here, five in block 1 and five in block 2. With the two added below they
    // make the 12 calls the test expects.
    for (int64_t t = block + 30000; t < 3 * block; t += 45000) addSweep(s, t, 1500, 80.0, 30.0, 6000.0);
    addSweep(s, 3 * block + 100000, 2500, 60.0, 25.0, 9000.0);
    addSweep(s, 6 * block + 5000, 1200, 95.0, 40.0, 3000.0);
    return s;
}

// Records as pinned bytes: each key, its kind and the value's bits.
struct RecordPrinter : WalkReporter {
    uint64_t hash = 0xcbf29ce484222325ull;
    size_t calls = 0;
    void blockMeasured(const MeasuredBlock& b) override {
        // Hashed before the check for calls, so blocks without calls count towards the fingerprint
        // too.
        hash = fnv1a(&b.offset, sizeof b.offset, hash);
        if (!b.calls) return;
        for (const CallRecord& r : *b.calls) {
            ++calls;
            for (const auto& [key, value] : r.entries()) {
                hash = fnv1a(key.data(), key.size(), hash);
                // The position of the type within the variant. It keeps equal bits of different
                // types apart, but reordering the variant's types would change the pinned hash.
                const uint8_t kind = static_cast<uint8_t>(value.index());
                hash = fnv1a(&kind, 1, hash);
                // Hashes the value's bytes in memory, which gives a repeatable result only for
                // plain numbers; a type holding a pointer or padding would change from run to run.
                std::visit([&](auto v) { hash = fnv1a(&v, sizeof v, hash); }, value);
            }
        }
    }
};

}  // namespace

TEST(RawPath, RecordsAndFilesAreThoseOfTheRawOnlyBuild) {
    // The 500 kHz raw path must not move when recordings are read: these
    // fingerprints were taken from the build that read raw sources only.
    RunFixture f;
    ::mkdir(f.dir.file("out").c_str(), 0755);
    std::vector<int16_t> s = mixedRawSource();
    writeFile(f.dir.file("src.raw"), s.data(), s.size() * 2);
    f.run.setPrefix("P");
    f.start(f.dir.file("src.raw"));
    RecordPrinter records;
    WalkSettings ws;
    ws.jobs = 2;
    // Called directly because the fixture's walk() passes its quiet reporter, and the records have
    // to reach this one.
    WalkResult r = walkSource(f.run, f.store, ws, records);
    ASSERT_TRUE(r.complete());
    uint64_t files = 0xcbf29ce484222325ull;
    // The folder listing is in text order, so "P-100-00001.raw" is hashed before "P-62-00000.raw"
    // although it was written later.
    for (const std::string& name : f.dir.list("out")) {
        std::vector<uint8_t> bytes = readFile(f.dir.file("out/" + name));
        files = fnv1a(name.data(), name.size(), files);
        files = fnv1a(bytes.data(), bytes.size(), files);
    }
    EXPECT_EQ(records.calls, 12u);
    EXPECT_EQ(records.hash, 1150376957811000116ull);
    // Blocks 1 to 3 are closed by block 4: 5 of 8 is 62.5, rounded to the even 62. Block 6 is
    // closed by block 7, at 100.
    EXPECT_EQ(f.dir.list("out"), (std::vector<std::string>{"P-100-00001.raw", "P-62-00000.raw"}));
    EXPECT_EQ(files, 14274110981538869034ull);
}

// A block given back to a raw source serves the next read: every read still
// returns the source's bytes at its offset, the short last block included, and
// a block moved away is left empty.
TEST(RawReads, ABlockGivenBackIsFilledByTheNextRead) {
    TempDir dir;
    const size_t blockBytes = 4096, total = 3 * blockBytes + 100;
    std::vector<uint8_t> bytes(total);
    // 4096 * 131 is a multiple of 256, so i * 131 alone would repeat the same bytes in each block.
    // Adding the block number makes them differ, and stale bytes left in a reused block are
    // caught.
    for (size_t i = 0; i < total; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + i / blockBytes);
    const std::string path = dir.file("src.raw");
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, total, f), total);
        // Writes are buffered, so the file must be closed before the source opens it, or the
        // source could see it too short.
        std::fclose(f);
    }
    std::string error;
    std::unique_ptr<BlockSource> src = openRawSource(path, &error);
    ASSERT_TRUE(src) << error;
    for (size_t at = 0; at < total; at += blockBytes) {
        BlockSource::ReadResult r = src->readDataOfLength(blockBytes);
        // Three full reads and then one of 100 bytes: the last block must report its own length
        // even though the memory it reuses held 4096.
        const size_t want = std::min(blockBytes, total - at);
        ASSERT_EQ(r.block.length(), want) << at;
        EXPECT_EQ(0, std::memcmp(r.block.bytes(), bytes.data() + at, want)) << at;
        // Looking at a block after it was moved from is intended here and in the check after
        // recycle(): the move must reset the old block, so that two blocks do not claim the same
        // memory.
        SampleBlock moved = std::move(r.block);
        EXPECT_TRUE(r.block.empty());
        src->recycle(std::move(moved));
        EXPECT_TRUE(moved.empty());
    }
    // At the end of the source a read gives an empty block, even with a recycled one at hand.
    EXPECT_TRUE(src->readDataOfLength(blockBytes).block.empty());
}
