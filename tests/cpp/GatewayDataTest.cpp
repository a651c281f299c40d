// Per-gateway track: calibration into the site frame, rate-driven tuning, the two report paths
// with the speed gate and history bounds, and the window filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "simulation/Site.h"
#include "tracking/GatewayData.h"

namespace dfe {
namespace {

using std::chrono::milliseconds;

GatewayData aoaTrack(float x = 0, float y = 0, float z = 3, int window = 5) {
    return GatewayData(site::aoaGateway("g1", "m1", x, y, z), "tag", 0.0, window, 0.1);
}

GatewayData rssiTrack(int window = 5) {
    return GatewayData(site::rssiGateway("r1", "m1", 4, 5, 3), "tag", 0.0, window, 0.1);
}

// ---- calibration -------------------------------------------------------------------------

struct CalibrationCase {
    float rotation, elevation, azimuth;
    double theta, phi;
    double wantTheta, wantPhi;
};

class Calibration : public testing::TestWithParam<CalibrationCase> {};

TEST_P(Calibration, TurnsIntoSiteFrame) {
    const CalibrationCase& c = GetParam();
    Gateway g = site::aoaGateway("g", "m", 0, 0, 3);
    g.rotation = c.rotation;
    g.elevation = c.elevation;
    g.azimuth = c.azimuth;
    const GatewayData track(g, "tag", 0, 5, 0.1);
    const Direction d = track.calibrate({c.theta, c.phi});
    // The engine's value of pi keeps round trips through radians within about 1e-5 degrees.
    EXPECT_NEAR(d.theta, c.wantTheta, 1e-4);
    EXPECT_NEAR(d.phi, c.wantPhi, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Calibration,
    testing::Values(
        // Orientation zero leaves directions unchanged for 0 < phi <= 65.
        CalibrationCase{0, 0, 0, 10, 20, 10, 20}, CalibrationCase{0, 0, 0, 359.5, 65, 359.5, 65},
        CalibrationCase{0, 0, 0, 180, 0.5, 180, 0.5}, CalibrationCase{0, 0, 0, 270, 45, 270, 45},
        // Steeper than 65 degrees is limited; straight down has azimuth 0.
        CalibrationCase{0, 0, 0, 100, 80, 100, 65}, CalibrationCase{0, 0, 0, 123, 0, 0, 0},
        // The array-frame azimuth wraps before the tilt: 350 + 30 -> 20.
        CalibrationCase{30, 0, 0, 350, 40, 20, 40},
        // The map azimuth is added and wrapped.
        CalibrationCase{0, 0, 300, 90, 30, 30, 30},
        // A tilt of 10 degrees about x turns a bearing straight down towards +y (theta 90).
        CalibrationCase{0, 10, 0, 0, 0, 90, 10}));

TEST(Calibration, InvertsTheGeneratorForRandomOrientations) {
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> angle(0, 360), tilt(0, 20), pos(-4, 4);
    int checked = 0;
    for (int i = 0; i < 200; ++i) {
        Gateway g = site::aoaGateway("g", "m", 0, 0, 4);
        g.rotation = static_cast<float>(angle(rng));
        g.elevation = static_cast<float>(tilt(rng));
        g.azimuth = static_cast<float>(angle(rng));
        const double x = pos(rng), y = pos(rng);
        const Direction want = site::siteDirection(g, x, y, 1);
        if (want.phi > 64 || want.phi < 1) continue;
        ++checked;
        const Direction got =
            GatewayData(g, "tag", 1, 5, 0.1).calibrate(site::measuredDirection(g, x, y, 1));
        EXPECT_NEAR(std::remainder(got.theta - want.theta, 360.0), 0, 1e-4) << i;
        EXPECT_NEAR(got.phi, want.phi, 1e-4) << i;
    }
    EXPECT_GT(checked, 100);
}

TEST(Calibration, ArrayToSiteKeepsSteepAngles) {
    EXPECT_NEAR(arrayToSite({40, 80}, 0, 0, 0).phi, 80, 1e-6);
}

TEST(Xyz2tp, DirectionOfVector) {
    EXPECT_NEAR(xyz2tp(1, 1, 0).theta, 45, 1e-5);
    EXPECT_NEAR(xyz2tp(1, 1, 0).phi, 90, 1e-5);
    EXPECT_NEAR(xyz2tp(0, -2, 2).theta, 270, 1e-5);
    EXPECT_NEAR(xyz2tp(0, -2, 2).phi, 45, 1e-5);
    EXPECT_EQ(xyz2tp(0, 0, 5).theta, 0);
}

// ---- rate-driven tuning -------------------------------------------------------------------

struct TuningCase {
    double hz, gwDelay;
    int startWindow;
    int wantWindow;
    double wantAlpha;
};

class Tuning : public testing::TestWithParam<TuningCase> {};

// Eleven reports 100 ms apart: the eleventh closes a one-second interval at r = 10.
TEST_P(Tuning, RetunesFromMeasuredRate) {
    const TuningCase& c = GetParam();
    ManualClock clock;
    ScopedClock scoped(clock);
    GatewayData track = aoaTrack(0, 0, 3, c.startWindow);
    track.setGWDelay(c.gwDelay);
    for (int i = 0; i < 10; ++i) {
        track.autoGWFilterParams(c.hz);
        clock.advance(milliseconds(100));
        EXPECT_EQ(track.measuredRate, 0);
    }
    track.autoGWFilterParams(c.hz);
    EXPECT_NEAR(track.measuredRate, 10, 1e-9);
    EXPECT_EQ(track.filterWindow, c.wantWindow);
    EXPECT_NEAR(track.alpha, c.wantAlpha, 1e-4);
    EXPECT_EQ(track.rateCount, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Tuning,
    testing::Values(
        // n = trunc(0.9 * 4 / 0.9 + 0.5) = 4; f = 3.
        TuningCase{10, 0.5, 5, 4, 1 - std::pow(0.1, 1.0 / 3)},
        // No nominal rate: the window stays, or becomes 3 when below 4.
        TuningCase{0, 0.5, 7, 7, 1 - std::pow(0.1, 1.0 / 3)},
        TuningCase{0, 0.5, 2, 3, 1 - std::pow(0.1, 1.0 / 3)},
        // A nominal rate far below the measured one gives a negative n: window 3.
        TuningCase{1, 1.0, 5, 3, 1 - std::pow(0.1, 1.0 / 6)},
        // f = 0 counts as 1: alpha 0.9.
        TuningCase{20, 0.1, 5, 3, 0.9}));

TEST(Tuning, NextIntervalStartsAtTheFollowingReport) {
    ManualClock clock;
    ScopedClock scoped(clock);
    GatewayData track = aoaTrack();
    for (int i = 0; i < 11; ++i) {
        track.autoGWFilterParams(0);
        clock.advance(milliseconds(100));
    }
    // Reports now come every 50 ms: 41 reports span the next two seconds.
    clock.advance(milliseconds(900));
    for (int i = 0; i < 41; ++i) {
        track.autoGWFilterParams(0);
        clock.advance(milliseconds(50));
    }
    EXPECT_NEAR(track.measuredRate, 20, 1e-9);
}

// ---- report paths -------------------------------------------------------------------------

TEST(AngleReport, FloorPointUnderTheBearing) {
    ManualClock clock;
    ScopedClock scoped(clock);
    GatewayData track = aoaTrack(1, 2, 4);
    track.setGWBeaconHeight(1);
    track.updatePosition({90, 45}, 1000, 1);  // 3 m below, 45 degrees, towards +y
    EXPECT_NEAR(track.x, 1, 1e-9);
    EXPECT_NEAR(track.y, 5, 1e-9);
    EXPECT_EQ(track.positionHeight, 1);
    EXPECT_EQ(track.lastTime, clock.current());
    track.averageSmooth();
    EXPECT_NEAR(track.smoothX, 1, 1e-9);
    EXPECT_NEAR(track.smoothY, 5, 1e-9);
    EXPECT_EQ(track.rssiSmooth, 1000);
}

TEST(AngleReport, SpeedGateRejectsImplausibleJumps) {
    ManualClock clock;
    ScopedClock scoped(clock);
    GatewayData track = aoaTrack(0, 0, 3);
    track.updatePosition({0, 45}, 1000, 1);  // floor point (3, 0)
    track.averageSmooth();
    // 100 ms later at (3, 10): 100 m/s, rejected; the latest fields still change.
    clock.advance(milliseconds(100));
    const Direction far = site::siteDirection(track.gateway(), 3, 10, 0);
    track.updatePosition(far, 2000, 1);
    EXPECT_EQ(track.xHistory.size(), 1u);
    EXPECT_EQ(track.rssiHistory.front(), 1000);
    EXPECT_NEAR(track.y, 10, 1e-6);
    EXPECT_EQ(track.lastTime, clock.current());
    // A second after the accepted report: 10 m/s, accepted.
    clock.advance(milliseconds(900));
    track.updatePosition(far, 2000, 1);
    EXPECT_EQ(track.xHistory.size(), 2u);
    EXPECT_NEAR(track.yHistory.front(), 10, 1e-6);
}

TEST(AngleReport, HistoriesKeepFifteenNewestFirst) {
    ManualClock clock;
    ScopedClock scoped(clock);
    GatewayData track = aoaTrack();
    for (int i = 0; i < 20; ++i) {
        track.updatePosition({0, 10}, 100 + i, 1);
        track.averageSmooth();
        clock.advance(milliseconds(100));
    }
    EXPECT_EQ(track.xHistory.size(), 15u);
    EXPECT_EQ(track.thetaHistory().size(), 15u);
    EXPECT_EQ(track.timeHistory.size(), 15u);
    EXPECT_EQ(track.distanceHistory.size(), 15u);
    EXPECT_EQ(track.rssiHistory.front(), 119);
    EXPECT_EQ(track.rssiHistory[14], 105);
    // The window of 5 sees 115..119: median 117.
    EXPECT_EQ(track.rssiSmooth, 117);
}

// Copies of a track own their histories: feeding one leaves the other as it was, whether the
// angle histories were held at the time of the copy or not.
TEST(TrackCopies, OwnTheirHistories) {
    ManualClock clock;
    ScopedClock scoped(clock);
    GatewayData angle = aoaTrack();
    angle.updatePosition({10, 20}, 1000, 0.5);
    GatewayData strength = rssiTrack();
    strength.updateDistance(1000);
    strength.medianDistance();  // the speed gate then measures from the gateway's position
    GatewayData angleCopy = angle;
    GatewayData strengthCopy(strength);
    strengthCopy = strength;
    clock.advance(milliseconds(100));
    angleCopy.updatePosition({12, 21}, 900, 0.7);
    strengthCopy.updatePosition({12, 21}, 900, 0.7);
    EXPECT_EQ(angle.thetaHistory().size(), 1u);
    EXPECT_EQ(angle.weightHistory().front(), 0.5);
    EXPECT_EQ(angleCopy.thetaHistory().size(), 2u);
    EXPECT_EQ(angleCopy.weightHistory().front(), 0.7);
    EXPECT_TRUE(strength.thetaHistory().empty());
    EXPECT_EQ(strengthCopy.phiHistory().size(), 1u);
    angle = strength;
    EXPECT_TRUE(angle.thetaHistory().empty());
    EXPECT_EQ(angle.gateway().mac, "r1");
    EXPECT_EQ(angleCopy.gateway().mac, "g1");
    EXPECT_EQ(angleCopy.beaconMac(), "tag");
}

// A track fed by both report kinds (an unconfigured identifier standing for a configured
// gateway of the default record) keeps both paths' histories consistent.
TEST(TrackCopies, BothReportKindsOnOneTrack) {
    ManualClock clock;
    ScopedClock scoped(clock);
    GatewayData track = rssiTrack();
    track.updateDistance(site::amplitudeOf(-56));
    track.medianDistance();
    clock.advance(milliseconds(100));
    track.updatePosition({0, 10}, 1000, 1);
    testing::internal::CaptureStdout();
    track.averageSmooth();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[weighedAverageFilter]  numssize:2 weightssize:1"), std::string::npos);
    EXPECT_EQ(track.timeHistory.size(), 2u);
    EXPECT_EQ(track.thetaHistory().size(), 1u);
    EXPECT_EQ(track.distanceHistory.size(), 2u);
    EXPECT_EQ(track.thetaSmooth, 0);
    // Two positions against one weight: the mismatch is reported and the newest is used.
    EXPECT_EQ(track.smoothX, track.xHistory.front());
}

TEST(StrengthReport, GatewayPositionAndWindowBoundedDistances) {
    ManualClock clock;
    ScopedClock scoped(clock);
    GatewayData track = rssiTrack(4);
    for (int i = 0; i < 20; ++i) {
        track.updateDistance(site::amplitudeOf(-56 - i));
        track.medianDistance();
        clock.advance(milliseconds(100));
    }
    EXPECT_EQ(track.smoothX, 4);
    EXPECT_EQ(track.smoothY, 5);
    EXPECT_EQ(track.distanceHistory.size(), 4u);
    EXPECT_EQ(track.xHistory.size(), 15u);
    // Window of the four newest (-72..-75 dBm); the median is the upper middle, -74 dBm.
    EXPECT_NEAR(track.distanceSmooth, std::pow(10.0, 18.0 / 16.0), 1e-9);
}

TEST(StrengthReport, ZeroWindowFailsAsAnEmptyMedian) {
    GatewayData track = rssiTrack(0);
    track.updateDistance(1000);
    EXPECT_TRUE(track.distanceHistory.empty());
    EXPECT_THROW(track.medianDistance(), std::out_of_range);
}

struct DistanceCase {
    bool anglePath;
    double dBm;
    double want;
};

class Distance : public testing::TestWithParam<DistanceCase> {};

TEST_P(Distance, LogDistanceModel) {
    const DistanceCase& c = GetParam();
    GatewayData track = c.anglePath ? aoaTrack() : rssiTrack();
    if (c.anglePath)
        track.updatePosition({0, 10}, site::amplitudeOf(c.dBm), 1);
    else
        track.updateDistance(site::amplitudeOf(c.dBm));
    EXPECT_NEAR(track.distanceHistory.front(), c.want, 1e-9 * c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, Distance,
                         testing::Values(DistanceCase{true, -62, 1}, DistanceCase{true, -82, 10},
                                         DistanceCase{false, -56, 1},
                                         DistanceCase{false, -72, 10}));

// ---- window filters ------------------------------------------------------------------------

TEST(WindowFilters, TrimmedWeightedMean) {
    const GatewayData track = aoaTrack(0, 0, 3, 5);
    // Two entries: no trimming.
    EXPECT_DOUBLE_EQ(track.weighedAverageFilter({1, 4}, {1, 3}), 13.0 / 4);
    // Five entries: largest (10) and smallest (0) dropped.
    EXPECT_DOUBLE_EQ(track.weighedAverageFilter({2, 10, 0, 4, 6}, {1, 1, 1, 1, 2}), 18.0 / 4);
    // Only the five newest of seven count.
    EXPECT_DOUBLE_EQ(track.weighedAverageFilter({2, 10, 0, 4, 6, 100, 100}, {1, 1, 1, 1, 2, 1, 1}),
                     18.0 / 4);
    // All equal: the one entry that is both largest and smallest is removed twice.
    EXPECT_DOUBLE_EQ(track.weighedAverageFilter({3, 3, 3, 3}, {1, 1, 1, 1}), 3);
    // Nothing in the window: not a number.
    EXPECT_TRUE(std::isnan(aoaTrack(0, 0, 3, 0).weighedAverageFilter({1}, {1})));
}

TEST(WindowFilters, LengthMismatchIsReportedAndFirstValueUsed) {
    const GatewayData track = aoaTrack();
    testing::internal::CaptureStdout();
    EXPECT_EQ(track.weighedAverageFilter({7, 8, 9}, {1, 1}), 7);
    EXPECT_TRUE(std::isnan(track.weighedAverageFilter({}, {1})));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[weighedAverageFilter]  numssize:3 weightssize:2!!!!!!!!!!!!!!!!!!!!!!\n"
              "[weighedAverageFilter]  numssize:0 weightssize:1!!!!!!!!!!!!!!!!!!!!!!\n");
}

TEST(WindowFilters, Median) {
    const GatewayData track = aoaTrack(0, 0, 3, 4);
    EXPECT_EQ(track.medianFilter({5}), 5);
    EXPECT_EQ(track.medianFilter({4, 1, 3, 2}), 3);       // upper middle of an even window
    EXPECT_EQ(track.medianFilter({9, 1, 8, 2, -50}), 8);  // only the four newest
    // Not-a-number values sort last instead of breaking the sort.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(track.medianFilter({nan, 1, 2, 3}), 3);
    EXPECT_TRUE(std::isnan(track.medianFilter({nan, 1, nan, 2})));
    try {
        track.medianFilter({});
        FAIL() << "an empty median must throw";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(),
                     "vector::_M_range_check: __n (which is 0) >= this->size() (which is 0)");
    }
}

// The median's shortcuts (insertion sort and the plain order for windows without zeros and
// not-a-number values) must give the bits the selection with lessNanLast gives: windows drawn
// from a few repeated values, with and without signed zeros, not-a-number payloads and
// infinities.
TEST(WindowFilters, MedianShortcutsGiveTheSelectionsBits) {
    std::mt19937 rng(7);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> plain = {1.5, -2.25, 3, 1.5, 7e-300, -inf, inf, 1e300, 2, -1};
    const std::vector<double> special = {0.0, -0.0, nan, -nan, std::nan("7")};
    for (int trial = 0; trial < 20000; ++trial) {
        const std::size_t size = 1 + rng() % 40;
        const long window = 1 + static_cast<long>(rng() % 45);
        const bool withSpecial = rng() % 3 == 0;
        std::vector<double> v(size);
        for (double& x : v)
            x = withSpecial && rng() % 4 == 0 ? special[rng() % special.size()]
                                              : plain[rng() % plain.size()];
        const std::size_t n = std::min<std::size_t>(size, static_cast<std::size_t>(window));
        std::vector<double> ref(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
        std::nth_element(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(n / 2), ref.end(),
                         detail::lessNanLast);
        const double got = detail::windowMedian(v.data(), v.size(), window);
        ASSERT_EQ(std::memcmp(&got, &ref[n / 2], sizeof got), 0) << trial;
    }
}

// averageSmooth forms its five trimmed means in one pass: each must have the bits of its own
// detail::trimmedWeightedMean.
TEST(WindowFilters, FusedMeansGiveEachMeansBits) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> angle(0, 60), weight(0.1, 2);
    ManualClock clock;
    ScopedClock scoped{clock};
    for (int trial = 0; trial < 200; ++trial) {
        GatewayData track = aoaTrack(1, 2, 4, 1 + static_cast<int>(rng() % 20));
        const int reports = 1 + static_cast<int>(rng() % 20);
        for (int r = 0; r < reports; ++r) {
            clock.advance(milliseconds(1000));
            track.updatePosition({angle(rng) * 6, angle(rng)}, 100 + angle(rng), weight(rng));
            track.averageSmooth();
            const auto mean = [&](const double* v, std::size_t size) {
                return detail::trimmedWeightedMean(v, track.weightHistory().data(), size,
                                                   track.filterWindow);
            };
            const double want[] = {
                mean(track.xHistory.data(), track.xHistory.size()),
                mean(track.yHistory.data(), track.yHistory.size()),
                mean(track.thetaHistory().data(), track.thetaHistory().size()),
                mean(track.phiHistory().data(), track.phiHistory().size()),
                mean(track.distanceHistory.data(), track.distanceHistory.size())};
            const double got[] = {track.smoothX, track.smoothY, track.thetaSmooth, track.phiSmooth,
                                  track.distanceSmooth};
            ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << trial << " " << r;
        }
    }
}

TEST(Texts, SameTextAtEveryLengthAndPlace) {
    for (std::size_t n = 0; n <= 30; ++n) {
        std::string a(n, 'x');
        for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
        EXPECT_TRUE(detail::sameText(a, std::string(a)));
        EXPECT_FALSE(detail::sameText(a, a + "y"));
        for (std::size_t i = 0; i < n; ++i) {
            std::string b = a;
            b[i] = '#';
            EXPECT_FALSE(detail::sameText(a, b)) << n << " " << i;
        }
    }
    std::string to = "others";
    detail::assignText(to, "z1");
    EXPECT_EQ(to, "z1");
}

TEST(WindowFilters, BearingUncertainty) {
    GatewayData track = aoaTrack();
    track.updatePosition({0, 20}, 1000, 1);
    track.averageSmooth();
    EXPECT_NEAR(track.phiError, 5, 1e-12);
    EXPECT_NEAR(track.thetaError, 4.5, 1e-12);
    const double t1 = std::tan(25 * 3.1415926 / 180), t0 = std::tan(20 * 3.1415926 / 180);
    EXPECT_NEAR(track.errorArea, (t1 * t1 - t0 * t0) * 4.5 / 360 * 3.1415926, 1e-12);
    // Above 35 degrees the azimuth uncertainty grows again: 3 + 0.1 * |50 - 35|.
    GatewayData steep = aoaTrack();
    steep.updatePosition({0, 50}, 1000, 1);
    steep.averageSmooth();
    EXPECT_NEAR(steep.thetaError, 4.5, 1e-12);
    EXPECT_NEAR(steep.phiSmooth, 50, 1e-12);
}

}  // namespace
}  // namespace dfe
