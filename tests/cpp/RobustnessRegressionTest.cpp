// Faults found by fuzzing and by the hostile-input suites, one test each, named after what
// they reproduce.
#include <gtest/gtest.h>

#include <cmath>

#include "Beacon.h"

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
