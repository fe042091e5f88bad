// The sonagram panel offscreen: axes, the reading under the pointer, call
// marks from the detector, calls beyond the picture, "preview off", the play
// line and control.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QTest>
#include <QToolTip>

#include "spectrogram/PreviewSonagram.h"
#include "window/SonagramPanel.h"
#include "tests/Sources.h"

using namespace batsift;
using namespace batsift::test;

namespace {

constexpr uint64_t kSecond = 925696;    // block size index 1
constexpr uint64_t kLargest = 3702784;  // index 3, 3.70 s
constexpr int kViewWidth = 760;

// A panel whose picture is 760 by 256 pixels, with no audio output.
struct Panel {
    SonagramPanel p;
    Panel() {
        p.player()->setOutputDevice(QAudioDevice());
        p.resize(kViewWidth + 48, 340);
        p.show();
        QApplication::processEvents();
        // The picture takes the height the axes and the bar leave.
        p.resize(kViewWidth + 48, 340 - (view()->height() - SonagramView::kHeight));
        QApplication::processEvents();
    }
    SonagramView* view() { return p.view(); }
    // What the window does with a block: its picture at the view's width.
    void show(const SampleBlock& block, uint64_t offset) {
        const int w = view()->width();
        std::optional<std::vector<uint8_t>> bytes = previewSonagram(block, w);
        auto kept = std::make_shared<const std::vector<uint8_t>>(bytes ? std::move(*bytes) : std::vector<uint8_t>());
        const int cols = static_cast<int>(previewColumns(kept->size()));
        const QImage image = cols > 0 ? QImage(kept->data(), cols, 128, cols, QImage::Format_Grayscale8) : QImage();
        p.showBlock(image, kept, previewGeometry(offset, block.length(), w), std::make_shared<const SampleBlock>(block));
    }
    // The detector's verdict, as the run gives it.
    CallListPtr measure(SampleBlock block) {
        MemorySettingsStore store;
        store.setFloat("zfthreshold", 1.5f);
        QVFindCalls detector(store);
        detector.setSamplerate(500000);
        detector.setDelayFactor(1);
        CallListPtr calls = detector.getMeasuresFromData(block);
        p.setCalls(calls);
        view()->setBorderColor(calls && !calls->empty() ? QColor(255, 0, 0) : QColor(0, 0, 0));
        return calls;
    }
    void pointAt(QPointF pos) {
        QMouseEvent e(QEvent::MouseMove, pos, view()->mapToGlobal(pos), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view(), &e);
    }
    QImage grab() { return view()->grab().toImage(); }
};

// The picture is grey, the frame red, the play line blue: only a mark is orange.
bool isMarkOrange(QColor c) { return c.hsvHue() >= 20 && c.hsvHue() <= 45 && c.hsvSaturation() > 150 && c.value() > 120; }
// The track is drawn smoothly: look for its colour within a pixel of (x, y).
bool markedNear(const QImage& img, double x, double y) {
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            if (isMarkOrange(img.pixelColor(static_cast<int>(std::lround(x)) + dx, static_cast<int>(std::lround(y)) + dy))) return true;
        }
    }
    return false;
}
bool isPlayBlue(QColor c) { return c.blue() > 200 && c.red() < 90; }

// Pixels of the 925,696-byte picture at 760 wide: hop 430, 1075 columns.
double xOf(double sample) { return ((sample - 256) / 430 + 0.5) * kViewWidth / 1075; }
double yOf(double khz) { return (127.5 - khz * 512 / 500) * 2; }

}  // namespace

TEST(SonagramPanel, AxesOfAKnownBlock) {
    Panel w;
    ASSERT_EQ(w.view()->width(), kViewWidth);
    EXPECT_TRUE(w.p.timeTicks().empty()) << "no picture, no time axis";
    // Block 10 of 925,696-byte blocks: 9.25696 s into the source.
    w.show(SampleBlock::fromSamples(blockSamples(kSecond, false)), 10 * kSecond);
    const std::vector<AxisTick> t = w.p.timeTicks();
    ASSERT_GE(t.size(), 5u);
    EXPECT_EQ(t.front().label, "0");
    EXPECT_EQ(t.back().label, "900") << "the picture ends at 924.6 ms";
    EXPECT_NEAR(t.back().pos, xOf(900 * 500.0), 1e-9);
    const std::vector<AxisTick> f = w.p.frequencyTicks();
    ASSERT_GE(f.size(), 5u);
    EXPECT_EQ(f.front().label, "0");
    EXPECT_DOUBLE_EQ(f.front().pos, 255.0) << "0 kHz is the bottom row's middle";
    // The top edge (124.5 kHz) is labelled in whole kHz; the 120 kHz tick
    // under it would touch its label.
    EXPECT_EQ(f.back().label, "125");
    EXPECT_EQ(f.back().pos, 0.0);
    EXPECT_EQ(f[f.size() - 2].label, "110");
    EXPECT_NEAR(f[f.size() - 2].pos, yOf(110), 1e-9);
    EXPECT_EQ(w.p.timeAxisTitle(2000), "ms from the block's start · the block starts 9.257 s into the source");
    EXPECT_EQ(w.p.timeAxisTitle(10), "ms");

    // Narrow and wide: labels stay apart, the axes still span the picture.
    for (int width : {200, 1800}) {
        w.p.resize(width + 48, 340);
        QApplication::processEvents();
        const double vw = w.view()->width();
        const QFontMetrics fm(w.p.font());
        const std::vector<AxisTick> n = w.p.timeTicks();
        ASSERT_GE(n.size(), 3u) << width;
        EXPECT_EQ(n.front().label, "0") << width;
        EXPECT_GT(n.back().value, 600) << width;
        for (size_t i = 1; i < n.size(); ++i) {
            const double room = n[i].labelPos - n[i - 1].labelPos;
            EXPECT_GT(room, (fm.horizontalAdvance(n[i].label) + fm.horizontalAdvance(n[i - 1].label)) / 2.0) << width;
        }
        EXPECT_LE(n.back().labelPos, vw) << width;
    }
}

TEST(SonagramPanel, ReadingUnderThePointer) {
    Panel w;
    w.show(SampleBlock::fromSamples(blockSamples(kSecond, false)), 10 * kSecond);
    // x 380 is the middle of column 537: sample 537 * 430 + 256; y 127 is bin 64.
    w.pointAt(QPointF(380, 127));
    EXPECT_EQ(w.p.readoutText(), "462.33 ms (9.71929 s in the source) · 62.5 kHz");
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(w.view(), &leave);
    EXPECT_TRUE(w.p.readoutText().isEmpty());
}

TEST(SonagramPanel, MarksLieOnTheCallsOfASyntheticBlock) {
    // Two calls of known place and pitch: 50 kHz from sample 50,000 and 62.5 kHz
    // from sample 300,000, 3 ms each.
    std::vector<int16_t> s(kSecond / 2, 0);
    addTone(s, 50000, 1500, 10.0, 5000.0);
    addTone(s, 300000, 1500, 8.0, 5000.0);
    const SampleBlock block = SampleBlock::fromSamples(s);
    Panel w;
    w.show(block, 0);
    CallListPtr calls = w.measure(block);
    ASSERT_TRUE(calls);
    ASSERT_EQ(calls->size(), 2u);
    const double starts[] = {50000, 300000}, khz[] = {50.0, 62.5};
    const std::vector<CallMark> marks = w.view()->marks();
    ASSERT_EQ(marks.size(), 2u);
    const QImage on = w.grab();
    for (size_t i = 0; i < 2; ++i) {
        const CallRecord& c = (*calls)[i];
        EXPECT_NEAR(c.intValue("Startsample"), starts[i], 20) << i;
        EXPECT_NEAR(c.floatValue("EFreq"), khz[i], 0.5) << i;
        // The track lies where the tone is: from its start to its end, at its pitch.
        EXPECT_NEAR(marks[i].track.front().x(), xOf(c.floatValue("Start") * 500.0), 1e-3) << i;
        EXPECT_NEAR(marks[i].track.back().x(), xOf((c.floatValue("Start") + c.floatValue("Size")) * 500.0), 1e-3) << i;
        EXPECT_NEAR(marks[i].track.back().y(), yOf(c.floatValue("EFreq")), 1e-3) << i;
        // On the picture: the middle of the tone is marked, a few pixels off it is not.
        const double x = xOf(starts[i] + 750), y = yOf(khz[i]);
        EXPECT_TRUE(markedNear(on, x, y)) << i;
        EXPECT_FALSE(markedNear(on, x, y + 8)) << i << ": only the track is marked";
        EXPECT_FALSE(markedNear(on, x + 8, y)) << i << ": only the track is marked";
    }
    // Pointing at a call gives its measures.
    w.pointAt(QPointF(xOf(starts[1] + 750), yOf(khz[1])));
    EXPECT_TRUE(w.p.readoutText().startsWith("Call 2: start 600.")) << w.p.readoutText().toStdString();
    EXPECT_TRUE(w.p.readoutText().endsWith("62.5 → 62.5 kHz")) << w.p.readoutText().toStdString();
    // Marks off: the picture's own pixels.
    w.p.setMarksVisible(false);
    const QImage off = w.grab();
    for (size_t i = 0; i < 2; ++i) EXPECT_FALSE(markedNear(off, xOf(starts[i] + 750), yOf(khz[i]))) << i;
    EXPECT_TRUE(w.p.captionText().isEmpty());
}

// Pointing into an event's box gives its measures, in the readout and as a
// tooltip, as pointing at a call gives the call's; a call's track over a box
// is the call's; with the marks off, the plain reading.
TEST(SonagramPanel, AnEventBoxGivesItsMeasures) {
    std::vector<int16_t> s(kSecond / 2, 0);
    addTone(s, 300000, 1500, 8.0, 5000.0);  // a call at 62.5 kHz, 3 ms
    const SampleBlock block = SampleBlock::fromSamples(s);
    Panel w;
    w.show(block, 0);
    ASSERT_TRUE(w.measure(block) && w.view()->marks().size() == 1u);
    auto event = [](int64_t start, int64_t size, float fmin, float fmax, float fpeak, float snr) {
        SoundEvent e;
        e.start_samples = start;
        e.size_samples = size;
        e.start_ms = static_cast<float>(start) / 500.0f;
        e.size_ms = static_cast<float>(size) / 500.0f;
        e.fmin_khz = fmin;
        e.fmax_khz = fmax;
        e.fpeak_khz = fpeak;
        e.snr_db = snr;
        return e;
    };
    auto ev = std::make_shared<BlockEvents>();
    ev->carried = {event(-1000, 3000, 20.0f, 30.0f, 25.0f, 14.0f)};
    ev->events = {event(100000, 5000, 40.0f, 80.0f, 51.2f, 24.3f), event(299800, 2000, 55.0f, 70.0f, 62.5f, 40.0f)};
    w.view()->setEvents(ev);
    struct Case {
        QPointF at;
        QString readout;
    };
    const std::vector<Case> cases = {
        {QPointF(xOf(102500), yOf(60)),
         "Event 1: start 200.00 ms (0.20000 s in the source), 10.00 ms long, 40.0–80.0 kHz, peak 51.2 kHz, SNR 24.3 dB"},
        {QPointF(xOf(1000), yOf(25)),
         "Event from the block before: start -2.00 ms (-0.00200 s in the source), 6.00 ms long, 20.0–30.0 kHz, peak "
         "25.0 kHz, SNR 14.0 dB"},
        // A short event's box is narrow: a few pixels beside it still point at it.
        {QPointF(xOf(100000) - 3, yOf(60)),
         "Event 1: start 200.00 ms (0.20000 s in the source), 10.00 ms long, 40.0–80.0 kHz, peak 51.2 kHz, SNR 24.3 dB"},
        {QPointF(xOf(300750), yOf(62.5)), "Call 1: start 600."},  // the call's track inside the second box
        {QPointF(xOf(200000), yOf(60)), ""},  // no box: time and frequency
    };
    auto plain = [](const QString& t) { return !t.startsWith("Event") && !t.startsWith("Call") && t.contains(" ms ("); };
    for (const Case& c : cases) {
        w.pointAt(c.at);
        if (c.readout.isEmpty()) {
            EXPECT_TRUE(plain(w.p.readoutText())) << w.p.readoutText().toStdString();
        } else {
            EXPECT_TRUE(w.p.readoutText().startsWith(c.readout)) << w.p.readoutText().toStdString();
        }
        QHelpEvent help(QEvent::ToolTip, c.at.toPoint(), w.view()->mapToGlobal(c.at.toPoint()));
        QApplication::sendEvent(w.view(), &help);
        if (c.readout.isEmpty()) {
            EXPECT_FALSE(QToolTip::isVisible()) << "no tooltip for the plain reading";
        } else {
            EXPECT_TRUE(QToolTip::isVisible() && QToolTip::text() == w.p.readoutText()) << c.readout.toStdString();
        }
        QToolTip::hideText();  // it fades: gone after a moment
        ASSERT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000));
    }
    w.p.setMarksVisible(false);
    w.pointAt(cases[0].at);
    EXPECT_TRUE(plain(w.p.readoutText())) << "marks off: " << w.p.readoutText().toStdString();
}

TEST(SonagramPanel, ALongBlockIsDrawnWhole) {
    // A 3.70 s block with calls at 0.2, 2.4, 3.0 and 3.6 s. Guards the picture
    // that showed only the first 2.00 s and counted the rest "beyond" it.
    std::vector<int16_t> s(kLargest / 2, 0);
    for (int64_t at : {100000, 1200000, 1500000, 1800000}) addTone(s, at, 1000, 10.0, 5000.0);
    const SampleBlock block = SampleBlock::fromSamples(s);
    Panel w;
    w.show(block, 0);
    CallListPtr calls = w.measure(block);
    ASSERT_TRUE(calls);
    ASSERT_EQ(calls->size(), 4u);
    EXPECT_EQ(w.view()->borderColor(), QColor(255, 0, 0));
    EXPECT_TRUE(w.p.captionText().isEmpty());
    EXPECT_FALSE(w.p.timeAxisTitle(2000).contains("first")) << w.p.timeAxisTitle(2000).toStdString();
    const PictureGeometry& g = w.view()->blockGeometry();
    EXPECT_TRUE(g.examine);
    EXPECT_EQ(g.toSample, kLargest / 2.0);
    EXPECT_EQ(w.p.timeTicks().back().label, "3600");
    // Every call is marked where its tone is dark on the picture: the last
    // one near the right edge.
    const std::vector<CallMark> marks = w.view()->marks();
    const QImage on = w.grab();
    w.p.setMarksVisible(false);
    const QImage off = w.grab();
    const double pxPerSample = kViewWidth / (kLargest / 2.0);
    const double y = w.view()->height() * (1.0 - 50.0 / 125.0);  // 50 kHz of the recorder's 0 .. 125 kHz
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(marks[i].beyond) << i;
        ASSERT_FALSE(marks[i].track.isEmpty()) << i;
        const double x = ((*calls)[i].floatValue("Start") * 500.0 + 500) * pxPerSample;
        EXPECT_NEAR(marks[i].track.front().y(), y, 2.0) << i;
        EXPECT_TRUE(markedNear(on, x, y)) << i;
        EXPECT_LT(off.pixelColor(static_cast<int>(x), static_cast<int>(y)).lightness(), 90) << i;
    }
    EXPECT_GT(marks[3].track.front().x(), 0.95 * kViewWidth);

    // Zoomed to the last call: the calls left of the picture leave no number
    // at its edge.
    w.p.setMarksVisible(true);
    w.view()->zoomTo(1650000, kLargest / 2.0, 0, 125);
    const QImage zoomed = w.grab();
    const std::vector<CallMark> shown = w.view()->marks();
    EXPECT_TRUE(markedNear(zoomed, shown[3].track.front().x(), shown[3].track.front().y()));
    int atEdge = 0;
    for (int x = 0; x < 40; ++x) {
        for (int yy = 0; yy < w.view()->height(); ++yy) atEdge += isMarkOrange(zoomed.pixelColor(x, yy)) ? 1 : 0;
    }
    EXPECT_EQ(atEdge, 0);
}

TEST(SonagramPanel, PreviewOffNavigationAndANewSource) {
    std::vector<int16_t> s(kSecond / 2, 0);
    addTone(s, 50000, 1500, 10.0, 5000.0);
    const SampleBlock block = SampleBlock::fromSamples(s);
    Panel w;
    w.show(block, 0);
    w.measure(block);
    const QPoint tone(static_cast<int>(std::lround(xOf(50750))), static_cast<int>(std::lround(yOf(50) + 1)));
    w.p.setMarksVisible(false);
    const QColor dark = w.grab().pixelColor(tone);
    ASSERT_LT(dark.lightness(), 60) << "the tone is dark on the picture";
    w.p.setMarksVisible(true);

    // The run goes on with the preview off: the old picture goes, the frame stays.
    w.view()->setBorderColor(QColor(0, 0, 0));
    w.p.showPreviewOff();
    EXPECT_TRUE(w.view()->previewOff());
    const QImage offImage = w.grab();
    EXPECT_GT(offImage.pixelColor(tone).lightness(), 200) << "no picture under the notice";
    EXPECT_EQ(offImage.pixelColor(w.view()->width() / 2, SonagramView::kHeight - 1), QColor(0, 0, 0)) << "the frame";
    EXPECT_TRUE(w.p.timeTicks().empty());
    EXPECT_TRUE(w.p.frequencyTicks().empty());
    EXPECT_FALSE(w.p.playButton()->isEnabled());
    w.pointAt(QPointF(tone));
    EXPECT_TRUE(w.p.readoutText().isEmpty());

    // Navigation shows a picture whatever the preview setting: the notice ends.
    w.show(block, kSecond);
    EXPECT_FALSE(w.view()->previewOff());
    EXPECT_FALSE(w.p.timeTicks().empty());
    EXPECT_EQ(w.view()->calls(), nullptr) << "the calls of the block before are dropped";

    // A new source: nothing of the old one stays.
    w.p.clear();
    EXPECT_TRUE(w.view()->contents().isNull());
    EXPECT_FALSE(w.view()->blockGeometry().hasPicture());
    EXPECT_TRUE(w.p.timeTicks().empty());
    EXPECT_GT(w.grab().pixelColor(tone).lightness(), 250);
}

TEST(SonagramPanel, PlayLineAndTheControlWithoutADevice) {
    Panel w;
    w.show(SampleBlock::fromSamples(blockSamples(kSecond, false)), 0);
    QPushButton* play = w.p.playButton();
    EXPECT_EQ(play->text(), "▶ Play ×10");
    EXPECT_FALSE(play->isEnabled());
    EXPECT_TRUE(play->toolTip().startsWith("No audio output device found")) << play->toolTip().toStdString();
    // The line at the sample being heard.
    w.view()->setPlayPosition(231424);
    const int x = static_cast<int>(std::lround(xOf(231424)));
    EXPECT_TRUE(isPlayBlue(w.grab().pixelColor(x, 60))) << w.grab().pixelColor(x, 60).name().toStdString();
    w.view()->setPlayPosition(-1);
    EXPECT_FALSE(isPlayBlue(w.grab().pixelColor(x, 60)));
    // A new block takes the line away.
    w.view()->setPlayPosition(1000);
    w.show(SampleBlock::fromSamples(blockSamples(kSecond, false)), kSecond);
    EXPECT_EQ(w.view()->playPosition(), -1);
}
