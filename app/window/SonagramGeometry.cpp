/*
 * Converts between a block's samples and frequencies and the pixels of a picture, and builds the
 * marks, hit tests, texts and axis ticks on top of that. previewGeometry() describes the
 * recorder's picture, and examineView() derives a zoomed one from it; the examine flag then
 * selects the formula in the mappings. eventMarks() and callMarks() turn detector results into
 * pixel shapes for one geometry and one picture size, so they must be made again after a zoom or a
 * resize. eventAt() and markAt() return indexes into exactly the list they were given. No state is
 * kept between calls.
 */
#include "window/SonagramGeometry.h"

#include <algorithm>
#include <cmath>

#include "spectrogram/FFTAnalyzer.h"
#include "spectrogram/PreviewSonagram.h"

namespace batsift {
namespace {

constexpr double kFrameMiddle = FFTAnalyzer::kFrame / 2;  // 256 samples into a frame
constexpr double kRows = FFTAnalyzer::kRows;              // 128
constexpr double kBinsPerRate = FFTAnalyzer::kFrame;      // bin b lies at b / 512 of the rate

double rateKhz(int64_t sampleRate) { return static_cast<double>(sampleRate) / 1000.0; }

// Projects p onto the line through a and b and clamps the foot to the segment. With a = (0,0), b =
// (10,0) and p = (13,4), t is 1.3, clamped to 1, and the distance is hypot(3, 4) = 5. A segment of
// no length gives the distance to a.
double distanceToSegment(QPointF p, QPointF a, QPointF b) {
    const QPointF ab = b - a;
    const double len2 = QPointF::dotProduct(ab, ab);
    const double t = len2 > 0 ? std::clamp(QPointF::dotProduct(p - a, ab) / len2, 0.0, 1.0) : 0.0;
    const QPointF d = p - (a + t * ab);
    return std::hypot(d.x(), d.y());
}

}  // namespace

PictureGeometry previewGeometry(uint64_t blockOffsetBytes, uint64_t blockBytes, double widthPoints,
                                int64_t sampleRate) {
    PictureGeometry g;
    g.sampleRate = sampleRate;
    // Samples take two bytes, and an odd last byte is dropped. Byte offset 2,000,000 at 500 kHz is
    // sample 1,000,000, which is 2.0 s. The sample rate must be above zero.
    g.blockStartSeconds = static_cast<double>(blockOffsetBytes / 2) / static_cast<double>(sampleRate);
    g.blockSamples = static_cast<int64_t>(blockBytes / 2);
    g.shownSamples = static_cast<int64_t>(std::min<uint64_t>(blockBytes, kPreviewMaxBytes) / 2);
    // Too short for a single frame: columns stays 0, which hasPicture() reports as no picture,
    // while the block's times and sizes are already filled in.
    if (g.shownSamples < FFTAnalyzer::kFrame) return g;
    int64_t columns = 0, hop = 0;
    FFTAnalyzer::columnsFor(g.shownSamples, FFTAnalyzer::hopForOverlap(previewOverlap(g.shownSamples, widthPoints)),
                            &columns, &hop);
    g.columns = columns;
    g.hopSamples = hop;
    return g;
}

// At 384 kHz this gives 192 kHz, at 500 kHz 125 kHz. The latter lies slightly above topKhz(),
// which is the edge of the recorder's picture at about 124.5 kHz.
double bandTopKhz(int64_t sampleRate) {
    return rateKhz(sampleRate) / (sampleRate < 500000 ? 2.0 : 4.0);
}

bool recorderPictureFits(const PictureGeometry& g) {
    // A 3,000,000-byte block has 1,500,000 samples, of which the recorder's picture covers
    // 1,000,000, so it does not fit.
    return g.sampleRate >= 500000 && g.shownSamples >= g.blockSamples && g.columns > 0 && g.hopSamples > 0;
}

PictureGeometry examineView(const PictureGeometry& g, double fromSample, double toSample, double loKhz, double hiKhz) {
    PictureGeometry v = g;
    v.examine = true;
    // Keeps lo .. hi within 0 .. top, at least least wide, moving it whole where it can.
    auto fit = [](double& lo, double& hi, double top, double least) {
        // A block or band smaller than the minimum is shown whole. For an empty block both limits
        // end at 0, and hasPicture() is then false.
        least = std::min(least, top);
        // Widening comes before shifting, so that the final width is known when the edges are
        // tested. In a block of 1000 samples, -100 .. 50 is widened around -25 to -153 .. 103 and
        // then moved to 0 .. 256. Limits given in reverse order also end up here.
        if (hi - lo < least) {
            const double mid = (lo + hi) / 2;
            lo = mid - least / 2;
            hi = mid + least / 2;
        }
        if (hi - lo >= top) {
            lo = 0;
            hi = top;
            return;
        }
        // The width is below top from here on, so a move away from one edge cannot push the
        // stretch over the other.
        if (lo < 0) {
            hi -= lo;
            lo = 0;
        }
        if (hi > top) {
            lo -= hi - top;
            hi = top;
        }
    };
    const double blockEnd = static_cast<double>(g.blockSamples);
    fit(fromSample, toSample, blockEnd, kMinZoomSamples);
    fit(loKhz, hiKhz, bandTopKhz(g.sampleRate), kMinZoomKhz);
    v.fromSample = fromSample;
    v.toSample = toSample;
    v.loKhz = loKhz;
    v.hiKhz = hiKhz;
    return v;
}

PictureGeometry wholeExamineView(const PictureGeometry& g) {
    return examineView(g, 0.0, static_cast<double>(g.blockSamples), 0.0, bandTopKhz(g.sampleRate));
}

// The result is not clamped: samples outside the picture give an x below 0 or beyond width. For
// the recorder's picture, sample 256 with 100 columns on 1000 pixels gives x = 5, the middle of
// the first column.
double sampleToX(const PictureGeometry& g, double sample, double width) {
    if (!g.hasPicture()) return 0.0;
    if (g.examine) return (sample - g.fromSample) * width / (g.toSample - g.fromSample);
    return ((sample - kFrameMiddle) / static_cast<double>(g.hopSamples) + 0.5) * width /
           static_cast<double>(g.columns);
}

// Inverse of sampleToX(). The left edge of the recorder's picture is sample 256 - hop / 2: 0 for a
// hop of 512, but 128 for a hop of 256.
double xToSample(const PictureGeometry& g, double x, double width) {
    if (!g.hasPicture() || width <= 0) return 0.0;
    if (g.examine) return g.fromSample + x * (g.toSample - g.fromSample) / width;
    return (x * static_cast<double>(g.columns) / width - 0.5) * static_cast<double>(g.hopSamples) + kFrameMiddle;
}

// At 500 kHz, 62.5 kHz is bin 64, so with a height of 256 it lies at (127.5 - 64) * 2 = 127. 0 kHz
// lies half a row above the bottom edge.
double khzToY(double khz, int64_t sampleRate, double height) {
    return (kRows - 0.5 - khz * kBinsPerRate / rateKhz(sampleRate)) * height / kRows;
}

// Inverse of khzToY(); the height must not be zero.
double yToKhz(double y, int64_t sampleRate, double height) {
    return (kRows - 0.5 - y * kRows / height) * rateKhz(sampleRate) / kBinsPerRate;
}

double khzToY(const PictureGeometry& g, double khz, double height) {
    if (g.examine) return g.hiKhz > g.loKhz ? (g.hiKhz - khz) * height / (g.hiKhz - g.loKhz) : 0.0;
    return khzToY(khz, g.sampleRate, height);
}

double yToKhz(const PictureGeometry& g, double y, double height) {
    if (g.examine) return height > 0 ? g.hiKhz - y * (g.hiKhz - g.loKhz) / height : 0.0;
    return yToKhz(y, g.sampleRate, height);
}

// At x = 0 the width cancels out, so 1.0 serves for any picture width.
double pictureStartSample(const PictureGeometry& g) { return g.examine ? g.fromSample : xToSample(g, 0.0, 1.0); }

double pictureTopKhz(const PictureGeometry& g) { return g.examine ? g.hiKhz : topKhz(g.sampleRate); }

double pictureBottomKhz(const PictureGeometry& g) { return g.examine ? g.loKhz : 0.0; }

// Does not check hasPicture(), so callers must do so before they rely on the result. 100 columns
// with a hop of 256 end at 99.5 * 256 + 256 = 25728.
double pictureEndSample(const PictureGeometry& g) {
    if (g.examine) return g.toSample;
    return (static_cast<double>(g.columns) - 0.5) * static_cast<double>(g.hopSamples) + kFrameMiddle;
}

double topKhz(int64_t sampleRate) { return (kRows - 0.5) * rateKhz(sampleRate) / kBinsPerRate; }

// Positions outside the picture are extrapolated, not clamped. The clock is advanced by the time
// in the source, because sourceStart belongs to the source's first sample and not to the block's.
PointerReading readingAt(const PictureGeometry& g, QSizeF picture, QPointF pos) {
    PointerReading r;
    r.ms = sampleToMs(g, xToSample(g, pos.x(), picture.width()));
    r.sourceSeconds = g.blockStartSeconds + r.ms / 1000.0;
    r.khz = yToKhz(g, pos.y(), picture.height());
    if (g.sourceStart) r.clock = g.sourceStart->plusSeconds(r.sourceSeconds);
    return r;
}

QString clockText(const RecordingTime& t) {
    // "YYYY-MM-DDTHH:MM:SS.mmm" and any offset after it.
    const QString iso = QString::fromStdString(t.iso8601Milliseconds());
    // 23 characters reach through the milliseconds: 10 for the date, 1 for the T and 12 for the
    // time.
    return iso.left(23).replace('T', ' ');
}

QString readingText(const PointerReading& r) {
    QString text = QString("%1 ms (%2 s in the source) · %3 kHz")
                       .arg(QString::number(r.ms, 'f', 2), QString::number(r.sourceSeconds, 'f', 5),
                            QString::number(r.khz, 'f', 1));
    if (r.clock) text += " · " + clockText(*r.clock);
    return text;
}

// Tries steps of 1, 2 and 5 times rising powers of ten and returns the first whose labels are far
// enough apart. For 0 .. 125 over 500 pixels, labels 14 long and a gap of 10, step 2 is 8 pixels
// and is skipped, step 5 leaves 20 - 14 = 6 and fails, and step 10 leaves 26 between labels that
// were not moved and is taken.
std::vector<AxisTick> axisTicks(double lo, double hi, double posLo, double posHi, double axisLength,
                                const std::function<double(const QString&)>& labelExtent, double gap) {
    // Written as negations so that NaN limits also end here.
    if (!(hi > lo) || !(axisLength > 0) || posLo == posHi) return {};
    const double pixelsPerUnit = std::abs(posHi - posLo) / (hi - lo);
    auto posOf = [&](double v) { return posLo + (v - lo) * (posHi - posLo) / (hi - lo); };
    // The first step is at most a thousandth of the range: 125 / 1000 gives power -1, a step of
    // 0.1.
    const int firstPower = static_cast<int>(std::floor(std::log10((hi - lo) / 1000.0)));
    for (int k = firstPower; k < firstPower + 12; ++k) {
        for (int m : {1, 2, 5}) {
            const double step = m * std::pow(10.0, k);
            // Drops steps that leave no room for a gap and one pixel of label before any label is
            // built, which limits the ticks tried to roughly one per gap + 1 pixels.
            if (step * pixelsPerUnit < gap + 1.0) continue;
            const int decimals = std::max(0, -k);
            std::vector<AxisTick> ticks;
            std::vector<double> extents;
            // The small allowance keeps a tick that lies exactly on a limit: 0.3 / 0.1 comes out
            // just below 3 in floating point, and a bare floor would lose that tick.
            const auto first = static_cast<int64_t>(std::ceil(lo / step - 1e-9));
            const auto last = static_cast<int64_t>(std::floor(hi / step + 1e-9));
            for (int64_t i = first; i <= last; ++i) {
                AxisTick t;
                t.value = static_cast<double>(i) * step;
                t.pos = posOf(t.value);
                t.label = QString::number(t.value, 'f', decimals);
                if (i == 0) t.label = QString::number(0.0, 'f', decimals);  // never "-0"
                const double e = labelExtent(t.label);
                // A label longer than the axis is centred, since std::clamp needs its lower bound
                // not to exceed its upper one.
                t.labelPos = e >= axisLength ? axisLength / 2 : std::clamp(t.pos, e / 2, axisLength - e / 2);
                ticks.push_back(t);
                extents.push_back(e);
            }
            // Neighbours in the order they lie along the axis.
            std::vector<size_t> order(ticks.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            // Where posHi is less than posLo, as with frequency rising up the screen, positions
            // fall as values rise, so the order of the ticks cannot be used directly.
            std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ticks[a].labelPos < ticks[b].labelPos; });
            bool apart = true;
            for (size_t j = 1; j < order.size() && apart; ++j) {
                const size_t a = order[j - 1], b = order[j];
                apart = (ticks[b].labelPos - extents[b] / 2) - (ticks[a].labelPos + extents[a] / 2) >= gap;
            }
            // A single tick, or none at all, has no neighbours to collide with and is accepted.
            if (apart) return ticks;
        }
    }
    return {};
}

// Cuts events in time before the mapping and in frequency after it. The measures copied into a
// mark stay those of the whole event, even where its box is cut.
std::vector<EventMark> eventMarks(const BlockEvents& events, const PictureGeometry& g, QSizeF picture) {
    std::vector<EventMark> marks;
    if (!g.hasPicture()) return marks;
    const double start = g.examine ? g.fromSample : 0.0;
    const double end = pictureEndSample(g);
    auto add = [&](const SoundEvent& e, int64_t number) {
        const double from = std::max<double>(static_cast<double>(e.start_samples), start);
        // A carried event starts before the block, so its box begins at sample 0, or at the left
        // edge of a zoomed view.
        const double to = std::min<double>(static_cast<double>(e.end_samples()), end);
        if (from >= end || to <= from) return;
        const double x0 = sampleToX(g, from, picture.width()), x1 = sampleToX(g, to, picture.width());
        const double top = khzToY(g, e.fmax_khz, picture.height());
        const double bottom = khzToY(g, e.fmin_khz, picture.height());
        // Pixels grow downwards, so fmax gives the top. An event wholly above or below the band
        // shown is left out, which a zoom in frequency can cause.
        if (bottom <= 0 || top >= picture.height()) return;
        EventMark m;
        m.box = QRectF(QPointF(x0, std::max(top, 0.0)), QPointF(x1, std::min(bottom, picture.height())));
        m.number = number;
        m.startMs = e.start_ms;
        m.sizeMs = e.size_ms;
        m.fminKhz = e.fmin_khz;
        m.fmaxKhz = e.fmax_khz;
        m.fpeakKhz = e.fpeak_khz;
        m.snrDb = e.snr_db;
        marks.push_back(m);
    };
    for (const SoundEvent& e : events.carried) add(e, 0);
    // Numbered by position in the block and not in marks, so an event keeps its number when a zoom
    // leaves others out.
    for (size_t i = 0; i < events.events.size(); ++i) add(events.events[i], static_cast<int64_t>(i) + 1);
    return marks;
}

std::vector<QRectF> eventBoxes(const BlockEvents& events, const PictureGeometry& g, QSizeF picture) {
    std::vector<QRectF> boxes;
    for (const EventMark& m : eventMarks(events, g, picture)) boxes.push_back(m.box);
    return boxes;
}

// Areas are compared after growing: a 2 by 40 box with tolerance 3 counts as 8 by 46. Of equal
// boxes the earlier one wins.
int eventAt(const std::vector<EventMark>& marks, QPointF pos, double tolerance) {
    int best = -1;
    double bestArea = 0;
    for (size_t i = 0; i < marks.size(); ++i) {
        const QRectF r = marks[i].box.adjusted(-tolerance, -tolerance, tolerance, tolerance);
        if (!r.contains(pos)) continue;
        const double area = r.width() * r.height();
        if (best < 0 || area < bestArea) {
            best = static_cast<int>(i);
            bestArea = area;
        }
    }
    return best;
}

QString eventMeasuresText(const EventMark& m, const PictureGeometry& g) {
    const QString name = m.number > 0 ? QString("Event %1").arg(m.number) : QString("Event from the block before");
    return QString("%1: start %2 ms (%3 s in the source), %4 ms long, %5–%6 kHz, peak %7 kHz, SNR %8 dB")
        .arg(name, QString::number(m.startMs, 'f', 2),
             QString::number(g.blockStartSeconds + m.startMs / 1000.0, 'f', 5), QString::number(m.sizeMs, 'f', 2),
             QString::number(m.fminKhz, 'f', 1), QString::number(m.fmaxKhz, 'f', 1),
             QString::number(m.fpeakKhz, 'f', 1), QString::number(m.snrDb, 'f', 1));
}

// Skips no record, so an index into the marks is also an index into calls. Without a picture the
// measures are still filled in and the track stays empty.
std::vector<CallMark> callMarks(const CallList& calls, const PictureGeometry& g, QSizeF picture) {
    std::vector<CallMark> marks;
    marks.reserve(calls.size());
    const double end = pictureEndSample(g);
    for (size_t i = 0; i < calls.size(); ++i) {
        const CallRecord& r = calls[i];
        CallMark m;
        m.number = r.has("Call") ? r.int64Value("Call") : static_cast<int64_t>(i) + 1;
        m.startMs = r.has("Start") ? r.floatValue("Start") : sampleToMs(g, r.intValue("Startsample"));
        m.sizeMs = r.floatValue("Size");
        m.startKhz = r.floatValue("SFreq");
        m.endKhz = r.floatValue("EFreq");
        if (g.hasPicture()) {
            // The examination picture shows the whole block (zoomed out).
            m.beyond = !g.examine && msToSample(g, m.startMs) >= end;
            auto add = [&](double ms, double khz) {
                // A point without a time or frequency is dropped, and the track joins its
                // neighbours directly.
                if (std::isnan(ms) || std::isnan(khz)) return;
                m.track << QPointF(sampleToX(g, msToSample(g, ms), picture.width()),
                                   khzToY(g, khz, picture.height()));
            };
            add(m.startMs, m.startKhz);
            // Frequency points are numbered from 1, and the first missing number ends the search:
            // with Freq1, Freq2 and Freq4 present, Freq4 is not read. Their times count from the
            // start of the call.
            for (int p = 1;; ++p) {
                const std::string n = std::to_string(p);
                if (!r.has("Freq" + n)) break;
                add(m.startMs + r.floatValue("Time" + n), r.floatValue("Freq" + n));
            }
            add(m.startMs + m.sizeMs, m.endKhz);
        }
        marks.push_back(std::move(m));
    }
    return marks;
}

int markAt(const std::vector<CallMark>& marks, QPointF pos, double tolerance) {
    int best = -1;
    double bestDistance = tolerance;
    for (size_t i = 0; i < marks.size(); ++i) {
        const CallMark& m = marks[i];
        if (m.beyond || m.track.isEmpty()) continue;
        // The first point is measured as a segment of no length, so that a track of one point can
        // be hit too.
        double d = distanceToSegment(pos, m.track.front(), m.track.front());
        for (qsizetype j = 1; j < m.track.size(); ++j) d = std::min(d, distanceToSegment(pos, m.track[j - 1], m.track[j]));
        // bestDistance starts at the tolerance, so farther tracks cannot win. At equal distance
        // the later mark is taken, which lies on top if marks are drawn in order.
        if (d <= bestDistance) {
            bestDistance = d;
            best = static_cast<int>(i);
        }
    }
    return best;
}

QString callMeasuresText(const CallMark& m, const PictureGeometry& g) {
    return QString("Call %1: start %2 ms (%3 s in the source), %4 ms long, %5 → %6 kHz")
        .arg(m.number)
        .arg(QString::number(m.startMs, 'f', 2), QString::number(g.blockStartSeconds + m.startMs / 1000.0, 'f', 5),
             QString::number(m.sizeMs, 'f', 2), QString::number(m.startKhz, 'f', 1),
             QString::number(m.endKhz, 'f', 1));
}

QString beyondPictureCaption(const std::vector<CallMark>& marks, const PictureGeometry& g) {
    const auto n = std::count_if(marks.begin(), marks.end(), [](const CallMark& m) { return m.beyond; });
    if (n == 0) return QString();
    // Seconds within the block, not the source: 1953 columns with a hop of 512 end at sample
    // 999,936, which at 500 kHz reads "2.00".
    const double from = pictureEndSample(g) / static_cast<double>(g.sampleRate);
    return QString("%1 %2 beyond the picture, from %3 s")
        .arg(n)
        .arg(n == 1 ? "call" : "calls")
        .arg(QString::number(from, 'f', 2));
}

}  // namespace batsift
