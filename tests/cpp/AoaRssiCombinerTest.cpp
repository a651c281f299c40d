// The AoA/RSSI combiner: zone kinds, confidence, the two-second history and the choice between
// the newest result and the newest result of the other kind.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "positioning/AoaRssiCombiner.h"

namespace dfe {
namespace {

using namespace std::chrono_literals;

// A closed square (first vertex repeated) with corners (x0, y0) and (x0 + side, y0 + side).
std::vector<ZonePoint> square(double x0, double y0, double side) {
    auto p = [](double x, double y) {
        ZonePoint v;
        v.x = x;
        v.y = y;
        return v;
    };
    return {p(x0, y0), p(x0 + side, y0), p(x0 + side, y0 + side), p(x0, y0 + side), p(x0, y0)};
}

Gateway gw(const std::string& mac, const std::string& type, float x, float y, float z = 3) {
    Gateway g(mac, "m1", x, y, z);
    g.type = type;
    return g;
}

Location result(const std::string& type, float x, float y, double confidence = 0) {
    Location l(x, y, 1, -60, "m1", "others");
    l.locate_type = type;
    l.confidence = confidence;
    return l;
}

// ---- zone kinds

struct KindCase {
    const char* name;
    friend void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }
    std::vector<std::string> typesInside;
    std::string kind;
    int aoa;
    int rssi;
};

class CombinerZoneKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(CombinerZoneKind, ClassesTheZoneByItsGateways) {
    const KindCase& c = GetParam();
    std::vector<Gateway> list;
    for (size_t i = 0; i < c.typesInside.size(); ++i)
        list.push_back(gw("in" + std::to_string(i), c.typesInside[i], 1.0f + float(i), 5));
    list.push_back(gw("outside-aoa", "aoa", 50, 50));  // in no zone: not counted
    list.push_back(gw("outside-rssi", "rssi", -5, 5));
    AoaRssiCombiner comb(list, 1.0f);
    comb.addZone("z", "m1", square(0, 0, 10));
    comb.updateZoneLocatorType();
    EXPECT_EQ(comb.zoneLocatorType.at("z"), c.kind);
    EXPECT_EQ(comb.aoaCounts.at("z"), c.aoa);
    EXPECT_EQ(comb.rssiCounts.at("z"), c.rssi);
}

INSTANTIATE_TEST_SUITE_P(
    Gateways, CombinerZoneKind,
    ::testing::Values(
        KindCase{"TwoAndTwoIsAoa", {"aoa", "aoa", "rssi", "rssi"}, "AOA", 2, 2},
        KindCase{"MoreStrengthIsRssi", {"rssi", "RSSI", "rssi", "AOA", "AOA"}, "RSSI", 2, 3},
        KindCase{"NoneIsEmpty", {}, "EMPTY", 0, 0}, KindCase{"OneAngleIsAoa", {"AOA"}, "AOA", 1, 0},
        // Anything but "aoa"/"AOA" counts as a strength gateway.
        KindCase{"OtherTypesCountAsStrength", {"Aoa", "", "aoa"}, "RSSI", 1, 2}),
    [](const ::testing::TestParamInfo<KindCase>& p) { return std::string(p.param.name); });

TEST(CombinerZoneKinds, ComputedOnceOnTheFirstRequest) {
    ManualClock clock;
    ScopedClock scoped(clock);
    AoaRssiCombiner comb({gw("a", "aoa", 5, 5), gw("r", "rssi", 25, 5)}, 1.0f);
    comb.addZone("first", "m1", square(0, 0, 10));
    EXPECT_TRUE(comb.zoneLocatorType.empty());
    Location l = result("AOA", 5, 5);
    comb.locateCombiner("tag", l);
    comb.locateCombiner("tag", l);
    EXPECT_TRUE(comb.zoneTypesReady);
    EXPECT_EQ(comb.aoaCounts.at("first"), 1);  // not counted a second time

    comb.addZone("late", "m1", square(20, 0, 10));
    comb.locateCombiner("tag", l);
    EXPECT_EQ(comb.zoneLocatorType.count("late"), 0u);
    EXPECT_EQ(comb.rssiCounts.at("late"), 0);
    EXPECT_EQ(comb.zones.size(), 2u);
    EXPECT_EQ(comb.zones[1].zoneMode, 0);
    EXPECT_EQ(comb.getPointInZoneId(25, 5), "late");
    EXPECT_EQ(comb.getPointInZoneId(60, 5), "others");
}

// ---- confidence

struct ConfidenceCase {
    const char* name;
    friend void PrintTo(const ConfidenceCase& c, std::ostream* os) { *os << c.name; }
    std::vector<Gateway> gateways;
    Location location;
    double confidence;
};

class CombinerConfidence : public ::testing::TestWithParam<ConfidenceCase> {};

TEST_P(CombinerConfidence, ScoresTheResult) {
    const ConfidenceCase& c = GetParam();
    AoaRssiCombiner comb(c.gateways, 1.0f);
    Location l = c.location;
    const Location copy = comb.calcConfidence(l);
    EXPECT_NEAR(l.confidence, c.confidence, 1e-6);
    EXPECT_EQ(copy.confidence, l.confidence);
}

// Angle gateways hang 2 above the tag's height (z 3 against 1).
INSTANTIATE_TEST_SUITE_P(
    Results, CombinerConfidence,
    ::testing::Values(
        ConfidenceCase{"SteepAngle", {gw("a", "AOA", 0, 0)}, result("AOA", 3, 0), 1.0},
        ConfidenceCase{"HalfwayAngle", {gw("a", "AOA", 0, 0)}, result("AOA", 3.5, 0), 0.5},
        ConfidenceCase{"FlatAngle", {gw("a", "AOA", 0, 0)}, result("AOA", 4, 0), 0.0},
        ConfidenceCase{"FarAngle", {gw("a", "AOA", 0, 0)}, result("AOA", 30, 40), 0.0},
        ConfidenceCase{
            "LevelGatewayCountsAsFive", {gw("a", "AOA", 0, 0, 1)}, result("AOA", 0.1f, 0), 0.0},
        ConfidenceCase{"SteeperGatewayWins",
                       {gw("level", "AOA", 0, 0, 1), gw("a", "AOA", 2, 0)},
                       result("AOA", 0, 0),
                       1.0},
        ConfidenceCase{"TypeMatchesByteForByte", {gw("a", "aoa", 0, 0)}, result("AOA", 0, 0), 0.0},
        ConfidenceCase{"LowerCaseAngle", {gw("a", "aoa", 0, 0)}, result("aoa", 1, 0), 1.0},
        ConfidenceCase{"NoGatewayAngle", {}, result("AOA", 1, 1), 0.0},
        ConfidenceCase{"StrengthTwoAway",
                       {gw("r", "RSSI", 0, 0), gw("a", "AOA", 2, 0)},
                       result("RSSI", 2, 0),
                       0.8},
        ConfidenceCase{"StrengthNearestCounts",
                       {gw("r1", "rssi", 0, 0), gw("r2", "rssi", 6, 8)},
                       result("rssi", 6, 5),
                       0.7},
        ConfidenceCase{"StrengthFar", {gw("r", "RSSI", 0, 0)}, result("RSSI", 0, 15), -0.5},
        ConfidenceCase{"NoGatewayStrength", {}, result("RSSI", 1, 1), -9.0},
        ConfidenceCase{"UnmatchedStrength", {gw("r", "rssi", 0, 0)}, result("RSSI", 1, 1), -9.0}),
    [](const ::testing::TestParamInfo<ConfidenceCase>& p) { return std::string(p.param.name); });

// ---- choice

// Zone "A" (two angle gateways) spans 0-10, zone "R" (three strength gateways) 20-30, zone "E"
// (no gateway) 40-50, all along y 0-10; x 70 lies in no zone.
AoaRssiCombiner classedCombiner() {
    AoaRssiCombiner comb({gw("a1", "AOA", 2, 2), gw("a2", "AOA", 8, 8), gw("r1", "RSSI", 22, 2),
                          gw("r2", "RSSI", 28, 2), gw("r3", "RSSI", 25, 8)},
                         1.0f);
    comb.addZone("A", "m1", square(0, 0, 10));
    comb.addZone("R", "m1", square(20, 0, 10));
    comb.addZone("E", "m1", square(40, 0, 10));
    comb.updateZoneLocatorType();
    return comb;
}

struct ChoiceCase {
    const char* name;
    friend void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }
    std::vector<Location> history;  // newest first
    size_t reported;                // index of the entry to report
};

class CombinerChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CombinerChoice, ReportsTheExpectedEntry) {
    const ChoiceCase& c = GetParam();
    AoaRssiCombiner comb = classedCombiner();
    ASSERT_EQ(comb.zoneLocatorType.at("A"), "AOA");
    ASSERT_EQ(comb.zoneLocatorType.at("R"), "RSSI");
    ASSERT_EQ(comb.zoneLocatorType.at("E"), "EMPTY");
    ResultHistory history(c.history);
    const Location got = comb.beaconCombiner(history);
    const Location& want = c.history[c.reported];
    EXPECT_EQ(got.locate_type, want.locate_type);
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.confidence, want.confidence);
}

INSTANTIATE_TEST_SUITE_P(
    Histories, CombinerChoice,
    ::testing::Values(
        // Same expected kind for both: the one whose type is that kind.
        ChoiceCase{"AngleZoneStrengthNewest", {result("RSSI", 5, 5, 0.9), result("AOA", 4, 4)}, 1},
        ChoiceCase{"AngleZoneAngleNewest", {result("AOA", 5, 5), result("RSSI", 4, 4, 0.9)}, 0},
        ChoiceCase{
            "StrengthZoneStrengthNewest", {result("RSSI", 25, 5), result("AOA", 24, 4, 1)}, 0},
        ChoiceCase{"StrengthZoneAngleNewest", {result("AOA", 25, 5, 1), result("RSSI", 24, 4)}, 1},
        ChoiceCase{"EmptyZoneTakesTheOther", {result("AOA", 45, 5, 1), result("RSSI", 44, 4)}, 1},
        ChoiceCase{
            "ScansPastSameType",
            {result("RSSI", 5, 5), result("RSSI", 6, 6), result("AOA", 4, 4), result("AOA", 3, 3)},
            2},
        // Different expected kinds: confidence decides, strictly.
        ChoiceCase{"OutsideOtherMoreConfident",
                   {result("AOA", 70, 5, 0.5), result("RSSI", 70, 6, 0.6)},
                   1},
        ChoiceCase{"OutsideOtherLessConfident",
                   {result("AOA", 70, 5, 0.5), result("RSSI", 70, 6, 0.4)},
                   0},
        ChoiceCase{
            "OutsideTieKeepsNewest", {result("AOA", 70, 5, 0.5), result("RSSI", 70, 6, 0.5)}, 0},
        ChoiceCase{"StrengthZoneAgainstOutsideAngle",
                   {result("RSSI", 25, 5, 0.1), result("AOA", 70, 5, 0.9)},
                   1},
        // The newest is in an angle zone, the angle result outside any zone: both expect "AOA".
        ChoiceCase{"OutsideAngleMatchesAngleZone",
                   {result("RSSI", 5, 5, 0.9), result("AOA", 70, 5, 0.1)},
                   1},
        // No result of the other type: the newest.
        ChoiceCase{"SingleTypeIsNewest", {result("AOA", 5, 5), result("AOA", 6, 6, 1)}, 0},
        ChoiceCase{"LoneMismatchIsNewest", {result("RSSI", 5, 5)}, 0}),
    [](const ::testing::TestParamInfo<ChoiceCase>& p) { return std::string(p.param.name); });

TEST(CombinerChoiceRules, LateZoneHasNoKind) {
    AoaRssiCombiner comb = classedCombiner();
    comb.addZone("late", "m1", square(60, 0, 20));  // after the kinds were computed
    // Both entries expect the empty kind, which matches neither type: the other entry.
    ResultHistory history({result("AOA", 70, 5, 1), result("RSSI", 70, 6, 0)});
    EXPECT_EQ(comb.beaconCombiner(history).locate_type, "RSSI");
    EXPECT_EQ(comb.zoneLocatorType.count("late"), 0u);
}

// ---- recording and the age limit

TEST(CombinerHistory, AngleResultsAloneReportTheNewest) {
    ManualClock clock(SystemTime(1700000000s));
    ScopedClock scoped(clock);
    AoaRssiCombiner comb({gw("a", "AOA", 0, 0)}, 1.0f);
    for (int k = 0; k < 5; ++k) {
        clock.advance(300ms);
        Location l = result("AOA", 3.0f + 0.25f * float(k), 0);
        const Location got = comb.locateCombiner("tag", l);
        EXPECT_EQ(got.x, l.x);
        EXPECT_EQ(got.timestamp, clock.current());
        EXPECT_EQ(l.timestamp, clock.current());  // the caller's location is stamped too
        EXPECT_NEAR(got.confidence, k < 1 ? 1.0 : std::max(0.0, 1 - 2 * ((l.x / 2.0) - 1.5)), 1e-6);
        EXPECT_EQ(comb.histories.at("tag").front().x, l.x);
    }
    EXPECT_EQ(comb.histories.at("tag").size(), 5u);  // 1.2 s apart at most
}

struct AgeCase {
    const char* name;
    friend void PrintTo(const AgeCase& c, std::ostream* os) { *os << c.name; }
    std::chrono::nanoseconds gap;
    size_t kept;
};

class CombinerAgeLimit : public ::testing::TestWithParam<AgeCase> {};

TEST_P(CombinerAgeLimit, DropsResultsOlderThanTwoSeconds) {
    ManualClock clock(SystemTime(1700000000s));
    ScopedClock scoped(clock);
    AoaRssiCombiner comb = classedCombiner();
    Location first = result("AOA", 5, 5);
    comb.locateCombiner("tag", first);
    clock.advance(GetParam().gap);
    Location second = result("RSSI", 6, 6);
    const Location got = comb.locateCombiner("tag", second);
    EXPECT_EQ(comb.histories.at("tag").size(), GetParam().kept);
    // In the angle zone the angle result is reported while it is kept.
    EXPECT_EQ(got.locate_type, GetParam().kept == 2 ? "AOA" : "RSSI");
}

INSTANTIATE_TEST_SUITE_P(Gaps, CombinerAgeLimit,
                         ::testing::Values(AgeCase{"HalfSecond", 500ms, 2},
                                           AgeCase{"OnePointNine", 1900ms, 2},
                                           AgeCase{"ExactlyTwo", 2000ms, 2},
                                           AgeCase{"UnderAMicrosecondMore", 2000000999ns, 2},
                                           AgeCase{"OneMicrosecondMore", 2000001us, 1},
                                           AgeCase{"TwoPointOne", 2100ms, 1}),
                         [](const ::testing::TestParamInfo<AgeCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(CombinerHistory, AgeLimitKeepsTheLastTwoSeconds) {
    ManualClock clock(SystemTime(1700000000s));
    ScopedClock scoped(clock);
    AoaRssiCombiner comb({}, 1.0f);
    for (int k = 0; k < 100; ++k) {
        Location l = result(k % 2 ? "AOA" : "RSSI", 1, 1);
        comb.locateCombiner("tag", l);
        clock.advance(100ms);
    }
    // Entries 0-2.0 s older than the newest stay: 21 of them.
    EXPECT_EQ(comb.histories.at("tag").size(), 21u);
    EXPECT_EQ(comb.histories.size(), 1u);
}

// A step back of the system clock must not pin the results stamped before it in the history.
TEST(CombinerHistory, ClockStepBackDoesNotPileUp) {
    ManualClock clock(SystemTime(1700000000s));
    ScopedClock scoped(clock);
    AoaRssiCombiner comb({}, 1.0f);
    for (int k = 0; k < 10; ++k) {
        Location l = result("AOA", 1, 1);
        comb.locateCombiner("tag", l);
        clock.advance(100ms);
    }
    clock.set(SystemTime(1700000000s - 1h));
    for (int k = 0; k < 10; ++k) {
        Location l = result("RSSI", 2, 2);
        const Location got = comb.locateCombiner("tag", l);
        EXPECT_EQ(got.locate_type, "RSSI");  // nothing from before the step is left
        clock.advance(100ms);
    }
    EXPECT_EQ(comb.histories.at("tag").size(), 10u);
}

TEST(CombinerHistory, TagsHaveSeparateHistories) {
    ManualClock clock(SystemTime(1700000000s));
    ScopedClock scoped(clock);
    AoaRssiCombiner comb = classedCombiner();
    Location a = result("AOA", 5, 5);
    comb.locateCombiner("one", a);
    Location r = result("RSSI", 6, 6);
    EXPECT_EQ(comb.locateCombiner("two", r).locate_type, "RSSI");
    EXPECT_EQ(comb.histories.at("one").size(), 1u);
    EXPECT_EQ(comb.histories.at("two").size(), 1u);
}

// ---- lifetime

// The histories once grew with every tag identifier ever sent. A tag unseen for the timeout (in
// event time) goes; one that keeps reporting keeps its history.
TEST(CombinerLifetime, IdleTagsGoLiveTagsKeepTheirHistory) {
    AoaRssiCombiner comb({}, 1.0f);
    double t = 1.7e12;
    for (int i = 0; i < 3000; ++i) {  // a new tag every 5 s for over four hours
        Location once = result("AOA", 1, 1);
        comb.locateCombiner("visitor-" + std::to_string(i), once, t);
        for (int k = 0; k < 5; ++k) {  // the live tag every 400 ms
            Location l = result(k % 2 ? "AOA" : "RSSI", 2, 2, 0.1 * k);
            comb.locateCombiner("live", l, t + 400.0 * k);
        }
        t += 5000;
    }
    // An hour of visitors (720) and the live tag.
    EXPECT_LE(comb.histories.size(), 722u);
    EXPECT_GE(comb.histories.size(), 720u);
    EXPECT_EQ(comb.histories.at("live").size(), 5u);
}

struct CombinerFeed {
    std::string tag;
    double ms;
};

// What the combiner reports for each of `feed`, the same result each time.
std::vector<Location> combined(AoaRssiCombiner& comb, const std::vector<CombinerFeed>& feed) {
    std::vector<Location> out;
    for (const CombinerFeed& f : feed) {
        Location l = result(out.size() % 3 ? "AOA" : "RSSI", 2, 2, 0.5);
        out.push_back(comb.locateCombiner(f.tag, l, f.ms));
    }
    return out;
}

TEST(CombinerLifetime, BeyondTheCapTheLeastRecentlySeenGoes) {
    AoaRssiCombiner comb({}, 1.0f, standardOutputLog(), TagLifetime{3600000, 50});
    for (int i = 0; i < 2000; ++i) {
        combined(comb, {{"flood-" + std::to_string(i), 1.7e12 + i}});
        if (i % 10 == 0) combined(comb, {{"live", 1.7e12 + i}});
    }
    EXPECT_EQ(comb.histories.size(), 50u);
    EXPECT_EQ(comb.histories.at("live").size(), 200u);  // 2 s of reports every 10 ms
    EXPECT_EQ(comb.tagCounts().tags, 50u);
    EXPECT_EQ(comb.tagCounts().evicted, 1951u);
    EXPECT_EQ(comb.tagCounts().expired, 0u);
}

TEST(CombinerLifetime, AResultStampedFarAheadAgesOutNoOtherTag) {
    const TagLifetime lifetime{60000, 100};
    AoaRssiCombiner plain({}, 1.0f, standardOutputLog(), lifetime);
    AoaRssiCombiner hit({}, 1.0f, standardOutputLog(), lifetime);
    const double t = 1.7e12;
    const std::vector<CombinerFeed> before{{"a", t}, {"b", t + 5}, {"a", t + 100}, {"b", t + 105}};
    const std::vector<CombinerFeed> after{{"a", t + 200}, {"b", t + 205}};
    combined(plain, before);
    combined(hit, before);
    combined(hit, {{"x", t + 3 * 3600000.0}, {"x", kLatestTimestampMs}});
    EXPECT_EQ(hit.tagCounts().expired, 0u);
    const std::vector<Location> want = combined(plain, after), got = combined(hit, after);
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].locate_type, want[i].locate_type);
        EXPECT_EQ(got[i].timestamp, want[i].timestamp);
    }
    EXPECT_EQ(hit.histories.at("a").size(), 3u);
    // The time two tags reach ages the others, the one stamped far ahead too.
    combined(hit, {{"c", t + 61000}});
    EXPECT_EQ(hit.histories.size(), 1u);
}

TEST(CombinerLifetime, RefusesWhatTheEngineRefuses) {
    for (const TagLifetime& bad : {TagLifetime{0, 10}, TagLifetime{1000, 0},
                                   TagLifetime{1000, 10, -1}, TagLifetime{1000, 10, std::nan("")}})
        EXPECT_THROW(AoaRssiCombiner({}, 1.0f, standardOutputLog(), bad), std::invalid_argument);
}

// The history once kept its entries in a vector, inserted at the front and scanned for the
// newest entry of another type: a cost per call growing with the calls in the window. Its
// replacement must hold the same entries and find the same entry as that scan, whatever the
// sequence of types, records and drops.
TEST(CombinerHistory, ConstantCostHistoryFindsWhatTheScanFound) {
    const std::vector<std::string> types{"AOA", "RSSI", "aoa", ""};
    unsigned state = 12345;
    const auto next = [&] { return (state = state * 1103515245u + 12345u) >> 16; };
    for (int run = 0; run < 50; ++run) {
        std::vector<Location> reference;  // newest first
        ResultHistory history;
        for (int step = 0; step < 400; ++step) {
            const unsigned r = next();
            if (r % 3 == 0 && !reference.empty()) {
                reference.pop_back();
                history.popBack();
            } else {
                // Long runs of one type as well as mixed ones.
                Location l = result(types[(r / 3) % (run % 2 ? 2 : 4)], float(step), 0);
                reference.insert(reference.begin(), l);
                history.pushFront(l);
            }
            ASSERT_EQ(history.size(), reference.size());
            if (reference.empty()) continue;
            const Location* scanned = nullptr;
            for (const Location& l : reference) {
                if (l.locate_type != reference.front().locate_type) {
                    scanned = &l;
                    break;
                }
            }
            const Location* found = history.newestOfOtherType();
            ASSERT_EQ(found == nullptr, scanned == nullptr) << "run " << run << " step " << step;
            if (found) {
                EXPECT_EQ(found->x, scanned->x);
            }
            EXPECT_EQ(history.front().x, reference.front().x);
            EXPECT_EQ(history.back().x, reference.back().x);
        }
    }
}

}  // namespace
}  // namespace dfe
