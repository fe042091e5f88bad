#include "SonagramView.h"

#include <QPainter>

namespace batsift {

SonagramView::SonagramView(QWidget* parent) : QWidget(parent) {
    setFixedHeight(kHeight);
    setMinimumWidth(200);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SonagramView::setContents(const QImage& image, ImageBytes bytes) {
    image_ = image;
    bytes_ = std::move(bytes);
    update();
}

void SonagramView::setBorderColor(const QColor& c) {
    border_ = c;
    update();
    emit borderColorChanged(c);
}

void SonagramView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    if (!image_.isNull()) p.drawImage(QRect(0, 0, width(), kHeight), image_);
    // A border of 1.0 drawn inside the frame.
    p.setPen(QPen(border_, 1.0));
    p.setBrush(Qt::NoBrush);
    const QRect f = indicatorFrame();
    p.drawRect(QRectF(f).adjusted(0.5, 0.5, -0.5, -0.5));
}

}  // namespace batsift
