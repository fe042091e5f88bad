// Where time, frequency and calls lie on the preview's picture; axis ticks.
#include <gtest/gtest.h>

#include "spectrogram/PreviewSonagram.h"
#include "window/SonagramGeometry.h"

using namespace batsift;

namespace {

// Block sizes in bytes, at two bytes a sample: 3,702,784 bytes are 1,851,392 samples, 3.70 s at
// 500 kHz.
constexpr uint64_t kLargest = 3702784;  // 3.70 s
constexpr uint64_t kSecond = 925696;    // 0.93 s

// 7 pixels a character: a stand-in for a font.
double charWidth7(const QString& s) { return 7.0 * static_cast<double>(s.size()); }

// Builds a call whose frequency points follow the start at steps of 0.1 ms, with the end frequency
// one step after the last. Three points thus lie at 0.1, 0.2 and 0.3 ms and the call is 0.4 ms
// long, or 200 samples at 50 a step.
CallRecord call(int64_t number, float startMs, float sFreq, std::vector<float> freqs, float eFreq) {
    CallRecord r;
    r.setInt("Startsample", static_cast<int32_t>(startMs * 500.0f));
    r.setFloat("Start", startMs);
    r.setFloat("SFreq", sFreq);
    for (size_t p = 0; p < freqs.size(); ++p) {
        r.setFloat("Freq" + std::to_string(p + 1), freqs[p]);
        r.setFloat("Time" + std::to_string(p + 1), 0.1f * static_cast<float>(p + 1));
    }
    r.setFloat("EFreq", eFreq);
    r.setFloat("Size", 0.1f * static_cast<float>(freqs.size() + 1));
    r.setInt("Sizesample", static_cast<int32_t>(50 * (freqs.size() + 1)));
    r.setInt64("Call", number);
    return r;
}

}  // namespace

TEST(PictureGeometry, HopAndColumnsAreThoseOfThePicture) {
    struct Row {
        uint64_t bytes;
        double width;
        // Columns are the hops that fit after the first 512 samples: (462,848 - 512) / 430 =
        // 1075.2 gives 1075. In the row held at 32500 columns the hop follows from the count
        // instead: 999,488 / 32,500 = 30.75, cut to 30.
        int64_t hop, columns, shown;
    };
    const Row rows[] = {
        {462848, 760, 471, 490, 231424},      // overlap 1.19
        {kSecond, 760, 430, 1075, 462848},    // overlap 2.38
        {kLargest, 760, 336, 2974, 1000000},  // only the first 2,000,000 bytes
        {kLargest, 1200, 400, 2498, 1000000},
        {kLargest, 270, 30, 32500, 1000000},  // hop 18 would give too many columns: 32500, hop enlarged
        {kLargest, 250, 512, 1952, 1000000},  // overlap 15.6: a negative hop counts as 512
        {1000, 760, 512, 0, 500},             // fewer than 512 samples: no picture
    };
    for (const Row& r : rows) {
        const PictureGeometry g = previewGeometry(0, r.bytes, r.width);
        EXPECT_EQ(g.shownSamples, r.shown) << r.bytes << " at " << r.width;
        // The whole block, even where the picture shows less: the largest block has 1,851,392
        // samples, of which 1,000,000 are shown.
        EXPECT_EQ(g.blockSamples, static_cast<int64_t>(r.bytes / 2));
        // The picture itself decides: its width is the column count.
        std::optional<std::vector<uint8_t>> img =
            previewSonagram(SampleBlock(static_cast<size_t>(r.bytes)), r.width);
        // The picture has 128 bytes per column, one for each row. No picture at all must agree
        // with a geometry of 0 columns.
        EXPECT_EQ(img ? static_cast<int64_t>(img->size() / 128) : 0, g.columns) << r.bytes << " at " << r.width;
        EXPECT_EQ(g.columns, r.columns) << r.bytes << " at " << r.width;
        EXPECT_EQ(g.hopSamples, r.hop) << r.bytes << " at " << r.width;
    }
    // The offset is in bytes too: 9,256,960 bytes are 4,628,480 samples, 9.25696 s at 500 kHz.
    EXPECT_DOUBLE_EQ(previewGeometry(10 * kSecond, kSecond, 760).blockStartSeconds, 9.25696);
}

TEST(PictureGeometry, ColumnsAndRowsLieWhereTheirFramesAndBinsAre) {
    const PictureGeometry g = previewGeometry(0, kSecond, 760);  // hop 430, 1075 columns
    const double W = 760, H = 256;
    // A frame is 512 samples long, so its middle is 256 samples after its start at k x 430.
    // Checking both directions at the first, second, a central and the last column keeps the two
    // functions inverse to each other.
    for (int64_t k : {0, 1, 537, 1074}) {
        // The middle of column k's frame lies at the middle of column k.
        EXPECT_NEAR(sampleToX(g, static_cast<double>(k * 430 + 256), W), (k + 0.5) * W / 1075, 1e-9) << k;
        EXPECT_NEAR(xToSample(g, (k + 0.5) * W / 1075, W), static_cast<double>(k * 430 + 256), 1e-6) << k;
    }
    // The right edge is half a column past the middle of the last one, column 1074: sample
    // 462,291, a little before the end of the samples shown.
    EXPECT_NEAR(pictureEndSample(g), 1074.5 * 430 + 256, 1e-9);
    struct Row {
        double khz;
        double y;
    };
    // Bin b (b x 500/512 kHz) is row 127 - b, two pixels a row.
    const Row rows[] = {
        {0.0, 255.0},                 // bin 0: the black bottom row
        {500.0 / 512, 253.0},         // bin 1: row 126
        {62.5, 127.0},                // bin 64: row 63
        {127 * 500.0 / 512, 1.0},     // bin 127: row 0
        {124.51171875, 0.0},          // the top edge
    };
    for (const Row& r : rows) {
        // The y is that of a row's middle: bin 64 is row 63, which covers pixels 126 to 128, hence
        // 127.
        EXPECT_NEAR(khzToY(r.khz, 500000, H), r.y, 1e-9) << r.khz;
        EXPECT_NEAR(yToKhz(r.y, 500000, H), r.khz, 1e-9) << r.khz;
    }
    // The top edge lies half a bin above bin 127, at 127.5 x rate / 512, so it moves with the
    // sample rate.
    EXPECT_DOUBLE_EQ(topKhz(500000), 124.51171875);
    EXPECT_DOUBLE_EQ(topKhz(384000), 95.625);
}

TEST(PictureGeometry, ReadingUnderThePointer) {
    // Block 10 of 925,696-byte blocks: it starts 9.25696 s into the source.
    const PictureGeometry g = previewGeometry(10 * kSecond, kSecond, 760);
    // x 380 = column 537.5 - 0.5 = 537 frames on: sample 537 * 430 + 256; y 127 is bin 64.
    const PointerReading r = readingAt(g, QSizeF(760, 256), QPointF(380, 127));
    // Milliseconds count from the start of the block; the seconds in the source add the block's
    // own start to them.
    EXPECT_NEAR(r.ms, (537.0 * 430 + 256) / 500.0, 1e-9);
    EXPECT_NEAR(r.sourceSeconds, 9.25696 + r.ms / 1000, 1e-12);
    EXPECT_NEAR(r.khz, 62.5, 1e-12);
    // The text rounds 462.332 ms to two decimals and 9.719292 s to five.
    EXPECT_EQ(readingText(r), "462.33 ms (9.71929 s in the source) · 62.5 kHz");
}

TEST(AxisTicks, NiceStepsWhoseLabelsNeverOverlap) {
    struct Row {
        const char* name;
        // Values lo to hi lie at pixels posLo to posHi, which run backwards on the vertical axis.
        // Labels must stay within 0 to length and keep gap pixels between them.
        double lo, hi, posLo, posHi, length, gap;
        double first, last, step;
        const char* lastLabel;
    };
    // The step is the smallest of 1, 2 or 5 times a power of ten whose labels fit. At 760 px a
    // step of 50 ms is 41 px, enough for a 21 px label and the gap of 8, while 20 ms would be 16
    // px. At 200 px, 100 ms is under 22 px, so the step is 200. In the squeezed row the bottom
    // label has to move up to stay inside, which leaves too little room for a step of 10.
    const Row rows[] = {
        {"time, 925,696 bytes, 760 px", 0, 924.58, 0, 760, 760, 8, 0, 900, 50, "900"},
        {"time, same block, 200 px", 0, 924.58, 0, 200, 200, 8, 0, 800, 200, "800"},
        {"time, 3.70 s block, 1600 px", 0, 1999.04, 0, 1600, 1600, 8, 0, 1950, 50, "1950"},
        {"short stretch: decimals", 0, 1.0, 0, 400, 400, 8, 0, 1.0, 0.1, "1.0"},
        {"frequency, 256 px upwards", 0, 124.51, 255, 0, 264, 4, 0, 120, 10, "120"},
        {"frequency, bottom label squeezed", 0, 124.51, 255, 0, 256, 4, 0, 120, 20, "120"},
        {"offset range", 12.3, 47.9, 0, 500, 500, 8, 14, 46, 2, "46"},
    };
    for (const Row& r : rows) {
        // Labels are 7 px a character wide, except on the vertical axis (14 px high).
        const bool vertical = r.posLo > r.posHi;
        auto extent = vertical ? std::function<double(const QString&)>([](const QString&) { return 14.0; })
                               : std::function<double(const QString&)>(charWidth7);
        const std::vector<AxisTick> t = axisTicks(r.lo, r.hi, r.posLo, r.posHi, r.length, extent, r.gap);
        ASSERT_GE(t.size(), 2u) << r.name;
        EXPECT_NEAR(t.front().value, r.first, 1e-9) << r.name;
        EXPECT_NEAR(t.back().value, r.last, 1e-9) << r.name;
        EXPECT_NEAR(t[1].value - t[0].value, r.step, 1e-9) << r.name;
        EXPECT_EQ(t.back().label, r.lastLabel) << r.name;
        for (size_t i = 0; i < t.size(); ++i) {
            // The tick itself stays at its exact place; only labelPos may be shifted to keep the
            // label inside the axis.
            EXPECT_NEAR(t[i].pos, r.posLo + (t[i].value - r.lo) * (r.posHi - r.posLo) / (r.hi - r.lo), 1e-9);
            const double e = extent(t[i].label);
            EXPECT_GE(t[i].labelPos - e / 2, -1e-9) << r.name << ": label inside the axis";
            EXPECT_LE(t[i].labelPos + e / 2, r.length + 1e-9) << r.name << ": label inside the axis";
            if (i > 0) {
                const double gapBetween = std::abs(t[i].labelPos - t[i - 1].labelPos) - (e + extent(t[i - 1].label)) / 2;
                EXPECT_GE(gapBetween, r.gap - 1e-9) << r.name << " between " << t[i - 1].value << " and " << t[i].value;
            }
        }
    }
    // A range without width or an axis without length has no scale to place ticks by, so the list
    // is empty.
    EXPECT_TRUE(axisTicks(5, 5, 0, 100, 100, charWidth7, 8).empty());
    EXPECT_TRUE(axisTicks(0, 10, 0, 0, 0, charWidth7, 8).empty());
}

TEST(CallMarks, TracksAtTheirPixelsAndCallsBeyondThePicture) {
    // A 3.70 s block at 760 px: the picture ends at sample 2973.5 * 336 + 256.
    const PictureGeometry g = previewGeometry(0, kLargest, 760);
    ASSERT_EQ(g.columns, 2974);
    const QSizeF pic(760, 256);
    const CallList calls = {
        call(1, 500.0f, 62.5f, {60.0f, 55.0f, 50.0f}, 45.0f),
        call(2, 2500.0f, 40.0f, {39.0f}, 38.0f),
        call(3, 3000.0f, 40.0f, {39.0f}, 38.0f),
        call(4, 3600.0f, 40.0f, {39.0f}, 38.0f),
    };
    const std::vector<CallMark> marks = callMarks(calls, g, pic);
    ASSERT_EQ(marks.size(), 4u);
    const CallMark& m = marks[0];
    EXPECT_EQ(m.number, 1);
    EXPECT_FALSE(m.beyond);
    ASSERT_EQ(m.track.size(), 5) << "start, three frequency points, end";
    // Sample to frame, half a column to reach its middle, then scaled to the width. For 500 ms:
    // (250,000 - 256) / 336 + 0.5 = 743.8 columns, and x 760 / 2974 gives 190.07.
    auto x = [&](double ms) { return ((ms * 500 - 256) / 336 + 0.5) * 760 / 2974; };
    auto y = [](double khz) { return (127.5 - khz * 512 / 500) * 2; };
    const double xs[] = {x(500.0), x(500.0 + 0.1f), x(500.0 + 0.2f), x(500.0 + 0.3f), x(500.0 + 0.4f)};
    const double ys[] = {y(62.5), y(60), y(55), y(50), y(45)};
    for (int i = 0; i < 5; ++i) {
        // Times are stored as floats, where 0.1 is not exact, so x is held less tightly than y.
        EXPECT_NEAR(m.track[i].x(), xs[i], 1e-3) << i;
        EXPECT_NEAR(m.track[i].y(), ys[i], 1e-9) << i;
    }
    EXPECT_NEAR(m.track[0].x(), 190.07, 0.01) << "0.5 s of 2.0 s: about a quarter of the way";
    // The picture ends at 1998.7 ms. Calls past it keep their place in the list and are only
    // flagged, so an index into the marks is also one into the calls.
    EXPECT_TRUE(marks[1].beyond && marks[2].beyond && marks[3].beyond);
    EXPECT_EQ(beyondPictureCaption(marks, g), "3 calls beyond the picture, from 2.00 s");
    // The caption gives the picture's end, 1.9987 s rounded, not the start of the first call
    // beyond: this one starts at 3.6 s and the text still says 2.00 s.
    const std::vector<CallMark> one = callMarks({calls[0], calls[3]}, g, pic);
    EXPECT_EQ(beyondPictureCaption(one, g), "1 call beyond the picture, from 2.00 s");
    EXPECT_EQ(beyondPictureCaption(callMarks({calls[0]}, g, pic), g), "");
    EXPECT_EQ(callMeasuresText(m, g), "Call 1: start 500.00 ms (0.50000 s in the source), 0.40 ms long, 62.5 → 45.0 kHz");

    // Pointing: on the track, a few pixels off it, and far away.
    EXPECT_EQ(markAt(marks, m.track[2] + QPointF(3, 0), 5), 0);
    // The track spans well under a pixel in width, so a sideways shift is nearly the distance from
    // it: 3 px is within the reach of 5, 12 px is not, and -1 means no call.
    EXPECT_EQ(markAt(marks, m.track[2] + QPointF(12, 0), 5), -1);
    EXPECT_EQ(markAt(marks, QPointF(700, 100), 5), -1) << "calls beyond the picture are not pointed at";
}

// Events as boxes from start to end and lowest to highest frequency: a carried
// one from the left edge, one crossing the picture's end cut there, one past
// the end left out.
TEST(EventBoxes, StartToEndByLowestToHighestCutToThePicture) {
    const PictureGeometry g = previewGeometry(0, kLargest, 760);
    ASSERT_EQ(g.columns, 2974);  // the picture ends at sample 2973.5 * 336 + 256
    const QSizeF pic(760, 256);
    auto event = [](int64_t start, int64_t size, float fmin, float fmax) {
        SoundEvent e;
        e.start_samples = start;
        e.size_samples = size;
        e.fmin_khz = fmin;
        e.fmax_khz = fmax;
        return e;
    };
    BlockEvents ev;
    // Starts 5000 samples before the block and ends at sample 10,000, so its box is cut at sample
    // 0.
    ev.carried = {event(-5000, 15000, 75.0f, 85.0f)};
    ev.events = {event(250000, 2500, 40.0f, 90.0f), event(999000, 10000, 30.0f, 60.0f),
                 event(1200000, 1000, 30.0f, 60.0f)};
    // Takes a sample number, where the x of the test above takes milliseconds.
    auto x = [&](double sample) { return ((sample - 256) / 336 + 0.5) * 760 / 2974; };
    auto y = [](double khz) { return (127.5 - khz * 512 / 500) * 2; };
    const std::vector<QRectF> boxes = eventBoxes(ev, g, pic);
    // The carried event comes first, then the block's own in order. The one starting at 1,200,000
    // is dropped, since the picture ends at sample 999,352.
    ASSERT_EQ(boxes.size(), 3u);
    const double end = 2973.5 * 336 + 256;
    // Pixels count downwards, so the highest frequency gives the top of the box and the lowest its
    // bottom. The third event would run to sample 1,009,000 and stops at the end instead, which is
    // x 760.
    const QRectF want[] = {QRectF(QPointF(x(0), y(85)), QPointF(x(10000), y(75))),
                           QRectF(QPointF(x(250000), y(90)), QPointF(x(252500), y(40))),
                           QRectF(QPointF(x(999000), y(60)), QPointF(x(end), y(30)))};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(boxes[i].left(), want[i].left(), 1e-6) << i;
        EXPECT_NEAR(boxes[i].right(), want[i].right(), 1e-6) << i;
        EXPECT_NEAR(boxes[i].top(), want[i].top(), 1e-6) << i;
        EXPECT_NEAR(boxes[i].bottom(), want[i].bottom(), 1e-6) << i;
    }
    EXPECT_TRUE(eventBoxes(ev, PictureGeometry(), pic).empty()) << "no picture, no boxes";
}
