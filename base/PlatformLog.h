// The detector's log: a sink for the fixed messages of allocation problems.
//
// platformLog() hands one message to the current sink. The default sink writes
// the text and a line break to standard error. Tests install their own sink to
// capture messages. Any thread may log; installing a sink is not synchronised
// with logging and is meant for start-up and tests.
#pragma once

#include <functional>
#include <string_view>

namespace batsift {

using LogSink = std::function<void(std::string_view)>;

// Writes one message through the current sink.
void platformLog(std::string_view message);

// Replaces the sink; an empty function restores the default (standard error).
// Returns the previous sink.
LogSink setLogSink(LogSink sink);

}  // namespace batsift
