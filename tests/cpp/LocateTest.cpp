// End to end through the engine's locate request, on simulated time: convergence from exact
// bearings, strength-only zones, the first fix and floor changes, the jump filter, still tags,
// tags on fixed parameters, and the request's own conversions and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Algorithm.h"
#include "core/Clock.h"
#include "simulation/Simulation.h"
#include "simulation/Site.h"

namespace dfe {
namespace {

using std::chrono::milliseconds;

constexpr double kTagZ = site::Simulation::kTagZ;

// An engine on simulated time and a tag moved around by the test.
class Locating : public testing::Test, public site::Simulation {};

std::vector<Gateway> roomCorners(float size = 10, float z = 3.5) {
    std::vector<Gateway> list{
        site::aoaGateway("g1", "m", 0, 0, z), site::aoaGateway("g2", "m", size, 0, z),
        site::aoaGateway("g3", "m", 0, size, z), site::aoaGateway("g4", "m", size, size, z)};
    // Arrays mounted in different orientations.
    list[1].rotation = 30;
    list[2].azimuth = 90;
    list[2].elevation = 4;
    list[3].rotation = 200;
    list[3].azimuth = 315;
    return list;
}

// ---- angle gateways: convergence --------------------------------------------------------------

struct Spot {
    double x, y;
};

class AngleConvergence : public Locating, public testing::WithParamInterface<Spot> {};

TEST_P(AngleConvergence, StillTagIsFoundAndAMovedOneConverges) {
    build(roomCorners());
    const Spot s = GetParam();
    const Location first = advertise("tag", s.x, s.y, 2);
    EXPECT_EQ(first.mapId, "m");
    EXPECT_EQ(first.locate_type, "AOA");
    EXPECT_NEAR(first.x, s.x, 0.01);
    EXPECT_NEAR(first.y, s.y, 0.01);
    EXPECT_FLOAT_EQ(first.z, static_cast<float>(kTagZ));
    // Moved by 3 m: the smoothed output gets there.
    const Location moved = advertise("tag", s.x + 3 * (s.x < 5 ? 1 : -1), s.y, 60);
    EXPECT_NEAR(moved.x, s.x + 3 * (s.x < 5 ? 1 : -1), 0.02);
    EXPECT_NEAR(moved.y, s.y, 0.02);
}

INSTANTIATE_TEST_SUITE_P(Spots, AngleConvergence,
                         testing::Values(Spot{5, 5}, Spot{2.5, 7.5}, Spot{8, 1.5}, Spot{6.3, 4.1},
                                         Spot{1.2, 1.7}));

// ---- strength-only gateways by zone mode ---------------------------------------------------

struct ModeSite {
    const char* name;
    std::vector<Spot> rssiGateways;
    bool zone;  // the gateways stand in a registered zone
    Spot tag;
    int wantMode;
    Spot want;
};

class StrengthZones : public Locating, public testing::WithParamInterface<ModeSite> {};

TEST_P(StrengthZones, PositionByZoneMode) {
    const ModeSite& c = GetParam();
    std::vector<Gateway> list;
    for (std::size_t i = 0; i < c.rssiGateways.size(); ++i)
        list.push_back(site::rssiGateway("r" + std::to_string(i), "m",
                                         static_cast<float>(c.rssiGateways[i].x),
                                         static_cast<float>(c.rssiGateways[i].y), 3));
    build(list);
    if (c.zone) {
        std::vector<ZonePoint> square{{-1, -1, 0, false, 0, 0},
                                      {11, -1, 0, false, 0, 0},
                                      {11, 11, 0, false, 0, 0},
                                      {-1, 11, 0, false, 0, 0},
                                      {-1, -1, 0, false, 0, 0}};
        engine->addZone("z", "m", square);
    }
    EXPECT_EQ(engine->gateways.at("r0").zoneMode, c.wantMode);
    const Location l = advertise("tag", c.tag.x, c.tag.y, 3);
    EXPECT_NEAR(l.x, c.want.x, 1e-4);
    EXPECT_NEAR(l.y, c.want.y, 1e-4);
    EXPECT_EQ(l.mapId, "m");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StrengthZones,
    testing::Values(
        // One gateway in the zone: its own position.
        ModeSite{"ModeZero", {{3, 3}}, true, {4, 4}, 0, {3, 3}},
        // Two: the weighted centroid, which on their line is the tag's position.
        ModeSite{"ModeOne", {{2, 5}, {8, 5}}, true, {4.2, 5}, 1, {4.2, 5}},
        // Spread out, in a zone or in none: trilateration.
        ModeSite{"ModeTwo", {{0, 0}, {10, 0}, {0, 10}, {10, 10}}, true, {4, 6}, 2, {4, 6}},
        ModeSite{"NoZone", {{0, 0}, {10, 0}, {0, 10}}, false, {5, 4}, 2, {5, 4}}),
    [](const testing::TestParamInfo<ModeSite>& p) { return p.param.name; });

// ---- map decision -------------------------------------------------------------------------

TEST_F(Locating, FirstFixAfterFiveStrongReports) {
    build({site::aoaGateway("g1", "m", 0, 0, 4)});
    Location l;
    for (int i = 1; i <= 4; ++i) {
        EXPECT_FALSE(hear("tag", gateways[0], 1, 2, &l)) << i;
        EXPECT_EQ(lastError, "dst floor rssi too low");
    }
    EXPECT_TRUE(hear("tag", gateways[0], 1, 2, &l));
    EXPECT_NEAR(l.x, 1, 1e-4);
    EXPECT_NEAR(l.y, 2, 1e-4);
    // Reports of at most -80 dBm never count.
    const Direction d = site::measuredDirection(gateways[0], 1, 2, kTagZ);
    for (int i = 0; i < 8; ++i) {
        Package weak("weak", {"g1"}, {ThetaPhiRssi{d.theta, d.phi, site::amplitudeOf(-80), 1}},
                     nullptr, 10);
        clock.advance(milliseconds(100));
        EXPECT_THROW(engine->locate(weak), std::runtime_error);
        EXPECT_EQ(tag("weak").initialLockCount, 0);
    }
}

TEST_F(Locating, EqualStrengthsStillGetAFirstFix) {
    // Two gateways hearing the tag exactly equally: the reporting one ties with the nearest.
    build({site::aoaGateway("g1", "m", 0, 0, 4), site::aoaGateway("g2", "m", 10, 0, 4)});
    int produced = 0;
    const Location l = advertise("tag", 5, 3, 1, 10, nullptr, &produced);
    EXPECT_GT(produced, 10) << lastError;
    EXPECT_NEAR(l.x, 5, 1e-4);
    EXPECT_NEAR(l.y, 3, 1e-4);
}

TEST_F(Locating, OfTiedGatewaysTheReportingOneDecidesTheMap) {
    // Two gateways on two maps hear the tag exactly equally. The first fix falls to the
    // gateway whose report completes the evidence, on that gateway's own map: its evidence
    // never commits the other gateway's map.
    build({site::aoaGateway("gA", "A", 0, 0, 4), site::aoaGateway("gB", "B", 10, 0, 4)});
    for (int round = 0; round < 3; ++round) {
        for (std::size_t first = 0; first < 2; ++first) {
            const std::string mac = "tag" + std::to_string(round) + std::to_string(first);
            Location l;
            std::size_t k = first;
            bool fixed = false;
            for (int i = 0; i < 10 && !fixed; ++i, k = 1 - k) {
                fixed = hear(mac, gateways[k], 5, 3, &l);
                if (fixed) {
                    EXPECT_EQ(l.mapId, gateways[k].mapId) << mac;
                    EXPECT_EQ(tag(mac).nearestMac, gateways[k].mac) << mac;
                }
            }
            EXPECT_TRUE(fixed) << mac << ": " << lastError;
        }
    }
}

TEST_F(Locating, MapSwitchModeFixesAtOnce) {
    build({site::aoaGateway("g1", "m", 0, 0, 4)});
    engine->setMapSwitchParams(1);
    Location l;
    EXPECT_TRUE(hear("tag", gateways[0], 1, 2, &l));
    EXPECT_EQ(l.mapId, "m");
}

struct FloorCase {
    float hz;
    int mapSwitchMode;
    int failuresBeforeSwitch;
};

class FloorChange : public Locating, public testing::WithParamInterface<FloorCase> {};

// A tag located on map A is then heard only by the gateway of map B, far away.
TEST_P(FloorChange, NeedsMoreThanThreeTimesTheRateInEvidence) {
    const FloorCase& c = GetParam();
    build({site::aoaGateway("gA", "A", 0, 0, 4), site::aoaGateway("gB", "B", 30, 0, 4)});
    Location l;
    for (int i = 0; i < 5; ++i) hear("tag", gateways[0], 1, 1, &l, c.hz);
    ASSERT_EQ(l.mapId, "A");
    tag().setMapSwitchParams(c.mapSwitchMode);
    clock.advance(milliseconds(5100));  // gA's track goes stale
    int failures = 0;
    while (!hear("tag", gateways[1], 30, 1, &l, c.hz)) {
        EXPECT_EQ(lastError, "dst floor rssi too low");
        EXPECT_EQ(tag().mapSwitchCount, failures + 1);
        ++failures;
        ASSERT_LT(failures, 100);
        clock.advance(milliseconds(100));
    }
    EXPECT_EQ(failures, c.failuresBeforeSwitch);
    EXPECT_EQ(l.mapId, "B");
    EXPECT_EQ(tag().mapSwitchCount, 0);
    EXPECT_EQ(tag().locateMapId, "B");
}

INSTANTIATE_TEST_SUITE_P(Cases, FloorChange,
                         testing::Values(FloorCase{10, 0, 30},  // accepted on the 31st
                                         FloorCase{10.7f, 0, 30},
                                         FloorCase{0.5f, 0, 6},  // a rate below 1 counts as 2
                                         FloorCase{3, 0, 9}, FloorCase{10, 1, 0}));

struct StrictFloorCase {
    const char* map;
    double level;
    bool located;
};

class StrictFloors : public Locating, public testing::WithParamInterface<StrictFloorCase> {};

TEST_P(StrictFloors, NeedALevelAboveMinus60) {
    const StrictFloorCase& c = GetParam();
    build({site::aoaGateway("g1", c.map, 0, 0, 4)});
    engine->setMapSwitchParams(1);
    const Direction d = site::measuredDirection(gateways[0], 1, 1, kTagZ);
    Package p("tag", {"g1"}, {ThetaPhiRssi{d.theta, d.phi, site::amplitudeOf(c.level), 1}}, nullptr,
              10);
    if (c.located) {
        EXPECT_EQ(engine->locate(p).at(0).mapId, c.map);
    } else {
        try {
            engine->locate(p);
            FAIL() << "expected a failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "low rssi in floor");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StrictFloors,
                         testing::Values(StrictFloorCase{"rfRT3NddI", -60, false},
                                         StrictFloorCase{"4nN-QIV4H", -61, false},
                                         StrictFloorCase{"NNHRvCYcj", -59, true},
                                         StrictFloorCase{"ordinary", -70, true}));

// ---- filters and motion ---------------------------------------------------------------------

struct JumpCase {
    bool jumpFilter;
};

class JumpFilter : public Locating, public testing::WithParamInterface<JumpCase> {};

TEST_P(JumpFilter, LargeJumpResetsTheMediansAndIsReportedUnsmoothed) {
    build({site::aoaGateway("g1", "m", 0, 0, 4), site::aoaGateway("g2", "m", 10, 0, 4)});
    engine->setParams("1");  // tracks and medians look at the newest value only
    if (GetParam().jumpFilter) engine->setJumpParams(1, 2);
    Location before = advertise("tag", 3, 3, 2);
    ASSERT_NEAR(before.x, 3, 1e-4);
    double largestStep = 0;
    bool resetSeen = false;
    for (int k = 0; k < 20; ++k) {
        for (const Gateway& g : gateways) {
            Location l;
            ASSERT_TRUE(hear("tag", g, 7, 6, &l)) << lastError;
            const double step = std::hypot(l.x - before.x, l.y - before.y);
            if (step > largestStep) largestStep = step;
            if (step > 2) {
                // Reported as solved, and the medians start again.
                EXPECT_EQ(tag().xSolverHistory.size(), 0u);
                EXPECT_NEAR(l.x, tag().solverX, 1e-5);
                resetSeen = true;
            }
            before = l;
        }
        clock.advance(milliseconds(98));
    }
    EXPECT_EQ(resetSeen, GetParam().jumpFilter);
    if (!GetParam().jumpFilter) {
        EXPECT_LT(largestStep, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JumpFilter, testing::Values(JumpCase{true}, JumpCase{false}));

TEST_F(Locating, StillTagsBarelyMove) {
    build({site::aoaGateway("g1", "m", 0, 0, 4), site::aoaGateway("g2", "m", 10, 0, 4)});
    const int16_t still[3] = {0, 0, 64};
    advertise("tag", 4, 4, 25, 10, still);  // 500 readings at 20 per second
    ASSERT_EQ(tag().staticStatus, 1);
    ASSERT_NEAR(tag().gsensorRate, 20, 1e-6);
    const auto maxStep = [&](double seconds) {
        double largest = 0;
        Location before = tag().lastLocation;
        for (int k = 0; k < static_cast<int>(seconds * 10); ++k) {
            for (const Gateway& g : gateways) {
                Location l;
                EXPECT_TRUE(hear("tag", g, 6, 4, &l, 10, still));
                const double step = std::hypot(l.x - before.x, l.y - before.y) /
                                    std::hypot(6.0 - before.x, 4.0 - before.y);
                largest = std::max(largest, step);
                before = l;
            }
            clock.advance(milliseconds(98));
        }
        return largest;
    };
    // Still: at most 0.001 of the way per report; still for over 30 s: at most 0.00001.
    EXPECT_LE(maxStep(6), 0.001 * 1.0001);
    EXPECT_GT(tag().staticCount, 600);
    EXPECT_LE(maxStep(2), 0.00001 * 1.01);
    // Without motion readings the tag counts as moving and follows at once.
    Location l;
    hear("tag", gateways[0], 6, 4, &l);
    EXPECT_EQ(tag().staticStatus, 0);
    const Location moving = advertise("tag", 6, 4, 30);
    EXPECT_NEAR(moving.x, 6, 0.05);
}

// ---- fixed parameters -------------------------------------------------------------------

struct FixedCase {
    const char* name;
    const char* engineParams;  // setParams text, or null
    const char* tagParams;     // per-tag text, or null
};

class FixedParameters : public Locating, public testing::WithParamInterface<FixedCase> {};

// Tracks of such tags never measure their report rate; the tag must still be located and
// follow its movements.
TEST_P(FixedParameters, TagsAreLocatedAndFollowMovement) {
    build(roomCorners());
    if (GetParam().engineParams) engine->setParams(GetParam().engineParams);
    if (GetParam().tagParams) engine->setBeaconParams("tag", 1, GetParam().tagParams);
    int produced = 0;
    const Location l = advertise("tag", 3, 6, 3, 10, nullptr, &produced);
    EXPECT_GT(produced, 100) << lastError;
    EXPECT_NEAR(l.x, 3, 0.01);
    EXPECT_TRUE(tag().beaconParamsFlag);
    for (const GatewayData& t : tag().tracks) EXPECT_EQ(t.measuredRate, 0);
    const Location moved = advertise("tag", 6, 6, 60);
    EXPECT_NEAR(moved.x, 6, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, FixedParameters,
    testing::Values(FixedCase{"OneValue", "5", nullptr}, FixedCase{"TwoValues", "5 0.2", nullptr},
                    FixedCase{"ThreeValues", "--window 5 --alpha 0.2 --history 50", nullptr},
                    FixedCase{"FourValues", "5 0.2 50 1", nullptr},
                    FixedCase{"FiveValues", "5 0.2 50 1 8", nullptr},
                    FixedCase{"PerTag", nullptr, "7 0.3"}),
    [](const testing::TestParamInfo<FixedCase>& p) { return p.param.name; });

// A gateway that stops hearing the tag keeps its last strength. With a freshness limit, tags
// on fixed parameters stop counting it once it has been silent for longer than the limit:
// the nearest choice and the solver move on to the gateway still hearing the tag.
struct FreshnessCase {
    const char* name;
    const char* engineParams;
    const char* tagParams;  // per-tag text, or null
    double limit;           // seconds; 0: none set
    const char* nearest;    // nearest gateway after the first one fell silent
};

class FreshnessLimit : public Locating, public testing::WithParamInterface<FreshnessCase> {};

TEST_P(FreshnessLimit, SilentGatewayStopsCountingOnlyWithTheLimit) {
    const FreshnessCase& c = GetParam();
    build({site::aoaGateway("g1", "m", 0, 0, 3.5), site::aoaGateway("g2", "m", 10, 0, 3.5)});
    if (c.limit > 0) engine->setFreshnessLimit(c.limit);
    engine->setParams(c.engineParams);
    if (c.tagParams) engine->setBeaconParams("tag", 1, c.tagParams);
    advertise("tag", 1, 1, 2);
    ASSERT_EQ(tag().nearestMac, "g1");
    EXPECT_EQ(tag().freshTimeout, c.limit > 0 ? c.limit * 1000000 : 5000000);
    // Only g2 hears the tag, now at (6, 1), for 1.5 s.
    for (int k = 0; k < 15; ++k) {
        clock.advance(milliseconds(100));
        hear("tag", gateways[1], 6, 1);
    }
    EXPECT_EQ(tag().nearestMac, c.nearest);
    if (c.limit > 0) {
        // g2's bearing alone places the tag.
        EXPECT_NEAR(tag().solverX, 6, 0.01);
        EXPECT_NEAR(tag().solverY, 1, 0.01);
    } else {
        // The silent g1's old bearing still pulls the solution away.
        EXPECT_GT(std::abs(tag().solverX - 6), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreshnessLimit,
    testing::Values(FreshnessCase{"NoLimit", "3 0.5", nullptr, 0, "g1"},
                    FreshnessCase{"Limit", "3 0.5", nullptr, 1, "g2"},
                    FreshnessCase{"LimitForATagsOwnParameters", "", "3 0.5", 1, "g2"}),
    [](const testing::TestParamInfo<FreshnessCase>& p) { return p.param.name; });

TEST_F(Locating, FreshnessLimitIsCheckedAndLeavesRateTunedTagsAlone) {
    build({site::aoaGateway("g1", "m", 0, 0, 3.5)});
    engine->setFreshnessLimit(2);
    engine->setParams("3 0.5");
    const double nan = std::nan("");
    for (double bad : {0.0, -1.0, 3600.5, nan, std::numeric_limits<double>::infinity()}) {
        try {
            engine->setFreshnessLimit(bad);
            ADD_FAILURE() << bad << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(),
                         "freshness must be a number of seconds above 0 and at most 3600");
        }
        EXPECT_EQ(engine->paramsText, "3 0.5");
        EXPECT_EQ(engine->freshnessLimit, 2);
        EXPECT_EQ(engine->filterWindow, 3);
    }
    engine->setParams("4");  // new filter parameters keep the limit
    EXPECT_EQ(engine->freshnessLimit, 2);
    // Tags whose smoothing follows their report rate keep the freshness that sets.
    engine->setFreshnessLimit(0.5);
    engine->setParams("");
    advertise("tag", 1, 1, 2);
    EXPECT_FALSE(tag().beaconParamsFlag);
    EXPECT_EQ(tag().freshTimeout, 5000000);
}

// ---- mixed kinds, the sanity line ------------------------------------------------------------

TEST_F(Locating, ReportOfTheOtherKindKeepsThePreviousPosition) {
    build({site::rssiGateway("r1", "m", 5, 5, 3), site::aoaGateway("a1", "m", 0, 0, 4)});
    engine->setMapSwitchParams(1);
    Location l;
    ASSERT_TRUE(hear("tag", gateways[0], 5.5, 5, &l));
    ASSERT_NEAR(l.x, 5, 1e-5);
    tag().snapPending = true;
    tag().snapX = 1;
    // The angle gateway hears the tag far weaker than the strength gateway.
    const Direction d = site::measuredDirection(gateways[1], 9, 9, kTagZ);
    Package p("tag", {"a1"}, {ThetaPhiRssi{d.theta, d.phi, site::amplitudeOf(-75), 1}}, nullptr,
              10);
    const Location again = engine->locate(p).at(0);
    EXPECT_EQ(again.x, l.x);
    EXPECT_EQ(again.y, l.y);
    EXPECT_FALSE(tag().snapPending);
    EXPECT_EQ(tag().tracks.front().gateway().mac, "a1");
}

TEST_F(Locating, PositionOnAnAxisWritesTheErrorLineAndStays) {
    build({site::aoaGateway("g1", "m", 0, 0, 4)});
    engine->setMapSwitchParams(1);
    testing::internal::CaptureStdout();
    Location l;
    ASSERT_TRUE(hear("tag", gateways[0], 2, 0, &l));  // on the x axis: y is exactly 0
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "++++++++error+++++++ alpha: 0.1, ratio: 1, x: 2, y: 0\n");
    EXPECT_NEAR(l.x, 2, 1e-5);
    EXPECT_EQ(l.y, 0);
}

// ---- the request -----------------------------------------------------------------------------

TEST_F(Locating, EmptyRequestChangesNothing) {
    build({site::aoaGateway("g1", "m", 0, 0, 4)});
    Package noGateway("tag", {}, {ThetaPhiRssi{0, 0, 1000, 1}}, nullptr, 10);
    Package noMeasurement("tag", {"g1"}, {}, nullptr, 10);
    EXPECT_THROW(engine->locate(noGateway), std::invalid_argument);
    EXPECT_THROW(engine->locate(noMeasurement), std::invalid_argument);
    EXPECT_TRUE(engine->beacons.empty());
}

TEST_F(Locating, OnlyTheFirstGatewayOfARequestIsFed) {
    build({site::aoaGateway("g1", "m", 0, 0, 4), site::aoaGateway("g2", "m", 10, 0, 4)});
    Package p("tag", {"g1", "g2", "g3"},
              {ThetaPhiRssi{10, 20, 1000, 1}, ThetaPhiRssi{30, 20, 1000, 1}}, nullptr, 10);
    EXPECT_THROW(engine->locate(p), std::runtime_error);
    ASSERT_EQ(tag().tracks.size(), 1u);
    EXPECT_EQ(tag().tracks.front().gateway().mac, "g1");
    // A second request reuses the tag and only updates its rate.
    Package q("tag", {"g1"}, {ThetaPhiRssi{10, 20, 1000, 1}}, nullptr, 4);
    EXPECT_THROW(engine->locate(q), std::runtime_error);
    EXPECT_EQ(engine->beacons.size(), 1u);
    EXPECT_EQ(tag().tracks.front().xHistory.size(), 2u);
    EXPECT_EQ(tag().hz, 4);
}

TEST_F(Locating, UnknownGatewayIsTreatedAsOneOfNoKind) {
    build({site::aoaGateway("g1", "m", 0, 0, 4)});
    Package p("tag", {"nobody"}, {ThetaPhiRssi{0, 0, -60, 1}}, nullptr, 10);
    EXPECT_THROW(engine->locate(p), std::runtime_error);
    EXPECT_EQ(engine->gateways.count("nobody"), 0u);
    EXPECT_EQ(engine->gateways.size(), 1u);
    const Gateway& used = tag().tracks.front().gateway();
    EXPECT_EQ(used.mac, "");
    EXPECT_EQ(used.zoneMode, 0);
    EXPECT_EQ(used.zoneId, "");
    // Converted from dBm, then corrected for the height 0 against the smallest height 4 with
    // tags at 1: ((0 - 1) / (4 - 1) - 1) * 0.3 + 1 = 0.6.
    EXPECT_NEAR(tag().tracks.front().rssi, 0.6 * site::amplitudeOf(-60), 1e-9);
}

// Outcome of one request: the position, or the failure's message.
struct Outcome {
    Location location;
    std::string error;
};

Outcome locateOn(Algorithm& engine, const Package& p) {
    try {
        return {engine.locate(p).at(0), ""};
    } catch (const std::exception& e) {
        return {Location(), e.what()};
    }
}

// Requests from ever new unknown gateway identifiers, interleaved with the tag's configured
// gateways, give exactly the results of requests that all name one unknown identifier, and
// the gateway registry keeps its configured entries only.
TEST(UnknownGateways, ManyIdentifiersActAsOneAndRegisterNothing) {
    site::Simulation s;  // its clock drives both engines
    s.build(roomCorners());
    Algorithm one(s.gateways, static_cast<float>(kTagZ));
    for (Algorithm* e : {s.engine.get(), &one}) e->setMapSwitchParams(1);
    testing::internal::CaptureStdout();  // the default gateway stands on the axes
    const auto same = [](const Outcome& a, const Outcome& b) {
        EXPECT_EQ(a.error, b.error);
        EXPECT_EQ(a.location.x, b.location.x);
        EXPECT_EQ(a.location.y, b.location.y);
        EXPECT_EQ(a.location.mapId, b.location.mapId);
        EXPECT_EQ(a.location.zoneId, b.location.zoneId);
    };
    for (int k = 0; k < 300; ++k) {
        for (const Gateway& g : s.gateways) {
            s.clock.advance(milliseconds(20));
            const std::unique_ptr<Package> p = site::report("tag", g, 4, 6, kTagZ, 10);
            same(locateOn(*s.engine, *p), locateOn(one, *p));
        }
        // At -40 dBm the unknown gateway is often the strongest the tag hears.
        s.clock.advance(milliseconds(20));
        const ThetaPhiRssi heard{0, 0, k % 3 == 0 ? -40 : -80, 1};
        const Package stranger("tag", {"stranger-" + std::to_string(k)}, {heard}, nullptr, 10);
        const Package always("tag", {"stranger"}, {heard}, nullptr, 10);
        same(locateOn(*s.engine, stranger), locateOn(one, always));
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.engine->gateways.size(), 4u);
    // Every unknown identifier fed the one track of the default gateway.
    ASSERT_EQ(s.tag().tracks.size(), 5u);
    std::size_t defaultTracks = 0;
    for (const GatewayData& t : s.tag().tracks) defaultTracks += t.gateway().mac.empty();
    EXPECT_EQ(defaultTracks, 1u);
}

// Queries naming tags, gateways, groups and reference beacons that were never registered
// answer without adding anything to any registry.
TEST(UnknownIdentifiers, QueriesRegisterNothing) {
    site::Simulation s;
    s.build(roomCorners());
    s.engine->setMapSwitchParams(1);
    s.engine->addStaticBeacon(StaticBeacon("ref", "m", 1, 1, 1, -50));
    s.engine->addBeaconsGroup(BeaconsGroup("cart", {"tag"}, {0}, {0}, {0}));
    s.advertise("tag", 5, 5, 2);
    const auto sizes = [&] {
        const Algorithm& e = *s.engine;
        return std::vector<std::size_t>{
            e.gateways.size(),      e.beacons.size(),
            e.beaconsGroups.size(), e.beaconGroupOf.size(),
            e.staticBeacons.size(), e.beaconHeights.size(),
            e.beaconParams.size(),  e.registeredZones().firstById.size(),
            s.tag().tracks.size()};
    };
    const std::vector<std::size_t> before = sizes();
    for (int k = 0; k < 50; ++k) {
        const std::string id = "unknown-" + std::to_string(k);
        std::string group;
        s.engine->locate_beacons_group(id, group);
        s.engine->locate_beacons_group("tag", group);
        s.engine->updateStaticBeaconScanRes(id, "ref", -10);
        s.engine->updateStaticBeaconScanRes("tag", id, -10);
        s.engine->setBeaconHeight(id, 2);
        Location somewhere(1, 2, 0, -60, id, id);
        EXPECT_EQ(s.engine->getNearestGateway(somewhere), "");
    }
    EXPECT_EQ(sizes(), before);
}

// A track copies its gateway's configuration when it is made: later zone registrations reach
// the tracks made after them only. Tracks made from one configuration share one copy.
TEST_F(Locating, TracksKeepTheGatewayAsItWasWhenTheyWereMade) {
    build({site::rssiGateway("r1", "m", 5, 5, 3)});
    engine->setMapSwitchParams(1);
    ASSERT_TRUE(hear("early", gateways[0], 5, 5));
    ASSERT_TRUE(hear("early-too", gateways[0], 5, 5));
    std::vector<ZonePoint> square{{0, 0, 0, false, 0, 0},
                                  {10, 0, 0, false, 0, 0},
                                  {10, 10, 0, false, 0, 0},
                                  {0, 10, 0, false, 0, 0},
                                  {0, 0, 0, false, 0, 0}};
    engine->addZone("z", "m", square);
    ASSERT_TRUE(hear("early", gateways[0], 5, 5));
    ASSERT_TRUE(hear("late", gateways[0], 5, 5));
    const Gateway& early = tag("early").tracks.front().gateway();
    const Gateway& late = tag("late").tracks.front().gateway();
    EXPECT_EQ(early.zoneId, "others");
    EXPECT_EQ(early.zoneMode, 2);
    EXPECT_EQ(late.zoneId, "z");
    EXPECT_EQ(late.zoneMode, 0);
    EXPECT_EQ(&tag("early-too").tracks.front().gateway(), &early);
}

struct StrengthCase {
    const char* name;
    Gateway gateway;
    float minHeightGatewayZ;  // another gateway, fixing the smallest height
    double reported;
    double wantAmplitude;
};

class StrengthConversion : public Locating, public testing::WithParamInterface<StrengthCase> {};

TEST_P(StrengthConversion, AmplitudeHandedToTheTrack) {
    const StrengthCase& c = GetParam();
    Gateway low = site::aoaGateway("low", "m", 50, 50, c.minHeightGatewayZ);
    build({c.gateway, low});
    Package p("tag", {c.gateway.mac}, {ThetaPhiRssi{0, 10, c.reported, 1}}, nullptr, 10);
    try {
        engine->locate(p);
    } catch (const std::runtime_error&) {
    }
    EXPECT_NEAR(tag().tracks.front().rssi, c.wantAmplitude, 1e-9 * c.wantAmplitude);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrengthConversion,
    testing::Values(
        StrengthCase{"AngleAmplitudeAsIs", site::aoaGateway("a", "m", 0, 0, 3), 3, 700, 700},
        StrengthCase{"StrengthLevelInDbm", site::rssiGateway("r", "m", 0, 0, 3), 3, -62,
                     std::pow(10.0, 58.0 / 20)},
        // Smallest height 3, tags at 1, this gateway at 5: ((4 / 2) - 1) * 0.3 + 1 = 1.3.
        StrengthCase{"HeightCorrection", site::aoaGateway("a", "m", 0, 0, 5), 3, 1000, 1300},
        // No gateway with a positive height below 100: no correction.
        StrengthCase{"NoHeightCorrection", site::aoaGateway("a", "m", 0, 0, 120), 0, 1000, 1000},
        StrengthCase{"GainOfSix", site::aoaGateway("02:00:00:00:00:01", "m", 0, 0, 3), 3, 100, 600},
        StrengthCase{"GainOfOnePointFour", site::rssiGateway("02:00:00:00:00:06", "m", 0, 0, 3), 3,
                     -60, 1.4 * 1000}),
    [](const testing::TestParamInfo<StrengthCase>& p) { return p.param.name; });

TEST_F(Locating, NewTagsTakeTheSettingsOfTheirTime) {
    build({site::aoaGateway("g1", "m", 0, 0, 4)});
    engine->setBeaconParams("aa:bb", 2.5f, "9 0.4");
    engine->setJumpParams(1, 3);
    engine->setGsensorParams(2, 0.25f, 4, 2);
    engine->setMapSwitchParams(1);
    engine->setSmoothLevel(2);
    Location l;
    hear("aabb", gateways[0], 1, 1, &l);
    hear("plain", gateways[0], 1, 1, &l);
    hear("aa:bb", gateways[0], 1, 1, &l);
    const Beacon& own = tag("aabb");
    EXPECT_EQ(own.height, 2.5);
    EXPECT_EQ(own.filterWindow, 9);
    EXPECT_TRUE(own.beaconParamsFlag);
    EXPECT_EQ(own.beaconDelay, 1.5);
    const Beacon& plain = tag("plain");
    EXPECT_EQ(plain.height, kTagZ);
    EXPECT_FALSE(plain.beaconParamsFlag);
    EXPECT_EQ(plain.beaconDelay, 1.6);
    EXPECT_EQ(plain.jumpThreshold, 3);
    EXPECT_EQ(plain.gsensorMode, 2);
    EXPECT_EQ(plain.mapSwitchMode, 1);
    // The key lost its colons: a tag that carries them gets nothing of its own.
    EXPECT_FALSE(tag("aa:bb").beaconParamsFlag);
    // Later settings do not reach existing tags.
    engine->setJumpParams(1, 7);
    hear("plain", gateways[0], 1, 1, &l);
    EXPECT_EQ(tag("plain").jumpThreshold, 3);
}

TEST_F(Locating, SmoothLevelsOutsideTheTableAreClamped) {
    build({site::aoaGateway("g1", "m", 0, 0, 4)});
    engine->setSmoothLevel(0);
    hear("low", gateways[0], 1, 1, nullptr);
    engine->setSmoothLevel(42);
    hear("high", gateways[0], 1, 1, nullptr);
    EXPECT_EQ(tag("low").beaconDelay, 1.0);
    EXPECT_EQ(tag("high").beaconDelay, 20.0);
}

TEST_F(Locating, MalformedPerTagStringFailsEveryCreation) {
    build({site::aoaGateway("g1", "m", 0, 0, 4)});
    engine->setBeaconParams("tag", 1, "x");
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(hear("tag", gateways[0], 1, 1, nullptr));
        EXPECT_EQ(lastError, "stoi");
    }
    EXPECT_TRUE(engine->beacons.empty());
}

TEST_F(Locating, RefusedParameterStringsLeaveTagsLocated) {
    // A window of 0 or less, once accepted, made every later request of the tags fail.
    build(roomCorners());
    for (const char* text : {"-1 0.5", "0 0", "0x10 0.5"}) {
        EXPECT_THROW(engine->setParams(text), std::invalid_argument) << text;
        EXPECT_THROW(engine->setBeaconParams("tag", 1, text), std::invalid_argument) << text;
    }
    int produced = 0;
    const Location l = advertise("tag", 3, 6, 3, 10, nullptr, &produced);
    EXPECT_GT(produced, 100) << lastError;
    EXPECT_NEAR(l.x, 3, 0.05);
    EXPECT_NEAR(l.y, 6, 0.05);
}

TEST_F(Locating, HeightOfKnownTagsOnly) {
    build({site::aoaGateway("g1", "m", 0, 0, 4)});
    hear("tag", gateways[0], 1, 1, nullptr);
    engine->setBeaconHeight("tag", 0.5f);
    engine->setBeaconHeight("later", 0.5f);
    EXPECT_EQ(tag().height, 0.5);
    hear("later", gateways[0], 1, 1, nullptr);
    EXPECT_EQ(tag("later").height, kTagZ);
    EXPECT_TRUE(engine->beaconHeights.empty());
}

TEST(NearestGateway, OnTheLocationsMapFirstOnTies) {
    Algorithm engine({site::aoaGateway("a", "m", 0, 0, 3), site::aoaGateway("b", "m", 4, 0, 3),
                      site::aoaGateway("c", "m", 4, 0, 3), site::aoaGateway("d", "other", 2, 0, 3)},
                     1);
    EXPECT_EQ(engine.getNearestGateway(Location(1, 0, 0, 0, "m", "others")), "a");
    EXPECT_EQ(engine.getNearestGateway(Location(2, 0, 0, 0, "m", "others")), "a");
    EXPECT_EQ(engine.getNearestGateway(Location(3.5, 0, 0, 0, "m", "others")), "b");
    EXPECT_EQ(engine.getNearestGateway(Location(2, 0, 0, 0, "nowhere", "others")), "");
    // Farther than 10000 m from every gateway: none.
    EXPECT_EQ(engine.getNearestGateway(Location(20000, 0, 0, 0, "m", "others")), "");
}

TEST(PrintThetaPhi, DirectionLine) {
    testing::internal::CaptureStdout();
    Algorithm::printThetaPhi(Location(0, -2, 1, 0, "m", "z"), "tag",
                             site::aoaGateway("g", "m", 0, 0, 3));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[ThetaPhi] gateway mac: g beacon mac : tag theta: 270 phi  : 45\n");
}

}  // namespace
}  // namespace dfe
