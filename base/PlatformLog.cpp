/*
 * Routes messages through one function-local sink, constructed on first use, so logging works even
 * during static initialisation.
 */
#include "base/PlatformLog.h"

#include <cstdio>
#include <string>
#include <utility>

namespace batsift {
namespace {

LogSink& currentSink() {
    static LogSink sink;
    return sink;
}

}  // namespace

void platformLog(std::string_view message) {
    const LogSink& sink = currentSink();
    if (sink) {
        sink(message);
        return;
    }
    // Text and line break go out in a single fwrite.
    std::string line(message);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

LogSink setLogSink(LogSink sink) {
    return std::exchange(currentSink(), std::move(sink));
}

}  // namespace batsift
