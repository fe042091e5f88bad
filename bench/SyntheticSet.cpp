// synthetic_set DIR: writes the synthetic set of the event detector's tests
// (tests/SyntheticCalls.h, standardSet) as raw recordings with labels in the
// corpus's format, so that detection_table and scripts/score-detection measure
// it as they measure the labelled recordings:
//   DIR/synthetic-500k.raw, DIR/synthetic-384k.raw, DIR/synthetic-250k.raw
//   DIR/labels/calls.csv, DIR/labels/noise.csv
// The faint calls (6 to 20 dB) are probable, the others sure; echoes are
// not calls of their own. The 250 and 384 kHz recordings are scored with
// `--sample-rate` given to both tools.
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "tests/SyntheticCalls.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: synthetic_set DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    ::mkdir(dir.c_str(), 0777);
    ::mkdir((dir + "/labels").c_str(), 0777);
    FILE* calls = std::fopen((dir + "/labels/calls.csv").c_str(), "w");
    FILE* noise = std::fopen((dir + "/labels/noise.csv").c_str(), "w");
    if (!calls || !noise) return 1;
    const char* header = "file,start_s,end_s,fmin_khz,fmax_khz,kind,certainty,note,snr_db,cand\n";
    std::fputs(header, calls);
    std::fputs(header, noise);
    for (int64_t rate : {500000, 384000, 250000}) {
        const batsift::test::SyntheticSignal sig = batsift::test::standardSet(rate, 7);
        const std::string name = "synthetic-" + std::to_string(rate / 1000) + "k.raw";
        const std::vector<int16_t> s = sig.samples();
        FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
        if (!f || std::fwrite(s.data(), 2, s.size(), f) != s.size() || std::fclose(f) != 0) return 1;
        const double r = static_cast<double>(rate);
        for (const auto& t : sig.truth()) {
            const bool faint = t.kind.rfind("faint", 0) == 0;
            std::fprintf(calls, "%s,%.6f,%.6f,%.1f,%.1f,echolocation,%s,%s,,\n", name.c_str(),
                         static_cast<double>(t.start_samples) / r, static_cast<double>(t.end_samples) / r, t.fmin_khz,
                         t.fmax_khz, faint ? "probable" : "sure", t.kind.c_str());
        }
        for (const auto& t : sig.noise()) {
            std::fprintf(noise, "%s,%.6f,%.6f,%.1f,%.1f,%s,sure,,,\n", name.c_str(), static_cast<double>(t.start_samples) / r,
                         static_cast<double>(t.end_samples) / r, t.fmin_khz, t.fmax_khz, t.kind.c_str());
        }
    }
    return std::fclose(calls) == 0 && std::fclose(noise) == 0 ? 0 : 1;
}
