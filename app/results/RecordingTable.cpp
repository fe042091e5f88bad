/*
 * Turns recording rows into CSV text and back. A row is begun from what is known of a source
 * before its walk, and becomes one line under a header of fixed columns followed by the caller's
 * extra ones. Reading looks the fixed columns up by header name, keeps the others under their own
 * names and gives up on the whole table at the first number it cannot read. Writer and reader both
 * depend on the order of kColumns.
 */
#include "results/RecordingTable.h"

#include <charconv>
#include <cstdio>

#include "files/Csv.h"

namespace batsift {
namespace {

// The positions here are the indexes given to field() in readRecordingTable, and recordingTableRow
// writes its values in this order. A column added or moved means changing all three: duration_s is
// 2, calls is 11, reason is 15.
const char* const kColumns[] = {"source",        "status",           "duration_s",        "sample_rate",
                                "channel",       "datetime",         "datetime_utc",      "night",
                                "time_source",   "blocks",           "blocks_with_calls", "calls",
                                "files_written", "unreadable_bytes", "loc_position",      "reason"};

// Six decimals, so a duration read back from the table is rounded to the microsecond.
std::string secondsText(double s) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6f", s);
    return buf;
}

// An empty field reads as no value and counts as success, which matches how recordingTableRow
// writes an absent number. On failure *value keeps what it held.
template <typename T>
bool readNumber(std::string_view text, std::optional<T>* value) {
    if (text.empty()) {
        value->reset();
        return true;
    }
    T v{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character that does not belong to the number, so the end is
    // compared too: "48000x" is refused instead of read as 48000.
    if (ec != std::errc{} || end != text.data() + text.size()) return false;
    *value = v;
    return true;
}

// An empty or missing count becomes 0, so a table without one of the count columns still reads.
bool readCount(std::string_view text, uint64_t* value) {
    std::optional<uint64_t> v;
    if (!readNumber(text, &v)) return false;
    *value = v.value_or(0);
    return true;
}

}  // namespace

RecordingRow recordingRowFor(const SourceInfo& info, const RecordingStart& start,
                             const std::optional<TimeZoneRule>& zone) {
    RecordingRow r;
    r.source = info.path;
    r.durationS = info.seconds();
    r.sampleRate = info.sampleRate;
    // The source counts channels from 0, the table from 1.
    r.channel = info.channel + 1;
    const CallTime t = CallClock(start.time, zone).at(0.0);
    r.datetime = t.datetime;
    r.datetimeUtc = t.datetimeUtc;
    r.night = t.night;
    r.timeSource = timeSourceName(start.source);
    if (const auto it = info.metadata.find("Loc Position"); it != info.metadata.end()) r.locPosition = it->second;
    return r;
}

std::string recordingTableHeader(const std::vector<std::string>& extraColumns) {
    std::string line;
    // The line is empty just before the first name, which is how that one goes without a comma.
    for (const char* c : kColumns) line += std::string(line.empty() ? "" : ",") + c;
    for (const std::string& c : extraColumns) line += "," + csvField(c);
    return line + "\n";
}

std::string recordingTableRow(const RecordingRow& r, const std::vector<std::string>& extraColumns) {
    std::string line =
        csvField(r.source) + "," + csvField(r.status) + "," + (r.durationS ? secondsText(*r.durationS) : "") + "," +
        (r.sampleRate ? std::to_string(*r.sampleRate) : "") + "," + (r.channel ? std::to_string(*r.channel) : "") +
        "," + csvField(r.datetime) + "," + csvField(r.datetimeUtc) + "," + csvField(r.night) + "," +
        csvField(r.timeSource) + "," + std::to_string(r.blocks) + "," + std::to_string(r.blocksWithCalls) + "," +
        std::to_string(r.calls) + "," + std::to_string(r.filesWritten) + "," + std::to_string(r.unreadableBytes) + "," +
        csvField(r.locPosition) + "," + csvField(r.reason);
    // A row without one of the extra columns gets an empty field, so its later fields stay under
    // their headers.
    for (const std::string& c : extraColumns) {
        const auto it = r.extra.find(c);
        line += "," + csvField(it == r.extra.end() ? "" : it->second);
    }
    return line + "\n";
}

std::optional<std::vector<RecordingRow>> readRecordingTable(std::string_view text, std::string* error) {
    CsvReader reader(text);
    std::vector<std::string_view> f;
    if (!reader.next(&f)) {
        if (error) *error = reader.broken() ? "its header ends inside a quoted field" : "it is empty";
        return std::nullopt;
    }
    const CsvColumns columns(f);
    std::optional<size_t> at[std::size(kColumns)];
    for (size_t i = 0; i < std::size(kColumns); ++i) at[i] = columns.find(kColumns[i]);
    if (!at[0] || !at[1]) {
        if (error) *error = "it has no 'source' and 'status' columns: no recording table";
        return std::nullopt;
    }
    // The names are copied because f is filled again by the next record.
    std::vector<std::pair<size_t, std::string>> extra;
    for (size_t i = 0; i < f.size(); ++i) {
        bool known = false;
        for (const auto& a : at) known = known || (a && *a == i);
        if (!known) extra.emplace_back(i, std::string(f[i]));
    }
    std::vector<RecordingRow> rows;
    while (reader.next(&f)) {
        // An empty line comes back as one empty field; it is passed over instead of becoming a row
        // without source.
        if (f.size() == 1 && f[0].empty()) continue;  // a blank line
        RecordingRow r;
        auto field = [&](size_t i) { return fieldAt(f, at[i]); };
        r.source = field(0);
        r.status = field(1);
        std::optional<int64_t> channel;
        std::optional<int64_t> rate;
        bool ok = readNumber(field(2), &r.durationS) && readNumber(field(3), &rate) && readNumber(field(4), &channel) &&
                  readCount(field(9), &r.blocks) && readCount(field(10), &r.blocksWithCalls) &&
                  readCount(field(11), &r.calls) && readCount(field(12), &r.filesWritten) &&
                  readCount(field(13), &r.unreadableBytes);
        if (!ok) {
            if (error)
                *error = "record " + std::to_string(reader.recordNumber()) + " holds a number that does not read";
            return std::nullopt;
        }
        r.sampleRate = rate;
        if (channel) r.channel = static_cast<int>(*channel);
        r.datetime = field(5);
        r.datetimeUtc = field(6);
        r.night = field(7);
        r.timeSource = field(8);
        r.locPosition = field(14);
        r.reason = field(15);
        for (const auto& [i, name] : extra) r.extra[name] = std::string(fieldAt(f, i));
        rows.push_back(std::move(r));
    }
    // The loop above ends both at the end of the text and at a broken quote; this tells them
    // apart, and a broken table yields none of the rows already read.
    if (reader.broken()) {
        if (error) *error = "it ends inside a quoted field";
        return std::nullopt;
    }
    return rows;
}

}  // namespace batsift
