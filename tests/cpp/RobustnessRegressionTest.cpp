// Faults found by fuzzing and by the hostile-input suites, one test each, named after what
// they reproduce.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Algorithm.h"
#include "Beacon.h"
#include "Calibrator.h"
#include "Constants.h"
#include "ReportGenerator.h"

namespace dfe {
namespace {

TEST(RobustnessRegression, DistanceToZeroLengthSegmentIsFinite) {
    // A zone that repeats a vertex has an edge of zero length; the distance to it was 0/0.
    const SegmentDistance d = Beacon::Point2Segmentline({4, 5}, {1, 1}, {1, 1});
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

}  // namespace
}  // namespace dfe
