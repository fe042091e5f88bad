// What the header of a WAV, RF64 or W64 file promises about its sample data,
// read from the chunks themselves: libsndfile quietly shortens the data to
// what the file holds, so a cut file would otherwise pass for a whole one.
//
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "sources/RecordingSource.h"

namespace batsift {

// The sample data the header of a file says it holds.
struct HeaderData {
    uint64_t claimedBytes = 0;  // the data chunk's length by the header
    uint64_t missingBytes = 0;  // of them, the bytes beyond the end of the file
};

// What the header of the file at path (a recording of the kind given) says:
// nothing missing when the file holds all its data, when the header gives no
// length (a data chunk whose size was never written, 0xFFFFFFFF), or for
// containers whose length lies elsewhere (FLAC: its decoder finds a cut).
HeaderData headerData(const std::string& path, RecordingKind kind);

}  // namespace batsift
