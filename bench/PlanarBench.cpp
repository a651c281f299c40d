// Planar array: building the steering table and estimating one report.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "angles/planar/PlanarDetail.h"
#include "angles/planar/PlaneTable.h"
#include "core/Algorithm.h"
#include "simulation/PlanarCases.h"
#include "simulation/ReportGenerator.h"
#include "tests/support/LiteralSourceNumber.h"

namespace {

using dfe::synth::PlanarSpec;
using dfe::synth::ReportGenerator;

double peakResidentMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in kilobytes
}

// The process-wide engine with a planar gateway; its construction builds the table.
const dfe::Algorithm& planarEngine() {
    static const dfe::Algorithm* engine = [] {
        dfe::Gateway g("gw", "map", 0, 0, 3);
        g.modelName = "RV-TERN-X";
        return new dfe::Algorithm({g}, 1.2f);
    }();
    return *engine;
}

// Clean-ish reports from directions spread over the sphere (amplitude 1500, noise 10).
std::vector<dfe::synth::Report> planarReports(int count) {
    ReportGenerator gen(2024);
    std::vector<dfe::synth::Report> reports;
    for (int i = 0; i < count; ++i)
        reports.push_back(
            gen.planar(PlanarSpec::uniform(360 * gen.uniform(), 70 * gen.uniform(), 1500, 10)));
    return reports;
}

// The first engine of the process with a planar gateway and its first estimate: the engine
// builds the shared table. Runs
// once (a second engine would find the table built); registered first so that nothing else
// has built it yet.
void FirstPlanarEngine(benchmark::State& state) {
    if (dfe::Algorithm::mani && dfe::Algorithm::mani->planeTable()) {
        state.SkipWithError("the planar table is built already: run this benchmark alone");
        return;
    }
    const std::vector<dfe::synth::Report> reports = planarReports(1);
    for (auto _ : state) {
        // Construction (the table build) and the first estimate, as a new process pays them.
        const dfe::Algorithm& engine = planarEngine();
        try {
            benchmark::DoNotOptimize(engine.calcAoaPlane(reports[0].data()));
        } catch (const std::runtime_error&) {
        }
    }
    state.counters["peak_rss_MB"] = peakResidentMegabytes();
    state.counters["table_MB"] =
        static_cast<double>(planarEngine().planeTable->bytes()) / (1 << 20);
}
BENCHMARK(FirstPlanarEngine)->Iterations(1)->Unit(benchmark::kMillisecond);

// Builds the planar table as an engine does (whole-degree cells), and the table of every cell
// that comparisons use.
void PlaneTableBuild(benchmark::State& state) {
    const auto storage = static_cast<dfe::PlaneTable::Storage>(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        dfe::PlaneTable table(storage);
        bytes = table.bytes();
        benchmark::DoNotOptimize(table.cell(1230, 560));
    }
    state.counters["table_MB"] = static_cast<double>(bytes) / (1 << 20);
    state.SetLabel(storage == dfe::PlaneTable::Storage::wholeDegrees ? "whole degrees"
                                                                     : "every cell");
}
BENCHMARK(PlaneTableBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void CalcAoaPlane(benchmark::State& state) {
    const auto method = static_cast<dfe::SubspaceMethod>(state.range(0));
    const dfe::Algorithm& engine = planarEngine();
    const std::vector<dfe::synth::Report> reports = planarReports(64);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& r = reports[i++ % reports.size()];
        try {
            dfe::SpectrumGrids grids;
            benchmark::DoNotOptimize(engine.calcAoaPlane(r.data(), grids, method));
        } catch (const std::runtime_error&) {
        }
    }
    state.SetLabel(method == dfe::SubspaceMethod::hermitian ? "hermitian" : "general");
}
BENCHMARK(CalcAoaPlane)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

std::vector<dfe::SnapshotMatrix> snapshots(int count) {
    std::vector<dfe::SnapshotMatrix> out;
    for (const auto& r : planarReports(count)) {
        const dfe::iq::PlanarView y = dfe::iq::planarView(r.data());
        dfe::RefMatrix m;
        dfe::detail::insertReferences(dfe::iq::arrayGroups(y), dfe::iq::referenceGroups(y), m);
        out.push_back(dfe::detail::normalisedSnapshots(m, 0));
    }
    return out;
}

void SourceNumber(benchmark::State& state) {
    const bool literal = state.range(0) == 1;
    const auto ns = snapshots(32);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& n = ns[i++ % ns.size()];
        benchmark::DoNotOptimize(literal ? dfe::test_support::literalSourceNumber(n)
                                         : dfe::detail::sourceNumber(n));
    }
    state.SetLabel(literal ? "literal" : "engine");
}
BENCHMARK(SourceNumber)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void NoiseSubspace(benchmark::State& state) {
    const auto method = static_cast<dfe::SubspaceMethod>(state.range(0));
    std::vector<dfe::PlanarCovariance> rs;
    for (const auto& n : snapshots(32)) rs.push_back(dfe::detail::smoothedCovariance(n));
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(dfe::detail::noiseSubspace(rs[i++ % rs.size()], 2, method));
    state.SetLabel(method == dfe::SubspaceMethod::hermitian ? "hermitian" : "general");
}
BENCHMARK(NoiseSubspace)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// One spectrum evaluation per cell, the cells in cache: the arithmetic alone. Arg: sources.
void SpectrumValue(benchmark::State& state) {
    const int sources = static_cast<int>(state.range(0));
    const auto ns = snapshots(1);
    const auto sub = dfe::detail::noiseSubspace(dfe::detail::smoothedCovariance(ns[0]), sources,
                                                dfe::SubspaceMethod::hermitian);
    const dfe::PlaneTable* table = planarEngine().planeTable;
    std::array<const double*, dfe::detail::kSpectrumBatch> cells;
    for (int i = 0; i < dfe::detail::kSpectrumBatch; ++i)
        cells[static_cast<std::size_t>(i)] = table->cell(1200, 300 + 10 * i);
    std::array<double, dfe::detail::kSpectrumBatch> out;
    for (auto _ : state) {
        sub.values(cells.data(), dfe::detail::kSpectrumBatch, out.data());
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * dfe::detail::kSpectrumBatch);
}
BENCHMARK(SpectrumValue)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(8);

}  // namespace

// ---- measurements over many random reports (one iteration each; the counters are the result)

namespace {

struct Outcome {
    dfe::ThetaPhiRssi value{};
    std::string error;
    bool operator==(const Outcome& o) const { return value == o.value && error == o.error; }
};

Outcome planarOutcome(const dfe::synth::Report& r, dfe::SubspaceMethod method,
                      dfe::detail::SourceCounter count) {
    Outcome o;
    try {
        dfe::SpectrumGrids grids;
        o.value = dfe::detail::planarEstimate(r.data(), *planarEngine().planeTable, 2.0, grids,
                                              method, count);
    } catch (const std::runtime_error& e) {
        o.error = e.what();
    }
    return o;
}

// The default (Hermitian) subspace against the general complex solver, both with the engine's
// source count: reports whose outcome differs (message, theta or phi, or rssi / weight by more
// than 1e-9).
void PlanarFastAgainstGeneral(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    int accepted = 0, differing = 0;
    for (auto _ : state) {
        ReportGenerator gen(777);
        for (int i = 0; i < count; ++i) {
            const auto r = dfe::synth::randomPlanarReport(gen);
            const Outcome a = planarOutcome(r, dfe::SubspaceMethod::hermitian, nullptr);
            const Outcome b = planarOutcome(r, dfe::SubspaceMethod::general, nullptr);
            const bool same = a.error == b.error && std::get<0>(a.value) == std::get<0>(b.value) &&
                              std::get<1>(a.value) == std::get<1>(b.value) &&
                              std::abs(std::get<2>(a.value) - std::get<2>(b.value)) <= 1e-9 &&
                              std::abs(std::get<3>(a.value) - std::get<3>(b.value)) <= 1e-9;
            differing += !same;
            accepted += a.error.empty();
        }
    }
    state.counters["reports"] = count;
    state.counters["accepted"] = accepted;
    state.counters["differing"] = differing;
}
BENCHMARK(PlanarFastAgainstGeneral)->Arg(20000)->Iterations(1)->Unit(benchmark::kSecond);

// Source counts of the engine's eigenvector convention against the general solver's
// eigenvectors, and how either count moves when the snapshots change in their last bits
// (each entry times 1 + 1e-15 g, g standard normal). Fractions of agreeing snapshot sets.
void SourceNumberAgreement(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    int engineLiteral = 0, literalStable = 0, engineStable = 0, total = 0;
    for (auto _ : state) {
        ReportGenerator gen(4242);
        for (int i = 0; i < count; ++i) {
            const auto r = dfe::synth::randomPlanarReport(gen);
            const dfe::iq::PlanarView y = dfe::iq::planarView(r.data());
            dfe::RefMatrix m;
            dfe::detail::insertReferences(dfe::iq::arrayGroups(y), dfe::iq::referenceGroups(y), m);
            for (int c0 : {0, 4}) {
                const dfe::SnapshotMatrix n = dfe::detail::normalisedSnapshots(m, c0);
                if (!n.allFinite()) continue;
                dfe::SnapshotMatrix p = n;
                for (int a = 0; a < 24; ++a)
                    for (int b = 0; b < 4; ++b) p(a, b) *= 1 + 1e-15 * gen.gaussian();
                const int ours = dfe::detail::sourceNumber(n);
                const int literal = dfe::test_support::literalSourceNumber(n);
                engineLiteral += ours == literal;
                literalStable += literal == dfe::test_support::literalSourceNumber(p);
                engineStable += ours == dfe::detail::sourceNumber(p);
                ++total;
            }
        }
    }
    state.counters["sets"] = total;
    state.counters["engine_eq_literal"] = static_cast<double>(engineLiteral) / total;
    state.counters["literal_stable"] = static_cast<double>(literalStable) / total;
    state.counters["engine_stable"] = static_cast<double>(engineStable) / total;
}
BENCHMARK(SourceNumberAgreement)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);

// The whole estimate with the engine's source count against the literal computation (general
// solver's source count and subspace): fractions of reports with the same outcome, and of
// accepted reports with the same theta and phi.
void PlanarAgainstLiteral(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    int sameOutcome = 0, bothAccepted = 0, sameDirection = 0;
    for (auto _ : state) {
        ReportGenerator gen(99);
        for (int i = 0; i < count; ++i) {
            const auto r = dfe::synth::randomPlanarReport(gen);
            const Outcome a = planarOutcome(r, dfe::SubspaceMethod::hermitian, nullptr);
            const Outcome b = planarOutcome(r, dfe::SubspaceMethod::general,
                                            dfe::test_support::literalSourceNumber);
            sameOutcome += a.error == b.error;
            if (a.error.empty() && b.error.empty()) {
                ++bothAccepted;
                sameDirection += std::get<0>(a.value) == std::get<0>(b.value) &&
                                 std::get<1>(a.value) == std::get<1>(b.value);
            }
        }
    }
    state.counters["reports"] = count;
    state.counters["same_outcome"] = static_cast<double>(sameOutcome) / count;
    state.counters["same_direction"] = static_cast<double>(sameDirection) / bothAccepted;
}
BENCHMARK(PlanarAgainstLiteral)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
