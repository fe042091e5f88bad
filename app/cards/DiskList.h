// The list of attached disks that may be recorder cards.
//
// A disk's description is a string map with the keys a researcher's card list
// needs: "DAVolumeName" (file-system label), "DAMediaContent"
// ("FDisk_partition_scheme" for a whole disk with an MBR partition table,
// "Windows_FAT_32" for a FAT32 file system, else the raw type), "DAMediaSize"
// (bytes, decimal), "DAMediaBSDName" (kernel device name, such as sdb1),
// "DAMediaWhole" ("1" for a whole disk) and "DAReadable" ("0" when the user
// cannot read the device node).
//
// describeDisk() builds a description from udev's properties and, where udev
// gives no partition-table or file-system facts (no udev daemon), from a probe
// of the device itself. acceptDisk() applies the card rule and makes the list
// entry. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace batsift {

using DiskDescription = std::map<std::string, std::string>;

// Facts read from the device itself (libblkid), when udev has none.
struct DiskProbe {
    std::string partitionTable;  // "dos", "gpt", or empty
    std::string fsType;          // "vfat", ...
    std::string fsVersion;       // "FAT32", ...
    std::string fsLabel;
};

DiskDescription describeDisk(const std::map<std::string, std::string>& udevProperties, const std::string& kernelName,
                             uint64_t sizeBytes, bool wholeDisk, bool readable,
                             const std::optional<DiskProbe>& probe);

// One entry of the card list: the description with "DAMediaSize" replaced by
// decimal gigabytes (bytes as a float divided by 1e9 in float) and "BSDName"
// "/dev/<name>" added.
struct DiskEntry {
    DiskDescription description;
    float mediaSizeGB = 0.0f;
    std::string bsdName;
    bool operator==(const DiskEntry& o) const {
        return description == o.description && mediaSizeGB == o.mediaSizeGB && bsdName == o.bsdName;
    }
};

// Accepted when "DAVolumeName" lower-cased is "quorvinex", or "DAMediaContent"
// is "FDisk_partition_scheme" or "Windows_FAT_32" (tested in that order).
std::optional<DiskEntry> acceptDisk(const DiskDescription& d);

// Index of the first entry whose "BSDName" ends with name, or -1.
int findDepartedDisk(const std::vector<DiskEntry>& list, const std::string& name);

// What a "DAMediaContent" value means, as the card sheet shows it: "MBR
// partition table" for "FDisk_partition_scheme", "GPT partition table",
// "FAT32", "exFAT", ... An identifier without a known name is returned as it
// is; an empty one gives "unknown".
std::string mediaContentText(const std::string& content);

// Probes a device node with libblkid: partition table, and the file system of
// the node or, for a whole disk, of its first partition. Nothing when the node
// cannot be opened.
std::optional<DiskProbe> probeDevice(const std::string& devNode, bool wholeDisk);

}  // namespace batsift
