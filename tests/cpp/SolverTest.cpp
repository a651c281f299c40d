// The two raw-position solvers: bearing crossings of angle gateways with their selection rules
// and centroid fallback, and the strength-only solutions by zone mode.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "core/Clock.h"
#include "simulation/Site.h"
#include "tracking/Beacon.h"

namespace dfe {
namespace {

using std::chrono::milliseconds;

constexpr double kTagHeight = 1.0;

// A tag fed by gateways one report each, the pipeline's inputs to the solvers set by hand.
class SolverFixture : public testing::Test {
  protected:
    ManualClock clock;
    ScopedClock scoped{clock};
    Beacon b{"tag", kTagHeight, 10, 5, 0.1, 40, {}, 50, 8.0};

    // An angle gateway 3 m above the tag whose filtered floor point is (fx, fy).
    GatewayData& aoa(const std::string& mac, float gx, float gy, double fx, double fy,
                     double amplitude = 1000) {
        const Gateway g = site::aoaGateway(mac, "m", gx, gy, static_cast<float>(kTagHeight + 3));
        b.updateGWData(g, site::measuredDirection(g, fx, fy, kTagHeight), amplitude, 1);
        return b.tracks.front();
    }

    // A strength-only gateway at (gx, gy) reporting the level that means distance d.
    GatewayData& rssi(const std::string& mac, float gx, float gy, double d, int zoneMode = 2,
                      const std::string& zone = "others") {
        Gateway g = site::rssiGateway(mac, "m", gx, gy, 3);
        g.zoneMode = zoneMode;
        g.zoneId = zone;
        b.updateGWData(g, {0, 0}, site::amplitudeOf(-56 - 16 * std::log10(d)), 1);
        return b.tracks.front();
    }

    // Makes the track at `index` the nearest one, as the pipeline does before solving.
    void nearest(int index) {
        auto it = std::next(b.tracks.begin(), index);
        b.nearestIndex = index;
        b.nearestMac = it->gateway().mac;
        b.nearestRssi = it->rssiSmooth;
    }
};

// ---- angle solver ----------------------------------------------------------------------

using AoaSolver = SolverFixture;

TEST_F(AoaSolver, RightAngleCrossingDecides) {
    aoa("g1", 0, 0, 2, 2);
    aoa("g2", 10, 0, 8, 2);
    nearest(0);
    b.locate2D_AOA();
    EXPECT_NEAR(b.solverX, 5, 1e-4);
    EXPECT_NEAR(b.solverY, 5, 1e-4);
}

// A bearing's uncertainty patch at a crossing takes the larger of its filtered angle and the
// angle under which its gateway sees the crossing: every filtered angle below the one seen
// gives the same weights, whatever its tangent.
TEST_F(AoaSolver, PatchTakesTheLargerOfTheBearingAndTheSeenAngle) {
    const auto solveWith = [this](double phiSmooth) {
        b = Beacon{"tag", kTagHeight, 10, 5, 0.1, 40, {}, 50, 8.0};
        aoa("g1", 0, 0, 2, 2);
        aoa("g2", 10, 0, 8, 2.5);
        GatewayData& g3 = aoa("g3", 0, 10, 3, 6);
        g3.phiSmooth = phiSmooth;
        nearest(0);
        b.locate2D_AOA();
        return std::make_pair(b.solverX, b.solverY);
    };
    const auto below = solveWith(0);
    for (const double phi :
         {-179.0, -135.0, -100.0, -90.0, -45.0, 1.0, std::numeric_limits<double>::quiet_NaN()}) {
        const auto got = solveWith(phi);
        EXPECT_EQ(got.first, below.first) << phi;
        EXPECT_EQ(got.second, below.second) << phi;
    }
    // Above the angle seen the filtered angle counts: the weights, and the result, change.
    EXPECT_NE(solveWith(80).first, below.first);
}

TEST_F(AoaSolver, NearlyCollinearBearingsFallBackToWeightedCentroid) {
    const GatewayData& g1 = aoa("g1", 0, 0, 1, 0.1, 2000);
    const GatewayData& g2 = aoa("g2", 10, 0, 9, 0.1, 1000);
    nearest(1);
    b.locate2D_AOA();
    const double w1 = std::pow(2000.0, 4) / g1.errorArea, w2 = std::pow(1000.0, 4) / g2.errorArea;
    EXPECT_NEAR(b.solverX, (w1 * 1 + w2 * 9) / (w1 + w2), 1e-4);
    EXPECT_NEAR(b.solverY, 0.1, 1e-4);
}

TEST_F(AoaSolver, GatewayStraightAboveCountsOnlyInTheCentroid) {
    const GatewayData& g1 = aoa("g1", 0, 0, 0, 0);
    const GatewayData& g2 = aoa("g2", 10, 0, 8, 2);
    nearest(0);
    b.locate2D_AOA();
    const double w1 = 1 / g1.errorArea, w2 = 1 / g2.errorArea;
    EXPECT_NEAR(b.solverX, (w1 * g1.smoothX + w2 * 8) / (w1 + w2), 1e-4);
    EXPECT_NEAR(b.solverY, (w1 * g1.smoothY + w2 * 2) / (w1 + w2), 1e-4);
}

struct BehindCase {
    const char* name;
    double f1x, f1y, f2x, f2y;
};

class AoaBehind : public SolverFixture, public testing::WithParamInterface<BehindCase> {};

// Crossings behind either gateway are rejected: the centroid of the two floor points remains.
TEST_P(AoaBehind, CrossingsBehindAGatewayAreRejected) {
    const BehindCase& c = GetParam();
    const GatewayData& g1 = aoa("g1", 0, 0, c.f1x, c.f1y);
    const GatewayData& g2 = aoa("g2", 10, 0, c.f2x, c.f2y);
    nearest(0);
    b.locate2D_AOA();
    const double w1 = 1 / g1.errorArea, w2 = 1 / g2.errorArea;
    EXPECT_NEAR(b.solverX, (w1 * c.f1x + w2 * c.f2x) / (w1 + w2), 1e-4);
    EXPECT_NEAR(b.solverY, (w1 * c.f1y + w2 * c.f2y) / (w1 + w2), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Cases, AoaBehind,
                         testing::Values(BehindCase{"BehindSecond", 2, 2, 11, -2},
                                         BehindCase{"BehindFirst", -2, -2, 8, 2}),
                         [](const testing::TestParamInfo<BehindCase>& p) { return p.param.name; });

TEST_F(AoaSolver, SlowGatewayTakesPartOnlyWhenNearest) {
    GatewayData& g3 = aoa("g3", 0, 10, 3, 9);
    GatewayData& g1 = aoa("g1", 0, 0, 2, 2);
    GatewayData& g2 = aoa("g2", 10, 0, 8, 2);
    g1.measuredRate = g2.measuredRate = 10;
    g3.measuredRate = 1;
    b.maxGatewayRate = 10;
    nearest(0);  // g2
    b.locate2D_AOA();
    EXPECT_NEAR(b.solverX, 5, 1e-4);
    EXPECT_NEAR(b.solverY, 5, 1e-4);
    b.nearestMac = "g3";
    b.locate2D_AOA();
    EXPECT_GT(std::hypot(b.solverX - 5, b.solverY - 5), 0.3);
}

TEST_F(AoaSolver, WeakAndStaleGatewaysStayOut) {
    aoa("g3", 0, 10, 3, 9, 400);  // below half of the nearest strength
    clock.advance(milliseconds(100));
    aoa("g1", 0, 0, 2, 2);
    aoa("g2", 10, 0, 8, 2);
    nearest(0);
    b.locate2D_AOA();
    EXPECT_NEAR(b.solverX, 5, 1e-4);
    // Strong again, but older than the freshness limit.
    std::next(b.tracks.begin(), 2)->rssiSmooth = 1000;
    b.freshTimeout = 50000;
    b.locate2D_AOA();
    EXPECT_NEAR(b.solverX, 5, 1e-4);
    b.freshTimeout = 5000000;
    b.locate2D_AOA();
    EXPECT_GT(std::hypot(b.solverX - 5, b.solverY - 5), 0.3);
}

TEST_F(AoaSolver, NothingQualifiesGivesNotANumber) {
    aoa("g1", 0, 0, 2, 2, 100);
    b.nearestRssi = 1000;
    b.locate2D_AOA();
    EXPECT_TRUE(std::isnan(b.solverX));
    EXPECT_TRUE(std::isnan(b.solverY));
}

TEST_F(AoaSolver, SteepnessToTheNearestGateway) {
    aoa("far", 20, 0, 18, 0);
    clock.advance(milliseconds(10));
    aoa("below", 0, 0, 1, 0);
    Gateway otherMap = site::aoaGateway("other", "m2", 3, 4, 4);
    b.updateGWData(otherMap, {0, 10}, 1000, 1);
    b.locateMapId = "m";
    b.smoothX = 3;
    b.smoothY = 4;
    EXPECT_NEAR(b.updateMinDisToGatewayHeight(100, 100), 5.0 / 3, 1e-9);
    EXPECT_NEAR(b.minTanToGateway, 5.0 / 3, 1e-9);
    EXPECT_EQ(b.updateMinDisToGatewayHeightGatewayIndex(19, 0), 2);  // "far" at index 2
    EXPECT_EQ(b.updateMinDisToGatewayHeightGatewayIndex(1, 0), 1);
    b.locateMapId = "none";
    EXPECT_EQ(b.updateMinDisToGatewayHeight(0, 0), 1000000);
    EXPECT_EQ(b.updateMinDisToGatewayHeightGatewayIndex(1, 0), 0);
}

// steepestGateways screens the tracks with a rough distance and takes the exact one only near the
// minimum: it must return exactly what the two full loops return. Gateways and points on a
// half-metre lattice make exact ties (the first track must win) and points right under a
// gateway (the full loops run); others are anywhere.
TEST(SteepestGateways, EqualsTheFullLoops) {
    ManualClock clock;
    ScopedClock scoped{clock};
    std::mt19937 rng(2026);
    const auto lattice = [&] { return 0.5 * static_cast<double>(rng() % 21); };
    const auto anywhere = [&] { return std::uniform_real_distribution<double>(0, 10)(rng); };
    int ties = 0;
    for (int trial = 0; trial < 400; ++trial) {
        Beacon b{"tag", kTagHeight, 10, 5, 0.1, 40, {}, 50, 8.0};
        const int gateways = 1 + static_cast<int>(rng() % 24);
        const bool onLattice = rng() % 4 != 0;
        for (int g = 0; g < gateways; ++g) {
            const auto gx = static_cast<float>(onLattice ? lattice() : anywhere());
            const auto gy = static_cast<float>(onLattice ? lattice() : anywhere());
            const float gz = rng() % 8 == 0 ? 0.5f : static_cast<float>(3 + rng() % 2);
            const std::string map = rng() % 6 == 0 ? "other" : "m";
            const Gateway gw = rng() % 7 == 0
                                   ? site::rssiGateway("g" + std::to_string(g), map, gx, gy, gz)
                                   : site::aoaGateway("g" + std::to_string(g), map, gx, gy, gz);
            b.updateGWData(gw, {0, 10}, 1000, 1);
            clock.advance(milliseconds(rng() % 3 == 0 ? 3000 : 10));
        }
        b.locateMapId = "m";
        b.freshTimeout = 5000000;
        for (int point = 0; point < 20; ++point) {
            b.smoothX = onLattice ? lattice() : anywhere();
            b.smoothY = onLattice ? lattice() : anywhere();
            const double x = onLattice ? lattice() : anywhere();
            const double y = onLattice ? lattice() : anywhere();
            const double ratio = b.updateMinDisToGatewayHeight(x, y);
            const int index = b.updateMinDisToGatewayHeightGatewayIndex(x, y);
            b.minTanToGateway = -1;
            const Beacon::Steepest s = b.steepestGateways(x, y);
            ASSERT_EQ(std::memcmp(&s.ratio, &ratio, sizeof ratio), 0) << trial << " " << point;
            ASSERT_EQ(std::memcmp(&b.minTanToGateway, &ratio, sizeof ratio), 0);
            ASSERT_EQ(s.index, index) << trial << " " << point;
            // Ties: another qualifying track at exactly the winner's distance.
            int k = 0, equal = 0;
            for (const GatewayData& t : b.tracks) {
                if (k++ != index && t.gateway().isAoa() && t.gateway().mapId == "m" &&
                    t.gateway().z > kTagHeight &&
                    std::hypot(x - t.gateway().x, y - t.gateway().y) /
                            (t.gateway().z - kTagHeight) ==
                        std::hypot(x - std::next(b.tracks.begin(), index)->gateway().x,
                                   y - std::next(b.tracks.begin(), index)->gateway().y) /
                            (std::next(b.tracks.begin(), index)->gateway().z - kTagHeight))
                    ++equal;
            }
            if (equal > 0) ++ties;
        }
    }
    EXPECT_GT(ties, 100);  // the lattice gave ties to settle
}

// ---- strength solver ------------------------------------------------------------------------

using RssiSolver = SolverFixture;

TEST_F(RssiSolver, LeastSquaresInModeTwo) {
    rssi("r1", 0, 0, std::sqrt(50.0));
    rssi("r2", 10, 0, std::sqrt(50.0));
    rssi("r3", 0, 10, std::sqrt(50.0));
    nearest(0);
    b.locate2D_RSSI();
    EXPECT_NEAR(b.solverX, 5, 1e-9);
    EXPECT_NEAR(b.solverY, 5, 1e-9);
}

TEST_F(RssiSolver, LeastSquaresRecoversAKnownPosition) {
    const double tx = 3.5, ty = 6.25;
    const float at[5][2] = {{0, 0}, {12, 0}, {0, 9}, {12, 9}, {6, 4}};
    for (int i = 0; i < 5; ++i)
        rssi("r" + std::to_string(i), at[i][0], at[i][1], std::hypot(at[i][0] - tx, at[i][1] - ty));
    b.rssiRatio = 0;
    nearest(2);
    b.locate2D_RSSI();
    EXPECT_NEAR(b.solverX, tx, 1e-9);
    EXPECT_NEAR(b.solverY, ty, 1e-9);
}

TEST_F(RssiSolver, CollinearGatewaysGiveNoFinitePosition) {
    rssi("r1", 0, 0, 5);
    rssi("r2", 10, 0, 5);
    rssi("r3", 20, 0, 12);
    b.rssiRatio = 0;
    nearest(0);
    b.locate2D_RSSI();
    EXPECT_FALSE(std::isfinite(b.solverX) && std::isfinite(b.solverY));
}

struct CentroidCase {
    double d1, d2;
    double wantX;
};

class RssiCentroid : public SolverFixture, public testing::WithParamInterface<CentroidCase> {};

TEST_P(RssiCentroid, ModeOneWeightedCentroid) {
    rssi("r2", 10, 0, GetParam().d2, 1, "z");
    rssi("r1", 0, 0, GetParam().d1, 1, "z");
    b.rssiRatio = 0;  // both take part whatever their strengths
    nearest(0);
    b.locate2D_RSSI();
    EXPECT_NEAR(b.solverX, GetParam().wantX, 1e-9);
    EXPECT_NEAR(b.solverY, 0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Cases, RssiCentroid,
                         testing::Values(
                             // Weights 1 and 0.25: (0, 0) holds 0.8 of the total, counted 4 times.
                             CentroidCase{1, 4, 2.5 / 4.25},
                             // Weights 0.5 and 1/3: a share of 0.6, plain centroid.
                             CentroidCase{2, 3, 4}));

TEST_F(RssiSolver, ModeZeroIsTheNearestGateway) {
    rssi("r1", 0, 0, 3, 0, "z");
    rssi("r2", 7, 8, 1, 0, "z");
    nearest(0);
    b.locate2D_RSSI();
    EXPECT_EQ(b.solverX, 7);
    EXPECT_EQ(b.solverY, 8);
}

TEST_F(RssiSolver, OtherZoneOrModeNeverTakesPart) {
    rssi("inOtherZone", 0, 10, std::sqrt(50.0), 2, "z2");
    rssi("otherMode", 0, 10, std::sqrt(50.0), 1, "z1");
    rssi("r1", 0, 0, std::sqrt(50.0), 2, "z1");
    rssi("r2", 10, 0, std::sqrt(50.0), 2, "z1");
    b.rssiRatio = 0;
    nearest(0);
    b.locate2D_RSSI();
    // Two gateways of zone z1 and mode 2: the weighted centroid of equal weights.
    EXPECT_NEAR(b.solverX, 5, 1e-9);
    EXPECT_NEAR(b.solverY, 0, 1e-9);
}

TEST_F(RssiSolver, SingleOrNoQualifyingGateway) {
    rssi("r1", 4, 5, 2);
    nearest(0);
    b.locate2D_RSSI();
    EXPECT_EQ(b.solverX, 4);
    // A nearest gateway of neither kind in mode 2 leaves no reference gateway.
    Gateway unknown;
    unknown.mac = "unknown";
    unknown.zoneMode = 2;
    unknown.zoneId = "zX";
    b.updateGWData(unknown, {0, 0}, 1000, 1);
    nearest(0);
    b.locate2D_RSSI();
    EXPECT_TRUE(std::isnan(b.solverX));
}

}  // namespace
}  // namespace dfe
