// Writes a folder of short recordings of mixed formats and rates, as a
// season's archive holds them, for the cluster tests and throughput runs:
//   make_archive FOLDER COUNT [SECONDS]
// Recording i (from 0) is, by i mod 6: raw at 500 kHz; WAV 16-bit at 384 kHz;
// WAV 24-bit at 250 kHz; WAV float at 500 kHz; FLAC at 384 kHz; WAV 16-bit
// at 44.1 kHz time-expanded 10 times (GUANO TE: 10, so 441 kHz), with a
// timestamp. It lasts SECONDS (default 0.6) and holds sweeps every 100 ms
// in some of its 0.2 s stretches (none when i mod 4 is 3); the names spread the
// recordings over nested folders, one name with a blank and one with a comma.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/Recordings.h"
#include "tests/Signals.h"

using namespace batsift::test;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_archive FOLDER COUNT [SECONDS]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int count = std::atoi(argv[2]);
    const double seconds = argc > 3 ? std::atof(argv[3]) : 0.6;
    const char* places[] = {"site a/night 1", "site a/night 2", "site-b", ""};
    for (int i = 0; i < count; ++i) {
        struct Kind {
            const char* extension;
            int format;
            int fileRate;
            double expansion;
        };
        static const Kind kinds[] = {
            {"raw", 0, 500000, 1},
            {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 384000, 1},
            {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 250000, 1},
            {"wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 500000, 1},
            {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 384000, 1},
            {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 10},
        };
        const Kind& kind = kinds[i % 6];
        const int rate = static_cast<int>(kind.fileRate * kind.expansion);
        const int64_t stretch = rate / 5;  // 0.2 s
        const int64_t stretches = std::max<int64_t>(1, static_cast<int64_t>(seconds / 0.2 + 0.5));
        std::set<int64_t> withCalls;
        for (int64_t b = 0; b < stretches; ++b) {
            if ((b + i) % 3 == 0) withCalls.insert(b);
        }
        if (i % 4 == 3) withCalls.clear();
        std::vector<int16_t> samples = sweepsAt(rate, stretches, stretch, withCalls);
        addNoise(samples, 40.0, static_cast<uint32_t>(i + 1));

        const std::string place = places[i % 4];
        char name[64];
        std::snprintf(name, sizeof name, i == 7 ? "rec %03d" : i == 13 ? "rec,%03d" : "rec-%03d", i);
        const std::string dir = place.empty() ? folder : folder + "/" + place;
        std::filesystem::create_directories(dir);
        const std::string path = dir + "/" + name + "." + kind.extension;
        bool ok = true;
        if (kind.format == 0) {
            FILE* f = std::fopen(path.c_str(), "wb");
            ok = f && std::fwrite(samples.data(), 2, samples.size(), f) == samples.size();
            ok = f && std::fclose(f) == 0 && ok;
        } else {
            RecordingForm recording;
            recording.format = kind.format;
            recording.rate = kind.fileRate;
            if (kind.expansion != 1) recording.guano = "GUANO|Version: 1.0\nTE: 10\nTimestamp: 2024-06-12T22:13:04+02:00\n";
            if ((kind.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
                std::vector<double> values(samples.begin(), samples.end());
                for (double& v : values) v /= 32768.0;
                ok = writeRecordingFloats(path, recording, values);
            } else {
                ok = writeRecording(path, recording, samples);
            }
        }
        if (!ok) {
            std::fprintf(stderr, "make_archive: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
