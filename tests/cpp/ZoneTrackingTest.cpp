// Zone tracking through the locate request: the vote over the last reports, the passage rule
// with its bands and decisions, the reported zone one report behind, and the passage hold.
// Tags run on fixed parameters with a window of 1, so every solver point is the newest exact
// bearing solution and the vote window is 5 (the tag's initial rate of 10 per second).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "simulation/Simulation.h"
#include "simulation/Site.h"

namespace dfe {
namespace {

using std::chrono::milliseconds;

ZonePoint corner(double x, double y, bool gate = false, float leave = 0, float enter = 0) {
    return ZonePoint{x, y, 0, gate, enter, leave};
}

std::vector<ZonePoint> square(double x0, double y0, double x1, double y1) {
    return {corner(x0, y0), corner(x1, y0), corner(x1, y1), corner(x0, y1), corner(x0, y0)};
}

class ZoneTracking : public testing::Test, public site::Simulation {
  protected:
    // Reports 100 ms apart from every gateway; returns the last position.
    Location stay(double x, double y, int reports, const int16_t* sensors = nullptr) {
        Location l;
        for (int i = 0; i < reports; ++i) {
            for (const Gateway& g : gateways) hear("tag", g, x, y, &l, 10, sensors);
            clock.advance(milliseconds(100));
        }
        return l;
    }
};

TEST_F(ZoneTracking, VotedIntoAZoneOnTheThirdReportThere) {
    build({site::aoaGateway("g", "m", -2, 2, 4)});
    engine->setParams("1");
    engine->addZone("z", "m", square(0, 0, 4, 4));
    stay(-1, 2, 10);
    ASSERT_EQ(tag().zoneId, "others");
    ASSERT_EQ(tag().zoneWindow, 5);
    const std::vector<std::string> want{"others", "others", "z", "z"};
    for (const std::string& w : want) {
        stay(2, 2, 1);
        EXPECT_EQ(tag().zoneId, w);
    }
}

struct BandCase {
    double x;       // where the tag goes, outside the zone's passage edge at x = 10
    int wantEntry;  // newest vote entry: 0 the zone, -1 none
    double wantSolverX;
};

class PassageBand : public ZoneTracking, public testing::WithParamInterface<BandCase> {};

// Voted into a zone of mode 2, the tag's point lies outside in no zone, nearest to a passage
// edge with a leave band of 2 m; the nearest gateway lies in no zone.
TEST_P(PassageBand, CrossingCountsOnlyBeyondTheBand) {
    build({site::aoaGateway("g", "m", 12, 5, 4)});
    engine->setParams("1");
    engine->addZone(
        "z", "m",
        {corner(0, 0), corner(10, 0, true, 2), corner(10, 10, true), corner(0, 10), corner(0, 0)});
    stay(8, 5, 10);
    ASSERT_EQ(tag().zoneId, "z");
    clock.advance(milliseconds(500));
    stay(GetParam().x, 5, 1);
    EXPECT_EQ(tag().zoneHistory.back(), GetParam().wantEntry);
    EXPECT_NEAR(tag().solverX, GetParam().wantSolverX, 1e-6);
    EXPECT_NEAR(tag().solverY, 5, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Cases, PassageBand,
                         testing::Values(BandCase{13, -1, 13},     // 3 m out: crossed
                                         BandCase{11.5, 0, 10}));  // in the band: held back

struct ExitCase {
    const char* name;
    bool modeOne;  // two strength-only gateways inside make the zone mode 1
    bool still;
    int wantEntry;
};

class OrdinaryEdgeExit : public ZoneTracking, public testing::WithParamInterface<ExitCase> {};

// Leaving across an ordinary edge, 0.3 m out, 2 m from a gate vertex.
TEST_P(OrdinaryEdgeExit, DecisionByModeAndMotion) {
    const ExitCase& c = GetParam();
    std::vector<Gateway> list{site::aoaGateway("g", "m", 12, 8, 4)};
    if (c.modeOne) {
        list.push_back(site::rssiGateway("r1", "m", 2, 2, 3));
        list.push_back(site::rssiGateway("r2", "m", 3, 3, 3));
    }
    build(list);
    gateways.resize(1);  // the strength-only gateways never hear the tag
    engine->setParams("1");
    engine->addZone(
        "z", "m", {corner(0, 0), corner(10, 0), corner(10, 10, true), corner(0, 10), corner(0, 0)});
    ASSERT_EQ(engine->zones()[0].zoneMode, c.modeOne ? 1 : 2);
    const int16_t level[3] = {0, 0, 64};
    const int16_t* sensors = c.still ? level : nullptr;
    stay(8, 8, 100, sensors);
    ASSERT_EQ(tag().staticStatus, c.still ? 1 : 0);
    ASSERT_EQ(tag().zoneId, "z");
    stay(10.3, 8, 1, sensors);
    EXPECT_EQ(tag().zoneHistory.back(), c.wantEntry);
    EXPECT_NEAR(tag().solverX, 10, 1e-6);  // the point is moved onto the edge either way
}

INSTANTIATE_TEST_SUITE_P(Cases, OrdinaryEdgeExit,
                         testing::Values(ExitCase{"ModeTwoMoving", false, false, 0},
                                         ExitCase{"ModeTwoStill", false, true, 0},
                                         ExitCase{"ModeOneMovingNearAGate", true, false, -1},
                                         ExitCase{"ModeOneStill", true, true, 0}),
                         [](const testing::TestParamInfo<ExitCase>& p) { return p.param.name; });

TEST_F(ZoneTracking, ReportedZoneIsThatOfThePreviousOutput) {
    build({site::aoaGateway("g1", "m", 5, 5, 4), site::aoaGateway("g2", "m", 15, 5, 4),
           site::aoaGateway("g3", "m", 10, 0, 4)});
    engine->setParams("3 0.4");
    engine->addZone("A", "m", square(0, 0, 10, 10));
    engine->addZone("B", "m", square(10, 0, 20, 10));
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> step(-0.4, 0.4);
    double x = 8, y = 5;
    double lastX = 0, lastY = 0;
    int checked = 0;
    int results = 0;
    for (int i = 0; i < 600; ++i) {
        x = std::clamp(x + step(rng) + (i < 300 ? 0.05 : -0.05), 1.0, 19.0);
        y = std::clamp(y + step(rng), 1.0, 9.0);
        for (const Gateway& g : gateways) {
            Location l;
            if (!hear("tag", g, x, y, &l)) continue;
            // From the second smoothed result on (the first result is reported unsmoothed).
            if (++results > 2 && tag().updateCount >= 10) {
                std::string want = "others";
                for (const Zone& z : engine->zones()) {
                    if (PointInZone({lastX, lastY}, z)) {
                        want = z.id;
                        break;
                    }
                }
                EXPECT_EQ(l.zoneId, want) << i;
                ++checked;
            }
            lastX = tag().lastX;
            lastY = tag().lastY;
        }
        clock.advance(milliseconds(97));
    }
    EXPECT_GT(checked, 1000);
}

// Zone A (mode 0: a strength-only gateway inside) and zone B share the passage x = 10.
TEST_F(ZoneTracking, OutputIsHeldAtThePassageUntilItReachesIt) {
    build({site::aoaGateway("g", "m", 12, 5, 4), site::rssiGateway("rA", "m", 5, 5, 3)});
    gateways.resize(1);
    engine->setParams("1 0.5");
    engine->addZone(
        "A", "m",
        {corner(0, 0), corner(10, 0, true), corner(10, 10, true), corner(0, 10), corner(0, 0)});
    engine->addZone(
        "B", "m",
        {corner(10, 0), corner(20, 0), corner(20, 10), corner(10, 10, true), corner(10, 0, true)});
    ASSERT_EQ(engine->zones()[0].zoneMode, 0);
    Location l = stay(7, 5, 20);
    ASSERT_NEAR(l.x, 7, 1e-5);
    ASSERT_EQ(l.zoneId, "A");
    clock.advance(milliseconds(500));
    // Drawn halfway to the middle of the passage, (10, 5), per report.
    for (double want : {8.5, 9.25, 9.625, 9.8125, 9.90625}) {
        l = stay(13, 5, 1);
        EXPECT_NEAR(l.x, want, 1e-5);
        EXPECT_NEAR(l.y, 5, 1e-5);
        EXPECT_EQ(l.zoneId, "A");
        EXPECT_TRUE(tag().gateHold);
    }
    // Within 0.1 of the passage: released, the output moves on into B.
    l = stay(13, 5, 1);
    EXPECT_FALSE(tag().gateHold);
    EXPECT_GT(l.x, 10.5);
    EXPECT_EQ(tag().outputPrevZoneId, "A");
    l = stay(13, 5, 1);
    EXPECT_EQ(l.zoneId, "B");
}

TEST_F(ZoneTracking, ZonesOfOtherMapsAreNeverCandidates) {
    build({site::aoaGateway("g", "m", -2, 2, 4)});
    engine->setParams("1");
    engine->addZone("elsewhere", "m2", square(0, 0, 4, 4));
    stay(2, 2, 20);
    EXPECT_EQ(tag().zoneId, "others");
    EXPECT_EQ(tag().zoneCounts.count("elsewhere"), 0u);
}

}  // namespace
}  // namespace dfe
