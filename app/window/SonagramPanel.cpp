/*
 * Sets a sonagram view between a frequency axis and a time axis, adds a bar with caption, reading,
 * marks box and play button, and exports the picture with its axes. The view holds the geometry;
 * the axis widgets store no ticks but ask the panel for them when they paint, and the panel works
 * them out from the view's current geometry and size. A change in the view comes back as
 * pictureChanged, which runs refresh() and so repaints both axes. Panel and view share the block's
 * samples: the panel plays them, the view zooms with them. Playback positions go from the player
 * to the view's play line and the button's text.
 */
#include "window/SonagramPanel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QBuffer>
#include <QPainter>
#include <QSvgGenerator>
#include <cmath>

namespace batsift {
namespace {

constexpr int kTickLength = 4;     // pixels
constexpr double kTimeLabelGap = 12;
constexpr double kFrequencyLabelGap = 4;
constexpr int kFrequencyAxisWidth = 48;
constexpr int kBelowPicture = 12;  // room under the picture for the 0 kHz label

// Nine tenths of the widget's own size. The axes draw with this font and the panel measures labels
// and titles with it; the fitting holds as long as both use the same one.
QFont axisFont(const QWidget* w) {
    QFont f = w->font();
    f.setPointSizeF(f.pointSizeF() * 0.9);
    return f;
}

// The axes draw what the panel computes; they hold no state of their own.
class TimeAxis : public QWidget {
public:
    explicit TimeAxis(const SonagramPanel* panel) : panel_(panel) {
        const QFontMetrics fm(axisFont(this));
        // Room for the tick, a line of labels and a line of title. With a font 15 pixels high that
        // is 4 + 2 + 30 + 4 = 40: the labels take y 5 to 20, the title 21 to 38.
        setFixedHeight(kTickLength + 2 + fm.height() * 2 + 4);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QFont f = axisFont(this);
        const QFontMetrics fm(f);
        p.setFont(f);
        p.setPen(palette().color(QPalette::WindowText));
        for (const AxisTick& t : panel_->timeTicks()) {
            // A tick at the very edge moves half a pixel inward, or the widget's border would cut
            // its line. The label goes by labelPos, which is separate from the tick's position.
            const double x = std::clamp(t.pos, 0.5, width() - 0.5);
            p.drawLine(QPointF(x, 0), QPointF(x, kTickLength));
            const double w = fm.horizontalAdvance(t.label);
            p.drawText(QRectF(t.labelPos - w / 2, kTickLength + 1, w, fm.height()), Qt::AlignCenter, t.label);
        }
        p.drawText(QRect(0, kTickLength + 2 + fm.height(), width(), fm.height() + 2), Qt::AlignHCenter | Qt::AlignTop,
                   panel_->timeAxisTitle(width()));
    }

private:
    const SonagramPanel* panel_;
};

class FrequencyAxis : public QWidget {
public:
    explicit FrequencyAxis(const SonagramPanel* panel) : panel_(panel) {
        setFixedWidth(kFrequencyAxisWidth);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QFont f = axisFont(this);
        const QFontMetrics fm(f);
        p.setFont(f);
        p.setPen(palette().color(QPalette::WindowText));
        const double right = width() - 0.5;
        for (const AxisTick& t : panel_->frequencyTicks()) {
            // Tick positions are pixels of the view. They hold here because the grid starts this
            // axis and the view at the same top edge.
            p.drawLine(QPointF(right - kTickLength, t.pos), QPointF(right, t.pos));
            p.drawText(QRectF(0, t.labelPos - fm.height() / 2.0, right - kTickLength - 3, fm.height()),
                       Qt::AlignRight | Qt::AlignVCenter, t.label);
        }
        if (!panel_->view()->showsPicture()) return;
        // The unit along the left edge, read bottom to top.
        p.save();
        // The origin moves to where the middle of the word belongs, so the rectangle below is
        // centred on 0,0 and turns in place. Half the view's height, not this widget's, centres it
        // on the picture.
        p.translate(fm.height() / 2.0 + 1, panel_->view()->height() / 2.0);
        p.rotate(-90);
        p.drawText(QRectF(-40, -fm.height() / 2.0, 80, fm.height()), Qt::AlignCenter, "kHz");
        p.restore();
    }

private:
    const SonagramPanel* panel_;
};

}  // namespace

SonagramPanel::SonagramPanel(QWidget* parent) : QWidget(parent) {
    // The widgets get no parent here; adding them to the layouts makes them children of the panel.
    // The axes keep the panel's pointer for painting and must not use it in their constructors,
    // because the panel is still being built.
    view_ = new SonagramView;
    timeAxis_ = new TimeAxis(this);
    frequencyAxis_ = new FrequencyAxis(this);
    caption_ = new QLabel;
    caption_->setStyleSheet("color: #a04000; font-weight: bold;");
    readout_ = new QLabel;
    readout_->setMinimumWidth(10);  // long readings are cut, never widen the window
    readout_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    marksBox_ = new QCheckBox("Call marks");
    // Checked before the connections below exist, so this first change emits no
    // marksVisibleChanged.
    marksBox_->setChecked(true);
    marksBox_->setToolTip("Draw each call's frequency track and number over the sonagram");
    play_ = new QPushButton;
    // Wide enough for the longer of the button's two texts, so that the bar does not shift when
    // playback starts or the seconds change.
    play_->setMinimumWidth(QFontMetrics(play_->font()).horizontalAdvance("■ Stop (00.00 s)") + 24);
    player_ = new BlockPlayer(this);

    QGridLayout* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    // The frequency axis spans the picture's row and the time axis's row, which leaves room for a
    // label centred on the picture's lower edge. With no spacing between cells, both axes touch
    // the picture.
    grid->addWidget(frequencyAxis_, 0, 0, 2, 1);
    grid->addWidget(view_, 0, 1);
    grid->addWidget(timeAxis_, 1, 1);
    QHBoxLayout* bar = new QHBoxLayout;
    bar->setContentsMargins(0, 2, 0, 0);
    bar->addWidget(caption_);
    bar->addSpacing(16);
    bar->addWidget(readout_, 1);
    bar->addWidget(marksBox_);
    bar->addWidget(play_);
    grid->addLayout(bar, 2, 0, 1, 2);
    grid->setRowStretch(0, 1);
    frequencyAxis_->setMinimumHeight(SonagramView::kHeight + kBelowPicture);

    connect(view_, &SonagramView::pictureChanged, this, &SonagramPanel::refresh);
    connect(view_, &SonagramView::readoutChanged, readout_, &QLabel::setText);
    connect(marksBox_, &QCheckBox::toggled, this, [this](bool on) {
        view_->setMarksVisible(on);
        emit marksVisibleChanged(on);
    });
    connect(play_, &QPushButton::clicked, this, &SonagramPanel::togglePlayback);
    connect(player_, &BlockPlayer::positionChanged, this, [this](int64_t s) {
        view_->setPlayPosition(s);
        updatePlayControl();
    });
    // -1 takes the play line off the picture.
    connect(player_, &BlockPlayer::stopped, this, [this] {
        view_->setPlayPosition(-1);
        updatePlayControl();
    });
    connect(player_, &BlockPlayer::availabilityChanged, this, &SonagramPanel::updatePlayControl);
    // Sets the button's first text and state and hides the empty caption. It needs the view and
    // the player, so it comes last.
    refresh();
}

void SonagramPanel::showBlock(const QImage& image, ImageBytes bytes, const PictureGeometry& g,
                              std::shared_ptr<const SampleBlock> samples) {
    // Playback ends before its samples are replaced. setSamples() emits nothing; the two calls
    // after it bring the axes up to date. setContents() also drops the calls, so setCalls() for
    // the new block must come after this method.
    player_->stop();
    samples_ = std::move(samples);
    view_->setSamples(samples_);
    view_->setBlockGeometry(g);
    view_->setContents(image, std::move(bytes));
}

void SonagramPanel::setCalls(CallListPtr calls) { view_->setCalls(std::move(calls)); }

void SonagramPanel::showPreviewOff() {
    player_->stop();
    samples_.reset();
    view_->setPreviewOff(true);
    // Needed although setPreviewOff() signals a change: when the preview was off already it
    // returns without a signal, yet the samples have just gone and the play button must follow.
    refresh();
}

void SonagramPanel::clear() {
    player_->stop();
    samples_.reset();
    view_->clearPicture();
}

void SonagramPanel::stopPlayback() { player_->stop(); }

// Goes through the box, whose toggled signal tells the view and emits marksVisibleChanged. Setting
// the state it already has does nothing.
void SonagramPanel::setMarksVisible(bool on) { marksBox_->setChecked(on); }

std::vector<AxisTick> SonagramPanel::timeTicks() const {
    const PictureGeometry& g = view_->blockGeometry();
    if (!view_->showsPicture()) return {};
    const double w = view_->width();
    const QFontMetrics fm(axisFont(this));
    // The recorder's picture starts a little before the block's first sample.
    const double from = g.examine ? g.fromSample : 0.0;
    return axisTicks(sampleToMs(g, from), sampleToMs(g, pictureEndSample(g)), sampleToX(g, from, w), w, w,
                     [&fm](const QString& s) { return static_cast<double>(fm.horizontalAdvance(s)); }, kTimeLabelGap);
}

std::vector<AxisTick> SonagramPanel::frequencyTicks() const {
    if (!view_->showsPicture()) return {};
    const PictureGeometry& g = view_->blockGeometry();
    const double h = view_->height();
    const double extent = QFontMetrics(axisFont(this)).height();
    // The labels may run past the picture's lower edge, by at least kBelowPicture pixels, even
    // while the axis itself is less high than that.
    const double length = std::max<double>(frequencyAxis_->height(), h + kBelowPicture);
    const double top = pictureTopKhz(g), bottom = pictureBottomKhz(g);
    std::vector<AxisTick> ticks =
        axisTicks(bottom, top, khzToY(g, bottom, h), 0.0, length, [extent](const QString&) { return extent; },
                  kFrequencyLabelGap);
    // The band's top labelled at the top edge, in whole kHz when it is at
    // least 10 kHz wide (at 250 kHz "125"; the recorder's 124.5 kHz reads
    // "125" as its labels always did), in place of ticks its label would cover.
    AxisTick edge;
    edge.value = top;
    edge.pos = 0.0;
    edge.labelPos = extent / 2;
    // A zoomed band from 40 to 46.3 kHz is narrower than 10 kHz, so its top reads "46.3" and not
    // "46".
    edge.label = top - bottom >= 10 ? QString::number(std::round(top), 'f', 0) : QString::number(top, 'f', 1);
    if (!ticks.empty() && ticks.back().label == edge.label) return ticks;
    // The last tick must be the topmost for this to work. With labels 14 pixels high the edge
    // label covers 0 to 14 and the gap reaches to 18: a tick labelled at 24 starts at 17 and is
    // dropped, one at 25 starts at 18 and stays.
    while (!ticks.empty() && ticks.back().labelPos - extent / 2 < edge.labelPos + extent / 2 + kFrequencyLabelGap) {
        ticks.pop_back();
    }
    ticks.push_back(edge);
    return ticks;
}

// Builds the title in six forms from long to short and returns the first that fits. The wording
// shrinks first, then the zoom and the shown part go, then the clock, then the block's start. The
// last form is returned even if it is wider than the space.
QString SonagramPanel::timeAxisTitle(double width) const {
    if (!view_->showsPicture()) return QString();
    const PictureGeometry& g = view_->blockGeometry();
    const double rate = static_cast<double>(g.sampleRate);
    const QString start = QString::number(g.blockStartSeconds, 'f', 3);
    // The block's date and time, when the source has a start.
    const QString clock = g.sourceStart ? clockText(g.sourceStart->plusSeconds(g.blockStartSeconds)) : QString();
    const QString at = clock.isEmpty() ? QString() : " (" + clock + ")";
    const QString zoom = view_->isZoomed() ? " · zoomed: " + QString::number(sampleToMs(g, g.fromSample), 'f', 1) +
                                                 "–" + QString::number(sampleToMs(g, g.toSample), 'f', 1) + " ms"
                                           : QString();
    const QString shown = QString::number(pictureEndSample(g) / rate, 'f', 2);
    const QString whole = QString::number(static_cast<double>(g.blockSamples) / rate, 'f', 2);
    // The examination picture is not limited to the block's first samples, so this note is for the
    // recorder's picture alone. At 250000 samples per second, a picture ending at sample 375000 of
    // 500000 reads "first 1.50 of 2.00 s".
    const bool part = !g.examine && g.shownSamples < g.blockSamples;
    const QString forms[] = {
        "ms from the block's start · the block starts " + start + " s into the source" + at + zoom +
            (part ? " · the picture shows its first " + shown + " of " + whole + " s" : QString()),
        "ms from block start · block at " + start + " s in the source" + at + zoom +
            (part ? " · picture: first " + shown + " of " + whole + " s" : QString()),
        "ms · block at " + start + " s" + at + zoom + (part ? " · first " + shown + " of " + whole + " s" : QString()),
        "ms · block at " + start + " s" + at,
        "ms · block at " + start + " s",
        "ms",
    };
    const QFontMetrics fm(axisFont(this));
    for (const QString& f : forms) {
        if (fm.horizontalAdvance(f) <= width) return f;
    }
    return forms[std::size(forms) - 1];
}

QRect SonagramPanel::pictureArea() const {
    return frequencyAxis_->geometry().united(view_->geometry()).united(timeAxis_->geometry());
}

QByteArray SonagramPanel::pictureAsPng() {
    const QRect area = pictureArea();
    QImage image(area.size(), QImage::Format_RGB32);
    // A new QImage has undefined pixels, so it is filled before drawing.
    image.fill(palette().color(QPalette::Window));
    render(&image, QPoint(), QRegion(area));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return QByteArray();
    return bytes;
}

QByteArray SonagramPanel::pictureAsSvg() {
    const QRect area = pictureArea();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QSvgGenerator svg;
    svg.setOutputDevice(&buffer);
    svg.setSize(area.size());
    svg.setViewBox(QRect(QPoint(), area.size()));
    svg.setTitle("batsift sonagram");
    {
        // The painter lives in its own block because the generator completes the document when
        // painting ends; the bytes must not be returned before that. The background is filled by
        // hand, since render() is told to draw the children alone.
        QPainter p(&svg);
        p.fillRect(QRect(QPoint(), area.size()), palette().color(QPalette::Window));
        render(&p, QPoint(), QRegion(area), QWidget::DrawChildren);
    }
    return bytes;
}

void SonagramPanel::refresh() {
    caption_->setText(view_->beyondCaption());
    caption_->setVisible(!caption_->text().isEmpty());
    // With a picture the old reading stays until the pointer moves again.
    if (!view_->showsPicture()) readout_->clear();
    timeAxis_->update();
    frequencyAxis_->update();
    updatePlayControl();
}

void SonagramPanel::togglePlayback() {
    if (player_->isPlaying()) {
        player_->stop();
        return;
    }
    if (!samples_ || samples_->empty()) return;
    player_->play(playbackBuffer(*samples_, view_->blockGeometry().sampleRate));
    // Shows "Stop" at once, without waiting for the first position from the player.
    updatePlayControl();
}

void SonagramPanel::updatePlayControl() {
    const bool playing = player_->isPlaying();
    if (playing) {
        // Block samples over the recording's rate: sample 125000 at 250000 per second reads 0.50
        // s. A negative position reads 0.00.
        const double at = static_cast<double>(std::max<int64_t>(0, player_->positionSamples())) /
                          static_cast<double>(view_->blockGeometry().sampleRate);
        play_->setText(QString("■ Stop (%1 s)").arg(QString::number(at, 'f', 2)));
    } else {
        play_->setText("▶ Play ×10");
    }
    // While playing, the button stays enabled without samples, so that playback can still be
    // stopped. A missing output device disables it in either case, and its tooltip comes before
    // the others.
    const bool something = samples_ && !samples_->empty() && !view_->previewOff();
    play_->setEnabled(player_->hasOutputDevice() && (playing || something));
    if (!player_->hasOutputDevice()) {
        play_->setToolTip(player_->controlToolTip());
    } else if (!something && !playing) {
        play_->setToolTip("No block on display to play.");
    } else {
        play_->setToolTip(player_->lastError().isEmpty() ? player_->controlToolTip()
                                                         : player_->lastError());
    }
}

}  // namespace batsift
