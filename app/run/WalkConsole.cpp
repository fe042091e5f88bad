/*
 * Serialises the messages and the progress line of walks running on several threads. Each walk
 * stores its latest figures in its own share, and draw() sums the shares into one line. The mutex
 * guards the shares and the stream, while drawn_ remembers whether a progress line has to be wiped
 * before other text.
 */
#include "run/WalkConsole.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace batsift {

WalkConsole::WalkConsole(std::ostream& err, bool progressLine, std::vector<double> weights,
                         std::function<void(const RunStats&)> afterBlock)
    : err_(err), progressLine_(progressLine), afterBlock_(std::move(afterBlock)), shares_(weights.size()),
      started_(Clock::now()) {
    double total = 0;
    for (double w : weights) total += w;
    // Sources of no size (or none known) weigh alike.
    for (size_t i = 0; i < weights.size(); ++i) shares_[i].weight = total > 0 ? weights[i] : 1.0;
}

void WalkConsole::say(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The line is redrawn with a carriage return and no newline, so blanks overwrite it before the
    // message takes its place.
    if (drawn_) err_ << "\r" << std::string(70, ' ') << "\r";
    drawn_ = false;
    err_ << "batsift: " << message << "\n";
}

void WalkConsole::clearLine() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (drawn_) err_ << "\r" << std::string(70, ' ') << "\r";
    drawn_ = false;
}

// Needs no lock, since started_ is set only in the constructor.
double WalkConsole::seconds() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

void WalkConsole::progress(size_t i, double fraction, uint64_t bytes, const RunStats& stats) {
    std::lock_guard<std::mutex> lock(mutex_);
    Share& s = shares_[i];
    s.fraction = std::clamp(fraction, 0.0, 1.0);
    s.bytes = bytes;
    s.calls = stats.calls;
    s.files = stats.filesWritten;
    draw();
}

// Counts the source as whole even if its walk ended early; its bytes, calls and files stay as last
// reported. Nothing is drawn here, so the change shows at the next draw.
void WalkConsole::finished(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    shares_[i].fraction = 1.0;
}

void WalkConsole::draw() {
    if (!progressLine_) return;
    const auto now = Clock::now();
    // Limits drawing to five times a second over all sources. A skipped draw loses nothing,
    // because the shares already hold the figures.
    if (now - lastDraw_ < std::chrono::milliseconds(200)) return;
    lastDraw_ = now;
    const double secs = std::chrono::duration<double>(now - started_).count();
    // Progress is the share of the bytes to analyse walked so far, unreadable
    // and skipped pieces included; each source counts by its weight.
    double weight = 0, done = 0, bytes = 0;
    uint64_t calls = 0, files = 0;
    for (const Share& s : shares_) {
        weight += s.weight;
        done += s.weight * s.fraction;
        bytes += static_cast<double>(s.bytes);
        calls += s.calls;
        files += s.files;
    }
    // With weights 300 and 100, the first source half done and the second not begun, this is 150 /
    // 400, shown as 37.5%.
    const double part = weight > 0 ? done / weight : 1.0;
    const double mbps = secs > 0 ? bytes / 1e6 / secs : 0.0;
    // Assumes the rest goes at the average pace so far: 30 seconds for a quarter leaves 30 * 0.75
    // / 0.25 = 90, shown as 01:30. At either end there is no estimate and it shows zero.
    const double left = part > 0 && part < 1 ? secs * (1 - part) / part : 0.0;
    char line[200];
    std::snprintf(line, sizeof line, "\r%5.1f%%  %7.1f MB/s  calls %llu  files %llu  %02d:%02d left ", 100.0 * part, mbps,
                  static_cast<unsigned long long>(calls), static_cast<unsigned long long>(files),
                  static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    err_ << line << std::flush;
    drawn_ = true;
}

}  // namespace batsift
