// The locate request end to end (a tag heard by N angle gateways, one report per request),
// and the memory one tag holds once it has 40 gateway tracks.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Simulation.h"
#include "Site.h"

namespace {

// Live heap bytes (usable size plus the allocator's 8-byte chunk header) while counting.
std::atomic<bool> counting{false};
std::atomic<long long> liveBytes{0};

long long chunkBytes(void* p) { return static_cast<long long>(malloc_usable_size(p)) + 8; }

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    if (counting.load(std::memory_order_relaxed)) liveBytes += chunkBytes(p);
    return p;
}
void operator delete(void* p) noexcept {
    if (p && counting.load(std::memory_order_relaxed)) liveBytes -= chunkBytes(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace dfe;

constexpr double kTagX = 4.9, kTagY = 5.2;
// Tag identifiers as requests carry them (without colons, the form per-tag settings use).
const std::string kTag = "aabbccddeeff";

void BM_locate(benchmark::State& state) {
    site::Simulation sim;
    sim.build(site::gatewayGrid(static_cast<int>(state.range(0)), true));
    sim.advertise(kTag, kTagX, kTagY, 5);  // tracks, rates and the first fix
    std::vector<std::unique_ptr<Package>> reports;
    for (const Gateway& g : sim.gateways)
        reports.push_back(site::report(kTag, g, kTagX, kTagY, sim.kTagZ, 10));
    const auto step = std::chrono::microseconds(100000 / static_cast<long>(reports.size()));
    std::size_t k = 0;
    Location last;
    for (auto _ : state) {
        last = sim.engine->locate(*reports[k]).front();
        benchmark::ClobberMemory();
        sim.clock.advance(step);
        if (++k == reports.size()) k = 0;
    }
    if (std::hypot(last.x - kTagX, last.y - kTagY) > 0.01) state.SkipWithError("wrong position");
}
BENCHMARK(BM_locate)->Arg(4)->Arg(8)->Arg(16)->Arg(40);

// Heap held by the engine for one tag heard by 40 gateways for 20 s (the tag record, its
// tracks and everything they own).
void BM_memoryPerTag(benchmark::State& state) {
    const bool angle = state.range(0) == 1;
    long long bytes = 0;
    for (auto _ : state) {
        site::Simulation sim;
        sim.build(site::gatewayGrid(40, angle));
        sim.engine->setMapSwitchParams(1);
        // A first tag grows the per-thread scratch of the angle solver, which all tags share.
        sim.advertise("warm-up", kTagX, kTagY, 1);
        liveBytes = 0;
        counting = true;
        sim.advertise(kTag, kTagX, kTagY, 20);
        counting = false;
        bytes = liveBytes.load();
        if (sim.tag(kTag).tracks.size() != 40) state.SkipWithError("tracks");
    }
    state.counters["bytes_per_tag"] = static_cast<double>(bytes);
}
BENCHMARK(BM_memoryPerTag)->Arg(1)->Arg(0)->ArgName("angle")->Iterations(1);

}  // namespace
