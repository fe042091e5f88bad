// The window test fixture: a window over an in-memory store, a source of
// synthetic blocks, the labels and frame colours it showed.
#pragma once

#include <QElapsedTimer>
#include <QTest>

#include <functional>
#include <set>

#include "window/QVAppDelegate.h"
#include "tests/Sources.h"

namespace batsift::test {

constexpr uint64_t B = 462848;  // block size index 0

void settleWindow(QVAppDelegate& d);

// A window over an in-memory store, with a source of synthetic blocks.
struct Window {
    TempDir dir;
    MemorySettingsStore store;
    QVAppDelegate d{store};
    QStringList labels;
    std::vector<QColor> colors;

    Window() {
        d.awakeFromNib();
        QObject::connect(&d, &QVAppDelegate::blockLabelChanged, [this](const QString& t) { labels << t; });
        QObject::connect(d.sonaPreview, &SonagramView::borderColorChanged, [this](const QColor& c) { colors.push_back(c); });
        d.fileSize->setCurrentIndex(0);
        d.refreshTime->setCurrentIndex(0);
        ::mkdir(dir.file("out").c_str(), 0755);
        d.outputPath = dir.file("out");
    }
    std::vector<int16_t> source(int blocks, const std::set<int>& calls, int16_t dc = 0) {
        d.inputFileName = dir.file("src.raw");
        return writeSource(d.inputFileName, B, blocks, calls, dc);
    }
    void start() { d.startAnalysis(d.startButton); }
    bool waitFor(const std::function<bool()>& cond, int ms = 15000) {
        QElapsedTimer t;
        t.start();
        while (!cond()) {
            if (t.elapsed() > ms) return false;
            QTest::qWait(10);
        }
        settle();
        return true;
    }
    // Lets the steps the window has queued for its main thread land: waits
    // for the run to be free (a tick or request ended), then runs the posted events
    // and the window's own queue until both are empty.
    void settle() { settleWindow(d); }
    bool waitEnd(int ms = 15000) { return waitFor([&] { return d.runState() == QVAppDelegate::Idle && !d.isRunning; }, ms); }
    bool waitPaused() { return waitFor([&] { return d.runState() == QVAppDelegate::Paused && !d.runBusy(); }); }
    QStringList expectedLabels(int from, int to) {
        QStringList l;
        for (int i = from; i <= to; ++i) l << QString("block %1").arg(i);
        return l;
    }
    // The labels of a run that reads blocks from..to-1 and ends: each tick's
    // label, the last one for the read that finds the end, then the end step
    // shows the last block analysed again.
    QStringList runLabels(int from, int to) { return expectedLabels(from, to) << QString("block %1").arg(to - 1); }
};

inline void settleWindow(QVAppDelegate& d) {
    QElapsedTimer t;
    t.start();
    while (d.runBusy() && t.elapsed() < 15000) QTest::qWait(1);
    for (int i = 0; i < 100; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (!d.hasQueuedSteps()) break;
    }
}

inline const QColor red = IndicatorColors::callsFound();
inline const QColor orange = IndicatorColors::eventsFound();
inline const QColor black = IndicatorColors::noCallsDuringRun();
inline const QColor white = IndicatorColors::noCallsNavigating();


}  // namespace batsift::test
