// batsift activity over a call table of a million calls: reading the table,
// the nights (passes, positive minutes, hours) and the nights table, and the
// plot. The table is made here: 30 nights of 100 five-minute recordings at
// four sites, 333 calls a recording in passes of 3 to 12 calls, every row
// with today's columns and 20 frequency points (about 290 MB of text).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "results/Activity.h"
#include "results/ActivityPlot.h"

namespace {

constexpr size_t kCalls = 1000000;

// Built on the first call and kept, so the runs with and without the plot read the same text.
const std::string& millionCallTable() {
    static const std::string table = [] {
        std::string text =
            "source,file,block,offset_bytes,call,time_s,datetime,start_samples,start_ms,size_ms,size_samples,"
            "sfreq_khz,efreq_khz,freq_points_khz\n";
        // Reserved up front so that the growing text is not copied again and again.
        text.reserve(300u << 20);
        // The fixed seed gives the same table on each run of a build, which keeps timings
        // comparable.
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> gap(0.05, 0.12), pause(0.5, 1.5);
        std::uniform_int_distribution<int> passLength(3, 12);
        std::string points;
        // Gives 80.1234567;78.1234567 and so on down to 42.1234567.
        for (int i = 0; i < 20; ++i) points += (i ? ";" : "") + std::to_string(80 - i * 2) + ".1234567";
        const char* sites[] = {"pond", "meadow", "hedge", "barn"};
        size_t calls = 0;
        char row[512];
        for (int night = 0; night < 30 && calls < kCalls; ++night) {
            for (int rec = 0; rec < 100 && calls < kCalls; ++rec) {
                // Recordings from 21:00 on, 6 minutes apart.
                const int startMin = 21 * 60 + rec * 6;
                // Recording 30 starts at minute 1440, so it falls on the next day at 00:00. The
                // last one, at minute 1854, starts at 06:54.
                const int day = 1 + night + startMin / 1440;
                const int hh = startMin % 1440 / 60, mm = startMin % 60;
                char source[128];
                // Days count on from 1 June: day 31, reached after midnight of the last night,
                // becomes 1 July. The call rows below use the same sum, so file name and datetime
                // agree.
                std::snprintf(source, sizeof source, "survey/%s/2024%02d%02d_%02d%02d00.wav", sites[rec % 4],
                              6 + (day - 1) / 30, (day - 1) % 30 + 1, hh, mm);
                double s = 0.5;
                // The inner loop advances n; a pass is cut short when the recording reaches its
                // 333 calls.
                for (int n = 0; n < 333 && calls < kCalls;) {
                    const int len = passLength(rng);
                    for (int k = 0; k < len && n < 333 && calls < kCalls; ++k, ++n, ++calls) {
                        const int ms = static_cast<int>(s * 1000);
                        // Seconds since the full hour: a call at 61.25 s in a recording from
                        // minute 6 gives 421, printed as 07:01.250. Recordings start at minute 54
                        // at the latest and their calls end within four minutes, so the hour never
                        // needs a carry.
                        const int second = mm * 60 + ms / 1000;
                        // The row ends with an opening quote; the points and the closing quote are
                        // appended after it, which keeps the long list out of the fixed buffer.
                        std::snprintf(row, sizeof row,
                                      "%s,,%d,%d,%d,%.6f,2024-%02d-%02dT%02d:%02d:%02d.%03d+02:00,1000,2.5,4.5,2250,"
                                      "80.5,40.25,\"",
                                      source, ms / 1000, (ms / 1000) * 925696, k + 1, s, 6 + (day - 1) / 30,
                                      (day - 1) % 30 + 1, hh, second / 60, second % 60, ms % 1000);
                        text += row;
                        text += points;
                        text += "\"\n";
                        s += gap(rng);
                    }
                    // Added to the last call gap, this makes the silence between passes at least
                    // 0.55 s, against at most 0.12 s within one.
                    s += pause(rng);
                }
            }
        }
        return text;
    }();
    return table;
}

void BM_ActivityMillionCalls(benchmark::State& state) {
    // Made before the timed loop, so generating the table does not count.
    const std::vector<batsift::TableText> tables{{"calls.csv", millionCallTable()}};
    for (auto _ : state) {
        std::string error;
        const auto result = batsift::computeActivity(tables, {}, batsift::ActivityOptions{}, &error);
        const std::string nights = batsift::activityTableCsv(*result);
        benchmark::DoNotOptimize(nights.data());
        // Argument 1 adds the plot to the same work, so the difference between the two results is
        // the plot's cost.
        if (state.range(0)) {
            const std::string svg = batsift::activityPlotSvg(*result, batsift::PlotOptions{});
            benchmark::DoNotOptimize(svg.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(millionCallTable().size()));
    state.counters["calls"] = static_cast<double>(kCalls);
}
// The iteration count is fixed at 3, so the library does not repeat this long run to find one.
BENCHMARK(BM_ActivityMillionCalls)->Arg(0)->Arg(1)->ArgNames({"plot"})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
