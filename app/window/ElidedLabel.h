// A one-line label that never widens the window: text longer than the room
// it has is drawn cut in the middle with "…" (a long path keeps its start and
// its file name), and the whole text is its tooltip. text() is the whole
// text. Main thread only.
#pragma once

#include <QLabel>

namespace batsift {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

    void setText(const QString& text);
    QSize minimumSizeHint() const override;
    // The text as drawn at the label's width now.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace batsift
