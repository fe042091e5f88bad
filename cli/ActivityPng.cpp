#include "cli/ActivityPng.h"

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <memory>

namespace batsift {

namespace {

// Qt's notes about the platform (no runtime folder for root, ...) are no
// concern of a picture written to a file.
void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

bool renderSvgAsPng(const std::string& svg, std::string* png, std::string* error) {
    const QtMessageHandler previous = qInstallMessageHandler(quiet);
    struct Restore {
        QtMessageHandler handler;
        ~Restore() { qInstallMessageHandler(handler); }
    } restore{previous};
    std::unique_ptr<QGuiApplication> app;
    if (!QCoreApplication::instance()) {
        // Fonts need a QGuiApplication; no display is needed for a picture.
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "batsift";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QGuiApplication>(argc, argv);
    }
    QSvgRenderer renderer(QByteArray::fromStdString(svg));
    if (!renderer.isValid()) {
        *error = "the plot's SVG does not parse";
        return false;
    }
    const QSize size = renderer.defaultSize();
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        renderer.render(&painter);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        *error = "the plot could not be encoded as PNG";
        return false;
    }
    *png = bytes.toStdString();
    return true;
}

}  // namespace batsift
