// Recordings as sources (containers, encodings, channels, GUANO, rates) and
// WAV + GUANO output files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include "run/AnalysisRun.h"
#include "run/BlockWalk.h"
#include "sources/Guano.h"
#include "files/OutputFiles.h"
#include "sources/OpenSource.h"
#include "sources/RecordingSource.h"
#include "sources/RecordingTime.h"
#include "tests/Recordings.h"
#include "tests/Sources.h"

using namespace batsift;
using namespace batsift::test;

namespace {

// Writes small recordings and raw files, opens them through the source layer and runs the detector
// over them, then reads back the extracts. The first tests pin single steps: the conversion to 16
// bits, channel choice, byte offsets, rates, times and GUANO text. The RecordingRun tests put
// these together through Walker, which starts an AnalysisRun and lets walkSource hand measured
// blocks to a CallCollector. Offsets and block sizes are in bytes of the 16-bit mono stream, so a
// block of kSmall bytes holds 231424 samples.
constexpr uint64_t kSmall = 462848;

// The whole stream of a source as 16-bit samples.
std::vector<int16_t> streamOf(const std::string& path, const SourceOptions& options = {}, std::string* error = nullptr) {
    std::string why;
    std::unique_ptr<BlockSource> src = openBlockSource(path, &why, options);
    // The caller's string is overwritten on success too. An empty result can mean a refused source
    // or one without samples, and only this text tells them apart.
    if (error) *error = why;
    if (!src) return {};
    std::vector<int16_t> out;
    for (;;) {
        // The length is in bytes, so each read asks for up to 50000 samples; an empty block marks
        // the end of the stream.
        BlockSource::ReadResult r = src->readDataOfLength(100000);
        EXPECT_FALSE(r.failed) << r.error;
        if (r.block.empty()) break;
        out.insert(out.end(), r.block.samples(), r.block.samples() + r.block.sampleCount());
    }
    return out;
}

// The calls of every block of a walk, with the block's offset, and the
// blocks with calls as the detector left them.
struct CallCollector : WalkReporter {
    std::vector<std::pair<uint64_t, std::vector<std::pair<std::string, CallValue>>>> records;
    std::map<uint64_t, std::vector<int16_t>> blocks;
    void blockMeasured(const MeasuredBlock& b) override {
        // Blocks without calls leave no trace, so a test can look up samples only for blocks that
        // had some.
        if (!b.calls || b.calls->empty()) return;
        for (const CallRecord& r : *b.calls) records.emplace_back(b.offset, r.entries());
        // The samples are copied, so that they can still be compared with the written files when
        // the walk is over.
        blocks[b.offset].assign(b.block->samples(), b.block->samples() + b.block->sampleCount());
    }
    // Counts the calls of blocks whose byte offset lies in the half-open range from..to. With from
    // at block 1 and to at block 3, blocks 1 and 2 count and block 3 does not.
    size_t callsIn(uint64_t from, uint64_t to) const {
        size_t n = 0;
        for (const auto& rec : records) n += rec.first >= from && rec.first < to;
        return n;
    }
};

// One complete analysis with its own folder, settings and collected calls, so that two of them in
// a test cannot mix results. The members are initialised in the order declared, and run takes a
// reference to store, so store has to stay above it.
struct Walker {
    TempDir dir;
    MemorySettingsStore store;
    AnalysisRun run{store};
    CallCollector calls;

    // The threshold and the output folder are set up here, before walk starts the run that is
    // given both.
    Walker() {
        store.setFloat("zfthreshold", 1.5f);
        ::mkdir(dir.file("out").c_str(), 0755);
    }
    // Starts the run at offset 0 and then walks the source to its end, collecting into calls. The
    // records are not cleared in between, so a second walk on the same object would add to the
    // first one's. With save false nothing is to be written and only the records matter.
    WalkResult walk(const std::string& source, uint64_t blockSize = kSmall, const SourceOptions& options = {},
                    bool save = true) {
        std::string error;
        EXPECT_TRUE(run.start(source, blockSize, 0, dir.file("out"), "/home", &error, options)) << error;
        WalkSettings ws;
        ws.jobs = 2;
        ws.saveOutputFiles = save;
        return walkSource(run, store, ws, calls);
    }
};

}  // namespace

TEST(RecordingSamples, ConversionRule) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double fraction;
        int16_t sample;
    };
    // The fraction is multiplied by 32768, rounded to the nearest whole number with halves to
    // even, and clamped to the 16-bit range. So 1.0 becomes 32768 and is clamped to 32767, while
    // 32766.5 goes down to the even 32766 and -32767.5 goes to the even -32768. NaN has no nearest
    // value and becomes silence.
    const Row rows[] = {
        {0.0, 0},           {1.0, 32767},           {-1.0, -32768},         {0.5, 16384},
        {2.0, 32767},       {-2.0, -32768},         {inf, 32767},           {-inf, -32768},
        {nan, 0},           {0.5 / 32768, 0},       {1.5 / 32768, 2},       {2.5 / 32768, 2},  // halves to even
        {-0.5 / 32768, 0},  {-1.5 / 32768, -2},     {0.49 / 32768, 0},      {0.51 / 32768, 1},
        {32766.5 / 32768, 32766}, {32767.4 / 32768, 32767}, {-32767.5 / 32768, -32768},
    };
    for (const Row& r : rows) EXPECT_EQ(sample16FromFraction(r.fraction), r.sample) << r.fraction;
}

TEST(RecordingSamples, EveryContainerAndEncodingGivesTheRuleSamples) {
    TempDir d;
    const std::vector<int16_t> plain = {0, 1, -1, 32767, -32768, 1234, -4321};
    std::vector<int32_t> plainInts;
    // The integer writer takes full-scale 32-bit values, so a 16-bit sample goes into the upper
    // half. The product still fits for the lowest sample: -32768 * 65536 is exactly INT32_MIN.
    for (int16_t v : plain) plainInts.push_back(v * 65536);
    // 24-bit values w: w / 256 to nearest, halves to even, saturated.
    const std::vector<int32_t> w24 = {0, 127, 128, 129, 384, -128, -129, 0x7FFFFF, -0x800000, 256 * 1234 + 200};
    // 128 / 256 is 0.5 and goes to the even 0, 129 is just above the half and gives 1, and 384 is
    // 1.5 and gives 2. 0x7FFFFF is about 32767.996, which would round to 32768 and is clamped. The
    // last value is 1234.78 and gives 1235.
    const std::vector<int16_t> from24 = {0, 0, 0, 1, 2, 0, -1, 32767, -32768, 1235};
    std::vector<int32_t> ints24;
    for (int32_t w : w24) ints24.push_back(w * 256);
    // 32-bit values: x / 65536, the same rule.
    const std::vector<int32_t> ints32 = {INT32_MAX, INT32_MIN, 0x8000, 0x18000, 0x12345678};
    // 0x8000 is 0.5 and goes to 0, 0x18000 is 1.5 and goes to 2. 0x12345678 keeps its upper half,
    // 0x1234 or 4660, because the rest is below one half.
    const std::vector<int16_t> from32 = {32767, -32768, 0, 2, 4660};
    // 8-bit values w: w * 256.
    const std::vector<int32_t> ints8 = {0, 1 << 24, -(1 << 24), 127 << 24, -128 * (1 << 24)};
    const std::vector<int16_t> from8 = {0, 256, -256, 32512, -32768};
    // Float: x * 32768; +-1.0 is full scale, 16-bit samples stored as v / 32768 come back exactly.
    const std::vector<double> floats = {1.0, -1.0, 0.5, 1234.0 / 32768, -32768.0 / 32768, 1.5, 0.5 / 32768, 1.5 / 32768};
    const std::vector<int16_t> fromFloat = {32767, -32768, 16384, 1234, -32768, 32767, 0, 2};

    struct Row {
        const char* name;
        int format;
        std::vector<int32_t> ints;  // written as ints, or
        std::vector<double> reals;  // as doubles
        std::vector<int16_t> want;
        const char* container;
        const char* encoding;
    };
    // The same values go through several containers, so a row that fails alone points to its
    // container or encoding rather than to the rule. WAVEX files are reported as plain WAV, RF64
    // under its own name.
    const Row rows[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, plainInts, {}, plain, "WAV", "16-bit PCM"},
        {"b.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, plainInts, {}, plain, "WAV", "16-bit PCM"},
        {"c.wav", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, plainInts, {}, plain, "RF64", "16-bit PCM"},
        {"d.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, plainInts, {}, plain, "W64", "16-bit PCM"},
        {"e.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, plainInts, {}, plain, "FLAC", "16-bit PCM"},
        {"f.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, ints24, {}, from24, "WAV", "24-bit PCM"},
        {"g.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, ints24, {}, from24, "FLAC", "24-bit PCM"},
        {"h.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, ints24, {}, from24, "WAV", "24-bit PCM"},
        {"i.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, ints32, {}, from32, "WAV", "32-bit PCM"},
        {"j.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, ints8, {}, from8, "WAV", "8-bit PCM"},
        {"k.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, {}, floats, fromFloat, "WAV", "32-bit float"},
        {"l.w64", SF_FORMAT_W64 | SF_FORMAT_DOUBLE, {}, floats, fromFloat, "W64", "64-bit float"},
    };
    for (const Row& r : rows) {
        RecordingForm layout;
        layout.format = r.format;
        layout.rate = 250000;
        // An empty reals list selects the integer writer, so a row must fill exactly one of its
        // two lists.
        const bool written = r.reals.empty() ? writeRecordingInts(d.file(r.name), layout, r.ints)
                                             : writeRecordingFloats(d.file(r.name), layout, r.reals);
        ASSERT_TRUE(written) << r.name;
        std::string error;
        std::optional<SourceInfo> info = inspectSource(d.file(r.name), &error);
        ASSERT_TRUE(info) << error;
        EXPECT_EQ(info->format, r.container) << r.name;
        EXPECT_EQ(info->encoding, r.encoding) << r.name;
        EXPECT_EQ(info->sampleRate, 250000) << r.name;
        EXPECT_EQ(info->frames, r.want.size()) << r.name;
        EXPECT_EQ(streamOf(d.file(r.name)), r.want) << r.name;
    }
}

TEST(RecordingSamples, ChannelsAndReadsAtAnyOffset) {
    TempDir d;
    // Three channels of 24-bit samples: i, -i, 1000 + i (in 16-bit units),
    // longer than the decoder's chunk so that reads span several.
    const int64_t frames = 150001;
    std::vector<int32_t> v;
    std::vector<int16_t> want[3];
    // The three ramps differ from one another, so a stream taken from the wrong channel, or one
    // that slips by a sample, cannot match. The values stay within 16 bits: the largest is 29999.
    for (int64_t i = 0; i < frames; ++i) {
        const int16_t c[3] = {static_cast<int16_t>(i % 30000), static_cast<int16_t>(-(i % 30000)),
                              static_cast<int16_t>(1000 + i % 20000)};
        for (int k = 0; k < 3; ++k) {
            // A 16-bit value in the upper half leaves the low byte of the 24-bit sample zero, so
            // nothing is rounded and want holds the exact result.
            v.push_back(c[k] * 65536);
            want[k].push_back(c[k]);
        }
    }
    RecordingForm layout;
    layout.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    layout.channels = 3;
    ASSERT_TRUE(writeRecordingInts(d.file("three.wav"), layout, v));
    for (int ch = 0; ch < 3; ++ch) {
        SourceOptions o;
        o.channel = ch;
        EXPECT_EQ(streamOf(d.file("three.wav"), o), want[ch]) << "channel " << ch;
    }
    EXPECT_EQ(streamOf(d.file("three.wav")), want[0]) << "the first channel unless told";

    // Reads from odd offsets and of odd lengths give the stream's bytes there.
    SourceOptions second;
    second.channel = 1;
    std::string error;
    std::unique_ptr<BlockSource> src = openBlockSource(d.file("three.wav"), &error, second);
    ASSERT_TRUE(src) << error;
    EXPECT_EQ(src->info().channels, 3);
    EXPECT_EQ(src->info().channel, 1);
    // The length counts two bytes per frame of the chosen channel, 300002 here, whatever the file
    // itself spends on three channels of 24 bits.
    EXPECT_EQ(src->seekToEndOfFile(), 2u * frames);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(want[1].data());
    struct Read {
        uint64_t offset, length, got;
    };
    // The second read starts at the odd byte 131073 and asks for more than is left: 300002 -
    // 131073 = 168929 bytes come back. The third gets the last 3 bytes, the fourth goes back to
    // the start, and the last sits exactly at the end and gets nothing without failing.
    for (Read r : {Read{1, 7, 7}, Read{131073, 200001, 168929}, Read{2 * frames - 3, 10, 3}, Read{0, 4, 4},
                   Read{2 * frames, 10, 0}}) {
        ASSERT_TRUE(src->seekToFileOffset(r.offset));
        BlockSource::ReadResult got = src->readDataOfLength(r.length);
        ASSERT_EQ(got.block.length(), r.got) << r.offset;
        // An empty block need not have a data pointer, and memcmp must not be given a null one
        // even for a length of 0.
        if (r.got > 0) {
            EXPECT_EQ(std::memcmp(got.block.bytes(), bytes + r.offset, r.got), 0) << r.offset;
        }
        // The position moves on by the bytes delivered, not by the bytes asked for.
        EXPECT_EQ(src->offsetInFile(), r.offset + r.got);
    }
    // The end itself is a valid position, as the last read showed; one byte past it is refused.
    EXPECT_FALSE(src->seekToFileOffset(2 * frames + 1));

    SourceOptions fourth;
    // Channels count from 0 in the options and from 1 in messages, so index 3 is reported as
    // channel 4.
    fourth.channel = 3;
    EXPECT_FALSE(openBlockSource(d.file("three.wav"), &error, fourth));
    EXPECT_NE(error.find("it has 3 channels, there is no channel 4"), std::string::npos) << error;
}

TEST(RecordingSources, TimeExpansionTimestampAndDescription) {
    TempDir d;
    // These are values, not frames: the two-channel row gets 22050 frames from them, which is
    // 0.115 s at 192 kHz and still prints as 0.1 s.
    std::vector<int16_t> s(44100, 0);
    struct Row {
        const char* name;
        int format, rate, channels;
        std::string guano;
        int64_t realRate;
        double te;
        std::string timestamp;  // as written back, empty for none
        std::string description;
    };
    // The real rate is the header's rate times TE: 44100 * 10 = 441000, so 44100 samples last 0.1
    // s and not 1 s. A TE or Timestamp that does not parse counts as absent, as bad.wav shows: its
    // expansion is 1 and it has no time, yet it opens.
    const Row rows[] = {
        {"te.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1,
         "GUANO|Version: 1.0\nTE: 10\nTimestamp: 2024-05-01T22:13:04.5+02:00\nMake: Acme\nModel: Bat 3\n", 441000, 10,
         "2024-05-01T22:13:04.500+02:00", "WAV, 441 kHz (44.1 kHz × 10 time expansion), 16-bit PCM, 1 channel, 0.1 s"},
        // The header's rate decides; GUANO's Samplerate is kept as metadata only.
        {"sr.wav", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, 192000, 2, "GUANO|Version: 1.0\nSamplerate: 384000\n", 192000, 1,
         "", "RF64, 192 kHz, 24-bit PCM, 2 channels (reading 1), 0.1 s"},
        {"bad.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 312500, 1, "GUANO|Version: 1.0\nTE: none\nTimestamp: soon\n",
         312500, 1, "", "WAV, 312.5 kHz, 16-bit PCM, 1 channel, 0.1 s"},
        {"plain.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 384000, 1, "", 384000, 1, "",
         "FLAC, 384 kHz, 16-bit PCM, 1 channel, 0.1 s"},
    };
    for (const Row& r : rows) {
        RecordingForm layout;
        layout.format = r.format;
        layout.rate = r.rate;
        layout.channels = r.channels;
        layout.guano = r.guano;
        ASSERT_TRUE(writeRecording(d.file(r.name), layout, s)) << r.name;
        std::string error;
        std::optional<SourceInfo> info = inspectSource(d.file(r.name), &error);
        ASSERT_TRUE(info) << error;
        EXPECT_EQ(info->sampleRate, r.realRate) << r.name;
        EXPECT_EQ(info->fileSampleRate, r.rate) << r.name;
        EXPECT_EQ(info->timeExpansion, r.te) << r.name;
        // A source without a time gives an empty string, which matches the empty column of the
        // table.
        EXPECT_EQ(info->timestamp ? info->timestamp->iso8601Milliseconds() : "", r.timestamp) << r.name;
        EXPECT_EQ(describeSource(*info), r.description);
    }
    std::string error;
    std::optional<SourceInfo> te = inspectSource(d.file("te.wav"), &error);
    ASSERT_TRUE(te);
    EXPECT_EQ(te->metadata["Make"], "Acme");
    EXPECT_EQ(te->metadata["Model"], "Bat 3");
    std::optional<SourceInfo> sr = inspectSource(d.file("sr.wav"), &error);
    ASSERT_TRUE(sr);
    EXPECT_EQ(sr->metadata["Samplerate"], "384000");

    // A raw source: 500 kHz unless told otherwise.
    writeFile(d.file("r.raw"), s.data(), s.size() * 2);
    SourceOptions o;
    // The rate option is for raw sources, which have no header to state one.
    o.rawSampleRate = 384000;
    std::optional<SourceInfo> raw = inspectSource(d.file("r.raw"), &error, o);
    ASSERT_TRUE(raw);
    EXPECT_EQ(describeSource(*raw), "raw, 384 kHz, 16-bit PCM, 1 channel, 0.1 s");
}

TEST(RecordingSources, RecognisedByContentNotName) {
    TempDir d;
    std::vector<int16_t> s = {1, 2, 3, 4, 5, 6};
    RecordingForm layout;
    ASSERT_TRUE(writeRecording(d.file("wav-named.raw"), layout, s));
    layout.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    ASSERT_TRUE(writeRecording(d.file("flac-named.dat"), layout, s));
    writeFile(d.file("plain.raw"), s.data(), s.size() * 2);
    writeFile(d.file("plain.Wav"), s.data(), s.size() * 2);
    // These 12 bytes are enough to be recognised as WAV, but no chunk follows, so opening fails
    // later than for plain.Wav and with another message. The size below leaves out the literal's
    // closing NUL.
    const char header[] = "RIFF\x04\0\0\0WAVE";
    writeFile(d.file("broken.wav"), header, sizeof header - 1);
    struct Row {
        const char* name;
        std::string format;  // empty: refused
        std::string message;
        // Counted from 0, so the last row's 1 asks for the second channel of a raw source, which
        // has just one.
        int channel = 0;
    };
    const Row rows[] = {
        {"wav-named.raw", "WAV", ""},
        {"flac-named.dat", "FLAC", ""},
        {"plain.raw", "raw", ""},
        // A file named like a recording is never read as samples, header and all.
        {"plain.Wav", "", "named like a recording, but it does not begin like a WAV, RF64, W64 or FLAC file"},
        {"broken.wav", "", "cannot open " + d.file("broken.wav") + ": "},
        {"plain.raw", "", "a raw source has 1 channel, there is no channel 2", 1},
    };
    for (const Row& r : rows) {
        std::string error;
        SourceOptions o;
        o.channel = r.channel;
        std::optional<SourceInfo> info = inspectSource(d.file(r.name), &error, o);
        if (r.format.empty()) {
            EXPECT_FALSE(info) << r.name;
            EXPECT_NE(error.find(r.message), std::string::npos) << r.name << ": " << error;
        } else {
            ASSERT_TRUE(info) << r.name << ": " << error;
            EXPECT_EQ(info->format, r.format) << r.name;
            // For plain.raw this also shows that the file is taken from its first byte, with
            // nothing skipped as a header.
            EXPECT_EQ(streamOf(d.file(r.name)), s) << r.name;
        }
    }
}

TEST(RecordingTimes, ParseAddAndWrite) {
    struct Row {
        std::string text;
        double plusSeconds;
        std::string written;  // empty: does not parse
    };
    // The zone is kept as written and not converted to UTC; -0500 and +01 only gain their full
    // form, and a time without a zone stays without one. Rounding to milliseconds carries upwards
    // as far as needed: 59.999 s plus 0.0015 s is 60.0005 s, which becomes the next year's first
    // second at .001. The 1969 row checks the same carry for a time before 1970. A fraction needs
    // digits, and an offset needs two for its hours.
    const Row rows[] = {
        {"2024-05-01T22:13:04", 0, "2024-05-01T22:13:04.000"},
        {"2024-05-01 22:13:04.123456Z", 0, "2024-05-01T22:13:04.123Z"},
        {"2024-05-01T22:13:04.9996+02:00", 0, "2024-05-01T22:13:05.000+02:00"},  // rounded, carried
        {"2024-05-01T23:59:59.5-0500", 0.75, "2024-05-02T00:00:00.250-05:00"},
        {"2024-02-28T23:59:59+01", 1.0, "2024-02-29T00:00:00.000+01:00"},        // leap year
        {"2023-12-31T23:59:59.999", 0.0015, "2024-01-01T00:00:00.001"},
        {"1969-12-31T23:59:59.9996", 0, "1970-01-01T00:00:00.000"},
        {" 2024-05-01T22:13:04 ", 0, "2024-05-01T22:13:04.000"},
        {"2024-05-01", 0, ""},
        {"2024-13-01T00:00:00", 0, ""},
        {"2023-02-29T00:00:00", 0, ""},
        {"2024-05-01T24:00:00", 0, ""},
        {"2024-05-01T22:13:04.", 0, ""},
        {"2024-05-01T22:13:04+2", 0, ""},
        {"2024-05-01T22:13:04 PST", 0, ""},
        {"01/05/2024 22:13", 0, ""},
    };
    for (const Row& r : rows) {
        std::optional<RecordingTime> t = RecordingTime::parse(r.text);
        if (r.written.empty()) {
            EXPECT_FALSE(t) << r.text;
        } else {
            ASSERT_TRUE(t) << r.text;
            // Rows that only test parsing add 0 seconds, so they take the same path as the ones
            // that add time.
            EXPECT_EQ(t->plusSeconds(r.plusSeconds).iso8601Milliseconds(), r.written) << r.text;
        }
    }
}

TEST(Guano, ParseAndFormat) {
    // Keys and values are trimmed, CRLF is accepted, and a line without a colon is dropped. Only
    // the first colon separates, so the serial keeps 12:34. The Note holds a backslash and an n,
    // which parsing turns into a real line break.
    std::string text =
        "GUANO|Version: 1.0\r\nMake:Acme\nModel :  Bat 3  \nNote: two\\nlines\nno colon here\n"
        "WA|Serial: 12:34\nMake: Other\n";
    text.append(3, '\0');  // a chunk's padding
    GuanoFields f = parseGuano(text);
    // The fields form a list and not a map: their order is kept and so is the repeated Make.
    const GuanoFields want = {{"GUANO|Version", "1.0"}, {"Make", "Acme"},        {"Model", "Bat 3"},
                              {"Note", "two\nlines"},   {"WA|Serial", "12:34"}, {"Make", "Other"}};
    EXPECT_EQ(f, want);
    EXPECT_EQ(guanoValue(f, "Make"), "Other") << "a key given twice keeps its last value";
    EXPECT_FALSE(guanoValue(f, "TE"));
    EXPECT_EQ(formatGuano(f),
              "GUANO|Version: 1.0\nMake: Acme\nModel: Bat 3\nNote: two\\nlines\nWA|Serial: 12:34\nMake: Other\n");
    // This holds only if the line break in Note is escaped again on writing; otherwise its second
    // line would be read as a line without a colon and be lost.
    EXPECT_EQ(parseGuano(formatGuano(f)), f);
}

TEST(RecordingRun, WavOfRawSamplesGivesTheSameCallsAndBlocks) {
    // The same 500 kHz samples as a raw file and as a 16-bit WAV: the same call
    // records, block for block, and files with the same samples.
    TempDir shared;
    std::vector<int16_t> s = sweepsAt(500000, 6, static_cast<int64_t>(kSmall / 2), {1, 2, 4}, 40);
    addNoise(s, 20.0, 3);
    writeFile(shared.file("src.raw"), s.data(), s.size() * 2);
    ASSERT_TRUE(writeRecording(shared.file("src.wav"), RecordingForm{}, s));
    Walker raw, wav;
    WalkResult a = raw.walk(shared.file("src.raw"));
    WalkResult b = wav.walk(shared.file("src.wav"));
    ASSERT_TRUE(a.complete() && b.complete());
    // Two empty lists would compare equal as well, so there must be some calls first.
    ASSERT_FALSE(raw.calls.records.empty());
    EXPECT_EQ(raw.calls.records, wav.calls.records);
    const std::vector<std::string> rawFiles = raw.dir.list("out"), wavFiles = wav.dir.list("out");
    // Blocks 1 and 2 are neighbours and share extract 00000; block 4 stands alone in 00001. The
    // list is in text order, where -100 comes before -67, so the later extract is listed first.
    // The names begin with a dash because no prefix was set.
    ASSERT_EQ(rawFiles, (std::vector<std::string>{"-100-00001.raw", "-67-00000.raw"}));
    ASSERT_EQ(wavFiles, (std::vector<std::string>{"-100-00001.wav", "-67-00000.wav"}));
    for (size_t i = 0; i < rawFiles.size(); ++i) {
        std::vector<uint8_t> bytes = readFile(raw.dir.file("out/" + rawFiles[i]));
        SF_INFO info;
        std::vector<int16_t> samples = readRecordingShorts(wav.dir.file("out/" + wavFiles[i]), &info);
        // The sizes must agree before the comparison below, which would otherwise read past the
        // shorter buffer.
        ASSERT_EQ(samples.size() * 2, bytes.size());
        EXPECT_EQ(std::memcmp(samples.data(), bytes.data(), bytes.size()), 0) << wavFiles[i];
    }
}

TEST(RecordingRun, SweepsKeepTheirFrequenciesAtEveryRate) {
    // An 80 -> 30 kHz sweep recorded at each rate: the detector works at the
    // file's rate, so the start frequency is found within 1 kHz. (At 312.5 kHz
    // the detector counts 312 samples per ms: frequencies read 0.16 % low.)
    TempDir d;
    struct Row {
        int rate;
        int format;
        const char* name;
        std::string guano;
        double toleranceKhz = 1.0;
    };
    const Row rows[] = {
        {384000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "r384.wav", ""},
        {250000, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "r250.flac", ""},
        {312500, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "r312.wav", ""},
        // 80 kHz is 2.4 samples per period here, close to the Nyquist frequency.
        {192000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "r192.wav", "", 1.5},
        // 44.1 kHz, time-expanded 10 times: the same samples as at 441 kHz.
        {441000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "te10.wav", "GUANO|Version: 1.0\nTE: 10\n"},
    };
    for (const Row& r : rows) {
        const int64_t blockSamples = static_cast<int64_t>(kSmall / 2);
        std::vector<int16_t> s = sweepsAt(r.rate, 3, blockSamples, {1});
        addNoise(s, 20.0, 5);
        RecordingForm layout;
        layout.format = r.format;
        // For the time-expanded row the header gets 44100 while the samples are made for 441000.
        // The detector can only reach the right rate by applying TE from the GUANO text.
        layout.rate = r.guano.empty() ? r.rate : r.rate / 10;
        layout.guano = r.guano;
        ASSERT_TRUE(writeRecording(d.file(r.name), layout, s));
        // A new Walker for each row keeps the records of earlier rates out of the count.
        Walker w;
        w.walk(d.file(r.name), kSmall, {}, false);
        EXPECT_EQ(w.run.detector()->samplerate(), r.rate) << r.name;
        // 40 ms in, every 100 ms, while a sweep and 40 ms fit in the block.
        const double rateKhz = r.rate / 1000.0;
        // Counts the sweeps with the same whole-sample steps that placed them. At 384 kHz they
        // start at 15360 and follow every 38400 samples; the sixth, at 207360, still ends before
        // the limit of 216064, so six are expected. A lower rate fits more sweeps into the same
        // block.
        size_t expected = 0;
        for (int64_t t = static_cast<int64_t>(40 * rateKhz);
             t + static_cast<int64_t>(3 * rateKhz) < blockSamples - static_cast<int64_t>(40 * rateKhz);
             t += static_cast<int64_t>(100 * rateKhz)) {
            ++expected;
        }
        // The loop below indexes the records by sweep number, so it must not run with fewer of
        // them.
        ASSERT_EQ(w.calls.records.size(), expected) << r.name;
        for (size_t i = 0; i < expected; ++i) {
            const auto& [offset, entries] = w.calls.records[i];
            CallRecord rec;
            // The collector keeps plain key and value pairs; a record is rebuilt from them to use
            // its typed getters.
            for (const auto& [k, v] : entries) rec.set(k, v);
            // Only block 1 holds sweeps, so each record must carry the offset of one block size.
            EXPECT_EQ(offset, kSmall) << r.name;
            const double start = (40.0 + 100.0 * static_cast<double>(i)) * rateKhz;
            // The start may be off by 0.05 ms, which is about 19 samples at 384 kHz.
            EXPECT_NEAR(rec.intValue("Startsample"), start, 0.05 * rateKhz) << r.name;
            EXPECT_NEAR(rec.floatValue("SFreq"), 80.0, r.toleranceKhz) << r.name;
        }
    }
}

TEST(RecordingRun, WavExtractsHoldTheBlocksAndWhereTheyComeFrom) {
    TempDir d;
    // Two channels at 384 kHz: the second holds the calls (on a DC level of 50).
    const int64_t blockSamples = static_cast<int64_t>(kSmall / 2);
    std::vector<int16_t> calls = sweepsAt(384000, 6, blockSamples, {1, 2, 4}, 50);
    std::vector<int16_t> frames;
    for (int16_t v : calls) {
        // The first channel is a constant 7 and holds nothing to detect, so reading the wrong
        // channel would give no extracts at all.
        frames.push_back(7);
        frames.push_back(v);
    }
    RecordingForm layout;
    layout.rate = 384000;
    layout.channels = 2;
    layout.guano =
        "GUANO|Version: 1.0\nTimestamp: 2024-05-01T22:13:04.250+02:00\nMake: Acme\nModel: Bat 3\n"
        "Loc Position: 52.51 13.40\nWA|Serial: 9\n";
    ASSERT_TRUE(writeRecording(d.file("rec.wav"), layout, frames));
    Walker w;
    // Set before the walk, since the prefix becomes the start of each extract's name.
    w.run.setPrefix("rec");
    SourceOptions second;
    second.channel = 1;
    WalkResult r = w.walk(d.file("rec.wav"), kSmall, second);
    ASSERT_TRUE(r.complete());
    ASSERT_EQ(w.dir.list("out"), (std::vector<std::string>{"rec-100-00001.wav", "rec-67-00000.wav"}));

    struct Want {
        const char* name;
        uint64_t firstBlock, blocks;
        std::string timestamp;  // + first block's samples / 384000 s
    };
    // Block 1 starts at sample 231424: 0.602667 s after 04.250.
    for (Want want : {Want{"rec-67-00000.wav", 1, 2, "2024-05-01T22:13:04.853+02:00"},
                      Want{"rec-100-00001.wav", 4, 1, "2024-05-01T22:13:06.661+02:00"}}) {
        const std::string path = w.dir.file(std::string("out/") + want.name);
        SF_INFO info;
        std::vector<int16_t> samples = readRecordingShorts(path, &info);
        EXPECT_EQ(info.samplerate, 384000);
        EXPECT_EQ(info.channels, 1);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        // The blocks as the detector left them: with the DC level of 50 removed.
        ASSERT_EQ(samples.size(), want.blocks * blockSamples);
        // The expected content comes from the collector, block by block in source order. A block
        // that was not collected would add nothing here and make the comparison fail.
        std::vector<int16_t> blocks;
        for (uint64_t b = want.firstBlock; b < want.firstBlock + want.blocks; ++b) {
            const std::vector<int16_t>& measured = w.calls.blocks[b * kSmall];
            blocks.insert(blocks.end(), measured.begin(), measured.end());
        }
        EXPECT_EQ(samples, blocks) << want.name;
        for (size_t i = 0; i < samples.size(); i += 101) {
            // Compared with the samples as generated, less the level of 50. One step of difference
            // is allowed for the detector's own estimate of that level. Checking every 101st
            // sample is enough, because the full comparison was made above.
            ASSERT_NEAR(samples[i], calls[want.firstBlock * blockSamples + i] - 50, 1) << want.name << " " << i;
        }
        const std::string text = readGuanoChunk(path);
        // The text fills up to a multiple of four bytes without any NUL, and the field comparison
        // below shows that the filling adds no field.
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(text.find('\0'), std::string::npos);
        GuanoFields f = parseGuano(text);
        ASSERT_FALSE(f.empty());
        EXPECT_EQ(f.front(), (std::pair<std::string, std::string>{"GUANO|Version", "1.0"}));
        char length[32];
        // Two blocks are 462848 samples, so at 384000 Hz the first extract's length reads
        // 1.205333.
        std::snprintf(length, sizeof length, "%.6f", static_cast<double>(samples.size()) / 384000.0);
        // The order of the fields counts, as both sides are lists. The channel is written counting
        // from 1, so index 1 becomes 2. The version is taken from the extract itself: its presence
        // and place are checked, but not its value.
        const GuanoFields expected = {
            {"GUANO|Version", "1.0"},
            {"Samplerate", "384000"},
            {"Length", length},
            {"TE", "1"},
            {"Timestamp", want.timestamp},
            {"Make", "Acme"},
            {"Model", "Bat 3"},
            {"Loc Position", "52.51 13.40"},
            {"batsift|Source", std::filesystem::absolute(d.file("rec.wav")).lexically_normal().string()},
            {"batsift|Source Offset Bytes", std::to_string(want.firstBlock * kSmall)},
            {"batsift|Source Channel", "2"},
            {"batsift|Blocks", std::to_string(want.blocks)},
            {"batsift|Calls",
             std::to_string(w.calls.callsIn(want.firstBlock * kSmall, (want.firstBlock + want.blocks) * kSmall))},
            {"batsift|Version", *guanoValue(f, "batsift|Version")},
            {"WA|Serial", "9"},  // the recorder's namespaced field, kept
        };
        EXPECT_EQ(f, expected) << text;
    }
    // Writing the same again finds the same files: nothing new, nothing replaced.
    Walker again;
    again.run.setPrefix("rec");
    std::string error;
    // The run is started by hand because walk would write to this Walker's own empty folder; it
    // has to meet the files already in the first one's. Source, channel and prefix are the same as
    // before, so names and content should agree.
    ASSERT_TRUE(again.run.start(d.file("rec.wav"), kSmall, 0, w.dir.file("out"), "/home", &error, second));
    WalkResult r2 = walkSource(again.run, again.store, WalkSettings{}, again.calls);
    EXPECT_EQ(r2.stats.filesAlreadyThere, 2u);
    // The count alone would miss a file added under another name, so the folder is looked at as
    // well.
    EXPECT_EQ(w.dir.list("out").size(), 2u);
}

TEST(RecordingRun, OutputFormatFollowsTheSourceUnlessChosen) {
    TempDir d;
    std::vector<int16_t> s = sweepsAt(500000, 2, static_cast<int64_t>(kSmall / 2), {1});
    writeFile(d.file("src.raw"), s.data(), s.size() * 2);
    ASSERT_TRUE(writeRecording(d.file("src.wav"), RecordingForm{}, s));
    struct Row {
        const char* source;
        std::optional<OutputFormat> chosen;
        const char* file;
    };
    // Without a choice the extract takes the kind of its source; a choice overrides that in both
    // directions.
    const Row rows[] = {
        {"src.raw", std::nullopt, "-100-00000.raw"},
        {"src.wav", std::nullopt, "-100-00000.wav"},
        {"src.raw", OutputFormat::Wav, "-100-00000.wav"},
        {"src.wav", OutputFormat::Raw, "-100-00000.raw"},
    };
    for (const Row& r : rows) {
        Walker w;
        // The format has to be set before walk, which starts the run and writes the files.
        w.run.setOutputFormat(r.chosen);
        w.walk(d.file(r.source));
        // The whole folder is compared, so an extract written in both formats would fail too.
        EXPECT_EQ(w.dir.list("out"), std::vector<std::string>{r.file}) << r.source;
        // Raw extracts are samples alone and have no chunk to read, so only the WAV rows go on.
        if (std::string(r.file).ends_with(".wav")) {
            // A raw source's extract is at the raw rate and has no timestamp.
            GuanoFields f = parseGuano(readGuanoChunk(w.dir.file(std::string("out/") + r.file)));
            EXPECT_EQ(guanoValue(f, "Samplerate"), "500000");
            EXPECT_FALSE(guanoValue(f, "Timestamp"));
        }
    }
}
