/*
 * Builds the text of two kinds of review table from one list of calls and writes it as a new file.
 * reviewCall brings a call's measures to the units the tables need, the two text functions lay the
 * calls out line by line, and the two write functions pair that text with a naming function that
 * the file writer asks for a name per counter.
 */
#include "results/ReviewExports.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace batsift {
namespace {

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Tabs part the fields and line breaks the records in both formats, and neither text is quoted
// here, so one of these characters inside a label or path would shift the columns after it.
std::string oneLine(std::string s) {
    std::replace_if(
        s.begin(), s.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    return s;
}

// Counting starts at 1, the number for which ravenTableName gives "STEM.Table.1.selections.txt"
// and audacityLabelName the plain "STEM.txt".
NewFileResult writeText(const std::string& folder, const std::function<std::string(uint64_t)>& nameFor,
                        const std::string& text) {
    return writeNewFile(folder, nameFor, 1, {ConstBytes{reinterpret_cast<const uint8_t*>(text.data()), text.size()}});
}

}  // namespace

ReviewCall reviewCall(double beginS, double durationS, const std::vector<double>& freqPointsKhz, double sfreqKhz,
                      double efreqKhz, std::string label) {
    ReviewCall c;
    c.beginS = beginS;
    c.endS = beginS + durationS;
    c.sfreqKhz = sfreqKhz;
    c.efreqKhz = efreqKhz;
    c.label = std::move(label);
    // The limits start crossed, so lo > hi after the loop means that no finite point was seen, and
    // the start and end frequencies stand in. Points 79.7 and 77.2 kHz give 77200 and 79700 Hz.
    double lo = INFINITY, hi = -INFINITY;
    for (double f : freqPointsKhz) {
        if (!std::isfinite(f)) continue;
        lo = std::min(lo, f);
        hi = std::max(hi, f);
    }
    if (lo > hi) {
        lo = std::min(sfreqKhz, efreqKhz);
        hi = std::max(sfreqKhz, efreqKhz);
    }
    c.lowHz = lo * 1000.0;
    c.highHz = hi * 1000.0;
    return c;
}

// An item that is not wholly a number is kept as NaN, so the points keep their places, and
// reviewCall passes it over: "79.7;;77.2" gives 79.7, NaN, 77.2. A closing semicolon adds no
// point, and an empty text gives none.
std::vector<double> parseFreqPoints(std::string_view text) {
    std::vector<double> points;
    while (!text.empty()) {
        const size_t semi = text.find(';');
        const std::string_view item = text.substr(0, semi);
        double v = NAN;
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
        points.push_back(ec == std::errc{} && end == item.data() + item.size() ? v : NAN);
        if (semi == std::string_view::npos) break;
        text.remove_prefix(semi + 1);
    }
    return points;
}

std::string reviewLabel(uint64_t block, int64_t call) {
    return "block " + std::to_string(block) + " call " + std::to_string(call);
}

std::string ravenSelectionTable(const std::vector<ReviewCall>& calls, const std::string& beginPath) {
    std::string t =
        "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)\tBegin Path\t"
        "File Offset (s)\tCall\tSFreq (kHz)\tEFreq (kHz)\n";
    const std::string path = oneLine(beginPath);
    for (size_t i = 0; i < calls.size(); ++i) {
        const ReviewCall& c = calls[i];
        // Twelve fields in the order of the header above; the begin time is written twice, the
        // second time as the file offset.
        t += std::to_string(i + 1) + "\tSpectrogram 1\t1\t" + fixed(c.beginS, 6) + "\t" + fixed(c.endS, 6) + "\t" +
             fixed(c.lowHz, 1) + "\t" + fixed(c.highHz, 1) + "\t" + path + "\t" + fixed(c.beginS, 6) + "\t" +
             oneLine(c.label) + "\t" + fixed(c.sfreqKhz, 3) + "\t" + fixed(c.efreqKhz, 3) + "\n";
    }
    return t;
}

std::string audacityLabelTrack(const std::vector<ReviewCall>& calls) {
    std::string t;
    for (const ReviewCall& c : calls) {
        // The escapes in the middle end the label's line and open the second one with a backslash
        // and a tab.
        t += fixed(c.beginS, 6) + "\t" + fixed(c.endS, 6) + "\t" + oneLine(c.label) + "\n\\\t" + fixed(c.lowHz, 6) +
             "\t" + fixed(c.highHz, 6) + "\n";
    }
    return t;
}

std::string ravenTableName(const std::string& stem, uint64_t counter) {
    return stem + ".Table." + std::to_string(counter) + ".selections.txt";
}

std::string audacityLabelName(const std::string& stem, uint64_t counter) {
    return counter <= 1 ? stem + ".txt" : stem + "-" + std::to_string(counter) + ".txt";
}

NewFileResult writeRavenTable(const std::string& folder, const std::string& stem, const std::string& beginPath,
                              const std::vector<ReviewCall>& calls) {
    return writeText(
        folder, [&](uint64_t n) { return ravenTableName(stem, n); }, ravenSelectionTable(calls, beginPath));
}

NewFileResult writeAudacityLabels(const std::string& folder, const std::string& stem,
                                  const std::vector<ReviewCall>& calls) {
    return writeText(
        folder, [&](uint64_t n) { return audacityLabelName(stem, n); }, audacityLabelTrack(calls));
}

}  // namespace batsift
