/*
 * Reports disks and partitions through two callbacks: start gives those already attached, and
 * onEvent those that come, go or change later. start begins listening before it lists, so a disk
 * plugged in meanwhile is not missed, though it may be reported twice. describe joins udev's
 * properties, the sysfs size and, if udev knows too little, a libblkid probe into one description.
 * Later events arrive through Qt's event loop, so they need one running in this object's thread.
 */
#include "cards/DiskWatch.h"

#include <libudev.h>
#include <unistd.h>

#include <cstring>
#include <map>

namespace batsift {
namespace {

bool isDiskOrPartition(udev_device* dev) {
    const char* type = udev_device_get_devtype(dev);
    return type && (std::strcmp(type, "disk") == 0 || std::strcmp(type, "partition") == 0);
}

}  // namespace

DiskWatch::DiskWatch(Appeared appeared, Disappeared disappeared, QObject* parent)
    : QObject(parent), appeared_(std::move(appeared)), disappeared_(std::move(disappeared)) {}

DiskWatch::~DiskWatch() {
    // The tests cover a start that failed before it had made both handles.
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
}

DiskDescription DiskWatch::describe(udev_device* dev) {
    std::map<std::string, std::string> props;
    for (udev_list_entry* e = udev_device_get_properties_list_entry(dev); e; e = udev_list_entry_get_next(e)) {
        // A property may have no value, and a std::string must not be built from a null pointer.
        const char* v = udev_list_entry_get_value(e);
        props[udev_list_entry_get_name(e)] = v ? v : "";
    }
    const char* sysname = udev_device_get_sysname(dev);
    const char* node = udev_device_get_devnode(dev);
    const char* sectors = udev_device_get_sysattr_value(dev, "size");
    // sysfs counts 512-byte sectors, whatever the device's own sector size.
    const uint64_t bytes = sectors ? std::strtoull(sectors, nullptr, 10) * 512ull : 0;
    const char* type = udev_device_get_devtype(dev);
    const bool whole = type && std::strcmp(type, "disk") == 0;
    const std::string devNode = node ? node : (std::string("/dev/") + (sysname ? sysname : ""));
    const bool readable = ::access(devNode.c_str(), R_OK) == 0;
    std::optional<DiskProbe> probe;
    const bool udevKnows = props.count("ID_PART_TABLE_TYPE") || props.count("ID_FS_TYPE");
    // A size of 0, as a reader without a card shows, skips the probe, and so does a node the user
    // cannot read.
    if (!udevKnows && readable && bytes > 0) probe = probeDevice(devNode, whole);
    return describeDisk(props, sysname ? sysname : "", bytes, whole, readable, probe);
}

bool DiskWatch::start() {
    udev_ = udev_new();
    if (!udev_) return false;
    // Without a udev daemon nothing is announced on udev's channel: listen to the kernel.
    source_ = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    monitor_ = udev_monitor_new_from_netlink(udev_, source_.c_str());
    // A monitor that fails does not fail start: the attached disks are still listed, but no later
    // changes are reported.
    if (monitor_) {
        // Set before receiving is enabled, so that events of other subsystems do not queue up. The
        // null device type lets disks and partitions through.
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr);
        if (udev_monitor_enable_receiving(monitor_) == 0) {
            notifier_ = new QSocketNotifier(udev_monitor_get_fd(monitor_), QSocketNotifier::Read, this);
            connect(notifier_, &QSocketNotifier::activated, this, &DiskWatch::onEvent);
        }
    }
    udev_enumerate* en = udev_enumerate_new(udev_);
    udev_enumerate_add_match_subsystem(en, "block");
    udev_enumerate_scan_devices(en);
    for (udev_list_entry* e = udev_enumerate_get_list_entry(en); e; e = udev_list_entry_get_next(e)) {
        udev_device* dev = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(e));
        if (!dev) continue;
        if (isDiskOrPartition(dev)) appeared_(describe(dev));
        udev_device_unref(dev);
    }
    udev_enumerate_unref(en);
    return true;
}

void DiskWatch::onEvent() {
    // Takes one event per call; if more are waiting, the descriptor stays readable and the
    // notifier fires again.
    udev_device* dev = udev_monitor_receive_device(monitor_);
    if (!dev) return;
    const char* action = udev_device_get_action(dev);
    const char* sysname = udev_device_get_sysname(dev);
    if (action && isDiskOrPartition(dev)) {
        if (std::strcmp(action, "add") == 0) {
            appeared_(describe(dev));
        } else if (std::strcmp(action, "remove") == 0 && sysname) {
            // Only the kernel name is passed on, since a removed device can no longer be read for
            // a description.
            disappeared_(sysname);
        } else if (std::strcmp(action, "change") == 0 && sysname) {
            // A loop device gets its backing file, a reader its medium: described anew.
            disappeared_(sysname);
            appeared_(describe(dev));
        }
    }
    udev_device_unref(dev);
}

}  // namespace batsift
