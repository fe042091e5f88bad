// The window's sonagram for examining calls (offscreen): the band at every
// rate, zoom and its axes, exporting the picture, and the times of the block
// and the pointer.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenuBar>
#include <QMouseEvent>
#include <QSvgRenderer>
#include <QTest>
#include <QWheelEvent>
#include <fstream>
#include <sstream>

#include "tests/Recordings.h"
#include "tests/Sources.h"
#include "tests/WindowFixture.h"

using namespace batsift;
using namespace batsift::test;

namespace {

// A window at a usual size, shown.
struct Shown : Window {
    Shown() {
        d.window->resize(1024, 700);
        d.window->show();
        QApplication::processEvents();
    }
    SonagramView* view() { return d.sonaPreview; }
    // The block as the run shows it, at the given rate and place.
    void show(const std::vector<int16_t>& samples, int64_t rate, uint64_t offset = 0) {
        d.createPreviewFromData(SampleBlock::fromSamples(samples), offset, rate);
        QTest::qWait(20);
    }
    void wheel(QPointF at, int notches, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWheelEvent e(at, view()->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, mods,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(view(), &e);
    }
    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button) {
        QMouseEvent e(type, at, view()->mapToGlobal(at), button,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button), Qt::NoModifier);
        QApplication::sendEvent(view(), &e);
    }
    void drag(QPointF from, QPointF to) {
        mouse(QEvent::MouseButtonPress, from, Qt::LeftButton);
        mouse(QEvent::MouseMove, to, Qt::NoButton);
        mouse(QEvent::MouseButtonRelease, to, Qt::LeftButton);
    }
    QAction* action(const QString& text) {
        for (QAction* menu : d.window->menuBar()->actions()) {
            for (QAction* a : menu->menu()->actions()) {
                if (a->text() == text) return a;
            }
        }
        return nullptr;
    }
    QString readoutAt(QPointF at) {
        mouse(QEvent::MouseMove, at, Qt::NoButton);
        return d.sonaPanel->readoutText();
    }
};

// A block of n samples with a tone of the given period (samples) from sample 20,000.
std::vector<int16_t> toneBlock(int64_t n, double period) {
    std::vector<int16_t> s(static_cast<size_t>(n), 0);
    addTone(s, 20000, 4000, period, 5000.0);
    return s;
}

bool darkAround(const QImage& img, int x, int y) {
    for (int dy = -2; dy <= 2; ++dy) {
        if (img.pixelColor(x, y + dy).lightness() < 90) return true;
    }
    return false;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(WindowSonagram, BandReachesHalfTheRateBelow500kHzAndStaysTheRecordersAt500) {
    // Guards the picture that stopped at a quarter of every rate: at 250 kHz a
    // 100 kHz call lay above its top.
    struct Row {
        int64_t rate;
        double period;       // samples: the tone at rate / period
        bool examine;        // the examination picture, not the recorder's
        double topKhz;       // the picture's top edge
        const char* topLabel;
    };
    const Row rows[] = {
        {250000, 2.5, true, 125.0, "125"},   // 100 kHz
        {192000, 2.4, true, 96.0, "96"},     // 80 kHz
        {500000, 10.0, false, 127.5 * 500 / 512, "125"},  // 50 kHz, the recorder's picture as it was
    };
    Shown w;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.rate);
        w.show(toneBlock(static_cast<int64_t>(B / 2), r.period), r.rate);
        const PictureGeometry& g = w.view()->blockGeometry();
        ASSERT_TRUE(w.view()->showsPicture());
        EXPECT_EQ(g.examine, r.examine);
        EXPECT_DOUBLE_EQ(pictureTopKhz(g), r.topKhz);
        const std::vector<AxisTick> f = w.d.sonaPanel->frequencyTicks();
        ASSERT_FALSE(f.empty());
        EXPECT_EQ(f.back().label, r.topLabel);
        EXPECT_EQ(f.back().pos, 0.0);
        // The tone is dark where the axes put it.
        const double khz = static_cast<double>(r.rate) / 1000.0 / r.period;
        const QImage img = w.view()->grab().toImage();
        const double h = w.view()->height();
        EXPECT_TRUE(darkAround(img, static_cast<int>(sampleToX(g, 22000, w.view()->width())),
                               static_cast<int>(khzToY(g, khz, h))));
    }
    EXPECT_GT(w.view()->height(), SonagramView::kHeight) << "the picture grows with the window";
}

TEST(WindowSonagram, ZoomMovesTheAxesAndResetRestoresThem) {
    Shown w;
    const std::vector<int16_t> block = toneBlock(static_cast<int64_t>(B / 2), 2.5);
    w.show(block, 250000);
    SonagramView* v = w.view();
    SonagramPanel* p = w.d.sonaPanel;
    const PictureGeometry whole = v->blockGeometry();
    const std::vector<AxisTick> t0 = p->timeTicks(), f0 = p->frequencyTicks();
    EXPECT_EQ(whole.fromSample, 0.0);
    EXPECT_EQ(whole.toSample, B / 2.0);
    const double width = v->width(), height = v->height();

    // The wheel zooms time about the pointer: the sample under it stays there.
    const QPointF at(width / 4, height / 2);
    const double s = xToSample(whole, at.x(), width);
    w.wheel(at, 2);
    const PictureGeometry g1 = v->blockGeometry();
    EXPECT_TRUE(v->isZoomed());
    EXPECT_NEAR(g1.toSample - g1.fromSample, (B / 2.0) / 1.5625, 1e-6);
    EXPECT_NEAR(xToSample(g1, at.x(), width), s, 1e-6);
    EXPECT_EQ(g1.hiKhz, whole.hiKhz);
    EXPECT_NE(p->timeTicks().front().value, t0.front().value);
    EXPECT_LT(p->timeTicks().back().value, t0.back().value);

    // With Ctrl the wheel zooms frequency.
    w.wheel(at, 1, Qt::ControlModifier);
    const PictureGeometry g2 = v->blockGeometry();
    EXPECT_EQ(g2.fromSample, g1.fromSample);
    EXPECT_NEAR(g2.hiKhz - g2.loKhz, 125.0 / 1.25, 1e-9);

    // A dragged box: its corners become the picture's.
    const PictureGeometry before = v->blockGeometry();
    w.drag(QPointF(100, 50), QPointF(300, 150));
    const PictureGeometry box = v->blockGeometry();
    EXPECT_NEAR(box.fromSample, xToSample(before, 100, width), 1e-6);
    EXPECT_NEAR(box.toSample, xToSample(before, 300, width), 1e-6);
    EXPECT_NEAR(box.hiKhz, yToKhz(before, 50, height), 1e-9);
    EXPECT_NEAR(box.loKhz, yToKhz(before, 150, height), 1e-9);
    EXPECT_NEAR(p->frequencyTicks().back().value, box.hiKhz, 1.0) << "the axis follows the band";
    // A click is no box.
    w.drag(QPointF(200, 100), QPointF(201, 101));
    EXPECT_EQ(v->blockGeometry(), box);

    // However far in or out, the stretch and band stay in the block and band.
    for (int i = 0; i < 30; ++i) w.wheel(at, 3);
    const PictureGeometry deep = v->blockGeometry();
    EXPECT_GE(deep.toSample - deep.fromSample, kMinZoomSamples - 1e-6);
    for (int i = 0; i < 30; ++i) w.wheel(at, -3, Qt::ControlModifier);
    EXPECT_EQ(v->blockGeometry().loKhz, 0.0);
    EXPECT_EQ(v->blockGeometry().hiKhz, 125.0);

    // A double click shows the whole block again, axes and all.
    w.mouse(QEvent::MouseButtonDblClick, at, Qt::LeftButton);
    EXPECT_FALSE(v->isZoomed());
    EXPECT_EQ(v->blockGeometry(), whole);
    EXPECT_EQ(p->timeTicks().back().label, t0.back().label);
    EXPECT_EQ(p->frequencyTicks().size(), f0.size());

    // The menu's actions do the same; a new block ends the zoom.
    QAction* zoomIn = w.action("Zoom &In (Time)");
    QAction* reset = w.action("&Reset Zoom");
    ASSERT_TRUE(zoomIn && reset);
    EXPECT_FALSE(reset->shortcut().isEmpty());
    zoomIn->trigger();
    EXPECT_NEAR(v->blockGeometry().toSample - v->blockGeometry().fromSample, B / 4.0, 1e-6);
    reset->trigger();
    EXPECT_EQ(v->blockGeometry(), whole);
    zoomIn->trigger();
    w.show(block, 250000, B);
    EXPECT_FALSE(v->isZoomed());

    // The recorder's picture at 500 kHz zooms into the examination picture.
    w.show(toneBlock(static_cast<int64_t>(B / 2), 10.0), 500000);
    EXPECT_FALSE(v->blockGeometry().examine);
    w.wheel(at, 1);
    EXPECT_TRUE(v->blockGeometry().examine);
    EXPECT_EQ(v->blockGeometry().hiKhz, 125.0);
}

TEST(WindowSonagram, ExportWritesThePictureWithItsAxesAndNeverReplacesUnasked) {
    Shown w;
    w.show(toneBlock(static_cast<int64_t>(B / 2), 2.5), 250000);
    const QRect area = w.d.sonaPanel->pictureArea();
    ASSERT_GT(area.width(), w.view()->width()) << "the frequency axis is in it";
    ASSERT_GT(area.height(), w.view()->height()) << "the time axis is in it";
    int done = 0;
    auto exportTo = [&](const std::string& path, bool replace) {
        w.d.exportPictureTo(QString::fromStdString(path), replace);
        ++done;
        return w.waitFor([&] { return w.d.pictureExportsDone() == done; });
    };

    const std::string png = w.dir.file("picture.png");
    ASSERT_TRUE(exportTo(png, false));
    EXPECT_FALSE(w.d.lastMessageIsError()) << w.d.lastMessage().toStdString();
    const QImage read(QString::fromStdString(png));
    ASSERT_FALSE(read.isNull());
    EXPECT_EQ(read.size(), area.size());
    // What is on the screen, axes and all.
    EXPECT_EQ(read.convertToFormat(QImage::Format_RGB32),
              w.d.sonaPanel->grab(area).toImage().convertToFormat(QImage::Format_RGB32));

    const std::string svg = w.dir.file("picture.svg");
    ASSERT_TRUE(exportTo(svg, false));
    QSvgRenderer parsed(QString::fromStdString(svg));
    EXPECT_TRUE(parsed.isValid());
    EXPECT_EQ(parsed.viewBox().size(), area.size());
    EXPECT_NE(fileText(svg).find("125"), std::string::npos) << "the axis labels are in the drawing";

    // A file already there stays unless the user agreed to replace it.
    const std::string kept = w.dir.file("kept.png");
    std::ofstream(kept) << "mine";
    ASSERT_TRUE(exportTo(kept, false));
    EXPECT_EQ(fileText(kept), "mine");
    EXPECT_TRUE(w.d.lastMessageIsError());
    EXPECT_TRUE(w.d.lastMessage().contains("not written")) << w.d.lastMessage().toStdString();
    ASSERT_TRUE(exportTo(kept, true));
    EXPECT_FALSE(QImage(QString::fromStdString(kept)).isNull());

    // Through the menu: a name without a known suffix becomes a PNG.
    w.d.runSavePanelForPicture = [&](bool* agreed) {
        *agreed = false;
        return QString::fromStdString(w.dir.file("named"));
    };
    ++done;
    w.action("&Export Picture…")->trigger();
    ASSERT_TRUE(w.waitFor([&] { return w.d.pictureExportsDone() == done; }));
    EXPECT_FALSE(QImage(QString::fromStdString(w.dir.file("named.png"))).isNull());
}

TEST(WindowSonagram, DateAndTimeOfTheSourceTheBlockAndThePointer) {
    struct Row {
        const char* name;
        std::string guano;
        const char* start;  // as the window writes it; empty: no time
    };
    const Row rows[] = {
        {"night.wav", "GUANO|Version: 1.0\nTimestamp: 2024-05-01T22:13:04.5+02:00\n", "2024-05-01 22:13:04.500"},
        {"20240602_031500.wav", "", "2024-06-02 03:15:00.000"},  // from the file name
        {"plain.wav", "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Shown w;
        const std::string path = w.dir.file(r.name);
        std::vector<int16_t> samples = blockSamples(B, false);
        std::vector<int16_t> withCall(B / 2, 0);
        addTone(withCall, 20000, 1000, 5.0, 5000.0);  // 50 kHz
        samples.insert(samples.end(), withCall.begin(), withCall.end());
        ASSERT_TRUE(writeRecording(path, {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 250000, 1, r.guano}, samples));
        w.d.runOpenPanelForFile = [&] { return QString::fromStdString(path); };
        w.d.chooseInputFile();
        const QString label = w.d.sourceLabel->text();
        EXPECT_EQ(label.contains(QString("recorded from ") + r.start), *r.start != 0) << label.toStdString();

        // The run stops at the block with the call, 0.93 s into the recording.
        w.d.stopWhenFound->setChecked(true);
        w.d.showSonaPreview->setChecked(true);
        w.start();
        ASSERT_TRUE(w.waitPaused());
        ASSERT_TRUE(w.view()->showsPicture());
        const PictureGeometry& g = w.view()->blockGeometry();
        EXPECT_EQ(g.blockStartSeconds, (B / 2.0) / 250000.0);
        const QString title = w.d.sonaPanel->timeAxisTitle(4000);
        const QString readout = w.readoutAt(QPointF(w.view()->width() / 2.0, 40));
        if (*r.start == 0) {
            EXPECT_FALSE(g.sourceStart.has_value());
            EXPECT_FALSE(readout.contains(" · 20")) << readout.toStdString();
            continue;
        }
        ASSERT_TRUE(g.sourceStart.has_value());
        EXPECT_EQ(clockText(*g.sourceStart), r.start);
        const RecordingTime blockAt = g.sourceStart->plusSeconds(g.blockStartSeconds);
        EXPECT_TRUE(title.contains("(" + clockText(blockAt) + ")")) << title.toStdString();
        // The pointer's time: its place in the source after the start.
        const PointerReading at = readingAt(g, QSizeF(w.view()->size()), QPointF(w.view()->width() / 2.0, 40));
        EXPECT_TRUE(readout.endsWith(" · " + clockText(g.sourceStart->plusSeconds(at.sourceSeconds))))
            << readout.toStdString();
        EXPECT_GT(at.sourceSeconds, 1.3);
    }
}
