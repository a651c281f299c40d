// Planar array: building the steering table.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "PlaneTable.h"

namespace {

double peakResidentMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in kilobytes
}

// Builds the 622 MB table into fresh memory on every iteration (the previous one is returned to
// the system first), with the given number of worker threads (0: the default, one per core up
// to 8).
void PlaneTableBuild(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        dfe::PlaneTable table(threads);
        benchmark::DoNotOptimize(table.cell(1234, 567));
    }
    state.counters["peak_rss_MB"] = peakResidentMegabytes();
}
BENCHMARK(PlaneTableBuild)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
