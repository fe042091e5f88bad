// Read handle on the source of a run: a raw sample file or a whole disk device node.
//
// Offsets are bytes from the source's first byte (a device is read from byte 0,
// partition map included). A read returns up to the requested bytes from the
// current offset and advances the offset by what it returned; at or past the
// end it returns nothing. A failed read (a damaged card) is reported with its
// offset and leaves the offset where the read started.
//
// Threads: one user at a time (the run's worker or, while no tick runs, the
// main thread); the handle itself has no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "SampleBlock.h"

namespace batsift {

class BlockSource {
public:
    virtual ~BlockSource() = default;

    struct ReadResult {
        SampleBlock block;   // empty at the end of the source or on error
        bool failed = false; // a read error (not the end of the source)
        std::string error;   // the system's reason, when failed
    };

    // Moves to the end and returns the end offset, the source's size in bytes.
    virtual uint64_t seekToEndOfFile() = 0;
    virtual void seekToFileOffset(uint64_t offset) = 0;
    virtual uint64_t offsetInFile() const = 0;
    virtual ReadResult readDataOfLength(uint64_t length) = 0;
    virtual void closeFile() = 0;
    virtual bool isClosed() const = 0;
};

// Opens path for reading. On failure returns nullptr and a message naming the
// path and the system's reason; for a device node without read rights the
// message says how to get them.
std::unique_ptr<BlockSource> openBlockSource(const std::string& path, std::string* error);

}  // namespace batsift
