// The event detector: bat calls as sound standing out of a short-time spectrum.
//
// A second detector beside the zero-crossing one (QVFindCalls), made for what
// that one misses: faint calls, calls over broadband or insect noise, calls
// with two harmonics of similar strength, quiet recorders. It works on its own
// view of the samples and never changes them or the zero-crossing records.
//
// Method, per span of samples (see "Blocks" below):
//   1. Frames of N samples, about 0.5 ms whatever the rate (frameSamples()),
//      back to back without overlap, on a grid fixed to the source's first
//      sample (frame k covers samples k*N .. k*N+N-1 of the source); a Hann
//      window, a real FFT (FFTW, single precision); the power of each bin.
//   2. A noise floor per bin that follows the recording: the frames are taken
//      in chunks of kChunkFrames (about 16 ms, on the same fixed grid); a
//      chunk's level of a bin is the lowest mean power of its four quarters;
//      the floor of a bin in a chunk is the third lowest level of the chunks
//      within kFloorChunks on either side (13 chunks, about ±100 ms), scaled
//      so that white noise's floor is about 0.8 of its mean power. A call
//      covers a bin only now and then, so the floor stays at the noise below
//      it; a steady tone covers it always and becomes the floor. Digital
//      silence (zero padding) is left out.
//   3. Per frame, the level of each bin of the band over its floor, smoothed
//      over three neighbouring bins, in two views: the frame's own, and the
//      average over the frame and its two neighbours (its noise varies less:
//      it shows long faint calls). A frame whose band is on almost everywhere
//      and flat within 20 dB is a click and is left out. Runs of bins on in
//      either view are the frame's sounds; a run that goes on below the band
//      (low-frequency and insect noise, 5-35 kHz) is not a call. The frame's
//      level is that of its loudest remaining run.
//   4. Frames above the end threshold, with gaps of up to gapMs bridged, form
//      runs; a run with at least one frame above the start threshold, at least
//      minMs long (counting the frames on in their own view, or the run less
//      the average's spread of one frame on either side) and at most maxMs
//      long (longer ones are steady sound, not calls; a longer run is looked
//      at again with the start threshold as its end, so that calls joined by
//      noise come apart) is an event, unless it is an insect's pulse train:
//      below 50 kHz, its ridge below 35 kHz, never 2 ms unbroken. An event
//      that begins within echoMs of the end of another of the same
//      frequencies and is 3 dB weaker or stronger is an echo or the call
//      before its echo: the two are one event.
//   5. Measures: start and size (whole frames), lowest and highest frequency
//      of its runs (bins within 20 dB of each frame's loudest), the peak
//      frequency and its level over the floor (SNR, dB),
//      and the spectral ridge (each frame's loudest bin, refined on the
//      parabola through its neighbours' dB levels) every 0.1 ms, interpolated
//      linearly between frame centres. An event whose peak stands less than
//      minSnrDb over its floor is left out: found through the smoothed or
//      averaged views, such sound is mostly the ripple of steady noise (a
//      faint dashed tone, the edge of an insect's band), and a call as faint
//      as that is hardly ever the only trace of a bat on a block.
//
// Blocks: the detector carries nothing from one span to the next. To measure
// block k, give it the span from contextSamples() before the block's first
// sample (the tail of block k-1, for the noise floor and for events that began
// there) to contextSamples() after its end (the head of block k+1, so that an
// event that crosses the block's end is measured whole), cut at the source's
// ends. It returns the events that START in block k, each whole, and those
// that began before and reach into it (carried). An event crossing a boundary
// is thus listed once, by the block where it starts. With the full context,
// and the same samples, a block's events do not depend on how the source was
// cut into blocks or on the blocks measured before (a source's first and last
// block have less context, and so does every split of it there); the one
// exception is a chain of echo joins longer than the context. The context is
// kContextFrames frames (256 to 262 ms at any rate): the longest event
// (kMaxEventFrames, about 100 ms: a horseshoe bat's CF call lasts up to about
// 80 ms), the widest bridged gap and echo (kMaxGapFrames + kMaxEchoFrames) and
// the floor's reach (kFloorChunks + 1 chunks), rounded up to whole chunks.
// Frames that do not fit the span whole are not analysed (the last part of a
// frame at a source's end).
//
// Samples: 16-bit as read. Give the detector the samples before the
// zero-crossing detector removes the block's DC offset in place (run this one
// first, or give it a copy): the span must not hold a block with its offset
// removed beside context without, or the step at the boundary reads as a click.
//
// Settings: read from the store at every detect() (keys in kEventSettingKeys;
// an absent key gives its default). Odd values are limited, never refused:
// see EventSettings::limited().
//
// Units: samples of the source; kHz from the exact rate (bin b is b * rate /
// N); times in ms from the samples with the zero-crossing detector's whole
// samples per millisecond (floor(rate / 1000)), so that a call table turns
// them into seconds as it does a zero-crossing call's.
//
// Precision: frames, spectra and floors in float; levels in dB in float.
//
// Threads: one detector per thread, or calls serialised: detect() locks the
// detector for its duration. The FFTW plan is made and destroyed under the
// process-wide planner lock (FftwPlanner.h). No allocation per frame; the
// buffers (about 4 bytes per sample of the span) grow with the span and are
// kept. detect() throws std::bad_alloc when they or the plan cannot be had.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/SettingsStore.h"

namespace batsift {

// The settings, with their defaults.
struct EventSettings {
    float lowKhz = 15.0f;    // band's lower edge
    float highKhz = 150.0f;  // band's upper edge (at most half the rate)
    float startDb = 13.0f;   // a frame this far above the floor starts an event
    float endDb = 11.0f;     // an event goes on while frames stay this far above it
    float minMs = 0.5f;      // shortest event
    float maxMs = 100.0f;    // longest event; longer runs are steady sound
    float gapMs = 2.0f;      // gaps up to this long inside an event are bridged
    float echoMs = 15.0f;    // a weaker or stronger copy this close is one event with it
    float minSnrDb = 14.0f;  // an event whose peak stands less than this over its floor is left out

    // From the store (an absent or non-numeric key keeps its default).
    static EventSettings fromStore(const SettingsStore& store);
    // Limited to what the detector can use at rateHz: the band within 0 ..
    // rate/2 (an empty band finds nothing), endDb at most startDb, durations
    // within 0 .. their caps (maxMs at most kMaxEventFrames frames, gapMs at
    // most kMaxGapFrames, echoMs at most kMaxEchoFrames); NaN gives the default.
    EventSettings limited(int64_t rateHz) const;
};

// The store keys, in the order of EventSettings' fields.
extern const char* const kEventSettingKeys[9];

// One event, measured.
struct SoundEvent {
    int64_t start_samples = 0;  // from the block's first sample (negative: carried)
    int64_t size_samples = 0;
    float start_ms = 0;         // start_samples / samplesPerMs
    float size_ms = 0;
    float fmin_khz = 0;
    float fmax_khz = 0;
    float fpeak_khz = 0;
    float snr_db = 0;           // the peak bin's power over its floor
    std::vector<float> freq_points_khz;  // the ridge every 0.1 ms from the start
    float sfreq_khz() const { return freq_points_khz.empty() ? fpeak_khz : freq_points_khz.front(); }
    float efreq_khz() const { return freq_points_khz.empty() ? fpeak_khz : freq_points_khz.back(); }
    int64_t end_samples() const { return start_samples + size_samples; }
};

// What one span gives for its block.
struct BlockEvents {
    std::vector<SoundEvent> events;   // starting in the block, by start
    std::vector<SoundEvent> carried;  // started before the block, reaching into it
    // True when an event (of either list) overlaps the block.
    bool overlapsBlock() const { return !events.empty() || !carried.empty(); }
};

// A block with its context: samples[0 .. sampleCount) are the source's samples
// firstSample .. firstSample + sampleCount; the block is blockFirst ..
// blockFirst + blockSamples of the source, inside them.
struct EventSpan {
    const int16_t* samples = nullptr;
    int64_t sampleCount = 0;
    int64_t firstSample = 0;
    int64_t blockFirst = 0;
    int64_t blockSamples = 0;
    int64_t rateHz = 500000;
};

class EventDetector {
public:
    static constexpr int64_t kChunkFrames = 32;
    static constexpr int64_t kFloorChunks = 6;
    static constexpr int64_t kMaxEventFrames = 200;
    static constexpr int64_t kMaxGapFrames = 20;
    static constexpr int64_t kMaxEchoFrames = 40;
    static constexpr int64_t kContextFrames = 512;
    static_assert(kContextFrames >= kMaxEventFrames + kMaxGapFrames + kMaxEchoFrames + (kFloorChunks + 1) * kChunkFrames);
    static_assert(kContextFrames % kChunkFrames == 0);

    // Samples per frame at rateHz: 0.512 ms rounded to a multiple of 16 (256 at
    // 500 kHz, 192 at 384 kHz, 128 at 250 kHz), at least 16.
    static int64_t frameSamples(int64_t rateHz);
    // Context wanted on each side of a block: kContextFrames frames.
    static int64_t contextSamples(int64_t rateHz) { return kContextFrames * frameSamples(rateHz); }

    // Reads settings from store at every detect(); the store must outlive the detector.
    explicit EventDetector(const SettingsStore& store);
    ~EventDetector();
    EventDetector(const EventDetector&) = delete;
    EventDetector& operator=(const EventDetector&) = delete;

    // The events of span's block, with the stored settings.
    BlockEvents detect(const EventSpan& span);
    // The same with the settings given.
    BlockEvents detect(const EventSpan& span, const EventSettings& settings);

private:
    struct Work;
    static bool isInsectTrain(const Work& w, int64_t first, int64_t last, float tEnd, double khzPerBin, double frameMs);
    const SettingsStore& store_;
    std::unique_ptr<Work> work_;
    std::mutex lock_;
};

}  // namespace batsift
