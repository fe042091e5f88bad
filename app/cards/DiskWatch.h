// Follows the block devices of the machine: those present when start() runs,
// then arrivals and departures, each delivered as a description (DiskList.h)
// or a kernel device name. Backed by libudev: enumeration from sysfs, events
// from udev's monitor, or from the kernel's own event source where no udev
// daemon runs (then the device is probed for what udev would have added).
//
// Threads: main thread only; events arrive through the main event loop.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <string>

#include "cards/DiskList.h"

struct udev;
struct udev_monitor;
struct udev_device;

namespace batsift {

class DiskWatch : public QObject {
    Q_OBJECT
public:
    using Appeared = std::function<void(const DiskDescription&)>;
    using Disappeared = std::function<void(const std::string& kernelName)>;

    DiskWatch(Appeared appeared, Disappeared disappeared, QObject* parent = nullptr);
    ~DiskWatch() override;

    // Enumerates the disks present, then follows events. False when udev is not available.
    bool start();
    // Where events come from: "udev", "kernel" or "" before start.
    std::string eventSource() const { return source_; }

    // Describes one device from udev's and the probe's facts.
    static DiskDescription describe(udev_device* dev);

private:
    void onEvent();

    Appeared appeared_;
    Disappeared disappeared_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    std::string source_;
};

}  // namespace batsift
