/*
 * Cuts the text afresh at each paint from the current font and contents width, so a resize needs
 * no stored short form and text() stays whole.
 */
#include "window/ElidedLabel.h"

#include <QPainter>
#include <QStyle>

namespace batsift {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    // Ignored drops the size hint's width, so a long text cannot push the layout wider.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setText(text);
}

void ElidedLabel::setText(const QString& text) {
    QLabel::setText(text);
    setToolTip(text);
}

QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics fm(font());
    return QSize(fm.horizontalAdvance(QStringLiteral("…")) * 4, fm.height());
}

QString ElidedLabel::shownText() const {
    return QFontMetrics(font()).elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    style()->drawItemText(&p, contentsRect(), int(alignment()) | Qt::AlignVCenter, palette(), isEnabled(),
                          shownText(), foregroundRole());
}

}  // namespace batsift
