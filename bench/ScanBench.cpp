// Helpers of the scan benchmark:
//   scan_bench make FILE MB [SHARE]
//                             writes MB megabytes of synthetic recording: low noise,
//                             and in SHARE of the blocks (default 1: all; spread
//                             evenly) 80 -> 30 kHz sweeps of 3 ms, 10 a second
//   scan_bench detect FILE    the bare detector over FILE's 925,696-byte blocks,
//                             read into memory first; prints MB/s
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "detector/QVFindCalls.h"
#include "tests/Signals.h"

using namespace batsift;

int main(int argc, char** argv) {
    constexpr size_t kBlock = 925696;
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "make") == 0) {
        const size_t blocks = static_cast<size_t>(std::atof(argv[3]) * 1e6 / kBlock) + 1;
        const double share = argc == 5 ? std::atof(argv[4]) : 1.0;
        std::ofstream out(argv[2], std::ios::binary);
        for (size_t b = 0; b < blocks; ++b) {
            std::vector<int16_t> s(kBlock / 2, 0);
            test::addNoise(s, 20.0, static_cast<uint32_t>(b));
            // Block b has calls when the count of call blocks up to it steps.
            const bool calls = static_cast<size_t>(static_cast<double>(b + 1) * share) !=
                               static_cast<size_t>(static_cast<double>(b) * share);
            for (int64_t t = 10000 + static_cast<int64_t>(b % 7) * 997; calls && t + 2000 < static_cast<int64_t>(s.size());
                 t += 50000) {
                test::addSweep(s, t, 1500, 80.0, 30.0, 8000.0);
            }
            out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(kBlock));
        }
        return out ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "detect") == 0) {
        std::ifstream in(argv[2], std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<SampleBlock> blocks;
        for (size_t off = 0; off < bytes.size(); off += kBlock) {
            blocks.push_back(SampleBlock::fromBytes(bytes.data() + off, std::min(kBlock, bytes.size() - off)));
        }
        MemorySettingsStore store;
        store.setFloat("zfthreshold", 1.5f);
        QVFindCalls det(store);
        size_t calls = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (SampleBlock& b : blocks) {
            CallListPtr r = det.getMeasuresFromData(b);
            calls += r ? r->size() : 0;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("bare detector: %.1f MB/s (%zu calls, %.2f s)\n", static_cast<double>(bytes.size()) / 1e6 / secs,
                    calls, secs);
        return 0;
    }
    std::fprintf(stderr, "usage: scan_bench make FILE MB [SHARE] | scan_bench detect FILE\n");
    return 2;
}
