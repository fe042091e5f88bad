// The preview area: a white picture area with the block's sonagram stretched
// over it, and the indicator frame over the lower half (the frame's origin is
// the picture's origin, counted from the bottom), as wide as the view, 128
// points high, border 1.0, in the colour of the detector's verdict.
//
// The picture is an 8-bit grey image that reads its bytes in place; the view
// keeps those bytes alive for as long as it shows the image. Main thread only.
#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>
#include <memory>
#include <vector>

namespace batsift {

using ImageBytes = std::shared_ptr<const std::vector<uint8_t>>;

class SonagramView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 256;       // points
    static constexpr int kIndicatorHeight = 128;

    explicit SonagramView(QWidget* parent = nullptr);

    // The picture and the bytes it reads; a null image shows only the white area.
    void setContents(const QImage& image, ImageBytes bytes);
    void setBorderColor(const QColor& c);

    const QImage& contents() const { return image_; }
    QColor borderColor() const { return border_; }
    QRect indicatorFrame() const { return QRect(0, kHeight - kIndicatorHeight, width(), kIndicatorHeight); }

signals:
    void borderColorChanged(const QColor& c);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QImage image_;
    ImageBytes bytes_;
    QColor border_ = QColor(0, 0, 0);  // opaque black until a block is shown
};

}  // namespace batsift
