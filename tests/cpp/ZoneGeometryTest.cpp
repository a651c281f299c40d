// Zone geometry (segment and ray intersection, point-to-segment distance, point-in-zone) and
// zone registration with gateway tagging and the zone mode.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/Algorithm.h"
#include "simulation/Site.h"
#include "tracking/Beacon.h"

namespace dfe {
namespace {

Zone polygon(std::vector<PlanePoint> corners) {
    Zone z;
    z.id = "z";
    z.mapId = "m";
    for (const PlanePoint& c : corners) z.points.push_back(ZonePoint{c.x, c.y, 0, false, 0, 0});
    return z;
}

std::vector<ZonePoint> square(double x0, double y0, double x1, double y1) {
    return polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}).points;
}

// ---- segment and ray intersection ------------------------------------------------------------

struct IntersectionCase {
    const char* name;
    PlanePoint p1, p2, q1, q2;
    double wantT, wantAngle;
    PlanePoint wantPoint;
};

class Intersection : public testing::TestWithParam<IntersectionCase> {};

TEST_P(Intersection, Segments) {
    const IntersectionCase& c = GetParam();
    const SegmentCrossing r = SegmentlineIntersection(c.p1, c.p2, c.q1, c.q2);
    EXPECT_NEAR(r.t, c.wantT, 1e-12);
    EXPECT_NEAR(r.angle, c.wantAngle, 1e-9);
    EXPECT_NEAR(r.point.x, c.wantPoint.x, 1e-12);
    EXPECT_NEAR(r.point.y, c.wantPoint.y, 1e-12);
}

constexpr double kRightAngle = 90 * 57.29746936176985 / (180 / 3.1415926535897931);

INSTANTIATE_TEST_SUITE_P(
    Cases, Intersection,
    testing::Values(
        IntersectionCase{"Crossing", {0, 0}, {2, 2}, {0, 2}, {2, 0}, 0.5, kRightAngle, {1, 1}},
        IntersectionCase{"Parallel", {0, 0}, {1, 0}, {0, 1}, {3, 1}, 0, 0, {0, 0}},
        IntersectionCase{"AntiParallel", {0, 0}, {1, 0}, {3, 1}, {0, 1}, 0, 0, {0, 0}},
        IntersectionCase{"ZeroLength", {0, 0}, {0, 0}, {0, 2}, {2, 0}, 0, 0, {0, 0}},
        // The lines meet at (2, 2), beyond the first segment: t is kept, no crossing.
        IntersectionCase{"BeyondFirst", {0, 0}, {1, 1}, {0, 4}, {4, 0}, 2, 0, {0, 0}},
        // Within the first segment but beyond the second.
        IntersectionCase{"BeyondSecond", {0, 0}, {4, 4}, {0, 4}, {1, 3}, 0.5, 0, {0, 0}},
        // Touching at an end point counts.
        IntersectionCase{"AtEndPoint", {0, 0}, {1, 0}, {1, -1}, {1, 1}, 1, kRightAngle, {1, 0}}),
    [](const testing::TestParamInfo<IntersectionCase>& c) { return c.param.name; });

TEST(Intersection, RaysHaveNoFarEnd) {
    const RayCrossing r = calcIntersection({0, 0}, {1, 1}, {0, 4}, {1, 3});
    EXPECT_NEAR(r.angle, kRightAngle, 1e-9);
    EXPECT_NEAR(r.point.x, 2, 1e-12);
    EXPECT_NEAR(r.point.y, 2, 1e-12);
    // Behind the first ray's origin, or behind the second's.
    EXPECT_EQ(calcIntersection({0, 0}, {-1, -1}, {0, 4}, {1, 3}).angle, 0);
    EXPECT_EQ(calcIntersection({0, 0}, {1, 1}, {0, 4}, {-1, 5}).angle, 0);
    EXPECT_EQ(calcIntersection({0, 0}, {1, 0}, {0, 1}, {5, 1}).angle, 0);
}

TEST(Intersection, NearlyParallelNeverGivesNotANumber) {
    // Directions equal up to rounding: the cosine may round above 1.
    for (double k = 1; k < 200; k += 0.7) {
        const SegmentCrossing r =
            SegmentlineIntersection({0, 0}, {0.1 * k, 0.3 * k}, {1, 0}, {1 + 0.1, 0.3});
        EXPECT_FALSE(std::isnan(r.angle)) << k;
    }
}

TEST(PointToSegment, ClosestPointAndDistance) {
    SegmentDistance d = Point2Segmentline({1, 2}, {0, 0}, {4, 0});
    EXPECT_DOUBLE_EQ(d.distance, 2);
    EXPECT_DOUBLE_EQ(d.closest.x, 1);
    d = Point2Segmentline({-3, 4}, {0, 0}, {4, 0});  // before a
    EXPECT_DOUBLE_EQ(d.distance, 5);
    EXPECT_DOUBLE_EQ(d.closest.x, 0);
    d = Point2Segmentline({7, -4}, {0, 0}, {4, 0});  // beyond b
    EXPECT_DOUBLE_EQ(d.distance, 5);
    EXPECT_DOUBLE_EQ(d.closest.x, 4);
}

TEST(PointToSegment, ZeroLengthSegmentIsItsPoint) {
    // A polygon that lists a vertex twice in a row has such an edge.
    const SegmentDistance d = Point2Segmentline({3, 4}, {0, 0}, {0, 0});
    EXPECT_DOUBLE_EQ(d.distance, 5);
    EXPECT_DOUBLE_EQ(d.closest.x, 0);
    EXPECT_DOUBLE_EQ(d.closest.y, 0);
}

// ---- point in zone -------------------------------------------------------------------------

struct InZoneCase {
    const char* name;
    std::vector<PlanePoint> corners;
    PlanePoint p;
    bool inside;
};

class InZone : public testing::TestWithParam<InZoneCase> {};

TEST_P(InZone, RayCount) {
    EXPECT_EQ(PointInZone(GetParam().p, polygon(GetParam().corners)), GetParam().inside);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InZone,
    testing::Values(
        // The edge from the last vertex back to the first is not tested.
        InZoneCase{"OpenSquare", {{4, 4}, {0, 4}, {0, 0}, {4, 0}}, {2, 1}, false},
        InZoneCase{"ClosedSquare", {{4, 4}, {0, 4}, {0, 0}, {4, 0}, {4, 4}}, {2, 1}, true},
        InZoneCase{"Outside", {{4, 4}, {0, 4}, {0, 0}, {4, 0}, {4, 4}}, {5, 1}, false},
        InZoneCase{"OnEdge", {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}}, {4, 1}, true},
        InZoneCase{"OnLowerEdge", {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}}, {2, 0}, true},
        InZoneCase{"AtVertex", {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}}, {0, 4}, true},
        // Rays through a vertex: passing through counts once, touching a tip not at all.
        InZoneCase{"RayThroughCorner", {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}}, {2, 2}, true},
        InZoneCase{"RayThroughTwoCorners", {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}}, {1, 1}, true},
        InZoneCase{"RayTouchesTip", {{0, 0}, {6, 0}, {6, 6}, {0, 0}}, {-1, -1}, false},
        InZoneCase{"RayTouchesNotchTip",
                   {{0, 0}, {12, 0}, {12, 12}, {7, 12}, {6, 6}, {5, 12}, {0, 12}, {0, 0}},
                   {2, 2},
                   true},
        InZoneCase{"TwoVertices", {{0, 0}, {4, 4}}, {1, 1}, false},
        InZoneCase{"SingleVertex", {{1, 1}}, {1, 1}, false},
        // An L shape: its notch is outside.
        InZoneCase{
            "LShapeArm", {{0, 0}, {6, 0}, {6, 2}, {2, 2}, {2, 6}, {0, 6}, {0, 0}}, {1, 5}, true},
        InZoneCase{"LShapeNotch",
                   {{0, 0}, {6, 0}, {6, 2}, {2, 2}, {2, 6}, {0, 6}, {0, 0}},
                   {4, 4},
                   false}),
    [](const testing::TestParamInfo<InZoneCase>& c) { return c.param.name; });

// ---- zone registration -------------------------------------------------------------------------

struct ModeCase {
    const char* name;
    std::vector<PlanePoint> rssiGateways;
    int mode;
};

class ZoneMode : public testing::TestWithParam<ModeCase> {};

TEST_P(ZoneMode, FromStrengthGatewaysInside) {
    std::vector<Gateway> list;
    int i = 0;
    for (const PlanePoint& p : GetParam().rssiGateways)
        list.push_back(site::rssiGateway("r" + std::to_string(i++), "m", static_cast<float>(p.x),
                                         static_cast<float>(p.y), 3));
    Algorithm engine(list, 1.2f);
    engine.addZone("z1", "m", square(-1, -1, 30, 30));
    EXPECT_EQ(engine.zones().at(0).zoneMode, GetParam().mode);
    EXPECT_EQ(engine.registeredZones().firstNamed("z1")->zoneMode, GetParam().mode);
    for (const Gateway& g : list) {
        EXPECT_EQ(engine.gateways.at(g.mac).zoneMode, GetParam().mode);
        EXPECT_EQ(engine.gateways.at(g.mac).zoneId, "z1");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZoneMode,
    testing::Values(ModeCase{"None", {}, 2}, ModeCase{"One", {{5, 5}}, 0},
                    ModeCase{"Two", {{0, 0}, {20, 20}}, 1},
                    // The third direction deviates by a sine of about 0.05.
                    ModeCase{"NearlyOnALine", {{0, 0}, {10, 0}, {20, 1}}, 1},
                    ModeCase{"SpreadOut", {{0, 0}, {10, 0}, {0, 10}}, 2},
                    ModeCase{"FourOnALine", {{0, 0}, {10, 0}, {20, 0}, {5, 0.1}}, 1}),
    [](const testing::TestParamInfo<ModeCase>& c) { return c.param.name; });

TEST(AddZone, TagsGatewaysOfItsMapOnly) {
    std::vector<Gateway> list{
        site::aoaGateway("a-in", "m", 1, 1, 3), site::aoaGateway("a-out", "m", 9, 9, 3),
        site::rssiGateway("r-in", "m", 2, 2, 3), site::rssiGateway("r-other-map", "m2", 2, 2, 3),
        Gateway("untyped", "m", 2, 2, 3)};
    Algorithm engine(list, 1.2f);
    engine.addZone("z1", "m", square(0, 0, 4, 4));
    // Angle gateways: zone in both the list and the map, mode untouched.
    EXPECT_EQ(engine.gatewayList[0].zoneId, "z1");
    EXPECT_EQ(engine.gateways.at("a-in").zoneId, "z1");
    EXPECT_EQ(engine.gateways.at("a-in").zoneMode, 2);
    EXPECT_EQ(engine.gateways.at("a-out").zoneId, "others");
    // Strength-only gateways: zone and mode in the map only.
    EXPECT_EQ(engine.gateways.at("r-in").zoneId, "z1");
    EXPECT_EQ(engine.gateways.at("r-in").zoneMode, 0);
    EXPECT_EQ(engine.gatewayList[2].zoneId, "others");
    EXPECT_EQ(engine.gateways.at("r-other-map").zoneId, "others");
    EXPECT_EQ(engine.gateways.at("untyped").zoneId, "others");
    EXPECT_EQ(engine.zones().at(0).zoneMode, 0);
}

TEST(AddZone, RepeatedIdKeepsTheFirstInTheMap) {
    Algorithm engine({}, 1.2f);
    engine.addZone("z1", "m", square(0, 0, 4, 4));
    testing::internal::CaptureStdout();
    engine.addZone("z1", "m2", square(0, 0, 8, 8));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "alreay have this zone\n");
    ASSERT_EQ(engine.zones().size(), 2u);
    EXPECT_EQ(engine.zones()[1].mapId, "m2");
    EXPECT_EQ(engine.registeredZones().firstNamed("z1")->mapId, "m");
}

TEST(AddZone, LastZoneWinsForAGatewayInSeveral) {
    Algorithm engine({site::rssiGateway("r", "m", 2, 2, 3)}, 1.2f);
    engine.addZone("big", "m", square(0, 0, 10, 10));
    engine.addZone("small", "m", square(1, 1, 3, 3));
    EXPECT_EQ(engine.gateways.at("r").zoneId, "small");
}

}  // namespace
}  // namespace dfe
