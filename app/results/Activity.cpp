/*
 * Turns the text of call tables and recording tables into one row per night and site, and prints
 * those rows as CSV. computeActivity feeds the tables to a Builder, which gathers calls and
 * recordings and replaces sources and sites by indices. Rows are made in finish(), once the tables
 * are read, since a call's site may come from a recording table. finish() places the calls, then
 * counts passes, then adds the recordings, then the sun. It sorts last, because the earlier steps
 * hold row indices that sorting would break.
 */
#include "results/Activity.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "results/CallTimes.h"
#include "files/Csv.h"
#include "results/RecordingTable.h"
#include "results/SunTimes.h"

namespace batsift {
namespace {

constexpr int64_t kMsPerMinute = 60000;
constexpr int64_t kMsPerHour = 60 * kMsPerMinute;
constexpr int64_t kMsPerDay = 24 * kMsPerHour;
// Marks a reading without a UTC offset. 32767 minutes is more than 22 days, so no real offset can
// be mistaken for it.
constexpr int16_t kNoOffset = INT16_MAX;

// Division rounded down, where C++ rounds towards zero. A reading before 1970 is negative and must
// still fall into the earlier day or minute: -1 / 1000 is 0 in C++, and the correction makes it
// -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// One row of a call table. Without hasTime, wallMs means nothing and the call goes to its site's
// row without a night. row is an index into rows_ as they stand before the final sort.
struct CallEvent {
    uint32_t source = 0;
    // Stays NAN when the table's field is empty. Since from_chars also reads "nan" and "inf", a
    // value from a table need not be finite either.
    double timeS = NAN;  // from the recording's first sample
    int64_t wallMs = 0;  // local reading, milliseconds from 1970-01-01 of its own clock
    int16_t offsetMin = kNoOffset;
    bool zulu = false;
    bool hasTime = false;
    uint32_t row = 0;  // its night row, once known
};

struct SourceInfo {
    std::string path;
    size_t table = 0;  // the first call table naming it
    std::string site;  // from the call table's siteFrom column, when it has one
    bool siteGiven = false;
    std::optional<RecordingTime> nameStart;  // from its file name
    bool nameLooked = false;
};

// A bare file name gives ".", "/a.wav" gives "/" and "/x/a.wav" gives "/x", so the site is never
// an empty string here.
std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Midnight is added so that the parser for full readings can take a plain date: "1970-01-02" gives
// 1. Text that does not parse gives nothing, and finish() then takes the night from the
// recording's start.
std::optional<int64_t> dateDays(std::string_view text) {
    const std::optional<RecordingTime> t = RecordingTime::parse(std::string(text) + "T00:00:00");
    if (!t) return std::nullopt;
    return floorDiv(t->wallMicroseconds(), 1000 * kMsPerDay);
}

// A local reading's place: its wall time in ms and its offset.
struct Placed {
    int64_t wallMs;
    int16_t offsetMin;
    bool zulu;
};

// Cuts a reading down to whole milliseconds and two small fields, which is what a CallEvent keeps.
// readingOf() is the way back.
Placed placed(const RecordingTime& t) {
    Placed p{floorDiv(t.wallMicroseconds(), 1000), kNoOffset, false};
    if (t.utcOffsetMinutes()) {
        p.offsetMin = static_cast<int16_t>(*t.utcOffsetMinutes());
        // A reading written "Z" prints back as "Z".
        p.zulu = *t.utcOffsetMinutes() == 0 && t.iso8601Milliseconds().back() == 'Z';
    }
    return p;
}

// zulu is passed along because an offset of 0 alone could not tell a reading written "Z" from one
// written "+00:00".
RecordingTime readingOf(const CallEvent& c) {
    return RecordingTime::fromWall(c.wallMs * 1000,
                                   c.offsetMin == kNoOffset ? std::nullopt : std::optional<int>(c.offsetMin), c.zulu);
}

// Gathers the tables, then makes one result: the read methods come before finish(), which moves
// rows_ and notes_ out. When a read method returns false, the rows before the bad record are
// already in, so the Builder is to be dropped.
class Builder {
public:
    Builder(const ActivityOptions& o) : options_(o) {}

    bool readCallTable(const TableText& table, size_t tableIndex, std::string* error);
    bool readRecordingTables(const std::vector<TableText>& tables, std::string* error);
    ActivityResult finish();
    bool siteColumnSeen() const { return siteColumnSeen_; }

private:
    uint32_t sourceIndex(std::string_view path, size_t table);
    uint32_t siteIndex(const std::string& site);
    uint32_t rowFor(std::optional<int64_t> night, uint32_t site);
    const std::string& siteOfSource(uint32_t s);
    void placeCall(CallEvent& c, std::string_view datetime);

    // A reference: the options must outlive the Builder, as computeActivity's argument does.
    const ActivityOptions& options_;
    std::vector<SourceInfo> sources_;
    std::unordered_map<std::string, uint32_t> sourceByPath_;
    std::vector<std::string> sites_;
    std::unordered_map<std::string, uint32_t> siteByName_;
    std::vector<CallEvent> calls_;
    std::vector<NightRow> rows_;
    // The site index of each row, in step with rows_: rowFor() adds to both together.
    std::vector<uint32_t> rowSite_;
    std::map<std::pair<int64_t, uint32_t>, uint32_t> rowByKey_;  // night (INT64_MIN: none), site
    std::vector<RecordingRow> recordings_;
    std::unordered_map<std::string, std::string> recordingSite_;  // siteFrom of recording tables, by source
    bool withRecordings_ = false;
    bool siteColumnSeen_ = false;
    std::vector<std::string> notes_;
    // siteOfSource()'s answers, by source index.
    std::vector<std::string> resolvedSite_;
};

// The same path in two tables is one source, so its calls are later put into passes together.
// After the note the table number becomes SIZE_MAX, which keeps each further call from adding the
// note again.
uint32_t Builder::sourceIndex(std::string_view path, size_t table) {
    auto [it, fresh] = sourceByPath_.try_emplace(std::string(path), static_cast<uint32_t>(sources_.size()));
    if (fresh) {
        SourceInfo s;
        s.path = it->first;
        s.table = table;
        sources_.push_back(std::move(s));
    } else if (sources_[it->second].table != table && sources_[it->second].table != SIZE_MAX) {
        notes_.push_back(it->first + " has calls in more than one table: they are counted from each");
        sources_[it->second].table = SIZE_MAX;  // said once
    }
    return it->second;
}

uint32_t Builder::siteIndex(const std::string& site) {
    auto [it, fresh] = siteByName_.try_emplace(site, static_cast<uint32_t>(sites_.size()));
    if (fresh) sites_.push_back(site);
    return it->second;
}

// Finds or makes the row of a night and site. INT64_MIN stands for no night, so a site's calls
// without a time share one row. A new row can move rows_ in memory: take a NightRow reference
// after this call, not before. recordings starts at 0 when there are recording tables, and
// finish() counts on that when it adds to it.
uint32_t Builder::rowFor(std::optional<int64_t> night, uint32_t site) {
    auto [it, fresh] = rowByKey_.try_emplace({night.value_or(INT64_MIN), site}, static_cast<uint32_t>(rows_.size()));
    if (fresh) {
        NightRow r;
        r.nightDay = night;
        r.site = sites_[site];
        if (withRecordings_) r.recordings = 0;
        rows_.push_back(std::move(r));
        rowSite_.push_back(site);
    }
    return it->second;
}

// A datetime that does not parse is treated like an empty one: the file name is tried next. When
// that gives nothing either, hasTime stays false.
void Builder::placeCall(CallEvent& c, std::string_view datetime) {
    if (!datetime.empty()) {
        if (std::optional<RecordingTime> t = RecordingTime::parse(datetime)) {
            const Placed p = placed(*t);
            c.wallMs = p.wallMs;
            c.offsetMin = p.offsetMin;
            c.zulu = p.zulu;
            c.hasTime = true;
            return;
        }
    }
    SourceInfo& s = sources_[c.source];
    // nameLooked is tested rather than nameStart, so a name without a time in it is not searched
    // again for every call of the recording.
    if (!s.nameLooked) {
        s.nameStart = timeFromFileName(s.path);
        s.nameLooked = true;
    }
    if (s.nameStart && std::isfinite(c.timeS)) {
        // Half a millisecond is added before rounding down, which rounds to the nearest: 1234500
        // microseconds become 1235 ms. The offset stays kNoOffset on this path, so such a call
        // gives its row no offset for the sun.
        c.wallMs = floorDiv(s.nameStart->plusSeconds(c.timeS).wallMicroseconds() + 500, 1000);
        c.hasTime = true;
    }
}

bool Builder::readCallTable(const TableText& table, size_t tableIndex, std::string* error) {
    CsvReader reader(table.text);
    std::vector<std::string_view> f;
    if (!reader.next(&f)) {
        if (reader.broken()) {
            *error = table.name + ": its header ends inside a quoted field";
            return false;
        }
        return true;  // an empty file: no calls
    }
    const CsvColumns columns(f);
    const std::optional<size_t> source = columns.find("source"), timeS = columns.find("time_s"),
                                datetime = columns.find("datetime");
    if (!source || !timeS) {
        *error =
            table.name + ": no 'source' and 'time_s' columns: not a call table of batsift calls --csv or scan --calls";
        return false;
    }
    std::optional<size_t> site;
    if (!options_.siteFrom.empty()) site = columns.find(options_.siteFrom);
    siteColumnSeen_ = siteColumnSeen_ || site.has_value();
    while (reader.next(&f)) {
        // A blank line reads as a single empty field and is no call.
        if (f.size() == 1 && f[0].empty()) continue;
        CallEvent c;
        c.source = sourceIndex(fieldAt(f, source), tableIndex);
        const std::string_view t = fieldAt(f, timeS);
        if (!t.empty()) {
            const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), c.timeS);
            // The number must fill the whole field: "12x" stops at the x and is refused. An error
            // ends the run rather than dropping the call, since a dropped call would quietly lower
            // the counts.
            if (ec != std::errc{} || end != t.data() + t.size()) {
                *error = table.name + ": record " + std::to_string(reader.recordNumber()) + ": time_s '" +
                         std::string(t) + "' is no number";
                return false;
            }
        }
        // The source's first row in a table with the site column settles its site, even when the
        // value is empty. Later rows with another value change nothing, so one recording cannot be
        // split over two sites.
        if (site && !sources_[c.source].siteGiven) {
            sources_[c.source].site = fieldAt(f, site);
            sources_[c.source].siteGiven = true;
        }
        placeCall(c, fieldAt(f, datetime));
        calls_.push_back(c);
    }
    if (reader.broken()) {
        *error = table.name + ": it ends inside a quoted field";
        return false;
    }
    return true;
}

bool Builder::readRecordingTables(const std::vector<TableText>& tables, std::string* error) {
    // rowFor() reads this when it makes a row, so it has to be set before finish().
    withRecordings_ = !tables.empty();
    for (const TableText& t : tables) {
        std::string why;
        std::optional<std::vector<RecordingRow>> rows = readRecordingTable(t.text, &why);
        if (!rows) {
            *error = t.name + ": " + why;
            return false;
        }
        if (!options_.siteFrom.empty() && !rows->empty() && rows->front().extra.count(options_.siteFrom)) {
            siteColumnSeen_ = true;
        }
        for (RecordingRow& r : *rows) {
            if (!options_.siteFrom.empty()) {
                const auto it = r.extra.find(options_.siteFrom);
                // emplace keeps the first value when several recording tables name the same
                // source.
                if (it != r.extra.end()) recordingSite_.emplace(r.source, it->second);
            }
            recordings_.push_back(std::move(r));
        }
    }
    return true;
}

// Asks the call table first, then the recording tables, then falls back on the folder. The
// reference points into resolvedSite_, which grows when sources were added since the last call;
// finish() adds none, so it holds there.
const std::string& Builder::siteOfSource(uint32_t s) {
    if (resolvedSite_.size() < sources_.size()) resolvedSite_.resize(sources_.size());
    std::string& site = resolvedSite_[s];
    if (site.empty()) {
        const SourceInfo& info = sources_[s];
        if (info.siteGiven) {
            site = info.site;
        } else if (const auto it = recordingSite_.find(info.path); it != recordingSite_.end()) {
            site = it->second;
        } else {
            site = folderOf(info.path);
        }
    }
    return site;
}

ActivityResult Builder::finish() {
    ActivityResult result;
    result.withRecordings = withRecordings_;
    // Every call into its night's row.
    std::vector<uint32_t> siteOf(sources_.size());
    for (uint32_t s = 0; s < sources_.size(); ++s) siteOf[s] = siteIndex(siteOfSource(s));
    std::vector<std::pair<uint32_t, int64_t>> minutes;
    minutes.reserve(calls_.size());
    for (CallEvent& c : calls_) {
        std::optional<int64_t> night;
        // Going back 12 hours puts the change of night at noon. A call at 02:30 on 2 June becomes
        // 14:30 on 1 June, so its night is 1 June.
        if (c.hasTime) night = floorDiv(c.wallMs - 12 * kMsPerHour, kMsPerDay);
        c.row = rowFor(night, siteOf[c.source]);
        NightRow& r = rows_[c.row];
        ++r.calls;
        if (!c.hasTime) {
            ++result.callsWithoutTime;
            continue;
        }
        // From 0 up to one millisecond short of a day, because the night was rounded down, so the
        // hour index stays within 0 to 23. The call at 02:30 is 14.5 hours after noon:
        // callsByHour[14], minute 870.
        const int64_t sinceNoon = c.wallMs - *night * kMsPerDay - 12 * kMsPerHour;
        ++r.callsByHour[static_cast<size_t>(sinceNoon / kMsPerHour)];
        r.callMinutes.push_back(static_cast<float>(static_cast<double>(sinceNoon) / kMsPerMinute));
        // The row is part of the pair, so that the same minute at two sites counts once for each.
        minutes.emplace_back(c.row, floorDiv(c.wallMs, kMsPerMinute));
        if (!r.firstCall || c.wallMs < r.firstCall->wallMicroseconds() / 1000) r.firstCall = readingOf(c);
        if (!r.lastCall || c.wallMs > r.lastCall->wallMicroseconds() / 1000) r.lastCall = readingOf(c);
    }
    // unique drops equal neighbours, hence the sort. Calls at 22:14:05 and 22:14:50 leave one
    // minute, also when they come from two recordings of the same site.
    std::sort(minutes.begin(), minutes.end());
    minutes.erase(std::unique(minutes.begin(), minutes.end()), minutes.end());
    for (const auto& m : minutes) ++rows_[m.first].positiveMinutes;
    for (NightRow& r : rows_) {
        r.positiveHours = static_cast<uint64_t>(
            std::count_if(r.callsByHour.begin(), r.callsByHour.end(), [](uint64_t n) { return n > 0; }));
    }

    // Passes, per recording; each in the row of its first call.
    std::vector<uint32_t> order(calls_.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Brings the calls of a recording together without moving calls_. The stable sort leaves them
    // in the order they were read.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return calls_[a].source < calls_[b].source; });
    std::vector<double> times;
    for (size_t begin = 0; begin < order.size();) {
        size_t end = begin;
        while (end < order.size() && calls_[order[end]].source == calls_[order[begin]].source) ++end;
        times.clear();
        for (size_t k = begin; k < end; ++k) times.push_back(calls_[order[k]].timeS);
        const PassAssignment a = assignPasses(times, options_.passes);
        // For each pass, the position in times of its earliest call. Calls need not be in time
        // order, so the smallest time is searched for; on a tie the call read first stays. Pass
        // numbers start at 1, hence the - 1.
        std::vector<size_t> firstOf(static_cast<size_t>(a.passes()), SIZE_MAX);
        for (size_t k = 0; k < times.size(); ++k) {
            size_t& first = firstOf[static_cast<size_t>(a.passOfCall[k] - 1)];
            if (first == SIZE_MAX || times[k] < times[first]) first = k;
        }
        for (int p = 1; p <= a.passes(); ++p) {
            const CallEvent& c = calls_[order[begin + firstOf[static_cast<size_t>(p - 1)]]];
            // A pass counts whole in the night of its first call: one that starts at 11:59 and
            // runs past noon belongs to the earlier night, while its calls are counted each in
            // their own.
            NightRow& r = rows_[c.row];
            ++r.passes;
            if (!a.isBatPass(p, options_.passes)) continue;
            ++r.batPasses;
            if (c.hasTime) {
                r.batPassMinutes.push_back(static_cast<float>(
                    static_cast<double>(c.wallMs - *r.nightDay * kMsPerDay - 12 * kMsPerHour) / kMsPerMinute));
            }
        }
        begin = end;
    }

    // The recordings: effort, spans, positions and offsets for the sun.
    std::map<uint32_t, GeoPosition> sitePosition;
    // The UTC offset of each row, needed to turn sun times into local ones. The first call with an
    // offset sets it; a recording fills it in below where no call did.
    std::vector<std::optional<int>> rowOffset(rows_.size());
    for (const CallEvent& c : calls_) {
        if (c.hasTime && c.offsetMin != kNoOffset && !rowOffset[c.row]) rowOffset[c.row] = c.offsetMin;
    }
    for (const RecordingRow& rec : recordings_) {
        // Entries passed over and recordings that could not be read at all
        // recorded nothing: they are no effort of any night.
        if (rec.status == recordingStatus::kNotWalked || rec.status == recordingStatus::kUnreadable) continue;
        std::string site;
        // The same lookup as for the calls comes first, so a recording lands in the row of its own
        // calls even when the call table named the site.
        if (const auto it = sourceByPath_.find(rec.source); it != sourceByPath_.end()) {
            site = siteOfSource(it->second);
        } else if (const auto rs = recordingSite_.find(rec.source); rs != recordingSite_.end()) {
            site = rs->second;
        } else {
            site = folderOf(rec.source);
        }
        const uint32_t siteIdx = siteIndex(site);
        std::optional<RecordingTime> start;
        if (!rec.datetime.empty()) start = RecordingTime::parse(rec.datetime);
        if (!start) start = timeFromFileName(rec.source);
        std::optional<int64_t> night;
        if (!rec.night.empty()) night = dateDays(rec.night);
        // The table's own night has precedence; without a usable one it is worked out from the
        // start. With neither, the recording goes to the site's row without a night.
        if (!night && start) night = nightDayOf(start->wallMicroseconds());
        const uint32_t row = rowFor(night, siteIdx);
        // rowFor() may just have added a row for a night with recordings but no calls.
        rowOffset.resize(rows_.size());
        NightRow& r = rows_[row];
        *r.recordings += 1;
        // A recording without a known duration counts as a recording but adds no minutes.
        const double minutesLong = rec.durationS.value_or(0.0) / 60.0;
        r.recordedMin += minutesLong;
        if (start && night) {
            const Placed p = placed(*start);
            const double from = static_cast<double>(p.wallMs - *night * kMsPerDay - 12 * kMsPerHour) / kMsPerMinute;
            // A span may end beyond minute 1440 when the recording runs past the next noon; the
            // plot clips it.
            r.recordedMinutes.emplace_back(static_cast<float>(from), static_cast<float>(from + minutesLong));
            if (p.offsetMin != kNoOffset && !rowOffset[row]) rowOffset[row] = p.offsetMin;
        }
        // The first recording with a readable position speaks for the whole site, on every night.
        if (!sitePosition.count(siteIdx)) {
            if (std::optional<GeoPosition> pos = parseLocPosition(rec.locPosition)) sitePosition[siteIdx] = *pos;
        }
    }
    for (size_t i = 0; i < rows_.size(); ++i) {
        NightRow& r = rows_[i];
        const auto pos = sitePosition.find(rowSite_[i]);
        // Sun times need a night, a position and an offset; the row keeps them empty when one is
        // missing.
        if (!r.nightDay || pos == sitePosition.end() || !rowOffset[i]) continue;
        const double off = *rowOffset[i];
        const SunEvents evening = sunEvents(*r.nightDay, pos->second.latitudeDeg, pos->second.longitudeDeg);
        const SunEvents morning = sunEvents(*r.nightDay + 1, pos->second.latitudeDeg, pos->second.longitudeDeg);
        // From minutes after midnight UTC to minutes after local noon. Sunset at 1110 (18:30) with
        // an offset of 60 gives 1110 + 60 - 720 = 450, which is 19:30. The sunrise is the next
        // day's, so 720 is added: 240 + 60 + 720 = 1020, which is 05:00.
        if (evening.sunsetUtcMin) r.sunsetMinutes = static_cast<float>(*evening.sunsetUtcMin + off - 720.0);
        if (morning.sunriseUtcMin) r.sunriseMinutes = static_cast<float>(*morning.sunriseUtcMin + off + 720.0);
    }

    std::vector<size_t> rowOrder(rows_.size());
    for (size_t i = 0; i < rowOrder.size(); ++i) rowOrder[i] = i;
    // Rows without a night go last. Night and site together are unique, so there are no ties and a
    // plain sort gives the same order on each run.
    std::sort(rowOrder.begin(), rowOrder.end(), [&](size_t a, size_t b) {
        const NightRow &x = rows_[a], &y = rows_[b];
        if (x.nightDay.has_value() != y.nightDay.has_value()) return x.nightDay.has_value();
        if (x.nightDay != y.nightDay) return *x.nightDay < *y.nightDay;
        return x.site < y.site;
    });
    for (size_t i : rowOrder) result.rows.push_back(std::move(rows_[i]));
    if (result.callsWithoutTime > 0) {
        notes_.push_back(std::to_string(result.callsWithoutTime) +
                         (result.callsWithoutTime == 1 ? " call has" : " calls have") +
                         " no time (no datetime, no date and time in the file name): counted in the rows without a "
                         "night");
    }
    result.notes = std::move(notes_);
    return result;
}

std::string decimals(double v, int n) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", n, v);
    return buf;
}

}  // namespace

std::optional<ActivityResult> computeActivity(const std::vector<TableText>& callTables,
                                              const std::vector<TableText>& recordingTables,
                                              const ActivityOptions& options, std::string* error) {
    Builder b(options);
    std::string why;
    if (!b.readRecordingTables(recordingTables, &why)) {
        if (error) *error = why;
        return std::nullopt;
    }
    for (size_t i = 0; i < callTables.size(); ++i) {
        if (!b.readCallTable(callTables[i], i, &why)) {
            if (error) *error = why;
            return std::nullopt;
        }
    }
    // Can be told only after the last table: it is enough that one of them has the column.
    if (!options.siteFrom.empty() && !b.siteColumnSeen()) {
        if (error) *error = "no table has a column '" + options.siteFrom + "' (--site-from)";
        return std::nullopt;
    }
    return b.finish();
}

std::string activityTableCsv(const ActivityResult& result) {
    std::string t =
        "night,site,recordings,recorded_min,calls,passes,bat_passes,positive_min,positive_hours,"
        "calls_per_recorded_hour,first_call,last_call";
    for (int h = 0; h < 24; ++h) {
        char buf[16];
        // Starts at noon like callsByHour: h = 0 gives calls_12h, h = 12 gives calls_00h and h =
        // 23 gives calls_11h.
        std::snprintf(buf, sizeof buf, ",calls_%02dh", (h + 12) % 24);
        t += buf;
    }
    t += "\n";
    // The fields must keep the header's order. An empty field means not known, as opposed to 0.
    // The rate is left empty without recorded minutes, which also avoids a division by zero; 120
    // calls in 90 minutes give 80.00.
    for (const NightRow& r : result.rows) {
        t += (r.nightDay ? dateText(*r.nightDay) : "") + "," + csvField(r.site) + "," +
             (r.recordings ? std::to_string(*r.recordings) : "") + "," +
             (result.withRecordings ? decimals(r.recordedMin, 2) : "") + "," + std::to_string(r.calls) + "," +
             std::to_string(r.passes) + "," + std::to_string(r.batPasses) + "," + std::to_string(r.positiveMinutes) +
             "," + std::to_string(r.positiveHours) + "," +
             (r.recordedMin > 0 ? decimals(static_cast<double>(r.calls) / (r.recordedMin / 60.0), 2) : "") + "," +
             (r.firstCall ? r.firstCall->iso8601Milliseconds() : "") + "," +
             (r.lastCall ? r.lastCall->iso8601Milliseconds() : "");
        for (uint64_t n : r.callsByHour) t += "," + std::to_string(n);
        t += "\n";
    }
    return t;
}

}  // namespace batsift
