// detection_table: the call table of raw recordings from both detectors, for
// scripts/score-detection.
//
//   detection_table [--detector zc|event|both] [--block-size BYTES] [--sample-rate HZ]
//                   [--set KEY=VALUE]... FILE.raw...
//
// Walks each file (headerless 16-bit samples) in blocks as the commands do:
// block k is bytes k*BYTES .. (k+1)*BYTES, the last one shorter. The event
// detector gets each block with EventDetector::contextSamples() of the samples
// as read on either side; the zero-crossing detector gets the block alone
// (zfthreshold 1.5, as every walk uses) and removes its offset in a copy of its
// own. The two are joined by mergeDetections() and printed as CSV rows with the
// columns of `batsift calls --csv` and detector,fmin_khz,fmax_khz,fpeak_khz,snr_db
// (both: the merged list; zc or event: that detector's calls alone). A block
// is kept by the rule `any` when a row overlaps it; the scorer derives that
// from time_s and size_ms. Standard error gets the CPU time of each detector
// and its MB/s of 16-bit samples (one thread).
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "detector/DetectionList.h"
#include "detector/EventDetector.h"
#include "detector/QVFindCalls.h"

using namespace batsift;

namespace {

std::string floatText(float v) {
    if (!std::isfinite(v)) return "";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int usage() {
    std::fprintf(stderr,
                 "usage: detection_table [--detector zc|event|both] [--block-size BYTES] [--sample-rate HZ] "
                 "[--set KEY=VALUE]... FILE.raw...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string detector = "both";
    int64_t blockBytes = 925696;
    int64_t rate = 500000;
    MemorySettingsStore store;
    store.setFloat("zfthreshold", 1.5f);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--detector" && i + 1 < argc) {
            detector = argv[++i];
        } else if (a == "--block-size" && i + 1 < argc) {
            blockBytes = std::stoll(argv[++i]);
        } else if (a == "--sample-rate" && i + 1 < argc) {
            rate = std::stoll(argv[++i]);
        } else if (a == "--set" && i + 1 < argc) {
            const std::string kv = argv[++i];
            const size_t eq = kv.find('=');
            if (eq == std::string::npos) return usage();
            store.setObject(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            files.push_back(a);
        }
    }
    if (files.empty() || blockBytes < 2 || rate <= 0 || (detector != "zc" && detector != "event" && detector != "both")) {
        return usage();
    }

    QVFindCalls zcDetector(store);
    zcDetector.setSamplerate(rate);
    EventDetector eventDetector(store);
    const int64_t spm = rate / 1000;
    const int64_t context = EventDetector::contextSamples(rate);
    std::printf("source,file,block,offset_bytes,call,time_s,datetime,start_samples,start_ms,size_ms,size_samples,"
                "sfreq_khz,efreq_khz,freq_points_khz,detector,fmin_khz,fmax_khz,fpeak_khz,snr_db\n");
    double totalBytes = 0, zcSeconds = 0, eventSeconds = 0;
    for (const std::string& path : files) {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        std::vector<char> bytes(in ? static_cast<size_t>(in.tellg()) : 0);
        if (!in || !in.seekg(0) || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
            std::fprintf(stderr, "detection_table: cannot read %s\n", path.c_str());
            return 1;
        }
        totalBytes += static_cast<double>(bytes.size());
        std::vector<int16_t> samples(bytes.size() / 2);
        if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        const int64_t total = static_cast<int64_t>(samples.size());
        for (int64_t offset = 0, block = 0; offset < static_cast<int64_t>(bytes.size()); offset += blockBytes, ++block) {
            const int64_t first = offset / 2;
            const int64_t count = std::min<int64_t>(blockBytes, static_cast<int64_t>(bytes.size()) - offset) / 2;
            BlockEvents events;
            if (detector != "zc") {
                EventSpan span;
                const int64_t a = std::max<int64_t>(0, first - context);
                const int64_t b = std::min<int64_t>(total, first + count + context);
                span.samples = samples.data() + a;
                span.sampleCount = b - a;
                span.firstSample = a;
                span.blockFirst = first;
                span.blockSamples = count;
                span.rateHz = rate;
                const double t0 = threadCpuSeconds();
                events = eventDetector.detect(span);
                eventSeconds += threadCpuSeconds() - t0;
            }
            CallListPtr calls;
            if (detector != "event") {
                SampleBlock blk = SampleBlock::fromBytes(bytes.data() + offset,
                                                         static_cast<size_t>(std::min<int64_t>(blockBytes, static_cast<int64_t>(bytes.size()) - offset)));
                const double t0 = threadCpuSeconds();
                calls = zcDetector.getMeasuresFromData(blk);
                zcSeconds += threadCpuSeconds() - t0;
            }
            const std::vector<DetectedCall> list = mergeDetections(calls.get(), events);
            int64_t number = 0;
            for (const DetectedCall& d : list) {
                ++number;
                const double t = (static_cast<double>(first) + static_cast<double>(d.start_ms) * static_cast<double>(spm)) /
                                 static_cast<double>(rate);
                std::string points;
                for (size_t p = 0; p < d.freq_points_khz.size(); ++p) {
                    if (p) points += ";";
                    points += floatText(d.freq_points_khz[p]);
                }
                std::printf("%s,,%lld,%lld,%lld,%.6f,,%lld,%s,%s,%lld,%s,%s,\"%s\",%s,%s,%s,%s,%s\n", path.c_str(),
                            static_cast<long long>(block), static_cast<long long>(offset), static_cast<long long>(number), t,
                            static_cast<long long>(d.start_samples), floatText(d.start_ms).c_str(), floatText(d.size_ms).c_str(),
                            static_cast<long long>(d.size_samples), floatText(d.sfreq_khz).c_str(),
                            floatText(d.efreq_khz).c_str(), points.c_str(), detectorName(d.detector),
                            floatText(d.fmin_khz).c_str(), floatText(d.fmax_khz).c_str(), floatText(d.fpeak_khz).c_str(),
                            floatText(d.snr_db).c_str());
            }
        }
    }
    const double mb = totalBytes / 1e6;
    std::fprintf(stderr, "%.1f MB: zero-crossing %.3f s CPU (%.0f MB/s), events %.3f s CPU (%.0f MB/s), both %.0f MB/s\n", mb,
                 zcSeconds, zcSeconds > 0 ? mb / zcSeconds : 0.0, eventSeconds, eventSeconds > 0 ? mb / eventSeconds : 0.0,
                 zcSeconds + eventSeconds > 0 ? mb / (zcSeconds + eventSeconds) : 0.0);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
