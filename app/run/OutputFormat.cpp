/*
 * Raw doubles as the fallback in both functions: whatever is not a recording gets "raw".
 */
#include "run/OutputFormat.h"

namespace batsift {

OutputFormat defaultOutputFormat(const SourceInfo& info) {
    return info.isRecording() ? OutputFormat::Wav : OutputFormat::Raw;
}

const char* extensionOf(OutputFormat format) { return format == OutputFormat::Wav ? "wav" : "raw"; }

}  // namespace batsift
