/*
 * Fills lines greedily from left to right and starts a new one when the next item does not fit.
 * The height query and the real placement both run through arrange(), so the height Qt reserves
 * follows the same line breaks as the placing. sizeHint() measures a single line and minimumSize()
 * the largest single item. Empty items, such as hidden widgets, take neither width nor gap.
 */
#include "window/WrappingRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QWidget>
#include <algorithm>

namespace batsift {

WrappingRow::WrappingRow(QWidget* parent, int horizontalGap, int verticalGap)
    : QLayout(parent), horizontalGap_(horizontalGap), verticalGap_(verticalGap) {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items; takeAt(0) gives null once the list is empty, which ends the loop.
WrappingRow::~WrappingRow() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void WrappingRow::addItem(QLayoutItem* item) { items_.append(item); }

// Qt walks a layout by raising the index until null comes back, so an index past the end is an
// ordinary call.
QLayoutItem* WrappingRow::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* WrappingRow::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

QSize WrappingRow::sizeHint() const {
    // All on one line when there is room.
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize s = item->sizeHint();
        width += (width > 0 ? horizontalGap_ : 0) + s.width();
        height = std::max(height, s.height());
    }
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

QSize WrappingRow::minimumSize() const {
    // One item per line at the narrowest.
    QSize least;
    for (const QLayoutItem* item : items_) {
        if (!item->isEmpty()) least = least.expandedTo(item->minimumSize());
    }
    const QMargins m = contentsMargins();
    return least + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void WrappingRow::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int WrappingRow::arrange(const QRect& rect, bool place) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    // Lines first (their heights), then the places.
    struct Line {
        int first = 0;
        int end = 0;
        int height = 0;
    };
    std::vector<Line> lines;
    int x = 0;
    for (int i = 0; i < items_.size(); ++i) {
        const QLayoutItem* item = items_.at(i);
        if (item->isEmpty()) continue;
        const QSize s = item->sizeHint();
        // With a gap of 12 and an area 200 wide, items of 100 and 80 share a line (192); a further
        // 60 would reach 264 and starts the next. An item wider than the area still gets a line,
        // since x is 0 there.
        if (lines.empty() || (x > 0 && x + horizontalGap_ + s.width() > area.width())) {
            lines.push_back({i, i, 0});
            x = 0;
        } else if (x > 0) {
            x += horizontalGap_;
        }
        x += s.width();
        lines.back().end = i + 1;
        lines.back().height = std::max(lines.back().height, s.height());
    }
    int y = area.y();
    for (const Line& line : lines) {
        int left = area.x();
        for (int i = line.first; i < line.end; ++i) {
            QLayoutItem* item = items_.at(i);
            if (item->isEmpty()) continue;
            const QSize s = item->sizeHint();
            // An item wider than the area is narrowed to it rather than cut off.
            const int w = std::min(s.width(), area.width());
            if (place) item->setGeometry(QRect(left, y + (line.height - s.height()) / 2, w, s.height()));
            left += w + horizontalGap_;
        }
        y += line.height + verticalGap_;
    }
    const QMargins m = contentsMargins();
    // The loop adds a gap after the last line too, so one is taken off: two lines of 20 with gap 4
    // need 44, not 48.
    const int used = lines.empty() ? 0 : y - verticalGap_ - area.y();
    return used + m.top() + m.bottom();
}

// The pair has no parent yet; the caller must put it in a layout or delete it.
QWidget* labelled(const QString& label, QWidget* control) {
    QWidget* pair = new QWidget;
    QHBoxLayout* l = new QHBoxLayout(pair);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(4);
    l->addWidget(new QLabel(label));
    l->addWidget(control);
    return pair;
}

}  // namespace batsift
