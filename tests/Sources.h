// Synthetic sources of whole blocks, some with a detectable call.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "sources/BlockSource.h"
#include "tests/Signals.h"
#include "tests/TempDir.h"

namespace batsift::test {

// Samples of one block of blockBytes bytes; a block with a call holds a 50 kHz
// tone of 2 ms on a DC level of dc (so that offset removal shows in its bytes).
inline std::vector<int16_t> blockSamples(uint64_t blockBytes, bool withCall, int16_t dc = 0) {
    std::vector<int16_t> s(blockBytes / 2, dc);
    if (withCall) addTone(s, 50000, 1000, 10.0, 5000.0);
    return s;
}

// 500 kHz samples of `blocks` blocks of 462848 bytes with a call in those listed.
inline std::vector<int16_t> callBlocks(int blocks, const std::set<int>& calls) {
    std::vector<int16_t> all;
    for (int b = 0; b < blocks; ++b) {
        std::vector<int16_t> s = blockSamples(462848, calls.count(b) > 0);
        all.insert(all.end(), s.begin(), s.end());
    }
    return all;
}

// Writes blocks 0..count-1 of blockBytes each; those in `calls` hold a call.
inline std::vector<int16_t> writeSource(const std::string& path, uint64_t blockBytes, int count,
                                        const std::set<int>& calls, int16_t dc = 0) {
    std::vector<int16_t> all;
    for (int b = 0; b < count; ++b) {
        std::vector<int16_t> s = blockSamples(blockBytes, calls.count(b) > 0, calls.count(b) ? dc : 0);
        all.insert(all.end(), s.begin(), s.end());
    }
    writeFile(path, all.data(), all.size() * 2);
    return all;
}

// The bytes of a raw source in memory, with faults at chosen places: sectors
// that fail (for ever, or only the first `transient` tries), a point after
// which every read fails as if the card were pulled, and a delay per read.
// Time can be simulated instead: each read adds its cost to `now`, which
// the recovery reads as its clock (faultySource), so a test counts
// simulated milliseconds. Whole reads are counted as the requests Linux
// sends after a read error has shrunk the read-ahead: one per 4 KiB page,
// until restoreReadAhead().
class FaultyDevice : public RawDevice {
public:
    FaultyDevice(std::vector<uint8_t> bytes, uint32_t sector = 512) : bytes_(std::move(bytes)), sector_(sector) {}
    static std::unique_ptr<FaultyDevice> fromFile(const std::string& path, uint32_t sector = 512) {
        return std::make_unique<FaultyDevice>(readFile(path), sector);
    }

    std::set<uint64_t> badSectors;      // sector numbers
    ByteRange badBytes;                 // every read touching these bytes fails too
    int transient = 0;                  // > 0: a bad sector reads after this many failures
    uint64_t goneFrom = UINT64_MAX;     // byte offset from which the device has gone
    std::chrono::milliseconds delay{0};
    int reads = 0, pieceReads = 0;
    // Simulated time: what a read that fails, and one that succeeds, costs.
    std::chrono::milliseconds now{0}, failCost{0}, readCost{0};
    std::function<void()> afterRead;    // called after each read (a test sets its stop flag there)
    bool readAheadShrunk = false;
    int requests = 0;                   // requests the system would send

    uint64_t size() const override { return bytes_.size(); }
    uint32_t sectorSize() const override { return sector_; }
    int64_t readAt(uint64_t offset, void* buf, size_t n) override {
        ++reads;
        requests += readAheadShrunk ? static_cast<int>((n + 4095) / 4096) : 1;
        const int64_t k = read(offset, buf, n);
        if (k < 0) readAheadShrunk = true;
        return k;
    }
    int64_t readPieceAt(uint64_t offset, void* buf, size_t n) override {
        ++pieceReads;
        ++requests;
        return read(offset, buf, n);
    }
    void restoreReadAhead() override { readAheadShrunk = false; }

private:
    int64_t read(uint64_t offset, void* buf, size_t n) {
        const int64_t k = readBytes(offset, buf, n);
        now += k < 0 ? failCost : readCost;
        if (afterRead) afterRead();
        return k;
    }
    int64_t readBytes(uint64_t offset, void* buf, size_t n) {
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        if (offset + n > goneFrom) return -ENODEV;
        if (offset >= bytes_.size()) return 0;
        n = std::min<uint64_t>(n, bytes_.size() - offset);
        if (offset < badBytes.end && offset + n > badBytes.start) return -EIO;
        for (uint64_t s = offset / sector_; s * sector_ < offset + n; ++s) {
            if (!badSectors.count(s)) continue;
            if (transient > 0 && ++failures_[s] > transient) continue;
            return -EIO;
        }
        std::memcpy(buf, bytes_.data() + offset, n);
        return static_cast<int64_t>(n);
    }

    std::vector<uint8_t> bytes_;
    uint32_t sector_;
    std::map<uint64_t, int> failures_;
};

// A raw source over a faulty device holding the file at path; its recovery
// counts the device's simulated time.
inline std::unique_ptr<BlockSource> faultySource(std::unique_ptr<FaultyDevice> dev, const std::string& path,
                                                 RecoveryLimits limits = {}) {
    SourceInfo info;
    info.path = path;
    FaultyDevice* d = dev.get();
    limits.clock = [d] { return d->now; };
    return makeRawSource(std::move(dev), info, std::move(limits));
}

// Holds a device's reads once armed: the next read (FaultyDevice::afterRead)
// waits until release(), noting the thread it ran on. A read held for more
// than 15 s goes on, so that a caller that waits for it fails rather than hangs.
struct ReadGate {
    std::mutex m;
    std::condition_variable cv;
    bool armed = false, held = false, released = false;
    std::thread::id reader;

    std::function<void()> hook() {
        return [this] {
            std::unique_lock<std::mutex> lock(m);
            reader = std::this_thread::get_id();
            if (!armed) return;
            armed = false;
            held = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(15), [&] { return released; });
            held = false;
        };
    }
    void arm() {
        std::lock_guard<std::mutex> lock(m);
        armed = true;
        released = false;
    }
    bool isHeld() {
        std::lock_guard<std::mutex> lock(m);
        return held;
    }
    // Waits until a read is held (false after 15 s).
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(15), [&] { return held; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }
    std::thread::id readerThread() {
        std::lock_guard<std::mutex> lock(m);
        return reader;
    }
};

}  // namespace batsift::test
