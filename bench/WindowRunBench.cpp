// The window's run at full speed, timed: opens the window offscreen over a
// source, starts a run with output files on (and the preview on or off), and
// prints the seconds from the start to the run's end. scripts/bench-window
// sets it beside `batsift scan` on the same source.
//
//   window_run_bench SOURCE OUTPUT-FOLDER [preview]
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>
#include <string>

#include "base/SettingsStore.h"
#include "window/QVAppDelegate.h"

using namespace batsift;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: window_run_bench SOURCE OUTPUT-FOLDER [preview]\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    MemorySettingsStore store;
    QVAppDelegate d(store);
    d.awakeFromNib();
    d.inputFileName = argv[1];
    d.outputPath = argv[2];
    d.saveOutputFiles->setChecked(true);
    d.showSonaPreview->setChecked(argc > 3 && std::string(argv[3]) == "preview");
    d.fullSpeed->setChecked(true);
    d.refreshTime->setCurrentIndex(0);
    d.window->show();
    QElapsedTimer t;
    t.start();
    d.startAnalysis(d.startButton);
    while (d.isRunning) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        d.drainMainQueue();
        QThread::msleep(1);
    }
    const double seconds = static_cast<double>(t.nsecsElapsed()) / 1e9;
    std::printf("%.3f\n", seconds);
    std::fprintf(stderr, "%s\n", d.lastMessage().toStdString().c_str());
    return d.lastMessageIsError() ? 1 : 0;
}
