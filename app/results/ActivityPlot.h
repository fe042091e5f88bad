// The nights as a picture for a report, drawn as SVG (1.2 Tiny: rectangles,
// lines, circles and text, so that any SVG viewer and Qt Svg show it alike).
//
// Nights run down, one row per night and site; the time of night runs across
// in local time, 18:00 to 08:00 or wider to hold every call and recording
// (whole hours, within 12:00 to 12:00). In each row: the recorded spans as
// pale bands, every call as a thin dark tick (calls closer than a pixel share
// one), every bat pass as a red dot at its first call, and the sunset and
// sunrise as orange and blue lines where the recordings gave their position
// and a UTC offset. Below the rows, a bar strip: the calls of all nights in
// each hour, with the largest count written over its bar. A title, the hour
// axis and a legend frame it.
//
// Plain functions; any thread.
#pragma once

#include <string>

#include "results/Activity.h"

namespace batsift {

struct PlotOptions {
    int widthPx = 1000;
    std::string title = "Bat activity by night";
};

struct PlotSize {
    int widthPx = 0, heightPx = 0;
};

// The picture's size in pixels (the SVG's width and height).
PlotSize activityPlotSize(const ActivityResult& result, const PlotOptions& options);

// The SVG document.
std::string activityPlotSvg(const ActivityResult& result, const PlotOptions& options);

}  // namespace batsift
