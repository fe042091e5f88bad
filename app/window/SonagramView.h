// The preview area: a white picture area with the block's sonagram stretched
// over it, and the indicator frame over the lower half (the frame's origin is
// the picture's origin, counted from the bottom), as wide as the view, 128
// points high, border 1.0, in the colour of the detector's verdict.
//
// Over the picture, when the caller gives what they need: the detector's calls
// of the block as marks (each call's frequency track and number; marks can be
// turned off), and a line at the sample being heard. With the preview off the
// area says so instead of showing a picture; the frame is drawn as always.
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

#include "detector/QVFindCalls.h"
#include "window/SonagramGeometry.h"

namespace batsift {

using ImageBytes = std::shared_ptr<const std::vector<uint8_t>>;

class SonagramView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 256;       // points
    static constexpr int kIndicatorHeight = 128;
    static constexpr double kPointingTolerance = 5.0;  // pixels from a call's track

    explicit SonagramView(QWidget* parent = nullptr);

    // The picture and the bytes it reads; a null image shows only the white
    // area. A new picture ends the "preview off" notice and drops the calls and
    // the play line of the picture before; give its geometry with it.
    void setContents(const QImage& image, ImageBytes bytes);
    void setBorderColor(const QColor& c);

    const QImage& contents() const { return image_; }
    QColor borderColor() const { return border_; }
    QRect indicatorFrame() const { return QRect(0, kHeight - kIndicatorHeight, width(), kIndicatorHeight); }

    // What the picture covers (previewGeometry() of the block at the width the
    // picture was made for).
    void setBlockGeometry(const PictureGeometry& g);
    const PictureGeometry& blockGeometry() const { return geometry_; }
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

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;
    bool event(QEvent* e) override;

private:
    void drawMarks(QPainter& p) const;
    // The measures of the event whose box holds pos; empty when none.
    QString eventReadoutAt(QPointF pos) const;
    void drawPreviewOff(QPainter& p) const;

    QImage image_;
    ImageBytes bytes_;
    QColor border_ = QColor(0, 0, 0);  // opaque black until a block is shown
    PictureGeometry geometry_;
    CallListPtr calls_;
    std::shared_ptr<const BlockEvents> events_;
    bool marksVisible_ = true;
    int64_t playSample_ = -1;
    bool previewOff_ = false;
};

}  // namespace batsift
