/*
 * Draws the nights of an ActivityResult as an SVG picture: a row per night and site along a shared
 * noon-to-noon time axis, a strip of calls per hour below, and a legend. layoutOf() first settles
 * the axis and the sizes from the data, and the drawing takes its positions from that Layout. The
 * picture is one string built from front to back; SVG paints in document order, so what is added
 * later lies on top. Rows without a night have no place on the axis and are mentioned in the
 * subtitle instead.
 */
#include "results/ActivityPlot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "results/CallTimes.h"

namespace batsift {
namespace {

constexpr int kTop = 70;  // title and the hour axis above the rows
constexpr int kRowHeight = 22;
constexpr int kAxisBelow = 28;  // the hour axis under the rows
constexpr int kStripHeight = 90;
constexpr int kStripGap = 34;  // between the axis and the strip (its label)
constexpr int kLegend = 48;
constexpr int kRight = 24;

const char* const kFont = "font-family=\"DejaVu Sans, Arial, Helvetica, sans-serif\"";

// One decimal is enough for the half-pixel positions and the 1.5 stroke width used below, and
// keeps the text short.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Makes any string fit for element text or a quoted attribute. Line breaks are dropped with the
// other control characters.
std::string xmlText(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default:
                // Control characters have no place in XML 1.0 text.
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
        }
    }
    return out;
}

// Escapes s itself, so callers pass plain text; escaping it beforehand would show the escapes in
// the picture. y is the baseline of the letters, not their top.
std::string text(double x, double y, const std::string& s, int size, const char* anchor = "start",
                 const char* weight = "normal", const char* fill = "#222222") {
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" " + kFont + " font-size=\"" + std::to_string(size) +
           "\" font-weight=\"" + weight + "\" text-anchor=\"" + anchor + "\" fill=\"" + fill + "\">" + xmlText(s) +
           "</text>\n";
}

std::string line(double x1, double y1, double x2, double y2, const char* stroke, double width,
                 const std::string& extra = "") {
    return "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" + num(y2) +
           "\" stroke=\"" + stroke + "\" stroke-width=\"" + num(width) + "\"" + extra + "/>\n";
}

std::string rect(double x, double y, double w, double h, const char* fill, const std::string& extra = "") {
    return "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(h) +
           "\" fill=\"" + fill + "\"" + extra + "/>\n";
}

// The measures that the size query and the drawing share. rows points into the ActivityResult,
// which must outlive the Layout and keep its rows unchanged.
struct Layout {
    std::vector<const NightRow*> rows;  // those with a night
    bool severalSites = false;
    int left = 110;
    // 18:00 to 08:00 unless the data reach further; layoutOf() widens it by whole hours.
    double fromMin = 360, toMin = 1200;  // minutes after 12:00
    int width = 1000, height = 0;
    double plotLeft() const { return left; }
    double plotRight() const { return width - kRight; }
    // With the defaults the plot runs from 110 to 976, 866 pixels for 840 minutes. Minute 780
    // (01:00) is halfway: 110 + 420 / 840 * 866 = 543.
    double x(double minutes) const {
        return plotLeft() + (minutes - fromMin) / (toMin - fromMin) * (plotRight() - plotLeft());
    }
    int rowsBottom() const { return kTop + static_cast<int>(rows.size()) * kRowHeight; }
    int stripTop() const { return rowsBottom() + kAxisBelow + kStripGap; }
};

Layout layoutOf(const ActivityResult& result, const PlotOptions& options) {
    Layout l;
    l.width = std::max(options.widthPx, 400);
    std::set<std::string> sites;
    for (const NightRow& r : result.rows) {
        if (!r.nightDay) continue;
        l.rows.push_back(&r);
        sites.insert(r.site);
        // Moves the ends out to full hours, since the grid, the labels and the bars step by 60
        // minutes: a call at minute 1215 moves the end to 1260, 09:00. Bat passes need no call of
        // their own, as each lies at the minute of a call. Sun times do not widen the axis.
        auto widen = [&](double m) {
            if (!std::isfinite(m)) return;
            l.fromMin = std::min(l.fromMin, std::floor(m / 60.0) * 60.0);
            l.toMin = std::max(l.toMin, std::ceil(m / 60.0) * 60.0);
        };
        for (float m : r.callMinutes) widen(m);
        for (const auto& span : r.recordedMinutes) {
            widen(span.first);
            widen(span.second);
        }
    }
    // A row covers 24 hours from noon. Recordings can reach beyond that, and callsByHour has no
    // hours outside it.
    l.fromMin = std::max(l.fromMin, 0.0);
    l.toMin = std::min(l.toMin, 1440.0);
    l.severalSites = sites.size() > 1;
    if (l.severalSites) {
        size_t longest = 0;
        for (const std::string& s : sites) longest = std::max(longest, s.size());
        // Room for the site in the row label, 7 pixels a byte and at most 40 bytes, the length at
        // which shortSite() cuts. A longest site of 12 bytes gives 110 + 84 = 194.
        l.left = 110 + static_cast<int>(std::min<size_t>(longest, 40) * 7);
    }
    // Ten rows end at 70 + 220 = 290, the strip starts at 290 + 28 + 34 = 352, and the height is
    // 352 + 90 + 26 + 48 = 516. The 26 is the room for the strip's hour labels, and the legend's
    // position uses it again.
    l.height = l.stripTop() + kStripHeight + 26 + kLegend;
    return l;
}

std::string hourLabel(double minutesAfterNoon) {
    char buf[8];
    // Minute 360 is 6 + 12 = 18:00; minute 840 is 14 + 12 = 26, which wraps to 02:00.
    std::snprintf(buf, sizeof buf, "%02d:00", (static_cast<int>(std::lround(minutesAfterNoon / 60.0)) + 12) % 24);
    return buf;
}

// The site as a row label: its last 40 characters.
std::string shortSite(const std::string& s) { return s.size() <= 40 ? s : "…" + s.substr(s.size() - 39); }

}  // namespace

PlotSize activityPlotSize(const ActivityResult& result, const PlotOptions& options) {
    // The same layout as the drawing uses, so the size given here is the one written into the SVG.
    const Layout l = layoutOf(result, options);
    return {l.width, l.height};
}

std::string activityPlotSvg(const ActivityResult& result, const PlotOptions& options) {
    const Layout l = layoutOf(result, options);
    const double x0 = l.plotLeft(), x1 = l.plotRight();
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.2\" baseProfile=\"tiny\" width=\"" +
        std::to_string(l.width) + "\" height=\"" + std::to_string(l.height) + "\" viewBox=\"0 0 " +
        std::to_string(l.width) + " " + std::to_string(l.height) + "\">\n";
    s += "<title>" + xmlText(options.title) + "</title>\n";
    // An SVG has no background of its own; without this it would show whatever lies behind it.
    s += rect(0, 0, l.width, l.height, "#ffffff");

    // Title and what the picture holds.
    uint64_t calls = 0, batPasses = 0;
    for (const NightRow* r : l.rows) {
        calls += r->calls;
        batPasses += r->batPasses;
    }
    std::set<std::string> sites;
    for (const NightRow* r : l.rows) sites.insert(r->site);
    s += text(x0, 26, options.title, 18, "start", "bold");
    std::set<int64_t> nights;
    // Two sites on the same date are two rows but one night, hence the set.
    for (const NightRow* r : l.rows) nights.insert(*r->nightDay);
    std::string sub = std::to_string(nights.size()) + (nights.size() == 1 ? " night, " : " nights, ") +
                      std::to_string(calls) + (calls == 1 ? " call, " : " calls, ") + std::to_string(batPasses) +
                      (batPasses == 1 ? " bat pass" : " bat passes");
    // Without rows the set is empty and this takes the second branch, "0 sites", so begin() is not
    // read from an empty set.
    sub += sites.size() == 1 ? "; site " + shortSite(*sites.begin()) : "; " + std::to_string(sites.size()) + " sites";
    if (result.callsWithoutTime > 0) {
        sub += "; " + std::to_string(result.callsWithoutTime) +
               (result.callsWithoutTime == 1 ? " call without a time not shown" : " calls without a time not shown");
    }
    s += text(x0, 46, sub, 12, "start", "normal", "#555555");

    // Row bands, then the hour grid and labels above and below the rows.
    const int top = kTop, bottom = l.rowsBottom();
    for (size_t i = 1; i < l.rows.size(); i += 2) {
        s += rect(x0, top + static_cast<double>(i) * kRowHeight, x1 - x0, kRowHeight, "#f3f3f3");
    }
    // The half minute of slack keeps the line at toMin whatever the rounding of the sum.
    for (double m = l.fromMin; m <= l.toMin + 0.5; m += 60.0) {
        const double x = l.x(m);
        s += line(x, top, x, bottom, "#d0d0d0", 1);
        s += line(x, l.stripTop(), x, l.stripTop() + kStripHeight, "#e4e4e4", 1);
        s += text(x, top - 6, hourLabel(m), 11, "middle");
        s += text(x, bottom + 16, hourLabel(m), 11, "middle");
    }
    s += text((x0 + x1) / 2, bottom + kAxisBelow + 2, "local time", 12, "middle", "normal", "#555555");

    // One row per night and site.
    for (size_t i = 0; i < l.rows.size(); ++i) {
        const NightRow& r = *l.rows[i];
        const double y = top + static_cast<double>(i) * kRowHeight;
        std::string label = dateText(*r.nightDay);
        if (l.severalSites) label += "  " + shortSite(r.site);
        s += text(x0 - 8, y + kRowHeight / 2.0 + 4, label, 11, "end");
        for (const auto& [from, to] : r.recordedMinutes) {
            // Clipped to the plot, since a span may reach beyond the axis. The width is at least
            // one pixel, so that a very short recording can still be seen.
            const double a = std::clamp(l.x(from), x0, x1), b = std::clamp(l.x(to), x0, x1);
            s += rect(a, y + 3, std::max(b - a, 1.0), kRowHeight - 6, "#cfe0ef");
        }
        // Calls within one pixel share a tick.
        std::set<int> columns;
        // A set of pixel columns keeps the file small when a night has thousands of calls. The
        // tick is drawn at c + 0.5, the middle of the pixel, so that it fills one column sharply.
        for (float m : r.callMinutes) columns.insert(static_cast<int>(std::floor(l.x(m))));
        for (int c : columns) s += line(c + 0.5, y + 5, c + 0.5, y + kRowHeight - 5, "#1b2a49", 1);
        std::set<int> dots;
        // Dots share a grid of 3 pixels: passes at x 300.4 and 301.2 both round to 100 and give
        // one dot at 300.
        for (float m : r.batPassMinutes) dots.insert(static_cast<int>(std::lround(l.x(m) / 3.0)));
        for (int d : dots) {
            s += "<circle cx=\"" + num(d * 3.0) + "\" cy=\"" + num(y + 5) + "\" r=\"2.5\" fill=\"#d7301f\"/>\n";
        }
        // Sun times did not widen the axis, so one may lie outside it; it is then left out rather
        // than drawn over the labels.
        if (r.sunsetMinutes && *r.sunsetMinutes >= l.fromMin && *r.sunsetMinutes <= l.toMin) {
            const double x = l.x(*r.sunsetMinutes);
            s += line(x, y + 1, x, y + kRowHeight - 1, "#e66101", 2);
        }
        if (r.sunriseMinutes && *r.sunriseMinutes >= l.fromMin && *r.sunriseMinutes <= l.toMin) {
            const double x = l.x(*r.sunriseMinutes);
            s += line(x, y + 1, x, y + kRowHeight - 1, "#2c7bb6", 2);
        }
    }
    s += "<rect x=\"" + num(x0) + "\" y=\"" + num(top) + "\" width=\"" + num(x1 - x0) + "\" height=\"" +
         num(bottom - top) + "\" fill=\"none\" stroke=\"#888888\" stroke-width=\"1\"/>\n";
    if (l.rows.empty()) s += text((x0 + x1) / 2, top + 16, "no calls with a time", 12, "middle");

    // The bar strip: calls of all nights per hour.
    const int nHours = static_cast<int>(std::lround((l.toMin - l.fromMin) / 60.0));
    std::vector<uint64_t> perHour(static_cast<size_t>(std::max(nHours, 0)), 0);
    // The axis starts on a full hour after noon, which is also how callsByHour is indexed. With
    // fromMin 360 the first bar takes callsByHour[6], 18:00. The axis ends at 1440 at the latest,
    // so the index stays below 24.
    const int firstHour = static_cast<int>(std::lround(l.fromMin / 60.0));
    for (const NightRow* r : l.rows) {
        for (int h = 0; h < nHours; ++h)
            perHour[static_cast<size_t>(h)] += r->callsByHour[static_cast<size_t>(firstHour + h)];
    }
    const uint64_t most = perHour.empty() ? 0 : *std::max_element(perHour.begin(), perHour.end());
    const double stripTop = l.stripTop(), stripBottom = stripTop + kStripHeight;
    s += text(x0, stripTop - 10, "calls per hour, all nights", 12, "start", "normal", "#555555");
    for (int h = 0; h < nHours; ++h) {
        // With no calls at all, most is 0 and would be divided by below.
        if (most == 0 || perHour[static_cast<size_t>(h)] == 0) continue;
        const double a = l.x(l.fromMin + h * 60.0) + 2, b = l.x(l.fromMin + (h + 1) * 60.0) - 2;
        // The tallest bar is 76 pixels, which leaves 14 above it for its number. An hour with 50
        // calls, where the most is 200, gets 19 pixels.
        const double height =
            static_cast<double>(perHour[static_cast<size_t>(h)]) / static_cast<double>(most) * (kStripHeight - 14);
        s += rect(a, stripBottom - height, b - a, height, "#4d7ea8");
        // Hours that tie for the most are each labelled; the other bars are read against them.
        if (perHour[static_cast<size_t>(h)] == most) {
            s += text((a + b) / 2, stripBottom - height - 3, std::to_string(most), 10, "middle");
        }
    }
    s += line(x0, stripBottom, x1, stripBottom, "#888888", 1);
    for (double m = l.fromMin; m <= l.toMin + 0.5; m += 60.0) {
        s += text(l.x(m), stripBottom + 14, hourLabel(m), 11, "middle");
    }

    // Legend.
    const double ly = stripBottom + 26 + 18;
    // lx moves on by a fixed step per entry, wide enough for its label; a longer label needs a
    // larger step. The samples repeat the colours used in the rows, so change both together.
    double lx = x0;
    s += rect(lx, ly - 9, 18, 12, "#cfe0ef");
    s += text(lx + 24, ly + 1, "recorded", 12);
    lx += 110;
    s += line(lx + 8, ly - 9, lx + 8, ly + 3, "#1b2a49", 1.5);
    s += text(lx + 18, ly + 1, "call", 12);
    lx += 80;
    s += "<circle cx=\"" + num(lx + 8) + "\" cy=\"" + num(ly - 3) + "\" r=\"3\" fill=\"#d7301f\"/>\n";
    s += text(lx + 18, ly + 1, "bat pass", 12);
    lx += 110;
    s += line(lx + 8, ly - 10, lx + 8, ly + 4, "#e66101", 2);
    s += text(lx + 18, ly + 1, "sunset", 12);
    lx += 90;
    s += line(lx + 8, ly - 10, lx + 8, ly + 4, "#2c7bb6", 2);
    s += text(lx + 18, ly + 1, "sunrise", 12);
    s += "</svg>\n";
    return s;
}

}  // namespace batsift
