// The sonagram preview as the window shows it: the picture (SonagramView, with
// its verdict frame, call marks and play line) between a frequency axis on the
// left (kHz, the band shown, its top labelled at the top edge) and a time axis
// below (ms from the block's start, with the block's start in the source and
// its date and time when the source has them, and the stretch when zoomed);
// both follow the zoom. Under them the caption for calls beyond the
// recorder's picture, the reading under the pointer, the "Call marks" box and
// the "Play ×10" control.
//
// How the window drives it:
//   a block's picture       showBlock(image, bytes, previewGeometry(...), block as read)
//                           (the samples also make the examination picture)
//   the detector's verdict  view()->setBorderColor(...) and setCalls(calls)
//   a tick with the preview off                          showPreviewOff()
//   navigation, or the run goes on                        stopPlayback()
//   a new source                                          clear()
// Axis ticks use nice steps (1, 2, 5 x 10^k) chosen from the pixels available,
// so that their labels never overlap at any width. Main thread only.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <memory>

#include "window/Playback.h"
#include "base/SampleBlock.h"
#include "window/SonagramView.h"

namespace batsift {

class SonagramPanel : public QWidget {
    Q_OBJECT
public:
    explicit SonagramPanel(QWidget* parent = nullptr);

    SonagramView* view() const { return view_; }
    BlockPlayer* player() const { return player_; }
    QPushButton* playButton() const { return play_; }
    QCheckBox* marksBox() const { return marksBox_; }

    // A new picture with its geometry and the block's samples as read (kept
    // for listening; nullptr: nothing to play). Ends the "preview off" notice,
    // drops the calls of the block before and stops playback.
    void showBlock(const QImage& image, ImageBytes bytes, const PictureGeometry& g,
                   std::shared_ptr<const SampleBlock> samples);
    // The detector's records of the block shown; nullptr: none.
    void setCalls(CallListPtr calls);
    // The picture area says that the preview is off; nothing to play.
    void showPreviewOff();
    // A new source: no picture, calls, samples or playback.
    void clear();
    void stopPlayback();
    void setMarksVisible(bool on);

    // What the axes and the captions show now.
    std::vector<AxisTick> timeTicks() const;
    std::vector<AxisTick> frequencyTicks() const;
    // The time axis's title, the longest of its forms that fits width pixels
    // (the block's start in the source, and how much of the block the picture
    // shows when it is not all of it; at the least "ms").
    QString timeAxisTitle(double width) const;
    QString readoutText() const { return readout_->text(); }

    // ---- The picture with its axes, as shown, for export: the frequency
    // axis, the picture and the time axis (panel pixels), and that area drawn
    // as PNG or SVG bytes (empty when it could not be made).
    QRect pictureArea() const;
    QByteArray pictureAsPng();
    QByteArray pictureAsSvg();
    QString captionText() const { return caption_->text(); }

signals:
    void marksVisibleChanged(bool on);

private:
    void refresh();
    void togglePlayback();
    void updatePlayControl();

    SonagramView* view_ = nullptr;
    QWidget* timeAxis_ = nullptr;
    QWidget* frequencyAxis_ = nullptr;
    QLabel* caption_ = nullptr;
    QLabel* readout_ = nullptr;
    QCheckBox* marksBox_ = nullptr;
    QPushButton* play_ = nullptr;
    BlockPlayer* player_ = nullptr;
    std::shared_ptr<const SampleBlock> samples_;
};

}  // namespace batsift
