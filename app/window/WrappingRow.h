// Widgets side by side that wrap onto further lines when the window is too
// narrow for them: the window's option rows stay whole at any width and any
// font size (a small screen, 150-200 % scaling) instead of cutting off what
// does not fit. Items keep their preferred widths; a line is as tall as its
// tallest item, and items are centred in it vertically. Main thread only.
#pragma once

#include <QLayout>
#include <QList>

namespace batsift {

class WrappingRow : public QLayout {
public:
    explicit WrappingRow(QWidget* parent = nullptr, int horizontalGap = 12, int verticalGap = 4);
    ~WrappingRow() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    // Places the items in rect (when place) and returns the height they need.
    int arrange(const QRect& rect, bool place) const;

    QList<QLayoutItem*> items_;
    int horizontalGap_;
    int verticalGap_;
};

// A label and its control kept together on one line of a WrappingRow.
QWidget* labelled(const QString& label, QWidget* control);

}  // namespace batsift
