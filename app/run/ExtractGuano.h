// The GUANO fields of a run's extract: what the extract is, where in which
// source it was taken, and by which version of batsift.
//
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "sources/BlockSource.h"
#include "sources/Guano.h"

namespace batsift {

// What a run's extract (a WAV file of blocks of a source) is.
struct ExtractDescription {
    uint64_t samples = 0;           // 16-bit samples in the file
    uint64_t firstOffsetBytes = 0;  // where its first block starts in the source
    uint64_t blocks = 0;
    std::optional<uint64_t> calls;  // the calls found in those blocks, when counted
};

// The GUANO fields of an extract of source: Samplerate (the source's real
// rate: the extract is written at it), Length in seconds, TE 1, Timestamp (the
// source's plus the first block's time, when the source has one), Make, Model
// and Loc Position copied from the source, and batsift's own: the source's
// absolute path, the first block's offset, the channel (of a source with
// several), the number of blocks, the calls and the program's version.
GuanoFields extractGuano(const SourceInfo& source, const ExtractDescription& extract);

}  // namespace batsift
