// The one place that decides what a path is: a recording (RecordingSource.h)
// or a raw file or device node (BlockSource.h), and opens it as a BlockSource.
// Any thread; each call opens its own source.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sources/BlockSource.h"

namespace batsift {

// Opens path for reading. A regular file whose first bytes are those of a
// WAV (RIFF/WAVE, also WAVE_FORMAT_EXTENSIBLE), RF64, W64 or FLAC file is a
// recording (RecordingSource.h); a device node is always raw; any other file
// is raw, at options.rawSampleRate, except that a file named like a recording
// (.wav, .flac, .w64, .rf64) without such a beginning is refused rather than
// read as samples, header and all. On failure returns nullptr and a message
// naming the path and the reason; for a device node without read rights the
// message says how to get them. Sources a walk cannot handle are refused: a
// pipe, FIFO or socket (no seeking), a character device (no size), a folder;
// so is a channel the source does not have.
std::unique_ptr<BlockSource> openBlockSource(const std::string& path, std::string* error,
                                             const SourceOptions& options = {});

// What openBlockSource would read from path, without keeping it open (the
// window's source label and channel chooser).
std::optional<SourceInfo> inspectSource(const std::string& path, std::string* error,
                                        const SourceOptions& options = {});

}  // namespace batsift
