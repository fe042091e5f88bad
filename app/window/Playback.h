// Listening to a block ten times slower: the block's own samples played at a
// tenth of their rate, so 500 kHz becomes 50 kHz playback and a 50 kHz call
// sounds at 5 kHz, ten times as long.
//
// playbackBuffer() builds what is played (pure). BlockPlayer plays one buffer
// at a time through Qt Multimedia's audio output, tells where the play head is
// in the block (for the position line over the sonagram), and whether there is
// an output device at all (a control without one is disabled, with
// unavailableReason() as its tooltip). Main thread only.
#pragma once

#include <QAudioDevice>
#include <QAudioSink>
#include <QBuffer>
#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <cstdint>

#include "base/SampleBlock.h"

namespace batsift {

constexpr int kTimeExpansion = 10;

struct PlaybackBuffer {
    QByteArray pcm;    // the block's samples, 16-bit signed little-endian mono, as in the block
    int playRate = 0;  // samples per second of playback: the block's rate / kTimeExpansion

    int64_t samples() const { return pcm.size() / 2; }
    // Playback time: samples / playRate, ten times the block's duration.
    double seconds() const { return playRate > 0 ? static_cast<double>(samples()) / playRate : 0.0; }
};

// All sampleCount() samples of block (an odd last byte is not a sample), at
// sampleRate / 10 (integer division; 500000 gives 50000).
PlaybackBuffer playbackBuffer(const SampleBlock& block, int64_t sampleRate);

// The block sample under the play head after playedUSecs of playback at
// playRate: playedUSecs * playRate / 10^6 (truncated).
int64_t playbackSampleAt(int64_t playedUSecs, int playRate);

class BlockPlayer : public QObject {
    Q_OBJECT
public:
    // Plays on the system's default output and follows changes of it.
    explicit BlockPlayer(QObject* parent = nullptr);
    ~BlockPlayer() override;

    // Plays on this device from now on; a null device means there is none.
    // Stops what plays.
    void setOutputDevice(const QAudioDevice& device);
    bool hasOutputDevice() const { return !device_.isNull(); }
    // Why nothing can be played: no output device; empty when one exists.
    QString unavailableReason() const;
    // The control's tooltip: unavailableReason(), or what the control does.
    QString controlToolTip() const;

    // Stops what plays and starts buffer. False, and nothing plays, without an
    // output device, with an empty buffer, or when the device refuses the
    // format or fails to start (lastError() says which).
    bool play(PlaybackBuffer buffer);
    // Stops at once; stopped() follows when something was playing.
    void stop();
    bool isPlaying() const { return sink_ != nullptr; }
    // The block sample being heard, or -1 when nothing plays.
    int64_t positionSamples() const;
    QString lastError() const { return lastError_; }

signals:
    // About 30 times a second while playing: the block sample being heard.
    void positionChanged(int64_t sample);
    // Played to the end, stopped, or the device failed.
    void stopped();
    void availabilityChanged(bool available);

private:
    void onStateChanged(QAudio::State state);
    bool halt();  // stops without a signal; true when something was playing
    void followDefaultOutput();

    QAudioDevice device_;
    bool followsDefault_ = true;
    PlaybackBuffer buffer_;
    QBuffer* io_ = nullptr;
    QAudioSink* sink_ = nullptr;
    static constexpr int kIdleGraceMs = 2000;
    QTimer ticker_;
    QElapsedTimer idle_;  // since the device took the last sample
    int64_t lastReported_ = -1;
    QString lastError_;
};

}  // namespace batsift
