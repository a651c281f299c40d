// The opt-in tracking behaviour: the motion filter and its gate, the bearing check, motion
// readings one per transmission, freshness by the report period, and the range checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Algorithm.h"
#include "core/Clock.h"
#include "simulation/Simulation.h"
#include "simulation/Site.h"
#include "tracking/MotionFilter.h"
#include "tracking/TrackingOptions.h"

namespace dfe {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

SystemTime at(double seconds) {
    return SystemTime{} + microseconds(static_cast<long long>(std::llround(seconds * 1e6)));
}

MotionFilterSettings filterOn() {
    MotionFilterSettings s;
    s.enabled = true;
    return s;
}

// ---- the filter ---------------------------------------------------------------------------

// Fed the exact positions of a tag at constant speed, the filter ends on the tag, not behind
// it (an exponential smoothing of the same points trails by speed x (1 - a) / a / rate).
TEST(MotionFilter, FollowsConstantSpeedWithoutLag) {
    for (const double speed : {0.5, 1.5, 4.0}) {
        MotionFilter f;
        const MotionFilterSettings s = filterOn();
        for (int k = 0; k <= 50; ++k) {
            const double t = k * 0.1;
            EXPECT_TRUE(f.update(speed * t, 2, 0.3, 1.0, at(t), s)) << speed << " " << k;
        }
        EXPECT_NEAR(f.x(), speed * 5, 0.02) << speed;
        EXPECT_NEAR(f.y(), 2, 1e-9) << speed;
        EXPECT_NEAR(f.vx(), speed, 0.05) << speed;
    }
}

// Noise is averaged the more the slower the tag may change its speed.
TEST(MotionFilter, StandingTagAveragesItsNoise) {
    MotionFilter still, moving;
    const MotionFilterSettings s = filterOn();
    double worstStill = 0, worstMoving = 0;
    for (int k = 0; k < 200; ++k) {
        const double noise = (k % 2 == 0 ? 0.3 : -0.3);
        still.update(5 + noise, 5, 0.3, 0.05, at(k * 0.1), s);
        moving.update(5 + noise, 5, 0.3, 3.0, at(k * 0.1), s);
        if (k >= 100) {
            worstStill = std::max(worstStill, std::abs(still.x() - 5));
            worstMoving = std::max(worstMoving, std::abs(moving.x() - 5));
        }
    }
    EXPECT_LT(worstStill, 0.03);
    EXPECT_GT(worstMoving, 2 * worstStill);
}

// A tag its motion sensor calls standing has no velocity: one taken from noise is dropped, and
// the prediction stays where the tag stands.
TEST(MotionFilter, StandingDropsTheVelocity) {
    MotionFilter f;
    const MotionFilterSettings s = filterOn();
    for (int k = 0; k <= 20; ++k) f.update(0.5 * k * 0.1, 0, 0.2, 1.0, at(k * 0.1), s);
    ASSERT_GT(f.vx(), 0.3);
    f.stand();
    EXPECT_EQ(f.vx(), 0);
    const double x = f.x();
    f.update(x, 0, 0.2, 0.01, at(5), s);  // three seconds later, at the same place
    EXPECT_NEAR(f.x(), x, 1e-9);
    EXPECT_EQ(f.vx(), 0);
}

// One point far off is not taken; points that stay off are taken after gateSeconds.
TEST(MotionFilter, GateHoldsAJumpUntilItPersists) {
    MotionFilter f;
    MotionFilterSettings s = filterOn();
    s.gate = 4;
    s.gateSeconds = 1;
    for (int k = 0; k <= 20; ++k) f.update(0, 0, 0.2, 0.05, at(k * 0.1), s);
    EXPECT_FALSE(f.update(10, 0, 0.2, 0.05, at(2.1), s));
    EXPECT_NEAR(f.x(), 0, 0.01);
    EXPECT_TRUE(f.update(0, 0, 0.2, 0.05, at(2.2), s));  // back inside: the jump was noise
    // A jump that stays: held for one second of its points, then the filter starts there.
    for (int k = 0; k < 10; ++k) {
        EXPECT_FALSE(f.update(10, 0, 0.2, 0.05, at(2.3 + k * 0.1), s)) << k;
        EXPECT_LT(f.x(), 1) << k;
    }
    EXPECT_TRUE(f.update(10, 0, 0.2, 0.05, at(3.3), s));
    EXPECT_EQ(f.x(), 10);
    EXPECT_EQ(f.vx(), 0);
}

TEST(MotionFilter, NonFiniteInputsAndEarlierTimesChangeNothing) {
    MotionFilter f;
    const MotionFilterSettings s = filterOn();
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    f.reset(nan, 0, at(0));
    EXPECT_FALSE(f.started());
    f.update(1, 1, 0.2, 1, at(0), s);
    f.update(1.1, 1, 0.2, 1, at(0.1), s);
    const double x = f.x(), v = f.variance();
    for (const auto& bad : std::vector<std::vector<double>>{
             {nan, 1, 0.2, 1}, {1, inf, 0.2, 1}, {1, 1, nan, 1}, {1, 1, 0.2, inf}}) {
        EXPECT_FALSE(f.update(bad[0], bad[1], bad[2], bad[3], at(0.2), s));
        EXPECT_EQ(f.x(), x);
        EXPECT_EQ(f.variance(), v);
    }
    // A point from before the filter's time is taken at its time: no prediction backwards.
    f.update(1.1, 1, 0.2, 1, at(0.05), s);
    EXPECT_TRUE(std::isfinite(f.x()) && std::isfinite(f.vx()) && f.variance() > 0);
    EXPECT_LT(f.variance(), v);
}

// ---- range checks -------------------------------------------------------------------------

struct BadSetting {
    const char* name;
    void (*spoil)(TrackingOptions&);
    const char* message;
};

class TrackingRanges : public testing::TestWithParam<BadSetting> {};

TEST_P(TrackingRanges, AreRefusedByName) {
    TrackingOptions o;
    GetParam().spoil(o);
    Algorithm engine({site::aoaGateway("g1", "m", 0, 0, 3)}, 1);
    try {
        engine.setTrackingOptions(o);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
    EXPECT_FALSE(engine.tracking.motionFilter.enabled);
    EXPECT_EQ(engine.tracking.freshnessPeriods, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrackingRanges,
    testing::Values(
        BadSetting{"Gate", [](TrackingOptions& o) { o.motionFilter.gate = 0.5; },
                   "motionFilter.gate must be a number from 1 to 100"},
        BadSetting{"GateNan", [](TrackingOptions& o) { o.motionFilter.gate = std::nan(""); },
                   "motionFilter.gate must be a number from 1 to 100"},
        BadSetting{"GateSeconds", [](TrackingOptions& o) { o.motionFilter.gateSeconds = -1; },
                   "motionFilter.gateSeconds must be a number from 0 to 3600"},
        BadSetting{"MovingAccel",
                   [](TrackingOptions& o) {
                       o.motionFilter.movingAccel = std::numeric_limits<double>::infinity();
                   },
                   "motionFilter.movingAccel must be a number from 0.001 to 100"},
        BadSetting{"StillAccel", [](TrackingOptions& o) { o.motionFilter.stillAccel = 0; },
                   "motionFilter.stillAccel must be a number from 0.0001 to 100"},
        BadSetting{"AngleError", [](TrackingOptions& o) { o.motionFilter.angleError = 91; },
                   "motionFilter.angleError must be a number from 0.01 to 90"},
        BadSetting{"MinNoise", [](TrackingOptions& o) { o.motionFilter.minNoise = 0; },
                   "motionFilter.minNoise must be a number from 0.001 to 100"},
        BadSetting{"StrengthNoise", [](TrackingOptions& o) { o.motionFilter.strengthNoise = 1e9; },
                   "motionFilter.strengthNoise must be a number from 0.001 to 1000"},
        BadSetting{"Window", [](TrackingOptions& o) { o.motionFilter.window = 16; },
                   "motionFilter.window must be a number from 1 to 15"},
        BadSetting{"MaxAngle", [](TrackingOptions& o) { o.bearingCheck.maxAngle = 0; },
                   "bearingCheck.maxAngle must be a number from 1 to 180"},
        BadSetting{"MinBearings", [](TrackingOptions& o) { o.bearingCheck.minBearings = 2; },
                   "bearingCheck.minBearings must be a number from 3 to 64"},
        BadSetting{"FreshnessPeriods", [](TrackingOptions& o) { o.freshnessPeriods = -0.5; },
                   "freshnessPeriods must be a number from 0 to 1000"},
        BadSetting{"FloorMargin", [](TrackingOptions& o) { o.floorVote.margin = -1; },
                   "floorVote.margin must be a number from 0 to 40"},
        BadSetting{"SilentPeriods", [](TrackingOptions& o) { o.floorVote.silentPeriods = 0.5; },
                   "floorVote.silentPeriods must be a number from 1 to 1000"}),
    [](const testing::TestParamInfo<BadSetting>& p) { return p.param.name; });

// ---- through the engine -------------------------------------------------------------------

class Tracking : public testing::Test, public site::Simulation {
  protected:
    // Four angle gateways 8 m up at the corners of a 10 m room (every bearing steeper than the
    // calibration's limit), on fixed parameters without smoothing.
    void room(const TrackingOptions& options) {
        build({site::aoaGateway("g1", "m", 0, 0, 8), site::aoaGateway("g2", "m", 10, 0, 8),
               site::aoaGateway("g3", "m", 0, 10, 8), site::aoaGateway("g4", "m", 10, 10, 8)});
        engine->setParams("1 1");
        engine->setMapSwitchParams(1);
        engine->setTrackingOptions(options);
    }
};

// A gateway that hears a reflection (its bearing points 6 m away from where the other three
// cross) pulls the point away unless the check drops it; bearings that agree are left alone.
TEST_F(Tracking, BearingCheckDropsTheContradictedBearing) {
    struct Case {
        bool check;
        double reflectedX, reflectedY;  // where g4's bearing points
        double worst;                   // largest error from (4, 5) allowed
        double least;                   // smallest error required
    };
    // Gateway positions are single precision: points agree to 1e-4 m.
    for (const Case c : {Case{false, 9, 1, 10, 0.3}, Case{true, 9, 1, 1e-4, 0},
                         Case{true, 4, 5, 1e-4, 0}, Case{false, 4, 5, 1e-4, 0}}) {
        TrackingOptions o;
        o.bearingCheck.enabled = c.check;
        room(o);
        for (int k = 0; k < 3; ++k) {
            for (int g = 0; g < 3; ++g) hear("tag", gateways[g], 4, 5);
            hear("tag", gateways[3], c.reflectedX, c.reflectedY);
        }
        const double error = std::hypot(tag().solverX - 4, tag().solverY - 5);
        EXPECT_LE(error, c.worst) << c.check << " " << c.reflectedX;
        EXPECT_GE(error, c.least) << c.check << " " << c.reflectedX;
    }
}

// With three bearings left, one that contradicts the other two is dropped; with two, nothing
// can tell which is wrong and both stay.
TEST_F(Tracking, BearingCheckNeedsThreeBearingsToJudge) {
    TrackingOptions o;
    o.bearingCheck.enabled = true;
    for (const int heard : {3, 2}) {
        room(o);
        hear("tag", gateways[0], 4, 5);
        if (heard == 3) hear("tag", gateways[1], 4, 5);
        hear("tag", gateways[3], 9, 1);
        const double error = std::hypot(tag().solverX - 4, tag().solverY - 5);
        if (heard == 3)
            EXPECT_LT(error, 1e-4);
        else
            EXPECT_GT(error, 0.5);
    }
}

// The filter replaces the rate-tuned smoothing: a tag without fixed parameters runs on fixed
// ones with the filter's window (and the engine's freshness); the engine's own fixed
// parameters keep their window.
TEST_F(Tracking, MotionFilterRunsTagsOnFixedParameters) {
    struct Case {
        bool filter;
        const char* params;
        bool fixed;
        int window;
    };
    for (const Case c :
         {Case{false, "", false, 5}, Case{true, "", true, 2}, Case{true, "3 0.5", true, 3}}) {
        TrackingOptions o;
        o.motionFilter.enabled = c.filter;
        o.motionFilter.window = 2;
        build({site::aoaGateway("g1", "m", 0, 0, 8)});
        engine->setTrackingOptions(o);
        engine->setFreshnessLimit(0.75);
        engine->setParams(c.params);
        for (int k = 0; k < 30; ++k) {
            hear("tag", gateways[0], 2, 2);
            clock.advance(milliseconds(99));
        }
        EXPECT_EQ(tag().beaconParamsFlag, c.fixed) << c.params;
        if (c.fixed) {
            EXPECT_EQ(tag().filterWindow, c.window) << c.params;  // else retuned by the rate
        }
        EXPECT_EQ(tag().freshTimeout, c.fixed ? 750000 : 5000000) << c.params;
    }
}

// Every gateway forwards the reading of a transmission: one transmission heard by 25
// gateways filled a history of 50 readings with two transmissions, 0.2 s, and a slow sway
// looked like standing still. Read once per transmission the history spans 5 s.
TEST_F(Tracking, MotionHistoryHoldsOneReadingPerTransmission) {
    std::vector<Gateway> many;
    for (int i = 0; i < 25; ++i)
        many.push_back(site::aoaGateway("g" + std::to_string(i), "m", static_cast<float>(i % 5),
                                        static_cast<float>(i / 5), 3.5));
    for (const bool perTransmission : {false, true}) {
        build(many);
        TrackingOptions o;
        o.motionPerTransmission = perTransmission;
        engine->setTrackingOptions(o);
        const int transmissions = 120;  // 12 s at 10 Hz
        for (int k = 0; k < transmissions; ++k) {
            // Gravity on z and a sway of 12 counts at 0.3 Hz on x: at most 2.3 counts from
            // one transmission to the next, 24 over three seconds.
            const double t = k * 0.1;
            const auto sway =
                static_cast<int16_t>(std::lround(12 * std::sin(2 * 3.14159265 * 0.3 * t)));
            const int16_t reading[3] = {static_cast<int16_t>(sway & 0xff), 0, 64};
            for (const Gateway& g : gateways) hear("tag", g, 2, 2, nullptr, 10, reading);
            clock.advance(milliseconds(100 - 25));
        }
        if (perTransmission) {
            EXPECT_EQ(tag().gsensorHistory.size(), 50u);
            EXPECT_NEAR(tag().gsensorRate, 10, 0.5);
            EXPECT_EQ(tag().staticStatus, 0);  // moving
        } else {
            EXPECT_EQ(tag().staticStatus, 1);  // the fault the option mends: taken for still
        }
    }
}

// A tag reporting once a second on a freshness of 0.75 s: at its next transmission the first
// gateway to report found the other three stale and placed the tag by its bearing alone. With
// freshnessPeriods 2.5 they stay fresh between two reports.
TEST_F(Tracking, SlowTagKeepsItsGatewaysBetweenReports) {
    for (const double periods : {0.0, 2.5}) {
        TrackingOptions o;
        o.freshnessPeriods = periods;
        room(o);
        engine->setFreshnessLimit(0.75);
        // g1's bearing points 0.5 m off; the others at the tag.
        const auto transmission = [&] {
            hear("tag", gateways[0], 4.5, 5, nullptr, 1);
            for (int g = 1; g < 4; ++g) hear("tag", gateways[g], 4, 5, nullptr, 1);
        };
        transmission();
        transmission();
        const double consensusX = tag().solverX, consensusY = tag().solverY;
        clock.advance(milliseconds(1000 - 8));
        hear("tag", gateways[0], 4.5, 5, nullptr, 1);
        if (periods > 0) {
            EXPECT_EQ(tag().freshLimit(), 2.5e6);
            EXPECT_NEAR(tag().solverX, consensusX, 1e-9);
            EXPECT_NEAR(tag().solverY, consensusY, 1e-9);
        } else {
            EXPECT_NEAR(tag().solverX, 4.5, 1e-6);  // g1 alone
        }
    }
}

// Two floors stacked on one frame: "down" and "up" angle gateways 3 m above their floors' tag
// positions (the fixture's levels fall with the distance alone, so each floor's loss is in where
// its gateways are). A tag at (5, 5) hears d1 right above it at 2 m, and the "up" gateways at
// 2.2 m (0.83 dB weaker each).
class Floors : public Tracking {
  protected:
    static constexpr float kSide = 0.917f;  // sqrt(2.2^2 - 2^2)
    void floors(const TrackingOptions& options, bool fixedParameters = true) {
        build({site::aoaGateway("d1", "down", 5, 5, 3),
               site::aoaGateway("u1", "up", 5 + kSide, 5, 3),
               site::aoaGateway("u2", "up", 5 - kSide, 5, 3),
               site::aoaGateway("u3", "up", 5, 5 + kSide, 3)});
        if (fixedParameters) engine->setParams("1 1");
        engine->setMapSwitchParams(1);  // without the vote, changes at once
        engine->setTrackingOptions(options);
    }
    // `n` transmissions at 10 Hz heard by `which` (indices into gateways).
    void transmit(int n, const std::vector<int>& which) {
        for (int k = 0; k < n; ++k) {
            for (const int g : which) hear("tag", gateways[g], 5, 5);
            clock.advance(milliseconds(100 - static_cast<int>(which.size())));
        }
    }
};

// Three "up" gateways together (3.9 dB above d1) outvote d1, the nearest one; within the margin
// the tag stays where it is, and without the vote the nearest gateway decides.
TEST_F(Floors, VoteTakesTheMapOfTheLargestSummedPower) {
    struct Case {
        bool vote;
        double margin;
        const char* map;
    };
    for (const Case c : {Case{false, 3, "down"}, Case{true, 3, "up"}, Case{true, 6, "down"},
                         Case{true, 0, "up"}}) {
        TrackingOptions o;
        o.floorVote.enabled = c.vote;
        o.floorVote.margin = c.margin;
        floors(o);
        transmit(10, {0});
        ASSERT_EQ(tag().mapId, "down");
        transmit(10, {0, 1, 2, 3});
        EXPECT_EQ(tag().mapId, c.map) << c.vote << " " << c.margin;
        EXPECT_EQ(tag().nearestMac[0], c.map[0]) << "the nearest gateway is on the map";
    }
}

// On rate-tuned parameters d1 has measured its rate (10 a second) after a second; the "up"
// gateways that begin to hear the tag have measured none yet, which the nearest-gateway rule
// takes for slow. The vote takes them at once.
TEST_F(Floors, GatewaysThatJustBeganToHearTheTagVote) {
    TrackingOptions o;
    o.floorVote.enabled = true;
    floors(o, false);
    transmit(15, {0});
    ASSERT_GT(tag().tracks.front().measuredRate, 0);
    ASSERT_EQ(tag().mapId, "down");
    transmit(3, {0, 1, 2, 3});
    EXPECT_EQ(tag().mapId, "up");
}

// The tag climbs out of d1's reach: d1 no longer hears it, u1 (weaker than d1's last report)
// does. Without the vote d1 stays the nearest for the whole freshness limit (5 s) with its last
// strength; with it d1 stops counting once it has missed three report periods.
TEST_F(Floors, SilentGatewayLosesTheTag) {
    for (const bool vote : {false, true}) {
        TrackingOptions o;
        o.floorVote.enabled = vote;
        floors(o);
        transmit(10, {0, 1});
        ASSERT_EQ(tag().mapId, "down");
        transmit(3, {1});  // d1 unheard for 0.3 s: not yet silent
        EXPECT_EQ(tag().mapId, "down") << vote;
        transmit(2, {1});
        EXPECT_EQ(tag().mapId, vote ? "up" : "down");
        transmit(30, {1});  // 3.5 s: still within the freshness limit
        EXPECT_EQ(tag().mapId, vote ? "up" : "down");
    }
}

// The report period comes from the tag's nominal rate, else from the gaps between its
// transmissions (reports of one transmission within half a period count once).
TEST(ReportPeriod, FromTheRateElseMeasured) {
    Beacon b{"tag", 1, 0, 5, 0.1, 40, {}, 50, 8.0};
    b.tracking.freshnessPeriods = 3;
    EXPECT_EQ(b.reportPeriod(), 0);
    int transmissions = 0;
    for (int k = 0; k < 20; ++k)
        for (int r = 0; r < 4; ++r)
            if (b.countTransmission(at(k * 0.8 + r * 0.01))) ++transmissions;
    EXPECT_EQ(transmissions, 20);
    EXPECT_NEAR(b.reportPeriod(), 0.8, 1e-6);
    EXPECT_NEAR(b.freshLimit(), std::max(b.freshTimeout, 2.4e6), 1);
    b.setHz(0.25);
    EXPECT_EQ(b.reportPeriod(), 4);
    EXPECT_EQ(b.freshLimit(), 12e6);
    b.tracking.freshnessPeriods = 0;
    EXPECT_EQ(b.freshLimit(), b.freshTimeout);
}

}  // namespace
}  // namespace dfe
