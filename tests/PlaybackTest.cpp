// Listening ten times slower: the buffer, the play head, and no output device.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "window/Playback.h"
#include "tests/Signals.h"

using namespace batsift;

TEST(Playback, BufferHoldsTheBlocksSamplesAtATenthOfTheirRate) {
    struct Row {
        size_t bytes;
        int64_t rate;
        int64_t samples;
        int playRate;
        double seconds;
    };
    const Row rows[] = {
        {3702784, 500000, 1851392, 50000, 37.02784},  // the largest block: 3.70 s become 37.0 s
        {462848, 500000, 231424, 50000, 4.62848},
        {1001, 500000, 500, 50000, 0.01},  // an odd last byte is not a sample
        {384000, 384000, 192000, 38400, 5.0},
        {0, 500000, 0, 50000, 0.0},
    };
    for (const Row& r : rows) {
        std::vector<int16_t> s((r.bytes + 1) / 2);
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(i * 7919);
        SampleBlock block = SampleBlock::fromBytes(s.data(), r.bytes);
        const PlaybackBuffer b = playbackBuffer(block, r.rate);
        EXPECT_EQ(b.samples(), r.samples) << r.bytes;
        EXPECT_EQ(b.pcm.size(), r.samples * 2) << r.bytes;
        EXPECT_EQ(b.playRate, r.playRate) << r.bytes;
        EXPECT_DOUBLE_EQ(b.seconds(), r.seconds) << r.bytes;
        EXPECT_EQ(b.pcm, QByteArray(reinterpret_cast<const char*>(block.bytes()), b.pcm.size()))
            << "the block's own samples, unchanged";
    }
}

TEST(Playback, PlayHeadInBlockSamples) {
    struct Row {
        int64_t usecs;
        int playRate;
        int64_t sample;
    };
    const Row rows[] = {
        {0, 50000, 0},
        {1000000, 50000, 50000},       // 1 s of sound is 0.1 s of the block
        {20, 50000, 1},                // one playback sample lasts 20 us
        {19, 50000, 0},
        {37027840, 50000, 1851392},    // the end of the largest block
        {4000000000000LL, 50000, 200000000000LL},  // no overflow on long runs
    };
    for (const Row& r : rows) EXPECT_EQ(playbackSampleAt(r.usecs, r.playRate), r.sample) << r.usecs;
}

TEST(Playback, WithoutAnOutputDeviceNothingPlaysAndTheReasonIsGiven) {
    BlockPlayer player;
    QSignalSpy stopped(&player, &BlockPlayer::stopped);
    player.setOutputDevice(QAudioDevice());
    EXPECT_FALSE(player.hasOutputDevice());
    EXPECT_TRUE(player.unavailableReason().startsWith("No audio output device found"));
    EXPECT_EQ(player.controlToolTip(), player.unavailableReason());
    SampleBlock block = SampleBlock::fromSamples(std::vector<int16_t>(5000, 100));
    EXPECT_FALSE(player.play(playbackBuffer(block, 500000)));
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(player.positionSamples(), -1);
    EXPECT_EQ(player.lastError(), player.unavailableReason());
    player.stop();
    EXPECT_EQ(stopped.count(), 0) << "nothing was playing";
}
