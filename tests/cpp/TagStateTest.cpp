// What the engine keeps per tag and for how long: the zone geometry shared with every tag
// instead of copied, tags dropped once unseen for the configured time (in event time), and the
// least recently seen dropped beyond the configured number of tags.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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

std::vector<ZonePoint> square(double x0, double side) {
    std::vector<ZonePoint> p(5);
    const double xs[] = {x0, x0 + side, x0 + side, x0, x0};
    const double ys[] = {0, 0, side, side, 0};
    for (std::size_t i = 0; i < 5; ++i) {
        p[i].x = xs[i];
        p[i].y = ys[i];
    }
    return p;
}

class TagState : public testing::Test, public site::Simulation {
  protected:
    void SetUp() override { build(site::gatewayGrid(4, true)); }
    void heard(const std::string& tag) { hear(tag, gateways[0], 4.9, 5.2); }
};

TEST_F(TagState, TagsShareOneZoneSetInsteadOfCopies) {
    // Every new tag copied every zone twice: memory per tag grew with the zone geometry.
    engine->addZone("hall", "map-1", square(0, 10));
    engine->addZone("side", "map-1", square(10, 10));
    heard("a");
    heard("b");
    EXPECT_EQ(tag("a").zoneSet.get(), &engine->registeredZones());
    EXPECT_EQ(tag("b").zoneSet.get(), &engine->registeredZones());
}

TEST_F(TagState, ZonesAddedLaterReachOnlyNewTags) {
    // Copy on write: a tag keeps the zones known when it was made, as with its own copies.
    engine->addZone("hall", "map-1", square(0, 10));
    heard("early");
    const ZoneSet* before = tag("early").zoneSet.get();
    engine->addZone("side", "map-1", square(10, 10));
    engine->addZone("hall", "map-1", square(20, 10));  // a repeated id: the first one stays
    heard("late");
    EXPECT_EQ(tag("early").zoneSet.get(), before);
    ASSERT_EQ(tag("early").zones().size(), 1u);
    ASSERT_EQ(tag("late").zones().size(), 3u);
    EXPECT_EQ(tag("late").zoneSet->firstNamed("hall")->points[1].x, 10);
    EXPECT_EQ(engine->zones().size(), 3u);
    EXPECT_EQ(engine->registeredZones().firstById.size(), 2u);
}

TEST_F(TagState, ZonesAddedWhileNoTagHoldsThemAreNotCopied) {
    engine->addZone("hall", "map-1", square(0, 10));
    const ZoneSet* set = &engine->registeredZones();
    engine->addZone("side", "map-1", square(10, 10));
    EXPECT_EQ(&engine->registeredZones(), set);
}

// ---- lifetime

constexpr double kStart = 1.7e12;  // event time of the first request, ms since the epoch

class TagLifetimes : public testing::Test, public site::Simulation {
  protected:
    void make(TagLifetime lifetime) {
        build(site::gatewayGrid(4, true));
        engine = std::make_unique<Algorithm>(gateways, static_cast<float>(kTagZ), lifetime);
    }
    // One report of `tag` from gateway `k` at event time kStart + ms.
    void heardAt(const std::string& tag, double ms, std::size_t k = 0) {
        std::unique_ptr<Package> p =
            site::report(tag, gateways[k % gateways.size()], 4.9, 5.2, kTagZ, 10);
        p->timestamp = kStart + ms;
        try {
            engine->locate(*p);
        } catch (const std::runtime_error&) {  // no fix yet: the tag is kept all the same
        }
    }
    bool kept(const std::string& tag) const { return engine->beacons.count(tag) == 1; }
};

TEST_F(TagLifetimes, TagsUnseenForTheTimeoutAreDroppedInEventTime) {
    // A tag was kept forever: every identifier ever sent held its memory.
    make({1000, 100});
    heardAt("a", 0);
    heardAt("b", 600);
    // The clock runs far ahead: ages follow the requests' own times, not the clock.
    clock.advance(std::chrono::hours(5));
    heardAt("c", 1000);
    EXPECT_TRUE(kept("a"));
    heardAt("c", 1001);
    EXPECT_FALSE(kept("a"));
    EXPECT_TRUE(kept("b"));
    heardAt("c", 1700);
    EXPECT_FALSE(kept("b"));
    EXPECT_EQ(engine->tagCounts().tags, 1u);
    EXPECT_EQ(engine->tagCounts().expired, 2u);
    EXPECT_EQ(engine->tagCounts().evicted, 0u);
}

TEST_F(TagLifetimes, TagHeardAgainAfterTheTimeoutStartsAfresh) {
    make({1000, 100});
    for (int i = 0; i < 30; ++i) heardAt("a", 10.0 * i, static_cast<std::size_t>(i));
    heardAt("a", 5000);
    EXPECT_EQ(engine->tagCounts().expired, 1u);
    EXPECT_EQ(engine->beacons.at("a").tracks.size(), 1u);
    EXPECT_EQ(engine->beacons.at("a").updateCount, 1);
}

TEST_F(TagLifetimes, BeyondTheCapTheLeastRecentlySeenGoes) {
    make({3600000, 3});
    heardAt("a", 0);
    heardAt("b", 10);
    heardAt("c", 20);
    heardAt("a", 30);  // a is now the most recent; b the least
    heardAt("d", 40);
    EXPECT_FALSE(kept("b"));
    EXPECT_TRUE(kept("a") && kept("c") && kept("d"));
    heardAt("e", 50);
    EXPECT_FALSE(kept("c"));
    EXPECT_EQ(engine->tagCounts().tags, 3u);
    EXPECT_EQ(engine->tagCounts().evicted, 2u);
    EXPECT_EQ(engine->tagCounts().expired, 0u);
}

TEST_F(TagLifetimes, FloodOfNewIdentifiersStaysWithinTheCap) {
    make({3600000, 50});
    for (int i = 0; i < 2000; ++i) heardAt("flood-" + std::to_string(i), i);
    EXPECT_EQ(engine->beacons.size(), 50u);
    EXPECT_EQ(engine->tagCounts().evicted, 1950u);
}

TEST_F(TagLifetimes, AReportStampedFarAheadAgesOutNoOtherTag) {
    // One gateway stamping reports hours or years ahead (its clock gone wrong, a corrupted field)
    // set the time every tag was aged at: all the others were dropped at once.
    make({60000, 100});
    for (int i = 0; i < 20; ++i) {
        heardAt("a", 100.0 * i, static_cast<std::size_t>(i));
        heardAt("b", 100.0 * i + 5, static_cast<std::size_t>(i + 1));
    }
    heardAt("x", 3 * 3600000.0, 2);                // three hours ahead
    heardAt("y", kLatestTimestampMs - kStart, 2);  // the latest time accepted
    heardAt("a", 2000, 0);
    EXPECT_TRUE(kept("a") && kept("b"));
    EXPECT_EQ(engine->tagCounts().expired, 0u);
    // The time most of the gateways reach still ages the tags, those stamped far ahead too.
    heardAt("c", 2000 + 61000, 1);
    EXPECT_TRUE(kept("a") && kept("b"));  // two of the four gateways are past it: no majority
    heardAt("c", 2000 + 61000, 3);
    EXPECT_FALSE(kept("a") || kept("b") || kept("x") || kept("y"));
    EXPECT_EQ(engine->tagCounts().expired, 4u);
}

TEST_F(TagLifetimes, AFirstReportStampedFarAheadHoldsUpNoAging) {
    // Stamped years ahead and seen least recently, the tag stopped every tag seen after it
    // from being aged; and its real reports were refused as older for good.
    make({60000, 100});
    heardAt("x", 365 * 86400000.0, 2);
    heardAt("a", 0, 0);
    EXPECT_FALSE(kept("x"));
    heardAt("x", 10, 1);  // accepted: the tag starts afresh at its real time
    EXPECT_TRUE(kept("x"));
    heardAt("c", 61000, 3);
    heardAt("c", 61000, 0);
    EXPECT_FALSE(kept("a") || kept("x"));
}

// Forged reports stamped far ahead from several gateways at once: the time two gateways had
// reached aged every tag, so two forgers expired all the others. Any number of gateways short
// of a majority of those heard, and any number of identifiers that are no configured gateway,
// now leave the other tags in place; a majority moves the engine's time as it should.
struct ForgeryCase {
    const char* name;
    int forgers;     // configured gateways sending the forged reports (the first ones)
    int unknownIds;  // made-up gateway identifiers sending them too
    bool expires;    // whether the honest tags expire
};

class ForgedTimes : public testing::Test,
                    public site::Simulation,
                    public testing::WithParamInterface<ForgeryCase> {};

TEST_P(ForgedTimes, OnlyAMajorityOfTheGatewaysAgesTheOtherTags) {
    const ForgeryCase& c = GetParam();
    build(site::gatewayGrid(9, true));
    engine =
        std::make_unique<Algorithm>(gateways, static_cast<float>(kTagZ), TagLifetime{60000, 1000});
    const auto heard = [&](const std::string& tag, const std::string& gateway, double ms) {
        std::unique_ptr<Package> p = site::report(tag, gateways[0], 4.9, 5.2, kTagZ, 10);
        p->gMacs = {gateway};
        p->timestamp = kStart + ms;
        try {
            engine->locate(*p);
        } catch (const std::runtime_error&) {  // no fix yet: the tag is kept all the same
        }
    };
    for (int i = 0; i < 90; ++i)
        heard("tag-" + std::to_string(i % 30), gateways[static_cast<std::size_t>(i % 9)].mac,
              10.0 * i);
    for (int repeat = 0; repeat < 3; ++repeat) {
        for (int k = 0; k < c.forgers; ++k)
            heard("forged-" + std::to_string(k), gateways[static_cast<std::size_t>(k)].mac, 1e10);
        for (int k = 0; k < c.unknownIds; ++k)
            heard("forged-id-" + std::to_string(k), "made-up-" + std::to_string(k), 1e10);
    }
    heard("tag-0", gateways[8].mac, 1000);
    EXPECT_EQ(engine->tagCounts().expired >= 29, c.expires) << engine->tagCounts().expired;
    if (!c.expires) {
        EXPECT_EQ(engine->tagCounts().expired, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ForgedTimes,
                         testing::Values(ForgeryCase{"TwoGateways", 2, 0, false},
                                         ForgeryCase{"FourOfNine", 4, 0, false},
                                         ForgeryCase{"ManyMadeUpIdentifiers", 0, 200, false},
                                         ForgeryCase{"FourAndMadeUpIdentifiers", 4, 200, false},
                                         ForgeryCase{"FiveOfNineAreAMajority", 5, 0, true}),
                         [](const testing::TestParamInfo<ForgeryCase>& p) { return p.param.name; });

TEST(TagLifetimeDefaults, TagsReportingWithinTheHourKeepTheirResults) {
    // The default lifetime must not change the results of a tag that keeps reporting, even
    // with long silences: compared with an engine that never drops a tag.
    site::Simulation limited, unlimited;
    limited.build(site::gatewayGrid(4, true));
    unlimited.build(site::gatewayGrid(4, true));
    unlimited.engine =
        std::make_unique<Algorithm>(unlimited.gateways, static_cast<float>(site::Simulation::kTagZ),
                                    TagLifetime{1e15, 1u << 30});
    double t = kStart;
    int located = 0;
    for (int burst = 0; burst < 4; ++burst) {
        for (int i = 0; i < 40; ++i) {
            for (site::Simulation* s : {&limited, &unlimited}) {
                std::unique_ptr<Package> p =
                    site::report("tag", s->gateways[static_cast<std::size_t>(i) % 4], 4 + burst,
                                 5.2, site::Simulation::kTagZ, 10);
                p->timestamp = t;
                std::string outcome;
                try {
                    const Location l = s->engine->locate(*p).front();
                    outcome = std::to_string(l.x) + " " + std::to_string(l.y) + " " + l.zoneId;
                } catch (const std::exception& e) {
                    outcome = e.what();
                }
                s->lastError = outcome;
            }
            EXPECT_EQ(limited.lastError, unlimited.lastError) << "burst " << burst << " " << i;
            if (limited.lastError.find(' ') != std::string::npos &&
                limited.lastError.find("rssi") == std::string::npos)
                ++located;
            t += 25;
        }
        t += 59 * 60 * 1000.0;  // silent for 59 minutes
    }
    EXPECT_EQ(limited.engine->tagCounts().expired, 0u);
    EXPECT_GT(located, 100);
}

TEST(TagLifetimeOptions, RefusesATimeoutThatIsNotAPositiveNumberAndACapOfZero) {
    for (const TagLifetime& bad :
         {TagLifetime{0, 10}, TagLifetime{-1, 10}, TagLifetime{std::nan(""), 10},
          TagLifetime{1e300 * 1e300, 10}, TagLifetime{1000, 0}})
        EXPECT_THROW(Algorithm({}, 1.0f, bad), std::invalid_argument);
}

}  // namespace
}  // namespace dfe
