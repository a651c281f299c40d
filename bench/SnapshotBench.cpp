// Snapshots of a busy engine: 10,000 tags, each heard by 4 angle gateways for 2 s at 10 Hz (their
// histories full). The time to write the snapshot and to restore an engine from it, each on the
// calling thread, and the bytes per tag.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/LogSink.h"
#include "simulation/Simulation.h"
#include "simulation/Site.h"
#include "snapshot/Snapshot.h"

namespace {

using namespace dfe;

constexpr int kTags = 10000;

// The tags are heard one after the other (20,000 s of event time): none may expire meanwhile.
TagLifetime keepAll() {
    TagLifetime t;
    t.tagTimeoutMs = 1e9;
    return t;
}

std::unique_ptr<Algorithm> engineFor(const std::vector<Gateway>& gateways) {
    return std::make_unique<Algorithm>(gateways, static_cast<float>(site::Simulation::kTagZ),
                                       std::make_shared<DiscardLog>(), keepAll());
}

// The busy engine, made once for both benchmarks.
site::Simulation& busy() {
    static site::Simulation* sim = [] {
        auto* s = new site::Simulation();
        s->build(site::gatewayGrid(4, true));
        s->engine = engineFor(s->gateways);
        s->engine->setMapSwitchParams(1);
        for (int t = 0; t < kTags; ++t)
            s->advertise("tag" + std::to_string(t), 1 + (t % 97) * 0.09, 1 + (t % 89) * 0.1, 2);
        return s;
    }();
    return *sim;
}

void BM_SnapshotWrite(benchmark::State& state) {
    const Algorithm& engine = *busy().engine;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::vector<std::uint8_t> snapshot = takeSnapshot(engine);
        bytes = snapshot.size();
        benchmark::DoNotOptimize(snapshot.data());
    }
    state.counters["tags"] = static_cast<double>(engine.beacons.size());
    state.counters["bytes_per_tag"] = static_cast<double>(bytes) / kTags;
}
BENCHMARK(BM_SnapshotWrite)->Unit(benchmark::kMillisecond);

void BM_SnapshotRestore(benchmark::State& state) {
    site::Simulation& sim = busy();
    const std::vector<std::uint8_t> snapshot = takeSnapshot(*sim.engine);
    for (auto _ : state) {
        state.PauseTiming();
        auto fresh = engineFor(sim.gateways);
        state.ResumeTiming();
        restoreSnapshot(*fresh, snapshot.data(), snapshot.size());
        benchmark::DoNotOptimize(fresh->beacons.size());
        state.PauseTiming();
        fresh.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SnapshotRestore)->Unit(benchmark::kMillisecond);

}  // namespace
