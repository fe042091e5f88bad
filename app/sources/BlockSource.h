// Read handle on the source of a run: a raw sample file, a whole disk device
// node, or a recording file (WAV, FLAC, ...) presented as the same stream of
// 16-bit signed little-endian mono samples.
//
// Offsets are bytes of that stream from its first byte (a device is read from
// byte 0, partition map included; a recording's byte 2k is its sample k). The
// size is measured once, when the source is opened: reads never go past it,
// whatever the source does later, so a walk always ends.
//
// A read returns up to the requested bytes from the current offset and moves
// the offset by what it returned; at the end it returns nothing. Where part of
// the range cannot be read (a bad sector, a damaged stretch of a recording),
// the read still returns the whole range with the unreadable pieces as zeros
// and lists those byte ranges exactly; only when nothing can be read any more
// (the device has gone, or reads have failed for a long stretch or a long
// time in a row) does it report failed, and then it returns nothing and
// leaves the offset where the read started. A recording that ends before its
// header says (cut, or damaged beyond repair) returns what can be decoded and
// says so (ReadResult::damage); later reads return nothing. A read that has
// to re-read damaged pieces asks the stop request between them and, when it
// turns true, returns the bytes settled so far (ReadResult::stopped).
//
// Threads: one user at a time (the run's worker or, while no tick runs, the
// main thread); a source has no lock of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ByteRange.h"
#include "base/SampleBlock.h"
#include "sources/RecordingTime.h"

namespace batsift {

// What a source is and at which rate its samples were taken.
struct SourceInfo {
    std::string path;
    std::string format = "raw";        // "raw", or the container of a recording: "WAV", "FLAC", "W64", "RF64"
    std::string encoding = "16-bit PCM";  // the samples as stored: "24-bit PCM", "32-bit float", ...
    int64_t sampleRate = 500000;       // the real rate, samples per second (file rate × time expansion)
    int64_t fileSampleRate = 500000;   // the rate written in the file's header
    double timeExpansion = 1.0;        // "TE" of a time-expanded recording
    int channels = 1;
    int channel = 0;                   // the channel read, from 0
    uint64_t frames = 0;               // samples of the channel read (the stream holds 2 bytes each)
    bool isDevice = false;             // a block or character device node
    std::map<std::string, std::string> metadata;  // GUANO fields of a recording, as read
    std::optional<RecordingTime> timestamp;       // the first sample's time (GUANO "Timestamp"), when known

    bool isRecording() const { return format != "raw"; }
    // Seconds of recording in the field: frames / real rate.
    double seconds() const { return sampleRate > 0 ? static_cast<double>(frames) / static_cast<double>(sampleRate) : 0.0; }
};

class BlockSource {
public:
    virtual ~BlockSource() = default;

    struct ReadResult {
        SampleBlock block;                   // the bytes read; unreadable pieces are zeros
        std::vector<ByteRange> unreadable;   // byte ranges that could not be read, in order
        // The parts of the unreadable ranges that were skipped rather than read
        // sector by sector: reads had failed for RecoveryLimits::skipAfter in
        // a row, so they were tried once at most. In order.
        std::vector<ByteRange> skipped;
        bool failed = false;                 // nothing could be read: the block is empty
        std::string error;                   // the system's reason, when failed or unreadable
        // The stop request turned true while damaged pieces were read again: the
        // block holds the bytes settled before it (maybe none), the rest of the
        // length asked for is not read, and the offset is after the block.
        bool stopped = false;
        // Not empty when the source ends with this read although its header
        // promises more (a recording cut or damaged there): what, e.g. "12000
        // bytes shorter than its header says"; `missing` the stream bytes
        // promised that cannot be read (they may lie past the size measured at
        // opening, which counts what is there). Later reads return nothing.
        std::string damage;
        ByteRange missing;
    };

    // Moves to the end and returns the end offset: the size measured at opening.
    virtual uint64_t seekToEndOfFile() = 0;
    // Moves to offset; false (and the offset unchanged) when it lies past the end.
    virtual bool seekToFileOffset(uint64_t offset) = 0;
    virtual uint64_t offsetInFile() const = 0;
    virtual ReadResult readDataOfLength(uint64_t length) = 0;
    // Up to length bytes from the read position, read ahead and put back:
    // the read position stays where it was. For a look-ahead that can do
    // without them, so it never costs what a read costs on damage: a raw
    // source returns what reads at once, up to the first piece that fails
    // (nothing after a failed read until a block reads cleanly), with no
    // recovery and nothing counted towards giving up; the read that comes to
    // the failing piece recovers it. A recording's damage that this read
    // comes to first is told here (ReadResult::damage), not by the later read.
    virtual ReadResult readAhead(uint64_t length) {
        const uint64_t at = offsetInFile();
        ReadResult r = readDataOfLength(length);
        seekToFileOffset(at);
        return r;
    }
    virtual void closeFile() = 0;
    virtual bool isClosed() const = 0;
    virtual const SourceInfo& info() const = 0;
    // What reads ask between the pieces of a long recovery; empty: never stop.
    // Set by the source's user between reads. Sources whose reads are short
    // (recordings) need none.
    virtual void setStopRequest(std::function<bool()> /*stop*/) {}
    // A block that a read of this source returned and that its user no
    // longer needs: a later read may fill the same memory instead of new
    // memory (which the system hands out page by page). Same thread as reads.
    virtual void recycle(SampleBlock&& /*block*/) {}
};

// What every source shares: a size fixed at opening, a read position that
// seeks within it, and reads that never pass it (readable()). A source is
// closed when isClosed() says so; then nothing moves and nothing is read.
class SizedSource : public BlockSource {
public:
    uint64_t seekToEndOfFile() override {
        if (isClosed()) return 0;
        offset_ = size_;
        return size_;
    }
    bool seekToFileOffset(uint64_t offset) override {
        if (isClosed() || offset > size_) return false;
        offset_ = offset;
        return true;
    }
    uint64_t offsetInFile() const override { return offset_; }
    const SourceInfo& info() const override { return info_; }

protected:
    SizedSource(SourceInfo info, uint64_t size) : info_(std::move(info)), size_(size) {}
    // The bytes a read of length takes from the read position: none at or past the end.
    uint64_t readable(uint64_t length) const {
        return isClosed() || offset_ >= size_ ? 0 : std::min(length, size_ - offset_);
    }

    SourceInfo info_;
    uint64_t size_;        // bytes, measured at opening
    uint64_t offset_ = 0;  // the read position, bytes
};

// The bytes of a raw source as the operating system gives them; the recovery
// of bad pieces is built on top of it. Replaceable, so that tests can inject
// faults at chosen sectors.
class RawDevice {
public:
    virtual ~RawDevice() = default;
    // Size in bytes, measured at opening.
    virtual uint64_t size() const = 0;
    // Smallest piece that can be read on its own (the logical sector size).
    virtual uint32_t sectorSize() const = 0;
    // Reads up to n bytes at offset into buf: the count read (0 at the end) or
    // -errno.
    virtual int64_t readAt(uint64_t offset, void* buf, size_t n) = 0;
    // The same for one piece, past the page cache and its read-ahead where the
    // system allows (so that a failing neighbour cannot fail a readable piece).
    // offset and n are multiples of sectorSize(); buf is aligned to 4096.
    virtual int64_t readPieceAt(uint64_t offset, void* buf, size_t n) = 0;
    // Called once a whole read succeeds after failed ones: a system that
    // shrinks its read-ahead after each read error (Linux divides it by 4)
    // would otherwise go on reading the whole card in pages of 4 KiB.
    virtual void restoreReadAhead() {}
};

// How a source is read; defaults read a raw source at 500 kHz.
struct SourceOptions {
    int64_t rawSampleRate = 500000;  // the rate of a raw source (its files carry none)
    int channel = 0;                 // the channel of a recording with several, from 0
};

// Limits of the recovery of unreadable pieces. A run of failures lasts from
// the start of the first failing read after a good one to the next good read.
// While it is shorter than skipAfter, a failing range is halved down to single
// sectors and each failing sector tried 1 + retries times. Once it has lasted
// skipAfter, what is left of the failing range is skipped (zeros, listed as
// skipped), and later failing ranges are only probed, once per piece of 256
// KiB, until a read succeeds again. The source counts as gone after
// giveUpAfterBytes unreadable bytes in a row or a run of giveUpAfter, or when
// the device itself has gone.
struct RecoveryLimits {
    int retries = 3;                         // tries of a failing sector after the first
    uint64_t giveUpAfterBytes = 8u << 20;    // unreadable bytes in a row after which the source counts as gone
    std::chrono::milliseconds skipAfter{10000};    // a run of failures this long skips ahead
    std::chrono::milliseconds giveUpAfter{60000};  // a run of failures this long: the source counts as gone
    // The time now; the steady clock when empty (tests count simulated time).
    std::function<std::chrono::milliseconds()> clock;
};

// A raw source over dev (offsets, reads and recovery as described above).
std::unique_ptr<BlockSource> makeRawSource(std::unique_ptr<RawDevice> dev, SourceInfo info,
                                           RecoveryLimits limits = {});

// One line about a source for people: container, rate (with the file's rate
// and the time expansion of a time-expanded recording), encoding, channels and
// duration, e.g. "WAV, 384 kHz, 24-bit PCM, 2 channels (reading 1), 12.5 s".
std::string describeSource(const SourceInfo& info);

// Opens path as a raw file or device node only.
std::unique_ptr<BlockSource> openRawSource(const std::string& path, std::string* error,
                                           const SourceOptions& options = {});

// A path as messages print it: "./" before a name that begins with '-', which
// other tools would take for an option; control characters and bytes that are
// not UTF-8 as \xNN (base/Utf8.h), so that a name cannot act on the terminal.
std::string displayPath(const std::string& path);

}  // namespace batsift
