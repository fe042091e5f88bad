/*
 * Paints a block's sonagram and turns mouse input on it into readings, clicks and zooms. given_ is
 * the geometry handed in and geometry_ the one on display; marks, readings and painting go by
 * geometry_, which updateShown() and zoomTo() derive from given_. The picture is either the image
 * handed in or one computed here from the block's samples, and zooming needs those samples.
 * Changes that can affect the axes or the caption emit pictureChanged, while a change of marks'
 * visibility, selection or play position just repaints. Where a call and an event lie under the
 * pointer together, the call wins.
 */
#include "window/SonagramView.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "spectrogram/ExamineSonagram.h"

namespace batsift {
namespace {

// Marks in a colour that the grey picture, the verdict frame (red, black,
// white) and the play line (blue) do not use.
const QColor kMarkColor(255, 140, 0);
// The selected call or event: a violet apart from the marks, the frames and the play line.
const QColor kSelectedColor(190, 0, 255);
const QColor kPlayLineColor(30, 110, 255);
constexpr double kLeastDrag = 4.0;          // pixels: a shorter drag is a click
constexpr int kMostExamineColumns = 4096;   // a wider view stretches the picture

}  // namespace

SonagramView::SonagramView(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(kHeight);
    setMinimumWidth(200);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Move events must arrive without a pressed button too, or the reading would follow the
    // pointer during drags alone.
    setMouseTracking(true);
}

void SonagramView::setContents(const QImage& image, ImageBytes bytes) {
    image_ = image;
    bytes_ = std::move(bytes);
    // Calls and events belong to the block before, so they go with its picture. Those of the new
    // block have to be set after this.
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
    given_ = g;
    // The zoom is dropped first, because updateShown() leaves geometry_ untouched while zoomed_ is
    // set.
    zoomed_ = false;
    updateShown();
    update();
    emit pictureChanged();
}

void SonagramView::setSamples(std::shared_ptr<const SampleBlock> samples) {
    samples_ = std::move(samples);
    // Emits no pictureChanged although geometry_ may change here. A caller with axes to update
    // follows it with setBlockGeometry(), which does.
    updateShown();
    update();
}

void SonagramView::updateShown() {
    if (zoomed_) return;  // the zoom's stretch and band stay until reset or a new block
    // The examination picture replaces the recorder's when that one does not fit the block and
    // there are samples to compute it from. Without samples the geometry is used as given.
    const bool examine = given_.blockSamples > 0 && samples_ && !recorderPictureFits(given_);
    geometry_ = examine ? wholeExamineView(given_) : given_;
}

void SonagramView::zoomTo(double fromSample, double toSample, double loKhz, double hiKhz) {
    if (given_.blockSamples <= 0 || !samples_) return;
    // Built from given_ and not from the stretch on display, so a zoom may also reach outside what
    // is shown now.
    geometry_ = examineView(given_, fromSample, toSample, loKhz, hiKhz);
    zoomed_ = true;
    update();
    emit pictureChanged();
}

void SonagramView::zoomBy(double timeFactor, double frequencyFactor, QPointF pos) {
    if (!showsPicture() || !samples_ || timeFactor <= 0 || frequencyFactor <= 0) return;
    // The recorder's picture cannot be zoomed itself; the first step starts from the examination
    // view of the whole block. The pointer's place is read in that same geometry, so that the
    // numbers below agree.
    const PictureGeometry g = geometry_.examine ? geometry_ : wholeExamineView(given_);
    const double s = xToSample(g, pos.x(), width());
    const double f = yToKhz(g, pos.y(), height());
    // The point under pos stays where it is.
    zoomTo(s - (s - g.fromSample) / timeFactor, s + (g.toSample - s) / timeFactor, f - (f - g.loKhz) / frequencyFactor,
           f + (g.hiKhz - f) / frequencyFactor);
}

void SonagramView::panBy(double fraction) {
    if (!showsPicture() || !samples_) return;
    const PictureGeometry g = geometry_.examine ? geometry_ : wholeExamineView(given_);
    // A fraction of the stretch shown, positive towards later samples: 0.1 moves 1000 to 2000 on
    // to 1100 to 2100. The band stays.
    const double by = (g.toSample - g.fromSample) * fraction;
    zoomTo(g.fromSample + by, g.toSample + by, g.loKhz, g.hiKhz);
}

void SonagramView::resetZoom() {
    if (!zoomed_) return;
    zoomed_ = false;
    updateShown();
    update();
    emit pictureChanged();
}

void SonagramView::setCalls(CallListPtr calls) {
    calls_ = std::move(calls);
    // The selection is an index into the list just replaced, so it must not outlive it. The signal
    // is needed because the caption for calls beyond the picture depends on the calls.
    selectedCall_ = selectedEvent_ = -1;
    update();
    emit pictureChanged();
}

void SonagramView::setEvents(std::shared_ptr<const BlockEvents> events) {
    events_ = std::move(events);
    // Neither axes nor caption depend on the events, so a repaint is enough.
    update();
}

void SonagramView::setSelectedMark(int64_t callIndex, int64_t eventIndex) {
    // Indices count from 0, and -1 selects nothing.
    if (callIndex == selectedCall_ && eventIndex == selectedEvent_) return;
    selectedCall_ = callIndex;
    selectedEvent_ = eventIndex;
    update();
}

void SonagramView::setMarksVisible(bool on) {
    marksVisible_ = on;
    update();
}

std::vector<CallMark> SonagramView::marks() const {
    if (!calls_) return {};
    // Worked out anew at each call, so the marks fit the current zoom and size. The position in
    // this list serves as the call's index in markClicked and in the selection.
    return callMarks(*calls_, geometry_, QSizeF(width(), height()));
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
    selectedCall_ = selectedEvent_ = -1;
    // Both geometries are emptied, since leaving either would bring the old block back at the next
    // updateShown() or paint. The cached examination picture goes too, with its hold on the
    // samples. The border colour and the preview-off state stay as they are.
    given_ = geometry_ = PictureGeometry();
    zoomed_ = false;
    samples_.reset();
    examineImage_ = QImage();
    examineSamples_.reset();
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
    return readingText(readingAt(geometry_, QSizeF(width(), height()), pos));
}

void SonagramView::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && showsPicture()) {
        pressed_ = true;
        // Without samples there is nothing to zoom, so no box is drawn; pressed_ alone then lets
        // the release count as a click.
        dragging_ = samples_ != nullptr;  // a box zooms the examination picture
        dragFrom_ = dragTo_ = e->position();
    }
    QWidget::mousePressEvent(e);
}

void SonagramView::clickAt(QPointF pos) {
    if (!showsPicture() || !marksVisible_) return;
    // One of the two indices in markClicked is -1 and tells which kind was hit. Events are
    // numbered from 1, so event 3 is reported as row 2.
    const int call = markAt(marks(), pos, kPointingTolerance);
    if (call >= 0) {
        emit markClicked(call, -1);
        return;
    }
    if (!events_) return;
    const std::vector<EventMark> m = eventMarks(*events_, geometry_, QSizeF(width(), height()));
    const int i = eventAt(m, pos, kPointingTolerance);
    // An event carried from the block before (number 0) has no row here.
    if (i >= 0 && m[static_cast<size_t>(i)].number > 0) emit markClicked(-1, m[static_cast<size_t>(i)].number - 1);
}

void SonagramView::mouseReleaseEvent(QMouseEvent* e) {
    // The case without samples: a press and release less than kLeastDrag apart is a click, a
    // longer movement does nothing.
    if (pressed_ && !dragging_ && e->button() == Qt::LeftButton) {
        pressed_ = false;
        if (QLineF(dragFrom_, e->position()).length() < kLeastDrag) clickAt(e->position());
    }
    if (dragging_ && e->button() == Qt::LeftButton) {
        dragging_ = pressed_ = false;
        // A drag can end outside the widget; the box is cut to the view, so that the zoom starts
        // from what was visible.
        const QRectF box = QRectF(dragFrom_, e->position()).normalized().intersected(QRectF(rect()));
        update();
        const bool wide = box.width() >= kLeastDrag, tall = box.height() >= kLeastDrag;
        if (wide || tall) {
            // A box only wide or only tall zooms in time or in frequency alone.
            const PictureGeometry& g = geometry_;
            const double w = width(), h = height();
            // A box 100 pixels wide and 2 high keeps the band and zooms in time alone. y grows
            // downwards, so the box's bottom gives the low frequency and its top the high one.
            zoomTo(wide ? xToSample(g, box.left(), w) : pictureStartSample(g),
                   wide ? xToSample(g, box.right(), w) : pictureEndSample(g),
                   tall ? yToKhz(g, box.bottom(), h) : pictureBottomKhz(g),
                   tall ? yToKhz(g, box.top(), h) : pictureTopKhz(g));
        } else {
            clickAt(e->position());
        }
    }
    QWidget::mouseReleaseEvent(e);
}

void SonagramView::mouseDoubleClickEvent(QMouseEvent* e) {
    // The double click arrives in place of a second press. Clearing both flags makes the release
    // that follows it do nothing.
    dragging_ = pressed_ = false;
    resetZoom();
    QWidget::mouseDoubleClickEvent(e);
}

void SonagramView::wheelEvent(QWheelEvent* e) {
    // One wheel notch is 120 units; finer devices send fractions of that.
    const double notches = e->angleDelta().y() / 120.0;
    if (notches == 0 || !showsPicture() || !samples_) {
        QWidget::wheelEvent(e);
        return;
    }
    // A power of the notches, so that equal turns up and down cancel out and two half notches zoom
    // as much as one whole.
    const double factor = std::pow(kWheelZoom, notches);
    if (e->modifiers() & Qt::ShiftModifier) {
        // Turning up moves to earlier samples, a tenth of the stretch per notch. Shift is tested
        // first and wins over Ctrl.
        panBy(-0.1 * notches);
    } else if (e->modifiers() & Qt::ControlModifier) {
        zoomBy(1.0, factor, e->position());
    } else {
        zoomBy(factor, 1.0, e->position());
    }
    e->accept();
}

QString SonagramView::eventReadoutAt(QPointF pos) const {
    // The boxes are drawn with the marks: hidden marks, nothing to point at.
    if (!events_ || !marksVisible_ || !showsPicture()) return QString();
    const std::vector<EventMark> m = eventMarks(*events_, geometry_, QSizeF(width(), height()));
    const int i = eventAt(m, pos, kPointingTolerance);
    return i >= 0 ? eventMeasuresText(m[static_cast<size_t>(i)], geometry_) : QString();
}

void SonagramView::mouseMoveEvent(QMouseEvent* e) {
    if (dragging_) {
        dragTo_ = e->position();
        update();
    }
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
        // Handled here in both cases, so that QWidget does not go on to show a tooltip of its own.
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
        const std::vector<EventMark> boxes = eventMarks(*events_, geometry_, QSizeF(width(), height()));
        for (const EventMark& m : boxes) p.drawRect(m.box);
        // A second pass draws the selected box over its neighbours. The test for number 0 matters:
        // a carried event gives 0 - 1 = -1, which equals "nothing selected" and would be
        // highlighted by mistake.
        for (const EventMark& m : boxes) {
            if (m.number == 0 || m.number - 1 != selectedEvent_) continue;
            p.setPen(QPen(kSelectedColor, 2.5, Qt::SolidLine));
            p.drawRect(m.box);
        }
    }
    const std::vector<CallMark> callMarks = marks();
    for (size_t i = 0; i < callMarks.size(); ++i) {
        const CallMark& m = callMarks[i];
        const bool selected = static_cast<int64_t>(i) == selectedCall_;
        // Calls beyond the picture are told in the caption and not drawn.
        if (m.beyond || m.track.isEmpty()) continue;
        // Zoomed: a call off the picture has no mark and no number at its edge.
        if (!m.track.boundingRect().adjusted(-1, -1, 1, 1).intersects(QRectF(rect()))) continue;
        // A thin dark edge keeps the track visible on white and on black; both
        // let some of the call's own picture show through.
        p.setPen(QPen(QColor(0, 0, 0, 110), 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(m.track);
        p.setPen(QPen(selected ? kSelectedColor : QColor(kMarkColor.red(), kMarkColor.green(), kMarkColor.blue(), 220),
                      selected ? 3.0 : 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(m.track);
        // The number above the call's start (below it at the top edge), kept inside the view.
        const QString n = QString::number(m.number);
        QRectF box(0, 0, fm.horizontalAdvance(n) + 4, fm.height());
        const QRectF bounds = m.track.boundingRect();
        // With a font 15 pixels high and a track whose top is at y 10, the number would span -8 to
        // 7; it is above the edge and moves to 3 pixels below the track instead.
        box.moveCenter(QPointF(m.track.front().x(), bounds.top() - 3 - box.height() / 2));
        if (box.top() < 0) box.moveTop(bounds.bottom() + 3);
        // std::clamp needs its lower limit not above the upper one. The inner max ensures that in
        // a view smaller than the number.
        box.moveLeft(std::clamp(box.left(), 0.0, std::max(0.0, width() - box.width())));
        box.moveTop(std::clamp(box.top(), 0.0, std::max(0.0, height() - box.height())));
        // Earlier calls have priority for the space. A call that loses its number keeps its track.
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
    const int h = height();
    p.fillRect(QRect(0, 0, width(), h), QColor(226, 231, 238));
    QFont big = font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    p.setPen(QColor(90, 90, 90));
    p.setFont(big);
    // The heading sits on the bottom of the upper half and the explanation hangs from the top of
    // the lower half, 8 pixels apart, so both grow away from the middle.
    const QRect upper(0, 0, width(), h / 2 - 4);
    p.drawText(upper, Qt::AlignHCenter | Qt::AlignBottom, "Preview off");
    p.setFont(font());
    const QRect lower(12, h / 2 + 4, width() - 24, h / 2 - 8);
    p.drawText(lower, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
               "Tick \u201cShow preview\u201d to see each block's sonagram. The frame still tells each block's "
               "verdict: red with calls.");
    p.restore();
}

void SonagramView::drawExaminePicture(QPainter& p) {
    // One column per device pixel, within the limits: a view 800 wide on a screen scaled by 1.5
    // gets 1200 columns.
    const int columns = std::clamp(static_cast<int>(std::lround(width() * devicePixelRatioF())), 1, kMostExamineColumns);
    const PictureGeometry& g = geometry_;
    // Made again only when the stretch, the block or the width changed: the
    // band is cut from the whole column's rows.
    if (examineImage_.isNull() || examineColumns_ != columns || examineSamples_ != samples_ ||
        examineFor_.fromSample != g.fromSample || examineFor_.toSample != g.toSample) {
        std::vector<uint8_t> bytes =
            examineSonagram(samples_->samples(), samples_->sampleCount(), g.fromSample, g.toSample, columns);
        examineImage_ = QImage(columns, kExamineRows, QImage::Format_Grayscale8);
        // Copied row by row because QImage pads its lines to multiples of 4 bytes: 1201 columns
        // take 1204 bytes per line.
        for (int r = 0; r < kExamineRows; ++r) {
            std::copy_n(bytes.data() + static_cast<size_t>(r) * static_cast<size_t>(columns), columns,
                        examineImage_.scanLine(r));
        }
        examineFor_ = g;
        examineColumns_ = columns;
        // Comparing pointers is enough to notice a new block, because this reference keeps the old
        // one alive and its address cannot be reused.
        examineSamples_ = samples_;
    }
    // Image row of a frequency: 255.5 - f * 512 / rate_khz.
    const double rateKhz = static_cast<double>(g.sampleRate) / 1000.0;
    // Frequencies rise upwards, so the high limit gives the upper row. At 250 kHz a band of 20 to
    // 60 kHz runs from 255.5 - 122.88 = 132.62 to 255.5 - 40.96 = 214.54. Fractions of rows are
    // kept, so the picture agrees with a smoothly moving zoom.
    const double top = (kExamineRows - 0.5) - g.hiKhz * 512.0 / rateKhz;
    const double bottom = (kExamineRows - 0.5) - g.loKhz * 512.0 / rateKhz;
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(QRectF(0, 0, width(), height()), examineImage_, QRectF(0, top, columns, bottom - top));
    p.restore();
}

void SonagramView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    if (previewOff_) {
        drawPreviewOff(p);
    } else {
        if (geometry_.examine && showsPicture() && samples_) {
            drawExaminePicture(p);
        } else if (!image_.isNull()) {
            p.drawImage(QRect(0, 0, width(), height()), image_);
        }
        if (showsPicture()) {
            if (marksVisible_) drawMarks(p);
            // The recorder's picture or a zoom may end before the block does; past that end the
            // line is no longer drawn.
            if (playSample_ >= 0 && static_cast<double>(playSample_) < pictureEndSample(geometry_)) {
                const double x = sampleToX(geometry_, static_cast<double>(playSample_), width());
                p.setPen(QPen(kPlayLineColor, 1.5));
                p.drawLine(QPointF(x, 0), QPointF(x, height()));
            }
            if (dragging_) {
                p.setPen(QPen(kPlayLineColor, 1.0, Qt::DashLine));
                p.setBrush(QColor(30, 110, 255, 40));
                p.drawRect(QRectF(dragFrom_, dragTo_).normalized());
            }
        }
    }
    // A border of 1.0 drawn inside the frame.
    p.setPen(QPen(border_, 1.0));
    // The brush may still be the drag box's fill, which would tint the whole picture.
    p.setBrush(Qt::NoBrush);
    const QRect f = indicatorFrame();
    // Half a pixel inward puts the one-pixel pen on pixel centres, so the border stays sharp and
    // within the frame.
    p.drawRect(QRectF(f).adjusted(0.5, 0.5, -0.5, -0.5));
}

}  // namespace batsift
