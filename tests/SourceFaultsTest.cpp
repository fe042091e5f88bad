// Sources that fail slowly or end early: cards whose failing reads take long,
// cut or damaged recordings. Time is the faulty device's simulated clock: no
// test waits or measures wall time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "run/AnalysisRun.h"
#include "run/BlockWalk.h"
#include "sources/OpenSource.h"
#include "tests/Recordings.h"
#include "tests/Sources.h"

using namespace batsift;
using namespace batsift::test;
using std::chrono::milliseconds;

namespace {

constexpr uint64_t B = 462848;

// Keeps what a walk reports.
struct Reports : WalkReporter {
    std::vector<std::string> unreadableErrors;
    std::vector<std::pair<ByteRange, std::string>> damaged;
    void unreadable(const ByteRange&, const std::string& error) override { unreadableErrors.push_back(error); }
    void sourceDamaged(const ByteRange& missing, const std::string& damage) override {
        damaged.emplace_back(missing, damage);
    }
};

struct Walk {
    TempDir dir;
    MemorySettingsStore store;
    AnalysisRun run{store};
    Reports reports;

    Walk() {
        store.setFloat("zfthreshold", 1.5f);
        ::mkdir(dir.file("out").c_str(), 0755);
    }
    void start(std::unique_ptr<BlockSource> source, int64_t skip = 0) {
        std::string error;
        ASSERT_TRUE(run.start(std::move(source), B, skip, dir.file("out"), "/home", &error)) << error;
    }
    void start(const std::string& path, int64_t skip = 0) {
        std::string error;
        ASSERT_TRUE(run.start(path, B, skip, dir.file("out"), "/home", &error)) << error;
    }
    WalkResult walk(std::function<bool()> stop = {}) {
        WalkSettings ws;
        ws.jobs = 2;
        ws.stop = std::move(stop);
        return walkSource(run, store, ws, reports);
    }
};

// The ranges, in order, cover [start, end) exactly: no gap, no overlap.
void expectTiles(const std::vector<ByteRange>& ranges, uint64_t start, uint64_t end) {
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front().start, start);
    EXPECT_EQ(ranges.back().end, end);
    for (size_t i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i].start, ranges[i - 1].end) << i;
}

// Samples of `blocks` blocks of B bytes: quiet noise of our own (so that a
// codec cannot shrink it to nothing) with a call in the blocks listed.
std::vector<int16_t> noisyBlocks(int blocks, const std::set<int>& calls) {
    std::vector<int16_t> s = callBlocks(blocks, calls);
    uint32_t x = 2024;
    for (int16_t& v : s) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<int16_t>(v + static_cast<int>(x >> 27) - 16);
    }
    return s;
}

// The frames libsndfile decodes from the start of path before it fails or ends.
uint64_t decodableFrames(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return 0;
    std::vector<short> buf(65536);
    uint64_t n = 0;
    for (sf_count_t k; (k = sf_readf_short(f, buf.data(), 65536)) > 0;) n += static_cast<uint64_t>(k);
    sf_close(f);
    return n;
}

uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

TEST(SlowCards, AStopDuringRecoveryIsHonouredAtOnce) {
    // The stop flag was asked only between blocks: Ctrl-C acted after the
    // whole block's bad sectors had been read several times each (96 s).
    Walk w;
    std::vector<int16_t> src = writeSource(w.dir.file("card.raw"), B, 4, {0, 1});
    auto dev = FaultyDevice::fromFile(w.dir.file("card.raw"));
    dev->badBytes = {B + B / 2, 2 * B};  // the second half of block 1
    dev->failCost = milliseconds(200);
    dev->readCost = milliseconds(1);
    FaultyDevice* d = dev.get();
    std::atomic<bool> stop{false};
    int readsAtStop = 0;
    milliseconds timeAtStop{0};
    d->afterRead = [&] {
        if (!stop && d->pieceReads == 30) {
            stop = true;  // as the signal handler does
            readsAtStop = d->reads + d->pieceReads;
            timeAtStop = d->now;
        }
    };
    w.start(faultySource(std::move(dev), w.dir.file("card.raw")));
    WalkResult r = w.walk([&] { return stop.load(); });
    ASSERT_TRUE(stop);
    EXPECT_EQ(d->reads + d->pieceReads, readsAtStop) << "no read after the stop";
    EXPECT_LE((d->now - timeAtStop).count(), 1000);
    EXPECT_TRUE(r.interrupted);
    // Block 1 was cut where the stop found it: its first part (the readable
    // half and the bad sectors settled so far) is measured, the rest not read.
    EXPECT_EQ(r.continueFrom, 1u);
    EXPECT_GT(r.notRead.start, B + B / 2);
    EXPECT_LT(r.notRead.start, 2 * B);
    EXPECT_EQ(r.notRead.end, 2 * B);
    EXPECT_EQ(r.stats.blocksRead, 2u);
    EXPECT_EQ(r.stats.bytesRead, r.notRead.start);
    expectTiles(r.stats.unreadable, B + B / 2, r.notRead.start);
    // Blocks 0 and the part of 1 are saved, nothing is lost silently.
    std::vector<std::string> files = w.dir.list("out");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readFile(w.dir.file("out/" + files[0])).size(), r.notRead.start);
}

TEST(SlowCards, FailingReadsGiveUpWithinATimeLimitAndListWhatWasSkipped) {
    // With no time limit, a card whose reads fail after 30 ms cost ~280 s per
    // block and ~40 minutes to give up (at 200 ms, hours).
    struct Row {
        milliseconds failCost;
    };
    for (Row row : {Row{milliseconds(30)}, Row{milliseconds(200)}, Row{milliseconds(30000)}}) {
        SCOPED_TRACE(row.failCost.count());
        Walk w;
        writeSource(w.dir.file("card.raw"), B, 40, {0});
        auto dev = FaultyDevice::fromFile(w.dir.file("card.raw"));
        dev->badBytes = {B, 40 * B};  // everything after block 0 fails
        dev->failCost = row.failCost;
        FaultyDevice* d = dev.get();
        RecoveryLimits limits;  // the defaults: skip after 10 s, give up after 60 s or 8 MB
        w.start(faultySource(std::move(dev), w.dir.file("card.raw"), limits));
        WalkResult r = w.walk();
        EXPECT_TRUE(r.gone);
        EXPECT_LE(d->now.count(), limits.giveUpAfter.count() + 2 * row.failCost.count());
        EXPECT_LE(d->reads + d->pieceReads, 500);
        // Every byte after block 0 is accounted for, exactly once: read as
        // zeros (tried or skipped) or not read after the walk gave up.
        expectTiles(r.stats.unreadable, B, 40 * B);
        EXPECT_EQ(r.continueFrom, r.stats.endedAt / B);
        const bool saidSkipped = std::any_of(w.reports.unreadableErrors.begin(), w.reports.unreadableErrors.end(),
                                             [](const std::string& e) { return e.find("skipped") != std::string::npos; });
        if (row.failCost < limits.skipAfter) {
            EXPECT_TRUE(saidSkipped);
        }
    }
}

TEST(SlowCards, ALongBadStretchIsSkippedButItsReadableEdgesAreKept) {
    Walk w;
    writeSource(w.dir.file("card.raw"), B, 3, {});
    auto dev = FaultyDevice::fromFile(w.dir.file("card.raw"));
    dev->badBytes = {B + 4096, B + 400000};  // ~770 sectors: far more than 10 s of reads at 200 ms
    dev->failCost = milliseconds(200);
    FaultyDevice* d = dev.get();
    w.start(faultySource(std::move(dev), w.dir.file("card.raw")));
    WalkResult r = w.walk();
    EXPECT_TRUE(r.complete());
    // Sector exact at both ends, though most of it was skipped.
    EXPECT_EQ(r.stats.unreadable, (std::vector<ByteRange>{{B + 4096, B + 400384}}));
    ASSERT_EQ(w.reports.unreadableErrors.size(), 1u);
    EXPECT_NE(w.reports.unreadableErrors[0].find("skipped"), std::string::npos) << w.reports.unreadableErrors[0];
    EXPECT_LE(d->now.count(), 20000);
}

TEST(SlowCards, ReadsGoBackToWholeBlocksAfterACleanOne) {
    // After one read error Linux reads the card in 4 KiB pages for good:
    // 11,092 requests instead of 104.
    Walk w;
    writeSource(w.dir.file("card.raw"), B, 20, {});
    auto dev = FaultyDevice::fromFile(w.dir.file("card.raw"));
    dev->badSectors = {(2 * B + 4096) / 512};
    FaultyDevice* d = dev.get();
    w.start(faultySource(std::move(dev), w.dir.file("card.raw")));
    WalkResult r = w.walk();
    EXPECT_TRUE(r.complete());
    ASSERT_EQ(r.stats.unreadable.size(), 1u);
    // 20 whole reads, the recovery of one sector, and one block read in pages
    // before the read-ahead is restored: 113 requests.
    EXPECT_LE(d->requests, 20 + 40 + 113);
    EXPECT_FALSE(d->readAheadShrunk);
}

TEST(DamagedRecordings, ACutFlacIsWalkedToItsLastDecodableSample) {
    // The walk stopped with "continue with --skip-blocks 1", which failed at
    // once ("cannot seek to sample"), and the decodable part of the last block
    // was dropped.
    Walk probe;
    RecordingForm flac;
    flac.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    const std::string path = probe.dir.file("cut.flac");
    ASSERT_TRUE(writeRecording(path, flac, noisyBlocks(6, {1, 4})));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(fileSize(path) * 8 / 10)), 0);
    const uint64_t decodable = decodableFrames(path);
    ASSERT_GT(decodable, 0u);
    ASSERT_LT(decodable, 6 * B / 2);
    const uint64_t cutBlock = decodable * 2 / B;
    ASSERT_NE(decodable * 2 % B, 0u) << "the fixture cuts a block";
    for (int64_t skip : {int64_t{0}, static_cast<int64_t>(cutBlock)}) {
        SCOPED_TRACE(skip);
        Walk w;
        w.start(path, skip);
        WalkResult r = w.walk();
        EXPECT_FALSE(r.gone) << "a cut recording is no vanished card: nothing to continue";
        EXPECT_TRUE(r.complete());
        EXPECT_EQ(r.stats.bytesRead, decodable * 2 - static_cast<uint64_t>(skip) * B);
        EXPECT_EQ(r.stats.blocksRead, cutBlock + 1 - static_cast<uint64_t>(skip));
        EXPECT_NE(r.stats.damage.find("cannot decode sample " + std::to_string(decodable)), std::string::npos)
            << r.stats.damage;
        EXPECT_EQ(r.stats.unreadable, (std::vector<ByteRange>{{decodable * 2, 6 * B}}));
        EXPECT_FALSE(r.stats.shrank());
        ASSERT_EQ(w.reports.damaged.size(), 1u);
    }
}

TEST(DamagedRecordings, AFlacDamagedInTheMiddleIsReadOnPastTheDamage) {
    TempDir d;
    RecordingForm flac;
    flac.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    const std::string path = d.file("hole.flac");
    const std::vector<int16_t> samples = noisyBlocks(6, {1, 4});
    ASSERT_TRUE(writeRecording(path, flac, samples));
    std::vector<uint8_t> bytes = readFile(path);
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 300; ++i) bytes[i] ^= 0x5A;
    writeFile(path, bytes.data(), bytes.size());

    std::string error;
    std::unique_ptr<BlockSource> src = openBlockSource(path, &error);
    ASSERT_TRUE(src) << error;
    std::vector<int16_t> got;
    std::vector<ByteRange> unreadable;
    for (;;) {
        BlockSource::ReadResult r = src->readDataOfLength(B);
        ASSERT_FALSE(r.failed) << r.error;
        EXPECT_TRUE(r.damage.empty()) << r.damage;
        if (r.block.empty()) break;
        for (const ByteRange& u : r.unreadable) {
            // A stretch across blocks is listed by each read: joined here.
            if (!unreadable.empty() && unreadable.back().end == u.start) {
                unreadable.back().end = u.end;
            } else {
                unreadable.push_back(u);
            }
        }
        got.insert(got.end(), r.block.samples(), r.block.samples() + r.block.sampleCount());
    }
    // Every sample keeps its place: the undecodable stretch as zeros, listed;
    // every other sample as written.
    ASSERT_EQ(got.size(), samples.size());
    ASSERT_EQ(unreadable.size(), 1u);
    const uint64_t a = unreadable[0].start / 2, b = unreadable[0].end / 2;
    EXPECT_GT(a, samples.size() / 4);
    EXPECT_LT(b, samples.size() * 3 / 4);
    for (uint64_t i = 0; i < got.size(); ++i) {
        const int16_t want = i >= a && i < b ? 0 : samples[i];
        if (got[i] != want) {
            ADD_FAILURE() << "sample " << i << " is " << got[i] << ", not " << want;
            break;
        }
    }
}

TEST(DamagedRecordings, ContainersWhoseHeaderPromisesMoreSayHowMuchIsMissing) {
    // A truncated WAV was walked to its end with no word: libsndfile quietly
    // counts only the samples there.
    struct Row {
        const char* name;
        int format;
        bool patchHeader;  // not cut: its data size claims 1000 bytes more
    };
    const Row rows[] = {{"cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, false},
                        {"cut24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, false},
                        {"cut.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, false},
                        {"cut.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT, false},
                        {"claims.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Walk w;
        const std::string path = w.dir.file(row.name);
        RecordingForm form;
        form.format = row.format;
        ASSERT_TRUE(writeRecording(path, form, callBlocks(5, {1, 4})));
        const uint64_t whole = fileSize(path);
        uint64_t missing = 0;
        if (row.patchHeader) {
            // A plain 44-byte header: the data chunk's size at byte 40.
            std::vector<uint8_t> bytes = readFile(path);
            ASSERT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
            const uint32_t claimed = static_cast<uint32_t>(bytes.size() - 44 + 1000);
            for (int i = 0; i < 4; ++i) bytes[40 + i] = static_cast<uint8_t>(claimed >> (8 * i));
            writeFile(path, bytes.data(), bytes.size());
            missing = 1000;
        } else {
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(whole * 8 / 10)), 0);
            missing = whole - whole * 8 / 10;
        }
        const uint64_t frames = decodableFrames(path);
        w.start(path);
        WalkResult r = w.walk();
        EXPECT_TRUE(r.complete());
        EXPECT_EQ(r.stats.bytesRead, frames * 2) << "what is there is walked";
        EXPECT_EQ(r.stats.damage, std::to_string(missing) + " bytes shorter than its header says");
        ASSERT_EQ(r.stats.unreadable.size(), 1u);
        EXPECT_EQ(r.stats.unreadable[0].start, frames * 2);
        EXPECT_EQ(r.stats.unreadable[0].end, 5 * B + (row.patchHeader ? 1000 : 0)) << "the samples the header promises";
        ASSERT_EQ(w.reports.damaged.size(), 1u);
    }
}
