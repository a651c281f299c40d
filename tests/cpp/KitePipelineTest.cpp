// The third array kind's pipeline: passes chosen by phase scatter, the strength byte, the
// mapping of angles and weight, and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "Failure.h"
#include "ReportFixtures.h"
#include "angles/CircularDetail.h"
#include "core/Algorithm.h"
#include "report/CalcFuncs.h"

namespace dfe {
namespace {

using namespace test_support;

// (theta, phi) the mapping gives for a pass whose best cell is (az, el).
std::pair<double, double> mappedAngles(int az, int el) {
    // A quality of 100 against the minimum of 2 keeps the mapping from refusing the cell. Expected
    // angles come from the same mapping the engine uses, so tests comparing with this check which
    // cell was found; the mapping's own arithmetic is pinned by KiteResultMapping below.
    const ThetaPhiRssi r = detail::kiteResult(candidateAt(az, el, 100), 2.0);
    return {theta(r), phi(r)};
}

TEST(KitePipeline, RecoversDirectionsAndScalesTheStrength) {
    // Mapped through (180 - az) mod 360, these azimuths give 180, 359, 90 and 240, so both sides
    // of the wrap are covered; elevation 5 also falls in the low range, where the mapping halves
    // it to 2.
    for (const auto& [az, el] : {std::pair<int, int>{0, 30}, {181, 40}, {90, 5}, {300, 60}}) {
        ReportGenerator gen(static_cast<uint64_t>(az * 100 + el));
        CircularSpec spec = CircularSpec::uniform(az, el, 1000, 2);
        const Report report = gen.circular(spec);
        const ThetaPhiRssi r = kiteEngine().calcAoaKite(report.data());
        // Exact equality is intended: the sources sit on whole-degree cells, so a search landing
        // one cell away must fail.
        EXPECT_EQ(std::make_pair(std::get<0>(r), std::get<1>(r)), mappedAngles(az, el))
            << az << "/" << el;
        // b = 120: rssi = amp / m0, amp being the circular amplitude.
        double m0 = 0;
        // The divisor is the mean magnitude of the eight samples of group 0, rebuilt here from the
        // raw report rather than taken from the engine.
        const iq::GroupView x = iq::groupView(report.data());
        for (int s = 0; s < 8; ++s) m0 += std::abs(x(0, s));
        m0 /= 8;
        EXPECT_NEAR(std::get<2>(r), CalcFuncs().calcRssiFromAoaKite(report.data()) / m0, 1e-12);
    }
}

TEST(KitePipeline, StrengthByteScalesByTenPerTwentyDecibels) {
    ReportGenerator gen(3);
    Report report = gen.circular(CircularSpec::uniform(40, 30, 1000, 2));
    // The baseline is the generated report as it stands. The last check of this test writes 120
    // into the strength byte and expects exactly this value again.
    const double base = std::get<2>(kiteEngine().calcAoaKite(report.data()));
    for (int b : {100, 80, 140, 0, 255}) {
        // Only this byte changes between runs. For example 100 gives 10^((120 - 100) / 20) = 10
        // times the baseline, and 140 gives a tenth of it.
        report[1025] = static_cast<uint8_t>(b);
        const ThetaPhiRssi r = kiteEngine().calcAoaKite(report.data());
        EXPECT_NEAR(std::get<2>(r) / base, std::pow(10.0, (120.0 - b) / 20), 1e-12) << b;
        EXPECT_EQ(std::get<0>(r), 140);  // the angles do not depend on it
    }
    report[1024] = 0x7F;  // the spare byte is never read
    report[1025] = 120;
    EXPECT_EQ(std::get<2>(kiteEngine().calcAoaKite(report.data())), base);
}

// The two halves come from different directions, so the result shows which pass was taken.
CircularSpec halves(double phaseNoise1, double phaseNoise2) {
    // Sweep 0 maps to (120, 30) and sweep 1 to (290, 40), so the two passes cannot be confused.
    // Amplitude and sample noise are the same in both, leaving the phase noise arguments as the
    // only control over which half is rejected.
    CircularSpec spec;
    spec.sweeps[0].sources = {Source{60, 30, 1000, 22.5}};
    spec.sweeps[0].noise = 2;
    spec.sweeps[0].phaseNoise = phaseNoise1;
    spec.sweeps[1].sources = {Source{250, 40, 1000, 22.5}};
    spec.sweeps[1].noise = 2;
    spec.sweeps[1].phaseNoise = phaseNoise2;
    return spec;
}

TEST(KitePipeline, AScatteredHalfIsNotSearched) {
    ReportGenerator gen(4);
    const Report firstScattered = gen.circular(halves(30, 0));
    const Report secondScattered = gen.circular(halves(0, 30));
    SpectrumGrids grids;
    // Every cell of this 12 by 5 degree lattice gets the marker -1. The cell read back later,
    // (120, 40), lies on it (10 * 12, 8 * 5), so a marker still there shows that nothing was
    // written to it.
    for (int a = 0; a < 360; a += 12)
        for (int e = 0; e <= 75; e += 5) grids.spectrumA.at(a, e) = -1;
    ThetaPhiRssi r = kiteEngine().calcAoaKite(firstScattered.data(), grids);
    EXPECT_EQ(std::make_pair(std::get<0>(r), std::get<1>(r)), mappedAngles(250, 40));
    EXPECT_EQ(grids.spectrumA.at(120, 40), -1);  // the first pass did not run
    r = kiteEngine().calcAoaKite(secondScattered.data());
    EXPECT_EQ(std::make_pair(std::get<0>(r), std::get<1>(r)), mappedAngles(60, 30));
    // With both halves scattered no pass is left to supply a result, so the report is refused as a
    // whole.
    EXPECT_EQ(failureOf([&] { kiteEngine().calcAoaKite(gen.circular(halves(30, 30)).data()); }),
              "freq error");
}

TEST(KitePipeline, ScatterLimitFollowsTheSignalFilterMode) {
    // Both halves scattered by 25-36 square degrees: refused by default, accepted in mode 1.
    for (uint64_t seed = 1; seed < 400; ++seed) {
        // The phase noise is random, so the spread it produces differs from seed to seed. Seeds
        // are tried until one report has both spreads inside the wanted band.
        ReportGenerator gen(seed);
        const Report report = gen.circular(halves(3.9, 3.9));
        const iq::GroupView x = iq::groupView(report.data());
        const detail::ReportSteps steps(x);
        const double s1 = detail::firstHalfSpread(steps), s2 = detail::secondHalfSpread(steps);
        // The band 26 to 35 stays one unit inside the limits 25 and 36, so rounding cannot decide
        // the outcome. Both halves must qualify: a single half under the default limit would be
        // enough for the report to be accepted.
        if (!(s1 > 26 && s1 < 35 && s2 > 26 && s2 < 35)) continue;
        // The test needs an engine of its own because it changes the filter mode. The same report
        // goes through before and after, so the mode alone explains the different outcome.
        Algorithm engine({gatewayOf("RV-WREN-X", "kite")}, 1.2f);
        EXPECT_EQ(failureOf([&] { engine.calcAoaKite(report.data()); }), "freq error");
        engine.setSignalFilterParams(1);
        EXPECT_EQ(failureOf([&] { engine.calcAoaKite(report.data()); }), "");
        return;
    }
    // Reached only when no seed qualified; without it the test would pass having checked nothing.
    FAIL() << "no report with both spreads between 26 and 35";
}

TEST(KitePipeline, Refusals) {
    ReportGenerator gen(5);
    EXPECT_EQ(failureOf([&] { kiteEngine().calcAoaKite(Report{}.data()); }), "zero rssi!");
    // Both passes with a second peak.
    CircularSpec twoPeaks = CircularSpec::uniform(120, 30, 1000, 2);
    // The second source goes into both sweeps, since one sweep with a single peak could still
    // yield a result.
    for (auto& sw : twoPeaks.sweeps)
        sw.sources = {Source{120, 30, 1000, 22.5}, Source{300, 50, 1000, 22.0}};
    EXPECT_EQ(failureOf([&] { kiteEngine().calcAoaKite(gen.circular(twoPeaks).data()); }),
              "packet discard");
    // Element slots below the floor of 50.
    EXPECT_EQ(
        failureOf([&] {
            // Amplitude 45 with zero noise keeps the samples below the floor; noise could lift
            // some of them above it.
            kiteEngine().calcAoaKite(gen.circular(CircularSpec::uniform(120, 30, 45, 0)).data());
        }),
        "packet discard");
}

TEST(KitePipeline, SilentReferenceSlotsFailTheDecomposition) {
    // A silent reference slot makes a pass's ratios infinite. Its zero phase steps also
    // scatter the half, so the limit is raised to let the pass run.
    ReportGenerator gen(8);
    const Report clean = gen.circular(CircularSpec::uniform(120, 30, 1000, 2));
    Algorithm engine({gatewayOf("RV-WREN-X", "kite")}, 1.2f);
    // Raised on this local engine only, so the other tests keep the default limit.
    engine.kiteSignalFilter[2] = 100;
    for (const auto& [group, message] : {std::pair<int, std::string>{1, "zero IQ in UDP packet!"},
                                         {17, "Division by zero condition!"}}) {
        // Each case starts from the clean report, so the group 17 case does not also carry the
        // silent group 1. The differing messages show which silent group stopped the calculation.
        Report r = clean;
        for (int s = 0; s < 8; ++s) ReportGenerator::putGroupSample(r, group, s, 0);
        EXPECT_EQ(failureOf([&] { engine.calcAoaKite(r.data()); }), message) << group;
    }
}

TEST(KitePipeline, SilentGroupZeroIsRefusedInsteadOfDividingByZero) {
    ReportGenerator gen(6);
    Report report = gen.circular(CircularSpec::uniform(120, 30, 1000, 2));
    // Group 0 supplies the mean magnitude that the strength is divided by, so silencing all eight
    // samples makes that divisor zero.
    for (int s = 0; s < 8; ++s) ReportGenerator::putGroupSample(report, 0, s, 0);
    EXPECT_EQ(failureOf([&] { kiteEngine().calcAoaKite(report.data()); }), "zero rssi in group 0");
}

TEST(KitePipeline, RefusedWithoutCircularTables) {
    Gateway planar("p", "map", 0, 0, 3);
    planar.modelName = "RV-TERN-X";
    // The only gateway is a planar model. The report itself is an ordinary circular one, so the
    // refusal comes from the installation and not from the data.
    const Algorithm engine({planar}, 1.2f);
    ReportGenerator gen(7);
    EXPECT_EQ(
        failureOf([&] { engine.calcAoaKite(gen.circular(CircularSpec::uniform(1, 30)).data()); }),
        "no circular-array tables for this installation");
}

// One row: the best cell (az, el) and its peak-to-mean ratio q, then the expected angles and
// weight. The minimum ratio is fixed at 2 in the test body.
struct KiteMapping {
    int az, el;
    double q;
    double theta, phi, weight;
};

class KiteResultMapping : public ::testing::TestWithParam<KiteMapping> {};

TEST_P(KiteResultMapping, AnglesAndWeight) {
    const KiteMapping m = GetParam();
    const ThetaPhiRssi r = detail::kiteResult(candidateAt(m.az, m.el, m.q), 2.0);
    // Angles are compared exactly because the mapping yields whole degrees; the weight is a
    // product of fractions and needs a tolerance.
    EXPECT_EQ(std::get<0>(r), m.theta);
    EXPECT_EQ(std::get<1>(r), m.phi);
    EXPECT_NEAR(std::get<3>(r), m.weight, 1e-12);
}

// Azimuth 359 gives 180 - 359 + 360 = 181. Elevations below 8 are halved and truncated (7 to 3)
// while 8 stays 8, and those above 61 become 61 at weight 0.3. A ratio of 3 halves the weight
// where 4 leaves it whole, and the two factors multiply: 0.3 * 0.5 = 0.15.
INSTANTIATE_TEST_SUITE_P(
    Cases, KiteResultMapping,
    ::testing::Values(KiteMapping{0, 30, 9, 180, 30, 1}, KiteMapping{181, 30, 9, 359, 30, 1},
                      KiteMapping{359, 30, 9, 181, 30, 1}, KiteMapping{90, 30, 9, 90, 30, 1},
                      KiteMapping{10, 0, 9, 170, 0, 1}, KiteMapping{10, 1, 9, 170, 0, 1},
                      KiteMapping{10, 3, 9, 170, 1, 1}, KiteMapping{10, 5, 9, 170, 2, 1},
                      KiteMapping{10, 7, 9, 170, 3, 1}, KiteMapping{10, 8, 9, 170, 8, 1},
                      KiteMapping{10, 61, 9, 170, 61, 1}, KiteMapping{10, 62, 9, 170, 61, 0.3},
                      KiteMapping{10, 70, 9, 170, 61, 0.3}, KiteMapping{10, 30, 4, 170, 30, 1},
                      KiteMapping{10, 30, 4.000001, 170, 30, 1},
                      KiteMapping{10, 30, 3, 170, 30, 0.5}, KiteMapping{10, 70, 3, 170, 61, 0.15}));

TEST(KiteResultMapping, PeakToMeanAtTheMinimumIsRefused) {
    detail::Candidate c;
    // Exactly the minimum passed below, so the bound is exclusive: a candidate must exceed it to
    // be mapped.
    c.p2m = 2.0;
    EXPECT_EQ(failureOf([&] { detail::kiteResult(c, 2.0); }),
              "packet discard  --finnal_peak2mean too small");
}

}  // namespace
}  // namespace dfe
