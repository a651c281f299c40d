// The planar-array pipeline end to end on synthetic reports, on one engine with an "RV-TERN-X"
// gateway per process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "angles/Manifold.h"
#include "angles/planar/PlanarDetail.h"
#include "core/Algorithm.h"
#include "simulation/PlanarCases.h"
#include "simulation/ReportGenerator.h"

namespace dfe {
namespace {

using synth::PlanarSpec;
using synth::ReportGenerator;

Gateway gatewayOf(const std::string& model, const std::string& mac = "gw") {
    Gateway g(mac, "map", 0, 0, 3);
    g.modelName = model;
    return g;
}

const Algorithm& planarEngine() {
    static const Algorithm engine({gatewayOf("RV-TERN-X")}, 1.2f);
    return engine;
}

// The same installation counting sources from the first pass alone.
const Algorithm& firstPassEngine() {
    static const Algorithm engine({gatewayOf("RV-TERN-X")}, 1.2f, TagLifetime{},
                                  PlanarSourceCount::firstPass);
    return engine;
}

std::string errorOf(const Algorithm& engine, const synth::Report& report) {
    try {
        engine.calcAoaPlane(report.data());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(PlaneTable, HoldsTheSteeringFormulaForTheFirstSubArray) {
    const PlaneTable* table = planarEngine().planeTable;
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table, Algorithm::mani->planeTable());
    ReportGenerator gen(99);
    std::vector<std::pair<int, int>> cells{{0, 0}, {0, 899}, {3599, 0}, {3599, 899}, {1800, 450}};
    for (int i = 0; i < 400; ++i)
        cells.emplace_back(static_cast<int>(3600 * gen.uniform()),
                           static_cast<int>(900 * gen.uniform()));
    double worst = 0;
    for (const auto& [l, n] : cells)
        for (int c = 0; c < 12; ++c) {
            const auto& pos =
                antPos[static_cast<std::size_t>(antgroup1[static_cast<std::size_t>(c)])];
            const cd want = steeringValue(pos[0], pos[1], 0, 0, 0.125, l / 10.0, n / 10.0);
            worst = std::max(worst, std::abs(table->value(l, n, c) - want));
        }
    EXPECT_LT(worst, 1e-12);
    // Straight below the array every port sees the same phase.
    for (int c = 0; c < 12; ++c) EXPECT_EQ(table->value(1234, 0, c), cd(1, 0));
}

TEST(PlaneTable, IsBuiltOnlyForInstallationsWithAPlanarGateway) {
    const Algorithm circular({gatewayOf("")}, 1.2f);
    EXPECT_EQ(circular.planeTable, nullptr);
    EXPECT_NE(circular.circleManifold, nullptr);
    EXPECT_EQ(planarEngine().circleManifold, nullptr);
    EXPECT_EQ(Algorithm::mani->planeTable(), planarEngine().planeTable);  // never rebuilt
    const Algorithm mixed({gatewayOf(""), gatewayOf("RV-TERN-X", "p")}, 1.2f);
    EXPECT_EQ(mixed.planeTable, planarEngine().planeTable);
    // A circular installation has no planar table to search.
    ReportGenerator gen(1);
    EXPECT_EQ(errorOf(circular, gen.planar(PlanarSpec::uniform(10, 30))),
              "no planar-array table for this installation");
}

struct Direction {
    double azimuth;
    double elevation;
    double phi;  // expected phi
};

class PlanarDirections : public ::testing::TestWithParam<Direction> {};

TEST_P(PlanarDirections, AreRecoveredToATenthOfADegree) {
    const Direction& d = GetParam();
    ReportGenerator gen(static_cast<uint64_t>(1000 * d.azimuth + d.elevation));
    const synth::Report report = gen.planar(PlanarSpec::uniform(d.azimuth, d.elevation, 2000, 2));
    // Counted from the first pass, a clean single path counts 1 source, and with 11 noise
    // eigenvectors instead of 10 or fewer the peak lands up to 1 degree off the cell (the first
    // pass's larger median error).
    for (const auto& [engine, within] :
         {std::pair{&planarEngine(), 1e-9}, std::pair{&firstPassEngine(), 1.0}}) {
        const ThetaPhiRssi r = engine->calcAoaPlane(report.data());
        const double theta = std::fmod(540 - d.azimuth, 360.0);
        EXPECT_NEAR(std::get<0>(r), theta, within);
        EXPECT_NEAR(std::get<1>(r), d.phi, within);
        EXPECT_NEAR(std::get<2>(r), 2000 * std::sqrt(2.0), 2.0);
        EXPECT_EQ(std::get<3>(r), 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlanarDirections,
    ::testing::Values(Direction{0, 30, 30}, Direction{180, 30, 30}, Direction{180.1, 30, 30},
                      Direction{0.8, 45, 45},       // cells the tenth-degree window must not skip
                      Direction{44.2, 20.8, 20.8},  //
                      Direction{90, 6.4, 3.2},      // halved at 7 degrees or below
                      Direction{270.5, 62, 61},     // capped at 61
                      Direction{359.9, 71.3, 61},   // coarse maximum at 0: the window wraps
                      Direction{355, 33, 33}, Direction{123.4, 55.5, 55.5},
                      Direction{12.3, 75.9, 61}, Direction{301.7, 10, 10}),
    [](const auto& p) { return "case" + std::to_string(p.index); });

TEST(CalcAoaPlane, RefusesReportsInTheOrderOfItsChecks) {
    ReportGenerator gen(7);
    EXPECT_EQ(errorOf(planarEngine(), synth::Report{}), "zero rssi!");
    EXPECT_EQ(errorOf(planarEngine(), gen.planar(PlanarSpec::uniform(10, 30, 1000, 0, 30))),
              "freq error");
    // Silent references fail the frequency test: their estimated samples do not turn.
    PlanarSpec noRef = PlanarSpec::uniform(10, 30);
    for (auto& p : noRef.polarisations) p.referenceGain = 0;
    EXPECT_EQ(errorOf(planarEngine(), gen.planar(noRef)), "freq error");
    // One silent reference group per polarisation passes it but leaves the snapshots of its
    // three array slots undefined.
    synth::Report oneSilent = gen.planar(PlanarSpec::uniform(10, 30));
    for (int group : {3, 35})
        for (int byte = 16 * group; byte < 16 * group + 16; ++byte)
            oneSilent[static_cast<std::size_t>(byte)] = 0;
    EXPECT_EQ(errorOf(planarEngine(), oneSilent), "[calcSourceNum]zero IQ in UDP packet!");
    // Weak array ports (a, b <= 30) make both candidates bad.
    EXPECT_EQ(errorOf(planarEngine(), gen.planar(PlanarSpec::uniform(10, 30, 25))),
              "packet discard");
}

TEST(CalcAoaPlane, AnswersANoisySteepSinglePathInTheThetaFrame) {
    // A 29 dB single path from array azimuth 220.6 degrees, 60.8 degrees from the normal: theta
    // is 180 - 220.6 + 360 = 319.4. Each report passes the consistency check and lands within
    // 0.3 degrees, the same on a second call.
    const double noise = 1000 / std::sqrt(2 * std::pow(10.0, 2.9));
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        ReportGenerator gen(seed);
        const synth::Report r = gen.planar(PlanarSpec::uniform(220.6, 60.8, 1000, noise));
        ASSERT_EQ(errorOf(planarEngine(), r), "") << "seed " << seed;
        const ThetaPhiRssi got = planarEngine().calcAoaPlane(r.data());
        EXPECT_NEAR(std::get<0>(got), 319.4, 0.3) << "seed " << seed;
        EXPECT_NEAR(std::get<1>(got), 60.8, 0.3) << "seed " << seed;
        EXPECT_EQ(planarEngine().calcAoaPlane(r.data()), got);
    }
}

TEST(CalcAoaPlane, TheFirstPassCountAnswersADirectPathThatTheAccumulatedCountLosesToItsEcho) {
    // A 37 dB path from array azimuth 304.3 degrees, 38.6 degrees from the normal (theta
    // 235.7), and its echo 7 dB down from azimuth 130, 5 degrees from the normal (theta 50,
    // phi 2.5 after halving). The accumulated count gives each polarisation 2 or 3 sources:
    // where the two differ, their spectra disagree and the report is refused; where they
    // agree, the answer is the echo's. The first pass counts the one dominant path, and every
    // report is answered within 1.5 degrees of it. The default is the accumulated count.
    EXPECT_EQ(planarEngine().planarSourceCount(), PlanarSourceCount::accumulated);
    const Algorithm accumulated({gatewayOf("RV-TERN-X")}, 1.2f, TagLifetime{},
                                PlanarSourceCount::accumulated);
    const double noise = 1000 / std::sqrt(2 * std::pow(10.0, 3.7));
    int refused = 0;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        ReportGenerator gen(seed);
        PlanarSpec spec = PlanarSpec::uniform(304.3, 38.6, 1000, noise);
        for (auto& p : spec.polarisations)
            p.sources.push_back(synth::Source{130, 5, 1000 * std::pow(10.0, -0.35), 22.5});
        const synth::Report r = gen.planar(spec);
        const std::string error = errorOf(planarEngine(), r);
        EXPECT_EQ(errorOf(accumulated, r), error) << "seed " << seed;
        if (error.empty()) {
            const ThetaPhiRssi lost = planarEngine().calcAoaPlane(r.data());
            EXPECT_EQ(accumulated.calcAoaPlane(r.data()), lost) << "seed " << seed;
            EXPECT_NEAR(std::get<0>(lost), 50, 1) << "seed " << seed;
            EXPECT_NEAR(std::get<1>(lost), 2.5, 1) << "seed " << seed;
        } else {
            EXPECT_EQ(error, "packet discard --alpha too small") << "seed " << seed;
            ++refused;
        }
        ASSERT_EQ(errorOf(firstPassEngine(), r), "") << "seed " << seed;
        const ThetaPhiRssi got = firstPassEngine().calcAoaPlane(r.data());
        EXPECT_NEAR(std::get<0>(got), 235.7, 1.5) << "seed " << seed;
        EXPECT_NEAR(std::get<1>(got), 38.6, 1.5) << "seed " << seed;
    }
    EXPECT_GT(refused, 0);
}

TEST(CalcAoaPlane, OneBrokenPolarisationFailsTheConsistencyCheck) {
    ReportGenerator gen(8);
    // a = 0 makes candidate A bad and B is chosen. The check then compares B's maximum with
    // A's own spectrum at A's best direction: A's covariance is zero, so its spectrum is flat
    // at 1/sqrt(11), far below a clean B peak, and alpha falls under 0.2.
    PlanarSpec silentOdd = PlanarSpec::uniform(200, 40, 1500, 3);
    silentOdd.polarisations[0].arrayGain = 0;
    EXPECT_EQ(errorOf(planarEngine(), gen.planar(silentOdd)), "packet discard --alpha too small");
    // gA = -22.5, gB = -30: B is computed but bad and A is chosen. The check takes B's
    // spectrum at A's direction; B's references were rotated back at the wrong rate, so its
    // subspace does not fit the direction and alpha falls under 0.2 again.
    PlanarSpec wrongEven = PlanarSpec::uniform(200, 40, 1500, 3);
    wrongEven.polarisations[1].sources[0].carrierStep = 30;
    const synth::Report r = gen.planar(wrongEven);
    const iq::PlanarView y = iq::planarView(r.data());
    RefMatrix m;
    detail::insertReferences(iq::arrayGroups(y), iq::referenceGroups(y), m);
    EXPECT_NEAR(detail::planarStepDeg(m, 0), -22.5, 0.05);
    EXPECT_NEAR(detail::planarStepDeg(m, 4), -30, 0.05);
    EXPECT_EQ(errorOf(planarEngine(), r), "packet discard --alpha too small");
}

TEST(CalcAoaPlane, WritesTheCoarseSpectrumOfBothCandidates) {
    ReportGenerator gen(9);
    SpectrumGrids grids;
    planarEngine().calcAoaPlane(gen.planar(PlanarSpec::uniform(97, 41, 1500, 5)).data(), grids);
    auto best = [](const CoarseGrid& g) {
        int cell = -1;
        double max = 0;
        for (int az = 0; az < 360; az += 12)
            for (int el = 0; el <= 75; el += 5)
                if (g.at(az, el) > max) max = g.at(az, el), cell = 1000 * az + el;
        return cell;
    };
    EXPECT_EQ(best(grids.spectrumA), 96 * 1000 + 40);  // the coarse cell nearest (97, 41)
    EXPECT_EQ(best(grids.spectrumB), 96 * 1000 + 40);
}

TEST(CalcAoa, DispatchesPlanarInstallationsOnlyWhenEveryGatewayIsPlanar) {
    ReportGenerator gen(10);
    const synth::Report report = gen.planar(PlanarSpec::uniform(33.3, 44.4, 1500, 4));
    EXPECT_EQ(planarEngine().calcAoa(report.data()), planarEngine().calcAoaPlane(report.data()));
    const ThetaPhiRssi zeros(0, 0, 0, 0);
    for (const auto& models : std::vector<std::vector<std::string>>{
             {"", "RV-TERN-X"}, {"RV-TERN-X", "RV-WREN-X"}, {"RV-WREN-X"}, {}}) {
        std::vector<Gateway> list;
        for (const std::string& m : models) list.push_back(gatewayOf(m, "gw" + m));
        const Algorithm engine(list, 1.2f);
        EXPECT_EQ(engine.calcAoa(report.data()), zeros) << engine.modelFlags;
        EXPECT_EQ(engine.calcAoa(synth::Report{}.data()), zeros);  // the report is not read
    }
}

TEST(CalcAoaPlane, EstimatesOnOneEngineFromSeveralThreadsAgree) {
    ReportGenerator gen(12);
    std::vector<synth::Report> reports;
    for (int i = 0; i < 16; ++i)
        reports.push_back(
            gen.planar(PlanarSpec::uniform(360 * gen.uniform(), 70 * gen.uniform(), 1200, 20)));
    auto run = [&](const synth::Report& r) {
        try {
            return std::make_pair(planarEngine().calcAoaPlane(r.data()), std::string());
        } catch (const std::runtime_error& e) {
            return std::make_pair(ThetaPhiRssi{}, std::string(e.what()));
        }
    };
    std::vector<std::pair<ThetaPhiRssi, std::string>> want;
    for (const auto& r : reports) want.push_back(run(r));
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 3; ++rep)
                for (std::size_t i = 0; i < reports.size(); ++i)
                    if (run(reports[(i + static_cast<std::size_t>(t)) % reports.size()]) !=
                        want[(i + static_cast<std::size_t>(t)) % reports.size()])
                        ++mismatches[static_cast<std::size_t>(t)];
        });
    for (auto& t : threads) t.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace dfe

namespace dfe {
namespace {

struct Outcome {
    ThetaPhiRssi value{};
    std::string error;
};

Outcome estimate(const synth::Report& r, SubspaceMethod method) {
    Outcome o;
    try {
        SpectrumGrids grids;
        o.value = planarEngine().calcAoaPlane(r.data(), grids, method);
    } catch (const std::runtime_error& e) {
        o.error = e.what();
    }
    return o;
}

TEST(CalcAoaPlane, FastSubspaceGivesTheEstimatesOfTheGeneralSolver) {
    ReportGenerator gen(20240601);
    int accepted = 0, differing = 0;
    const int count = 1500;
    for (int i = 0; i < count; ++i) {
        const synth::Report r = synth::randomPlanarReport(gen);
        const Outcome fast = estimate(r, SubspaceMethod::hermitian);
        const Outcome ref = estimate(r, SubspaceMethod::general);
        const bool same = fast.error == ref.error &&
                          std::get<0>(fast.value) == std::get<0>(ref.value) &&
                          std::get<1>(fast.value) == std::get<1>(ref.value) &&
                          std::abs(std::get<2>(fast.value) - std::get<2>(ref.value)) <= 1e-9 &&
                          std::abs(std::get<3>(fast.value) - std::get<3>(ref.value)) <= 1e-9;
        if (!same) {
            ++differing;
            ADD_FAILURE() << "report " << i << ": " << fast.error << " (" << std::get<0>(fast.value)
                          << ", " << std::get<1>(fast.value) << ", " << std::get<3>(fast.value)
                          << ") vs " << ref.error << " (" << std::get<0>(ref.value) << ", "
                          << std::get<1>(ref.value) << ", " << std::get<3>(ref.value) << ")";
        }
        accepted += fast.error.empty();
    }
    EXPECT_EQ(differing, 0);
    // The set must exercise the accepting path, not only the refusals.
    EXPECT_GT(accepted, count / 3);
    RecordProperty("accepted", accepted);
}

// The outcome of the pipeline with or without the searches' bounds, bits and coarse spectra.
struct BoundedOutcome {
    ThetaPhiRssi value{};
    std::string error;
    SpectrumGrids grids{};
};

BoundedOutcome estimateWith(const synth::Report& r, detail::SearchBounds bounds) {
    BoundedOutcome o;
    try {
        o.value = detail::planarEstimate(r.data(), *planarEngine().planeTable, 2.0, o.grids,
                                         SubspaceMethod::hermitian, nullptr, bounds);
    } catch (const std::runtime_error& e) {
        o.error = e.what();
        o.grids = SpectrumGrids{};
    }
    return o;
}

bool sameBits(const BoundedOutcome& a, const BoundedOutcome& b) {
    return a.error == b.error && std::memcmp(&a.value, &b.value, sizeof a.value) == 0 &&
           std::memcmp(&a.grids, &b.grids, sizeof a.grids) == 0;
}

// The searches leave out only cells that cannot win: with and without their bounds the same
// outcome bit for bit (refusals, estimates, both coarse spectra), on random reports and on clean
// and noisy ones from directions over the whole field of view, azimuths next to 0/360 included.
TEST(CalcAoaPlane, SearchBoundsChangeNoResult) {
    std::vector<synth::Report> reports;
    ReportGenerator gen(2021);
    for (int i = 0; i < 20000; ++i) reports.push_back(synth::randomPlanarReport(gen));
    for (double az : {0.0, 0.05, 11.95, 90.0, 179.9, 300.3, 359.95})
        for (double el : {0.0, 0.4, 7.0, 33.3, 61.0, 75.0, 79.9})
            for (double noise : {0.0, 10.0, 80.0})
                reports.push_back(gen.planar(PlanarSpec::uniform(az, el, 1500, noise)));
    int accepted = 0, differing = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const BoundedOutcome want = estimateWith(reports[i], detail::SearchBounds::none);
        const BoundedOutcome got = estimateWith(reports[i], detail::SearchBounds::used);
        if (!sameBits(want, got) && ++differing <= 5)
            ADD_FAILURE() << "report " << i << ": " << want.error << " / " << got.error << " ("
                          << std::get<0>(want.value) << ", " << std::get<1>(want.value) << ", "
                          << std::get<3>(want.value) << ") vs (" << std::get<0>(got.value) << ", "
                          << std::get<1>(got.value) << ", " << std::get<3>(got.value) << ")";
        accepted += want.error.empty();
    }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(accepted, 20000 / 3);  // the accepting path is exercised, not only refusals
    RecordProperty("accepted", accepted);
}

}  // namespace
}  // namespace dfe
