// The card list: descriptions from udev properties, the card rule, departures,
// and a real loop device over a card image where the machine allows one.
#include <gtest/gtest.h>

#include <QTest>
#include <cstdio>

#include "run/AnalysisRun.h"
#include "run/BlockWalk.h"
#include "cards/DiskList.h"
#include "cards/DiskWatch.h"
#include "tests/TempDir.h"

using namespace batsift;
using namespace batsift::test;

namespace {

// Property sets as udev reports them for a card reader with a FAT32 card.
const std::map<std::string, std::string> kWholeCard = {
    {"DEVTYPE", "disk"}, {"ID_PART_TABLE_TYPE", "dos"}, {"ID_PART_TABLE_UUID", "0bad0001"}, {"ID_BUS", "usb"}};
const std::map<std::string, std::string> kFatPartition = {
    {"DEVTYPE", "partition"}, {"ID_FS_TYPE", "vfat"}, {"ID_FS_VERSION", "FAT32"}, {"ID_FS_LABEL", "BATCARD"}};
const std::map<std::string, std::string> kQuorvinex = {
    {"DEVTYPE", "partition"}, {"ID_FS_TYPE", "exfat"}, {"ID_FS_LABEL", "QUORVINEX"}};
const std::map<std::string, std::string> kSystemDisk = {{"DEVTYPE", "disk"}, {"ID_PART_TABLE_TYPE", "gpt"}};
const std::map<std::string, std::string> kExt4 = {{"DEVTYPE", "partition"}, {"ID_FS_TYPE", "ext4"}};

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Trailing newlines and blanks are cut because the result is used as a device path. A command that
// cannot be started or prints nothing gives an empty string.
std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

TEST(DiskList, AcceptanceRule) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> props;
        bool whole;
        bool accepted;
        const char* content;
    };
    // A dos table and FAT32 are renamed to the platform's content names; gpt, exfat and ext4 pass
    // through as udev reports them. A null content means the key must be absent, not empty.
    const Row rows[] = {
        {"MBR whole disk", kWholeCard, true, true, "FDisk_partition_scheme"},
        {"FAT32 partition", kFatPartition, false, true, "Windows_FAT_32"},
        {"volume QUORVINEX in capitals", kQuorvinex, false, true, "exfat"},
        {"GPT system disk", kSystemDisk, true, false, "gpt"},
        {"ext4 partition", kExt4, false, false, "ext4"},
        {"no facts at all", {}, true, false, nullptr},
    };
    for (const Row& r : rows) {
        DiskDescription d = describeDisk(r.props, "sdb", 32000000000ull, r.whole, true, std::nullopt);
        if (r.content) {
            EXPECT_EQ(d["DAMediaContent"], r.content) << r.name;
        } else {
            // count and not operator[], which would insert the missing key.
            EXPECT_EQ(d.count("DAMediaContent"), 0u) << r.name;
        }
        EXPECT_EQ(acceptDisk(d).has_value(), r.accepted) << r.name;
    }
    DiskDescription d = describeDisk(kFatPartition, "sdb1", 32000000000ull, false, true, std::nullopt);
    EXPECT_EQ(d["DAVolumeName"], "BATCARD");
    std::optional<DiskEntry> e = acceptDisk(d);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->bsdName, "/dev/sdb1");
    EXPECT_EQ(e->mediaSizeGB, 32.0f);
}

TEST(DiskList, ProbeFillsWhatUdevLacks) {
    // The fields are, in order, the partition table type, file system type, file system version
    // and label. This probe describes a whole disk, the one named fat a single partition.
    DiskProbe probe{"dos", "", "", "BATCARD"};
    DiskDescription d = describeDisk({{"DEVTYPE", "disk"}}, "loop3", 67108864, true, true, probe);
    EXPECT_EQ(d["DAMediaContent"], "FDisk_partition_scheme");
    EXPECT_EQ(d["DAVolumeName"], "BATCARD");
    DiskProbe fat{"", "vfat", "FAT32", "BATCARD"};
    EXPECT_EQ(describeDisk({}, "loop3p1", 1, false, true, fat)["DAMediaContent"], "Windows_FAT_32");
    // udev's facts win over a probe.
    EXPECT_EQ(describeDisk(kSystemDisk, "sda", 1, true, true, probe)["DAMediaContent"], "gpt");
    EXPECT_EQ(describeDisk({}, "sdc", 1, true, false, std::nullopt)["DAReadable"], "0");
}

TEST(DiskList, ContentInWordsForTheCardSheet) {
    // What describeDisk delivers for common media, and the platform's own names.
    struct Row {
        // An owning string, because the rows copy their content out of temporary descriptions that
        // are gone once the row is built.
        std::string content;
        const char* text;
    };
    const Row rows[] = {
        {describeDisk(kWholeCard, "sdb", 1, true, true, std::nullopt)["DAMediaContent"], "MBR partition table"},
        {describeDisk(kSystemDisk, "sda", 1, true, true, std::nullopt)["DAMediaContent"], "GPT partition table"},
        {describeDisk(kFatPartition, "sdb1", 1, false, true, std::nullopt)["DAMediaContent"], "FAT32"},
        {describeDisk(kQuorvinex, "sdc1", 1, false, true, std::nullopt)["DAMediaContent"], "exFAT"},
        {describeDisk({{"ID_FS_TYPE", "vfat"}, {"ID_FS_VERSION", "FAT16"}}, "sdd1", 1, false, true,
                      std::nullopt)["DAMediaContent"],
         "FAT"},
        {"GUID_partition_scheme", "GPT partition table"},
        {"zfs_member", "zfs_member"},  // no name known: shown as reported
        {"", "unknown"},
    };
    for (const Row& r : rows) EXPECT_EQ(mediaContentText(r.content), r.text) << r.content;
}

TEST(DiskList, SizeInDecimalGigabytes) {
    struct Row {
        const char* bytes;
        float gb;
    };
    for (Row r : {Row{"32000000000", 32.0f}, {"0", 0.0f}, {"67108864", 67108864.0f / 1e9f},
                  {"31914983424", 31914983424.0f / 1000000000.0f}}) {
        // Content, size and device name are enough for a disk to be accepted. The size arrives as
        // decimal text and is divided by 1e9, not by 2^30.
        DiskDescription d{{"DAMediaContent", "Windows_FAT_32"}, {"DAMediaSize", r.bytes}, {"DAMediaBSDName", "x"}};
        EXPECT_EQ(acceptDisk(d)->mediaSizeGB, r.gb) << r.bytes;
    }
    DiskDescription noSize{{"DAMediaContent", "Windows_FAT_32"}, {"DAMediaBSDName", "x"}};
    // A missing size does not reject the disk; it is listed with 0 GB.
    EXPECT_EQ(acceptDisk(noSize)->mediaSizeGB, 0.0f);
}

TEST(DiskList, DepartureRule) {
    auto entry = [](const char* name) {
        DiskEntry e;
        e.bsdName = std::string("/dev/") + name;
        return e;
    };
    // sdb12 stands first on purpose: a search for sdb1 anywhere in the path would stop there and
    // return 0. Matching the end of the path gives index 2, and -1 means that no entry fits.
    const std::vector<DiskEntry> list = {entry("sdb12"), entry("sdb"), entry("sdb1")};
    EXPECT_EQ(findDepartedDisk(list, "sdb1"), 2) << "sdb12 stays when sdb1 goes";
    EXPECT_EQ(findDepartedDisk(list, "sdb"), 1);
    EXPECT_EQ(findDepartedDisk(list, "sdc"), -1);
    EXPECT_EQ(findDepartedDisk(list, "b12"), 0) << "the name need only end the path";
}

TEST(DiskList, LoopDeviceOverACardImage) {
    TempDir dir;
    const std::string img = dir.file("card.img"), part = dir.file("part.img");
    // A 64 MiB card: MBR, one FAT32 partition at sector 2048 labelled BATCARD.
    if (run("command -v sfdisk && command -v mkfs.vfat && command -v losetup") != 0) {
        GTEST_SKIP() << "sfdisk, mkfs.vfat or losetup missing";
    }
    // The file system is made in its own file and then copied to sector 2048. That file has 64 MiB
    // less 2048 * 512 bytes, so it fills the card exactly, and conv=notrunc keeps dd from cutting
    // off the image.
    ASSERT_EQ(run("truncate -s 64M " + img + " && printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q " + img +
                  " && truncate -s " + std::to_string(64 * 1024 * 1024 - 2048 * 512) + " " + part +
                  " && mkfs.vfat -F 32 -s 1 -S 512 -n BATCARD " + part + " && dd if=" + part + " of=" + img +
                  " bs=512 seek=2048 conv=notrunc status=none"),
              0);
    const std::string dev = capture("losetup -f --show " + img + " 2>/dev/null");
    // If losetup fails, its error text is dropped and dev is empty, so this test catches it.
    if (dev.rfind("/dev/loop", 0) != 0) GTEST_SKIP() << "loop devices cannot be set up here (needs root and /dev/loop-control)";
    // Cuts off "/dev/", since departures are reported by the bare device name.
    const std::string name = dev.substr(5);
    // Detached at the end whatever happens; detaching twice is harmless.
    struct Detach {
        std::string dev;
        // A destructor also runs when an ASSERT or GTEST_SKIP returns early, so the loop device is
        // not left behind.
        ~Detach() { run("losetup -d " + dev); }
    } detach{dev};

    // Both lists are declared before watch because its callbacks write to them by reference; they
    // are destroyed after it.
    std::vector<DiskEntry> entries;
    std::vector<std::string> departed;
    DiskWatch watch(
        [&](const DiskDescription& d) {
            if (auto e = acceptDisk(d)) entries.push_back(*e);
        },
        [&](const std::string& n) {
            departed.push_back(n);
            const int i = findDepartedDisk(entries, n);
            if (i >= 0) entries.erase(entries.begin() + i);
        });
    // The entry is looked up right after this call, so start has to report the devices already
    // present before it returns.
    ASSERT_TRUE(watch.start());
    const int listed = findDepartedDisk(entries, name);
    ASSERT_GE(listed, 0) << dev << " not listed";
    // A copy, because the departure callback erases from entries.
    const DiskEntry e = entries[static_cast<size_t>(listed)];
    EXPECT_EQ(e.bsdName, dev);
    EXPECT_EQ(e.description.at("DAMediaContent"), "FDisk_partition_scheme");
    EXPECT_EQ(e.description.at("DAVolumeName"), "BATCARD");
    EXPECT_EQ(e.mediaSizeGB, 67108864.0f / 1e9f);

    // A run on the device node reads the image from byte 0, partition map included.
    MemorySettingsStore store;
    AnalysisRun runOnCard(store);
    std::string error;
    ASSERT_TRUE(runOnCard.start(dev, 462848, 0, dir.path(), dir.path(), &error)) << error;
    EXPECT_EQ(runOnCard.bytesToAnalyse(), 64u * 1024u * 1024u);
    WalkReporter quiet;
    AnalysisRun::Read first = runOnCard.readNextBlock(quiet);
    ASSERT_EQ(first.block.length(), 462848u);
    // An MBR ends in the signature 55 AA at bytes 510 and 511. Its first partition entry begins at
    // byte 446 with the type at offset 4, which must be the c given to sfdisk.
    EXPECT_EQ(first.block.bytes()[510], 0x55);
    EXPECT_EQ(first.block.bytes()[511], 0xAA);
    EXPECT_EQ(first.block.bytes()[446 + 4], 0x0c) << "partition type FAT32 (LBA)";
    // The whole card walks to its end through the device node.
    WalkSettings ws;
    ws.jobs = 2;
    ws.saveOutputFiles = false;
    WalkResult walked = walkSource(runOnCard, store, ws, quiet);
    // The first block was read by hand above, so the walk accounts for the rest. The card is 144
    // full blocks and one of 458752 bytes, so a short last block has to be counted by its real
    // length.
    EXPECT_EQ(walked.stats.bytesRead + 462848, 64u * 1024u * 1024u);
    EXPECT_FALSE(walked.stats.shrank());
    EXPECT_TRUE(walked.stats.unreadable.empty());
    // Closed before detaching, because Linux puts off releasing a loop device that is still open.
    runOnCard.source()->closeFile();

    run("losetup -d " + dev);
    // The departure arrives as an event, so the loop polls for up to 3 seconds, and qWait lets Qt
    // deliver events meanwhile.
    QElapsedTimer t;
    t.start();
    while (findDepartedDisk(entries, name) >= 0 && t.elapsed() < 3000) QTest::qWait(50);
    // With no departure reported at all the machine is taken to hide such events and the test is
    // skipped; if others arrived but not this one, the check below fails.
    if (departed.empty()) {
        GTEST_SKIP() << "no block-device events reach this machine's namespace (" << watch.eventSource()
                     << " source); departures cannot be seen here";
    }
    EXPECT_LT(findDepartedDisk(entries, name), 0) << "detaching removes the entry";
}
