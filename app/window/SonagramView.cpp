#include "window/SonagramView.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <algorithm>

namespace batsift {
namespace {

// Marks in a colour that the grey picture, the verdict frame (red, black,
// white) and the play line (blue) do not use.
const QColor kMarkColor(255, 140, 0);
const QColor kPlayLineColor(30, 110, 255);

}  // namespace

SonagramView::SonagramView(QWidget* parent) : QWidget(parent) {
    setFixedHeight(kHeight);
    setMinimumWidth(200);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMouseTracking(true);
}

void SonagramView::setContents(const QImage& image, ImageBytes bytes) {
    image_ = image;
    bytes_ = std::move(bytes);
    calls_.reset();
    events_.reset();
    playSample_ = -1;
    previewOff_ = false;
    update();
    emit pictureChanged();
}

void SonagramView::setBorderColor(const QColor& c) {
    border_ = c;
    update();
    emit borderColorChanged(c);
}

void SonagramView::setBlockGeometry(const PictureGeometry& g) {
    geometry_ = g;
    update();
    emit pictureChanged();
}

void SonagramView::setCalls(CallListPtr calls) {
    calls_ = std::move(calls);
    update();
    emit pictureChanged();
}

void SonagramView::setEvents(std::shared_ptr<const BlockEvents> events) {
    events_ = std::move(events);
    update();
}

void SonagramView::setMarksVisible(bool on) {
    marksVisible_ = on;
    update();
}

std::vector<CallMark> SonagramView::marks() const {
    if (!calls_) return {};
    return callMarks(*calls_, geometry_, QSizeF(width(), kHeight));
}

QString SonagramView::beyondCaption() const {
    if (!showsPicture()) return QString();
    return beyondPictureCaption(marks(), geometry_);
}

void SonagramView::setPlayPosition(int64_t sample) {
    if (sample == playSample_) return;
    playSample_ = sample;
    update();
}

void SonagramView::setPreviewOff(bool off) {
    if (off == previewOff_) return;
    previewOff_ = off;
    update();
    emit pictureChanged();
}

void SonagramView::clearPicture() {
    image_ = QImage();
    bytes_.reset();
    calls_.reset();
    events_.reset();
    geometry_ = PictureGeometry();
    playSample_ = -1;
    update();
    emit pictureChanged();
}

QString SonagramView::readoutAt(QPointF pos) const {
    if (!showsPicture() || !rect().contains(pos.toPoint())) return QString();
    if (marksVisible_) {
        const std::vector<CallMark> m = marks();
        const int i = markAt(m, pos, kPointingTolerance);
        if (i >= 0) return callMeasuresText(m[static_cast<size_t>(i)], geometry_);
    }
    const QString event = eventReadoutAt(pos);
    if (!event.isEmpty()) return event;
    return readingText(readingAt(geometry_, QSizeF(width(), kHeight), pos));
}

QString SonagramView::eventReadoutAt(QPointF pos) const {
    // The boxes are drawn with the marks: hidden marks, nothing to point at.
    if (!events_ || !marksVisible_ || !showsPicture()) return QString();
    const std::vector<EventMark> m = eventMarks(*events_, geometry_, QSizeF(width(), kHeight));
    const int i = eventAt(m, pos, kPointingTolerance);
    return i >= 0 ? eventMeasuresText(m[static_cast<size_t>(i)], geometry_) : QString();
}

void SonagramView::mouseMoveEvent(QMouseEvent* e) {
    emit readoutChanged(readoutAt(e->position()));
    QWidget::mouseMoveEvent(e);
}

void SonagramView::leaveEvent(QEvent* e) {
    emit readoutChanged(QString());
    QWidget::leaveEvent(e);
}

bool SonagramView::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        // Only a call's or an event's measures make a tooltip; the plain
        // reading is in the readout.
        auto* help = static_cast<QHelpEvent*>(e);
        const std::vector<CallMark> m = showsPicture() && marksVisible_ ? marks() : std::vector<CallMark>();
        const int i = markAt(m, help->pos(), kPointingTolerance);
        const QString text =
            i >= 0 ? callMeasuresText(m[static_cast<size_t>(i)], geometry_) : eventReadoutAt(help->pos());
        if (!text.isEmpty()) {
            QToolTip::showText(help->globalPos(), text, this);
        } else {
            QToolTip::hideText();
            e->ignore();
        }
        return true;
    }
    return QWidget::event(e);
}

void SonagramView::drawMarks(QPainter& p) const {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QFont f = font();
    f.setBold(true);
    p.setFont(f);
    const QFontMetrics fm(f);
    std::vector<QRectF> labels;  // numbers drawn so far: a number that would overlap one is left out
    if (events_) {
        // The events under the call tracks: a dashed box each, in the colour of
        // a frame of a block kept for events.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(255, 140, 0, 220), 1.5, Qt::DashLine));
        for (const QRectF& r : eventBoxes(*events_, geometry_, QSizeF(width(), kHeight))) p.drawRect(r);
    }
    for (const CallMark& m : marks()) {
        if (m.beyond || m.track.isEmpty()) continue;
        // A thin dark edge keeps the track visible on white and on black; both
        // let some of the call's own picture show through.
        p.setPen(QPen(QColor(0, 0, 0, 110), 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(m.track);
        p.setPen(QPen(QColor(kMarkColor.red(), kMarkColor.green(), kMarkColor.blue(), 220), 1.5, Qt::SolidLine,
                      Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(m.track);
        // The number above the call's start (below it at the top edge), kept inside the view.
        const QString n = QString::number(m.number);
        QRectF box(0, 0, fm.horizontalAdvance(n) + 4, fm.height());
        const QRectF bounds = m.track.boundingRect();
        box.moveCenter(QPointF(m.track.front().x(), bounds.top() - 3 - box.height() / 2));
        if (box.top() < 0) box.moveTop(bounds.bottom() + 3);
        box.moveLeft(std::clamp(box.left(), 0.0, std::max(0.0, width() - box.width())));
        box.moveTop(std::clamp(box.top(), 0.0, std::max(0.0, kHeight - box.height())));
        if (std::any_of(labels.begin(), labels.end(), [&](const QRectF& r) { return r.intersects(box); })) continue;
        labels.push_back(box);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 200));
        p.drawRoundedRect(box, 3, 3);
        p.setPen(kMarkColor.darker(130));
        p.drawText(box, Qt::AlignCenter, n);
    }
    p.restore();
}

void SonagramView::drawPreviewOff(QPainter& p) const {
    p.save();
    p.fillRect(QRect(0, 0, width(), kHeight), QColor(226, 231, 238));
    QFont big = font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    p.setPen(QColor(90, 90, 90));
    p.setFont(big);
    const QRect upper(0, 0, width(), kHeight / 2 - 4);
    p.drawText(upper, Qt::AlignHCenter | Qt::AlignBottom, "Preview off");
    p.setFont(font());
    const QRect lower(12, kHeight / 2 + 4, width() - 24, kHeight / 2 - 8);
    p.drawText(lower, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
               "Tick \u201cShow preview\u201d to see each block's sonagram. The frame still tells each block's "
               "verdict: red with calls.");
    p.restore();
}

void SonagramView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    if (previewOff_) {
        drawPreviewOff(p);
    } else {
        if (!image_.isNull()) p.drawImage(QRect(0, 0, width(), kHeight), image_);
        if (showsPicture()) {
            if (marksVisible_) drawMarks(p);
            if (playSample_ >= 0 && static_cast<double>(playSample_) < pictureEndSample(geometry_)) {
                const double x = sampleToX(geometry_, static_cast<double>(playSample_), width());
                p.setPen(QPen(kPlayLineColor, 1.5));
                p.drawLine(QPointF(x, 0), QPointF(x, kHeight));
            }
        }
    }
    // A border of 1.0 drawn inside the frame.
    p.setPen(QPen(border_, 1.0));
    p.setBrush(Qt::NoBrush);
    const QRect f = indicatorFrame();
    p.drawRect(QRectF(f).adjusted(0.5, 0.5, -0.5, -0.5));
}

}  // namespace batsift
