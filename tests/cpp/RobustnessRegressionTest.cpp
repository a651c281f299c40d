// Faults found by fuzzing and by the hostile-input suites, one test each, named after what
// they reproduce.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ScopedCircleTables.h"
#include "calibration/Calibrator.h"
#include "core/Algorithm.h"
#include "core/Constants.h"
#include "simulation/ReportGenerator.h"
#include "simulation/Simulation.h"
#include "simulation/Site.h"
#include "tracking/Beacon.h"

namespace dfe {
namespace {

TEST(RobustnessRegression, DistanceToZeroLengthSegmentIsFinite) {
    // A zone that repeats a vertex has an edge of zero length; the distance to it was 0/0.
    const SegmentDistance d = Point2Segmentline({4, 5}, {1, 1}, {1, 1});
    EXPECT_DOUBLE_EQ(d.distance, 5.0);
    EXPECT_EQ(d.closest.x, 1.0);
    EXPECT_EQ(d.closest.y, 1.0);
}

}  // namespace
}  // namespace dfe

namespace dfe {
namespace {

std::vector<std::vector<double>> builtInRecords() {
    std::vector<std::vector<double>> records;
    for (int i = 0; i < 16; ++i) {
        const double a = i * pi / 8;
        records.push_back({0.065 * std::cos(a), 0.065 * std::sin(a), 0, 0});
    }
    return records;
}

TEST(RobustnessRegression, AntennaRecordNearLargestDoubleIsRefusedAndTablesKept) {
    // A finite coordinate of 1.8e308 passed the finiteness check but overflowed the phase of
    // every steering value, and every later estimate was not-a-number.
    const test_support::ScopedCircleTables keepTables;
    Algorithm engine({Gateway("gw1", "map1", 0, 0, 3)}, 1.2f);
    synth::ReportGenerator gen(3);
    const synth::Report report = gen.circular(synth::CircularSpec::uniform(60, 40, 1500, 5));
    engine.setAntennaPos(builtInRecords());
    const ThetaPhiRssi before = engine.calcAoaCircle(report.data());

    for (const double huge : {std::numeric_limits<double>::max(), -1e308}) {
        auto records = builtInRecords();
        records[13][0] = huge;
        EXPECT_THROW(engine.setAntennaPos(records), std::invalid_argument);
        records = builtInRecords();
        records[5][3] = huge;  // a reference record: every element's difference overflows
        records[12][3] = -huge;
        EXPECT_THROW(engine.setAntennaPos(records), std::invalid_argument);
    }
    EXPECT_EQ(engine.calcAoaCircle(report.data()), before);
}

}  // namespace
}  // namespace dfe

namespace dfe {
namespace {

TEST(RobustnessRegression, CalibrationWithExpectedPointAtTheGatewayIsFinite) {
    // The angle of the expected point from the vertical was acos(0 / 0) when the point
    // coincided with the gateway, and the offset and spread came out not-a-number.
    Algorithm engine({}, 1.2f);
    Calibrator cal(&engine, Gateway("gw1", "map1", 1, 2, 3), {0, 0, 1000}, {});
    cal.addSample({1, 2, 3}, {1.5f, 2, 1});
    cal.addSample({4, 2, 1}, {4, 2.5f, 1});
    for (float v : cal.compute()) EXPECT_TRUE(std::isfinite(v)) << v;
}

TEST(RobustnessRegression, CalibrationOfPointsAcrossTheFloatRangeIsFinite) {
    // -3e38 - 3e38 overflowed the single-precision difference to the gateway and the offset and
    // spread came out not-a-number. Extremes of the float range for points and gateway, with
    // one, two and three pairs (the rotation path) and two motion-sensor readings.
    const float big = 3e38f, max = std::numeric_limits<float>::max();
    const std::vector<Calibrator::Point> points{
        {-big, 0, 0},         {-big, 1, 0}, {max, -max, max}, {-max, max, -max},
        {1e-45f, 0, -1e-45f}, {0, big, 1},  {big, big, 0}};
    Algorithm engine({}, 1.2f);
    for (const Gateway& gw : {Gateway("g", "m", big, 0, 0), Gateway("g", "m", -max, max, 3),
                              Gateway("g", "m", 0, 0, 0)}) {
        for (const Calibrator::Reading reading :
             {Calibrator::Reading{0, 0, 1000}, Calibrator::Reading{30, -20, 60}}) {
            for (std::size_t first = 0; first + 5 < points.size(); ++first) {
                Calibrator cal(&engine, gw, reading, {});
                for (std::size_t k = 0; k < 3; ++k) {
                    cal.addSample(points[first + 2 * k], points[first + 2 * k + 1]);
                    for (float v : cal.compute())
                        EXPECT_TRUE(std::isfinite(v)) << v << " pairs " << k + 1 << " from "
                                                      << first << " gateway x " << gw.x;
                }
            }
        }
    }
}

}  // namespace
}  // namespace dfe

namespace dfe {
namespace {

class RobustLocate : public testing::Test, public site::Simulation {
  protected:
    std::vector<Gateway> corners(float z = 3.5f) {
        return {site::aoaGateway("g1", "m", 0, 0, z), site::aoaGateway("g2", "m", 10, 0, z),
                site::aoaGateway("g3", "m", 0, 10, z), site::aoaGateway("g4", "m", 10, 10, z)};
    }
    Package request(const std::string& gw, double theta, double phi, double rssi, double weight,
                    float hz = 10) {
        return Package("tag", {gw}, {ThetaPhiRssi(theta, phi, rssi, weight)}, nullptr, hz);
    }
};

TEST_F(RobustLocate, NonFiniteMeasurementIsRefusedAndTheTrackIsUntouched) {
    // An infinite strength (or a NaN angle, weight or rate) was taken into the gateway track
    // and came back as the strength of every later position of the tag.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    build(corners());
    advertise("tag", 4, 6, 3);
    Simulation twin;
    twin.build(corners());
    twin.advertise("tag", 4, 6, 3);

    struct Bad {
        const char* gw;
        double theta, phi, rssi, weight;
        float hz;
    };
    const Bad bad[] = {
        {"g1", nan, 40, 900, 3, 10},
        {"g1", 30, inf, 900, 3, 10},
        {"g2", 30, 40, inf, 3, 10},
        {"g2", 30, 40, 900, -inf, 10},
        {"g3", 30, 40, 900, 3, std::numeric_limits<float>::quiet_NaN()},
        {"not-configured", 30, 40, 1e4, 3, 10},  // a level in dBm beyond any amplitude
    };
    for (const Bad& b : bad)
        EXPECT_THROW(engine->locate(request(b.gw, b.theta, b.phi, b.rssi, b.weight, b.hz)),
                     std::invalid_argument);

    const Location after = advertise("tag", 4, 6, 1);
    const Location expected = twin.advertise("tag", 4, 6, 1);
    EXPECT_TRUE(std::isfinite(after.rssi));
    EXPECT_EQ(after.x, expected.x);
    EXPECT_EQ(after.y, expected.y);
    EXPECT_EQ(after.rssi, expected.rssi);
}

TEST_F(RobustLocate, TagsAtTheHeightOfTheLowestGatewayGetFiniteStrengths) {
    // The height correction divides by (lowest gateway height - tag height): zero here.
    build(corners(3.0f), 3.0f);
    const Location l = advertise("tag", 4, 6, 2);
    EXPECT_TRUE(std::isfinite(l.rssi));
    EXPECT_TRUE(std::isfinite(l.x) && std::isfinite(l.y));
}

}  // namespace
}  // namespace dfe

namespace dfe {
namespace {

TEST_F(RobustLocate, HugeFilterWindowReservesNoHugeHistory) {
    // A parameter string may set the window to 2147483647; the strength-distance history of
    // every new track reserved that many doubles (16 GiB) on its first report.
    build({site::rssiGateway("r1", "m", 5, 5, 3), site::rssiGateway("r2", "m", 9, 5, 3)});
    engine->setParams("2147483647 0.2 50");
    for (int k = 0; k < 3; ++k) advertise("tag", 6, 6, 1);
    for (const GatewayData& track : tag("tag").tracks)
        EXPECT_LE(track.distanceHistory.capacity(), 64u);
}

}  // namespace
}  // namespace dfe
