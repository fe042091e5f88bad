// The preview area: a white picture area with the block's sonagram stretched
// over it, and the indicator frame over the lower half (the frame's origin is
// the picture's origin, counted from the bottom), as wide as the view, half
// its height (128 points at the least height), border 1.0, in the colour of
// the detector's verdict. The area grows with the window.
//
// Which picture: the recorder's (the image given) for a block it shows whole
// at 500 kHz and up; otherwise, and once zoomed, the view makes the
// examination picture of the stretch and band shown from the block's samples
// (SonagramGeometry.h). Zoom: the wheel zooms time about the pointer (with
// Ctrl, frequency; with Shift it moves along the block), a box dragged with
// the left button zooms to it, a double click or resetZoom() shows the whole
// block again.
//
// Over the picture, when the caller gives what they need: the detector's calls
// of the block as marks (each call's frequency track and number; marks can be
// turned off), and a line at the sample being heard. With the preview off the
// area says so instead of showing a picture; the frame is drawn as always.
// One call or event may be selected (the call table's row): its mark is drawn
// highlighted; a click on a mark or a box tells which (markClicked()).
// Moving the pointer over the picture gives a reading of time and frequency,
// or the measures of the call under it, or of the event whose box holds it
// (readoutChanged(), and as a tooltip).
// Where things lie on the picture: SonagramGeometry.h.
//
// The picture is an 8-bit grey image that reads its bytes in place; the view
// keeps those bytes alive for as long as it shows the image. Main thread only.
#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>
#include <memory>
#include <vector>

#include "base/SampleBlock.h"
#include "detector/QVFindCalls.h"
#include "window/SonagramGeometry.h"

namespace batsift {

using ImageBytes = std::shared_ptr<const std::vector<uint8_t>>;

class SonagramView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 256;       // points: the least height
    static constexpr int kIndicatorHeight = 128;  // at the least height
    static constexpr double kWheelZoom = 1.25;    // per notch of the wheel
    static constexpr double kPointingTolerance = 5.0;  // pixels from a call's track

    explicit SonagramView(QWidget* parent = nullptr);

    // The picture and the bytes it reads; a null image shows only the white
    // area. A new picture ends the "preview off" notice and drops the calls and
    // the play line of the picture before; give its geometry with it.
    void setContents(const QImage& image, ImageBytes bytes);
    void setBorderColor(const QColor& c);

    const QImage& contents() const { return image_; }
    QColor borderColor() const { return border_; }
    QRect indicatorFrame() const { return QRect(0, height() / 2, width(), height() - height() / 2); }

    // What the given picture covers (previewGeometry() of the block at the
    // width the picture was made for); a new block ends any zoom.
    void setBlockGeometry(const PictureGeometry& g);
    // What the view shows now: the given geometry, or the examination
    // picture's stretch and band.
    const PictureGeometry& blockGeometry() const { return geometry_; }
    // The block's samples, for the examination picture (nullptr: none).
    void setSamples(std::shared_ptr<const SampleBlock> samples);

    // ---- Zoom. Stretches and bands are kept within the block and the band
    // (examineView()); each change emits pictureChanged().
    void zoomTo(double fromSample, double toSample, double loKhz, double hiKhz);
    // Zooms by factor (> 1: closer) in time and in frequency, about the point
    // at pos (view pixels).
    void zoomBy(double timeFactor, double frequencyFactor, QPointF pos);
    // Moves the stretch shown by a fraction of its length (negative: back).
    void panBy(double fraction);
    void resetZoom();
    bool isZoomed() const { return zoomed_; }
    // The detector's records of the block on the picture; nullptr: none.
    void setCalls(CallListPtr calls);
    CallListPtr calls() const { return calls_; }
    // The event detector's events of the block, drawn as boxes with the marks
    // (null: none, or the detector did not run).
    void setEvents(std::shared_ptr<const BlockEvents> events);
    std::shared_ptr<const BlockEvents> events() const { return events_; }
    void setMarksVisible(bool on);
    bool marksVisible() const { return marksVisible_; }
    // The calls as marks at the view's present size.
    std::vector<CallMark> marks() const;
    // The call (index in calls()) or the event (index in the events that
    // start in the block) drawn highlighted; -1: none. New calls end it.
    void setSelectedMark(int64_t callIndex, int64_t eventIndex);
    int64_t selectedCall() const { return selectedCall_; }
    int64_t selectedEvent() const { return selectedEvent_; }
    // "3 calls beyond the picture, from 2.00 s", or empty.
    QString beyondCaption() const;
    // The block sample being heard; negative: no line.
    void setPlayPosition(int64_t sample);
    int64_t playPosition() const { return playSample_; }
    // With the preview off the area says so; the picture and its calls are
    // kept but not drawn until a new picture comes or the notice is ended.
    void setPreviewOff(bool off);
    bool previewOff() const { return previewOff_; }
    // A new source: no picture, no calls, no play line, no geometry.
    void clearPicture();
    // Whether a picture is drawn now (one is set and the preview is not off).
    bool showsPicture() const { return !previewOff_ && !image_.isNull() && geometry_.hasPicture(); }

    // The reading at pos (view pixels): the measures of the call under it,
    // else of the event whose box holds it (a call's track is drawn over the
    // boxes), else time and frequency; empty outside a picture.
    QString readoutAt(QPointF pos) const;

signals:
    void borderColorChanged(const QColor& c);
    // The picture, its geometry, its calls or the notice changed.
    void pictureChanged();
    void readoutChanged(const QString& text);
    // A click (not a drag) on a call's mark (callIndex) or else on the box of
    // an event that starts in the block (eventIndex); the other is -1.
    void markClicked(int64_t callIndex, int64_t eventIndex);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;
    bool event(QEvent* e) override;

private:
    void drawMarks(QPainter& p) const;
    // A click at pos: markClicked() for the mark or box under it, if any.
    void clickAt(QPointF pos);
    // The measures of the event whose box holds pos; empty when none.
    QString eventReadoutAt(QPointF pos) const;
    void drawPreviewOff(QPainter& p) const;
    void drawExaminePicture(QPainter& p);
    // The geometry shown from the given one, the zoom and the samples.
    void updateShown();

    QImage image_;
    ImageBytes bytes_;
    QColor border_ = QColor(0, 0, 0);  // opaque black until a block is shown
    PictureGeometry given_;     // as set by setBlockGeometry()
    PictureGeometry geometry_;  // as shown
    bool zoomed_ = false;
    std::shared_ptr<const SampleBlock> samples_;
    // The examination picture made last, and for what.
    QImage examineImage_;
    PictureGeometry examineFor_;
    int examineColumns_ = 0;
    std::shared_ptr<const SampleBlock> examineSamples_;
    // A box being dragged: from where, to where.
    bool dragging_ = false;
    bool pressed_ = false;  // the left button went down on the picture
    QPointF dragFrom_, dragTo_;
    CallListPtr calls_;
    std::shared_ptr<const BlockEvents> events_;
    bool marksVisible_ = true;
    int64_t selectedCall_ = -1, selectedEvent_ = -1;
    int64_t playSample_ = -1;
    bool previewOff_ = false;
};

}  // namespace batsift
