#include "window/Playback.h"

#include <QAudioFormat>
#include <algorithm>
#include <QMediaDevices>

namespace batsift {

PlaybackBuffer playbackBuffer(const SampleBlock& block, int64_t sampleRate) {
    PlaybackBuffer b;
    b.pcm = QByteArray(reinterpret_cast<const char*>(block.bytes()), static_cast<qsizetype>(block.sampleCount() * 2));
    b.playRate = static_cast<int>(sampleRate / kTimeExpansion);
    return b;
}

int64_t playbackSampleAt(int64_t playedUSecs, int playRate) {
    // Whole seconds and the rest apart, so that long playbacks cannot overflow.
    return playedUSecs / 1000000 * playRate + playedUSecs % 1000000 * playRate / 1000000;
}

BlockPlayer::BlockPlayer(QObject* parent) : QObject(parent) {
    ticker_.setInterval(33);
    connect(&ticker_, &QTimer::timeout, this, [this] {
        const int64_t s = positionSamples();
        if (s >= 0 && s != lastReported_) {
            lastReported_ = s;
            emit positionChanged(s);
        }
        // Idle: every sample has gone to the device; the end comes once they have
        // been heard (or the device's clock has stood still for a while).
        if (sink_ && sink_->state() == QAudio::IdleState) {
            if (!idle_.isValid()) idle_.start();
            if (s >= buffer_.samples() || idle_.elapsed() > kIdleGraceMs) stop();
        } else {
            idle_.invalidate();
        }
    });
    device_ = QMediaDevices::defaultAudioOutput();
    QMediaDevices* devices = new QMediaDevices(this);
    connect(devices, &QMediaDevices::audioOutputsChanged, this, &BlockPlayer::followDefaultOutput);
}

BlockPlayer::~BlockPlayer() { halt(); }

void BlockPlayer::followDefaultOutput() {
    if (!followsDefault_) return;
    const QAudioDevice now = QMediaDevices::defaultAudioOutput();
    if (now == device_) return;
    const bool had = hasOutputDevice();
    stop();
    device_ = now;
    if (had != hasOutputDevice()) emit availabilityChanged(hasOutputDevice());
}

void BlockPlayer::setOutputDevice(const QAudioDevice& device) {
    followsDefault_ = false;
    const bool had = hasOutputDevice();
    stop();
    device_ = device;
    if (had != hasOutputDevice()) emit availabilityChanged(hasOutputDevice());
}

QString BlockPlayer::unavailableReason() const {
    if (hasOutputDevice()) return QString();
    return "No audio output device found: listening needs a sound card and a running sound server "
           "(PulseAudio or PipeWire).";
}

QString BlockPlayer::controlToolTip() const {
    if (!hasOutputDevice()) return unavailableReason();
    return "Play the block ten times slower: 500 kHz becomes 50 kHz, so a 50 kHz call sounds at 5 kHz. "
           "A line follows the sound over the sonagram.";
}

bool BlockPlayer::play(PlaybackBuffer buffer) {
    stop();
    lastError_.clear();
    if (!hasOutputDevice()) {
        lastError_ = unavailableReason();
        return false;
    }
    if (buffer.pcm.isEmpty() || buffer.playRate <= 0) {
        lastError_ = "Nothing to play.";
        return false;
    }
    QAudioFormat format;
    format.setSampleRate(buffer.playRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    if (!device_.isFormatSupported(format)) {
        lastError_ = QString("%1 cannot play 16-bit mono sound at %2 Hz.").arg(device_.description()).arg(buffer.playRate);
        return false;
    }
    buffer_ = std::move(buffer);
    io_ = new QBuffer(&buffer_.pcm, this);
    io_->open(QIODevice::ReadOnly);
    sink_ = new QAudioSink(device_, format, this);
    connect(sink_, &QAudioSink::stateChanged, this, &BlockPlayer::onStateChanged);
    sink_->start(io_);
    if (sink_->error() != QAudio::NoError) {
        lastError_ = QString("%1 did not start playing.").arg(device_.description());
        stop();
        return false;
    }
    lastReported_ = -1;
    idle_.invalidate();
    ticker_.start();
    return true;
}

void BlockPlayer::onStateChanged(QAudio::State state) {
    // Stopped with an error: the device failed. (The end of the buffer, Idle,
    // is handled by the ticker, after the last samples have been heard.)
    if (!sink_) return;
    if (state == QAudio::StoppedState && sink_->error() != QAudio::NoError) {
        lastError_ = QString("%1 stopped playing.").arg(device_.description());
        stop();
    }
}

void BlockPlayer::stop() {
    if (halt()) emit stopped();
}

bool BlockPlayer::halt() {
    ticker_.stop();
    if (!sink_) return false;
    QAudioSink* sink = sink_;
    sink_ = nullptr;
    sink->disconnect(this);
    sink->stop();
    // Later, as this may run inside the sink's own signal; the sink goes
    // before the buffer it reads.
    sink->deleteLater();
    io_->deleteLater();
    io_ = nullptr;
    lastReported_ = -1;
    return true;
}

int64_t BlockPlayer::positionSamples() const {
    if (!sink_) return -1;
    // processedUSecs: the playback time heard so far.
    return std::min(playbackSampleAt(sink_->processedUSecs(), buffer_.playRate), buffer_.samples());
}

}  // namespace batsift
