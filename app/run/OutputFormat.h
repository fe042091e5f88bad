// The format of the files a run writes.
#pragma once

#include "sources/BlockSource.h"

namespace batsift {

// The files a run writes: the blocks back to back with no header (".raw"), or
// a WAV file of 16-bit mono samples at the source's real rate with a GUANO
// chunk that says where they come from (".wav", WavWriter.h, Guano.h).
enum class OutputFormat { Raw, Wav };

// The format when none is chosen: raw for raw sources and cards (their files
// as they always were), WAV for recordings, since a headerless file at a rate
// other than 500 kHz would mislead every reader.
OutputFormat defaultOutputFormat(const SourceInfo& info);
// "raw" or "wav": the file names' extension.
const char* extensionOf(OutputFormat format);

}  // namespace batsift
