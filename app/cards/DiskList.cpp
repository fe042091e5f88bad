/*
 * Describes disks as string maps, picks those that go on the card list and words their content for
 * display. probeDevice reads facts from the device, describeDisk uses them to fill what udev left
 * open, and acceptDisk turns the finished map into a DiskEntry. The map's keys tie the last two
 * together: a missing name or content counts as unknown, so describeDisk leaves those keys out
 * instead of storing empty text. Only probeDevice touches the device; the others work on their
 * arguments alone.
 */
#include "cards/DiskList.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace batsift {
namespace {

std::string get(const std::map<std::string, std::string>& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// The order decides: an MBR table wins over any file system, and FAT32 wins over other tables, so
// "gpt" with FAT32 gives "Windows_FAT_32". FAT16 falls through to the raw "vfat", and nothing
// known gives an empty string.
std::string mediaContent(const std::string& ptType, const std::string& fsType, const std::string& fsVersion) {
    if (ptType == "dos") return "FDisk_partition_scheme";
    if (fsType == "vfat" && fsVersion == "FAT32") return "Windows_FAT_32";
    if (!ptType.empty()) return ptType;
    return fsType;
}

}  // namespace

DiskDescription describeDisk(const std::map<std::string, std::string>& udev, const std::string& kernelName,
                             uint64_t sizeBytes, bool wholeDisk, bool readable,
                             const std::optional<DiskProbe>& probe) {
    std::string ptType = get(udev, "ID_PART_TABLE_TYPE");
    std::string fsType = get(udev, "ID_FS_TYPE");
    std::string fsVersion = get(udev, "ID_FS_VERSION");
    std::string label = get(udev, "ID_FS_LABEL");
    if (probe) {
        if (ptType.empty()) ptType = probe->partitionTable;
        // Type and version are taken together, so that a version from the probe never describes a
        // type from udev. Table and label are filled separately.
        if (fsType.empty()) {
            fsType = probe->fsType;
            fsVersion = probe->fsVersion;
        }
        if (label.empty()) label = probe->fsLabel;
    }
    DiskDescription d;
    if (!label.empty()) d["DAVolumeName"] = label;
    // A whole disk carries its partition scheme; a partition its file system.
    const std::string content = mediaContent(wholeDisk ? ptType : "", fsType, fsVersion);
    if (!content.empty()) d["DAMediaContent"] = content;
    d["DAMediaSize"] = std::to_string(sizeBytes);
    d["DAMediaBSDName"] = kernelName;
    d["DAMediaWhole"] = wholeDisk ? "1" : "0";
    d["DAReadable"] = readable ? "1" : "0";
    return d;
}

std::optional<DiskEntry> acceptDisk(const DiskDescription& d) {
    std::string volume = get(d, "DAVolumeName");
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // non-ASCII label could give with a signed char.
    std::transform(volume.begin(), volume.end(), volume.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool hasVolume = d.count("DAVolumeName") > 0;
    const std::string content = get(d, "DAMediaContent");
    const bool hasContent = d.count("DAMediaContent") > 0;
    const bool accepted = (hasVolume && volume == "quorvinex") ||
                          (hasContent && content == "FDisk_partition_scheme") ||
                          (hasContent && content == "Windows_FAT_32");
    if (!accepted) return std::nullopt;
    DiskEntry e;
    e.description = d;
    const std::string sizeText = get(d, "DAMediaSize");
    // Text that is not a number gives 0 here, as a missing size does, and the entry is still made.
    const double bytes = sizeText.empty() ? 0.0 : std::strtod(sizeText.c_str(), nullptr);
    // Decimal gigabytes: the byte count as a float, divided in float.
    e.mediaSizeGB = static_cast<float>(bytes) / 1000000000.0f;
    e.bsdName = "/dev/" + get(d, "DAMediaBSDName");
    return e;
}

int findDepartedDisk(const std::vector<DiskEntry>& list, const std::string& name) {
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string& b = list[i].bsdName;
        // Matches a bare kernel name against the full path: "sdb" finds "/dev/sdb" but not
        // "/dev/sdb1". The size test comes first because the subtraction would wrap for a longer
        // name.
        if (b.size() >= name.size() && b.compare(b.size() - name.size(), name.size(), name) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string mediaContentText(const std::string& content) {
    // The platform's content names first, then the partition-table and
    // file-system types that libblkid and udev report for other media.
    static const std::map<std::string, std::string> names = {
        {"FDisk_partition_scheme", "MBR partition table"},
        {"GUID_partition_scheme", "GPT partition table"},
        {"Apple_partition_scheme", "Apple partition map"},
        {"Windows_FAT_32", "FAT32"},
        {"Windows_FAT_16", "FAT16"},
        {"Windows_FAT_12", "FAT12"},
        {"Windows_NTFS", "NTFS"},
        {"dos", "MBR partition table"},
        {"gpt", "GPT partition table"},
        {"mac", "Apple partition map"},
        {"vfat", "FAT"},
        {"exfat", "exFAT"},
        {"ntfs", "NTFS"},
        {"ext2", "ext2"},
        {"ext3", "ext3"},
        {"ext4", "ext4"},
        {"btrfs", "Btrfs"},
        {"xfs", "XFS"},
        {"hfsplus", "HFS+"},
        {"apfs", "APFS"},
        {"iso9660", "ISO 9660 (optical disc)"},
        {"udf", "UDF"},
        {"crypto_LUKS", "LUKS (encrypted)"},
        {"swap", "swap"},
    };
    if (content.empty()) return "unknown";
    auto it = names.find(content);
    return it == names.end() ? content : it->second;
}

std::optional<DiskProbe> probeDevice(const std::string& devNode, bool wholeDisk) {
    // O_NONBLOCK lets a removable drive be opened without waiting for a medium.
    int fd = ::open(devNode.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    DiskProbe p;
    auto value = [](blkid_probe pr, const char* name) {
        const char* v = nullptr;
        // The text belongs to the probe, so it is copied before the probe is freed.
        if (blkid_probe_lookup_value(pr, name, &v, nullptr) == 0 && v) return std::string(v);
        return std::string();
    };
    // Looks for a file system in one stretch of the open device; size 0 means up to its end. The
    // fields of p change only when the probe succeeds, and fd stays open for the next call.
    auto probeFs = [&](blkid_loff_t offset, blkid_loff_t size) {
        blkid_probe pr = blkid_new_probe();
        if (!pr) return;
        if (blkid_probe_set_device(pr, fd, offset, size) == 0) {
            blkid_probe_enable_superblocks(pr, 1);
            blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_VERSION);
            blkid_probe_enable_partitions(pr, 0);
            // Safe probing gives nonzero both for no match and for conflicting signatures, so an
            // ambiguous device leaves the fields empty.
            if (blkid_do_safeprobe(pr) == 0) {
                p.fsType = value(pr, "TYPE");
                p.fsVersion = value(pr, "VERSION");
                p.fsLabel = value(pr, "LABEL");
            }
        }
        blkid_free_probe(pr);
    };
    if (wholeDisk) {
        blkid_probe pr = blkid_new_probe();
        if (pr && blkid_probe_set_device(pr, fd, 0, 0) == 0) {
            blkid_probe_enable_partitions(pr, 1);
            blkid_probe_enable_superblocks(pr, 0);
            if (blkid_do_safeprobe(pr) == 0) p.partitionTable = value(pr, "PTTYPE");
            // The volume name of a card lives in its first partition.
            blkid_partlist parts = blkid_probe_get_partitions(pr);
            if (parts && blkid_partlist_numof_partitions(parts) > 0) {
                blkid_partition first = blkid_partlist_get_partition(parts, 0);
                // libblkid counts partition starts and sizes in 512-byte sectors: a start of 2048
                // gives the byte offset 1048576.
                const blkid_loff_t sector = 512;
                probeFs(blkid_partition_get_start(first) * sector, blkid_partition_get_size(first) * sector);
                // A partitioned disk's own content is its partition table: the
                // partition's file system gives the volume name only.
                p.fsType.clear();
                p.fsVersion.clear();
            }
        }
        // Freed only now because the partition list read above belongs to this probe.
        if (pr) blkid_free_probe(pr);
        // A disk without a partition table may hold a file system itself.
        if (p.partitionTable.empty()) probeFs(0, 0);
    } else {
        probeFs(0, 0);
    }
    ::close(fd);
    return p;
}

}  // namespace batsift
