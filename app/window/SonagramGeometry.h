// Where time, frequency and the detector's calls lie on the preview's picture,
// and the ticks of its axes. Pure functions: any thread.
//
// The picture (FFTAnalyzer's overview sonagram of the block's first
// min(bytes, 2,000,000) / 2 samples) has `columns` columns; column k is the
// 512-sample frame k*hop .. k*hop+511 and stands for the frame's middle,
// sample k*hop + 256. The columns are stretched over the picture's width W, so
// column k spans x = k*W/columns .. (k+1)*W/columns:
//     x(s) = ((s - 256) / hop + 0.5) * W / columns
//     s(x) = (x * columns / W - 0.5) * hop + 256
// The picture has 128 rows stretched over its height H; row r (0 on top)
// shows FFT bin 127 - r, and bin b is centred at b / 512 of the sample rate
// (at 500 kHz, b * 500 / 512 kHz). Row 127 (bin 0) is always black. So
//     y(f) = (127.5 - f * 512 / rate_khz) * H / 128
//     f(y) = (127.5 - y * 128 / H) * rate_khz / 512
// and the picture spans 0 to just under a quarter of the sample rate: its top
// edge is bin 127.5, 124.5 kHz at 500 kHz. Bins 128 to 255 are not shown.
//
// That picture (the recorder's) is kept for blocks it shows whole at 500 kHz
// and above. Otherwise, and whenever the user zooms, the view shows the
// examination picture (spectrogram/ExamineSonagram.h): samples fromSample ..
// toSample across the width and loKhz .. hiKhz up the height, both linear:
//     x(s) = (s - fromSample) * W / (toSample - fromSample)
//     y(f) = (hiKhz - f) * H / (hiKhz - loKhz)
// Unzoomed it spans the whole block, and 0 to half the rate below 500 kHz
// (a quarter of it from 500 kHz up, as the recorder's picture).
//
// Times: ms from the block's first sample (s * 1000 / rate); the block's first
// sample lies blockStartSeconds into the source.
#pragma once

#include <QPointF>
#include <QPolygonF>
#include <QSizeF>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "detector/CallRecord.h"
#include "detector/EventDetector.h"
#include "sources/RecordingTime.h"

namespace batsift {

struct PictureGeometry {
    double blockStartSeconds = 0.0;  // the block's first sample, seconds into the source
    int64_t sampleRate = 500000;     // samples per second
    int64_t blockSamples = 0;        // samples in the whole block
    int64_t shownSamples = 0;        // samples the picture was made from
    int64_t hopSamples = 512;        // from one column's frame to the next
    int64_t columns = 0;             // 0: no picture
    // The examination picture (formulas above) instead of the recorder's.
    bool examine = false;
    double fromSample = 0, toSample = 0;  // at the left and right edges
    double loKhz = 0, hiKhz = 0;          // at the bottom and top edges
    // The date and time of the source's first sample, when the source has one.
    std::optional<RecordingTime> sourceStart;

    bool hasPicture() const {
        return examine ? toSample > fromSample && hiKhz > loKhz : columns > 0 && hopSamples > 0;
    }
    bool operator==(const PictureGeometry&) const = default;
};

// The preview's picture of a block of blockBytes bytes that starts at byte
// blockOffsetBytes of the source, made at widthPoints wide: n = min(blockBytes,
// 2,000,000) / 2 samples, overlap n / (widthPoints * 256), hop and columns as
// the overview sonagram makes them; no columns when n < 512.
PictureGeometry previewGeometry(uint64_t blockOffsetBytes, uint64_t blockBytes, double widthPoints,
                                int64_t sampleRate = 500000);

// The top of the band shown unzoomed: half the rate below 500 kHz, a quarter
// of it from 500 kHz up.
double bandTopKhz(int64_t sampleRate);
// Whether the recorder's picture shows the block unzoomed: 500 kHz and up, and
// the whole block within its first 2,000,000 bytes.
bool recorderPictureFits(const PictureGeometry& g);
// The examination picture of g's block over samples from .. to and lo .. hi
// kHz, kept within the block (0 .. blockSamples) and the band (0 ..
// bandTopKhz), at least kMinZoomSamples and kMinZoomKhz wide; a stretch
// longer than the block or band shows all of it.
constexpr double kMinZoomSamples = 256;
constexpr double kMinZoomKhz = 2;
PictureGeometry examineView(const PictureGeometry& g, double fromSample, double toSample, double loKhz, double hiKhz);
// The whole block over the whole band.
PictureGeometry wholeExamineView(const PictureGeometry& g);

// ---- Mappings (formulas above); widths and heights in pixels.
double sampleToX(const PictureGeometry& g, double sample, double width);
double xToSample(const PictureGeometry& g, double x, double width);
double khzToY(double khz, int64_t sampleRate, double height);
double yToKhz(double y, int64_t sampleRate, double height);
// The same for either picture.
double khzToY(const PictureGeometry& g, double khz, double height);
double yToKhz(const PictureGeometry& g, double y, double height);
inline double sampleToMs(const PictureGeometry& g, double sample) { return sample * 1000.0 / static_cast<double>(g.sampleRate); }
inline double msToSample(const PictureGeometry& g, double ms) { return ms * static_cast<double>(g.sampleRate) / 1000.0; }
// The sample at the picture's right edge, s(W): (columns - 0.5) * hop + 256
// (toSample for the examination picture), and at its left edge.
double pictureEndSample(const PictureGeometry& g);
double pictureStartSample(const PictureGeometry& g);
// The frequency at the picture's top edge: 127.5 * rate_khz / 512.
double topKhz(int64_t sampleRate);
// The frequencies at the picture's top and bottom edges, either picture.
double pictureTopKhz(const PictureGeometry& g);
double pictureBottomKhz(const PictureGeometry& g);

// What lies under the pointer at pos of a picture of the given size.
struct PointerReading {
    double ms = 0;             // from the block's start
    double sourceSeconds = 0;  // from the source's start
    double khz = 0;
    std::optional<RecordingTime> clock;  // the date and time there, when the source has a start
};
PointerReading readingAt(const PictureGeometry& g, QSizeF picture, QPointF pos);
// "12.35 ms (3.01235 s in the source) · 45.6 kHz", followed by
// " · 2024-05-01 21:13:05.123" when the reading has a clock.
QString readingText(const PointerReading& r);

// A time as the window shows it: "2024-05-01 21:13:05.123" (its UTC offset,
// when known, is left out).
QString clockText(const RecordingTime& t);

// ---- Axis ticks.
struct AxisTick {
    double value = 0;
    double pos = 0;       // pixels along the axis, where the value lies
    double labelPos = 0;  // centre of the label, moved inside 0 .. axis length
    QString label;
};
// Ticks at the multiples of a 1, 2 or 5 x 10^k step that lie in lo .. hi, for
// an axis on which lo lies at posLo and hi at posHi pixels (linear, either
// direction) and which is axisLength pixels long. The step is the smallest for
// which neighbouring labels, each labelExtent(label) long (their width on a
// horizontal axis, their height on a vertical one) and kept inside the axis,
// stay at least gap pixels apart. Labels carry as many decimals as the step
// needs. Nothing when hi <= lo or the axis has no length.
std::vector<AxisTick> axisTicks(double lo, double hi, double posLo, double posHi, double axisLength,
                                const std::function<double(const QString&)>& labelExtent, double gap);

// ---- The detector's calls on the picture.
struct CallMark {
    int64_t number = 0;  // "Call", from 1
    QPolygonF track;     // start (Start, SFreq), the frequency points, end (Start + Size, EFreq); pixels
    double startMs = 0;  // "Start", from the block's start
    double sizeMs = 0;   // "Size"
    double startKhz = 0;  // "SFreq"
    double endKhz = 0;    // "EFreq"
    bool beyond = false;  // starts right of the recorder's picture: not drawn, counted in the caption
};
// One mark per record, in the records' order. A point is (Start + Time_p ms,
// Freq_p kHz) mapped to pixels; points with a missing value are left out.
std::vector<CallMark> callMarks(const CallList& calls, const PictureGeometry& g, QSizeF picture);
// The event detector's events of the block as boxes (start .. end by lowest ..
// highest frequency), in pixels, cut to the picture: those carried from the
// block before from its left edge; events that start past the picture's end
// are left out.
std::vector<QRectF> eventBoxes(const BlockEvents& events, const PictureGeometry& g, QSizeF picture);
// An event's box with its measures, for the reading under the pointer.
struct EventMark {
    QRectF box;          // pixels, as eventBoxes() gives it
    int64_t number = 0;  // from 1 among the events starting in the block; 0: carried from the block before
    double startMs = 0;  // from the block's start (negative: carried)
    double sizeMs = 0;
    double fminKhz = 0, fmaxKhz = 0, fpeakKhz = 0;
    double snrDb = 0;
};
// The boxes of eventBoxes() with their events' measures: carried ones first,
// then the block's own, by start.
std::vector<EventMark> eventMarks(const BlockEvents& events, const PictureGeometry& g, QSizeF picture);
// Index of the event whose box holds pos, grown by tolerance pixels on every
// side (a short event's box is narrow); the smallest box where several do;
// -1 when none.
int eventAt(const std::vector<EventMark>& marks, QPointF pos, double tolerance);
// "Event 2: start 101.23 ms (3.10123 s in the source), 2.00 ms long, 42.0–78.5 kHz, peak 51.2 kHz, SNR 24.3 dB";
// a carried event is "Event from the block before: start -1.20 ms ...".
QString eventMeasuresText(const EventMark& m, const PictureGeometry& g);
// Index of the mark under pos: the drawn mark whose track passes nearest,
// within tolerance pixels; -1 when none.
int markAt(const std::vector<CallMark>& marks, QPointF pos, double tolerance);
// "Call 2: start 101.23 ms (3.10123 s in the source), 2.00 ms long, 50.3 → 49.8 kHz"
QString callMeasuresText(const CallMark& m, const PictureGeometry& g);
// "3 calls beyond the picture, from 2.00 s" (block time of the picture's right
// edge), "1 call beyond ..."; empty when every call starts on the picture.
QString beyondPictureCaption(const std::vector<CallMark>& marks, const PictureGeometry& g);

}  // namespace batsift
