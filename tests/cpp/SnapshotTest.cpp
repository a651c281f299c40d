// Snapshots: an engine (and a combiner) restored from a snapshot taken after any request of a
// long random stream gives, for every later request, exactly what the object that was never
// stopped gives; a snapshot that is truncated, corrupted, foreign, newer or of another
// configuration is refused and changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Algorithm.h"
#include "core/Clock.h"
#include "core/CpuFeatures.h"
#include "core/LogSink.h"
#include "positioning/AoaRssiCombiner.h"
#include "snapshot/Snapshot.h"

namespace dfe {
namespace {

std::vector<Gateway> siteGateways() {
    std::vector<Gateway> list;
    const float spots[][3] = {{0, 0, 3.5f}, {8, 0, 3.5f}, {0, 8, 3.5f}, {8, 8, 3.5f}, {4, 4, 3}};
    int k = 0;
    for (const auto& p : spots) {
        Gateway g("gw" + std::to_string(k), k == 4 ? "m2" : "m1", p[0], p[1], p[2]);
        g.type = k == 3 ? "rssi" : "aoa";
        g.azimuth = static_cast<float>(30 * k);
        list.push_back(g);
        ++k;
    }
    return list;
}

TagLifetime smallLifetime() {
    TagLifetime t;
    t.maxTags = 6;           // five regular tags and three rare ones: evictions now and then
    t.tagTimeoutMs = 20000;  // pauses of a tag beyond this: expiries
    return t;
}

// What one step of the stream returned, in a form compared exactly.
std::string outcome(const std::function<std::string()>& step) {
    try {
        return step();
    } catch (const std::exception& e) {
        return std::string("refused: ") + e.what();
    }
}

std::string describe(const Location& l) {
    std::ostringstream s;
    s.precision(17);
    s << l.x << ' ' << l.y << ' ' << l.z << ' ' << l.rssi << ' ' << l.mapId << ' ' << l.zoneId
      << ' ' << l.locate_type << ' ' << l.timestamp.time_since_epoch().count() << ' '
      << l.confidence;
    return s.str();
}

std::string describe(const TagCounts& c) {
    return std::to_string(c.tags) + "/" + std::to_string(c.expired) + "/" +
           std::to_string(c.evicted);
}

// A long random stream of requests and configuration calls for one engine, replayable.
class EngineStream {
  public:
    explicit EngineStream(unsigned seed) : seed_(seed) {}

    // Applies step `i` to `e` and says what it returned.
    std::string step(Algorithm& e, int i) {
        std::mt19937_64 rng(seed_ * 1000003u + static_cast<unsigned>(i));
        std::uniform_real_distribution<double> u(0, 1);
        // Five regular tags and three rare ones, so that the cap of six evicts now and then.
        const unsigned pick = static_cast<unsigned>(rng() % 100);
        const std::string tag = "tag" + std::to_string(pick < 97 ? pick % 5 : 5 + pick % 3);
        const int op = static_cast<int>(rng() % 1000) / 10;
        const bool pause = rng() % 400 == 0;  // past the timeout: every tag expires
        request_ = false;
        if (i == 0 || i == 700) return zones(e, i);
        if (op < 3)
            return outcome([&] {
                e.updateStaticBeaconScanRes(tag, rng() % 2 ? "ref1" : "ref2", -20 - 30 * u(rng));
                return std::string("scan");
            });
        if (op < 6)
            return outcome([&] {
                std::string group;
                return describe(e.locate_beacons_group(tag, group)) + " " + group;
            });
        if (op < 7)
            return outcome([&] {
                e.setBeaconHeight(tag, static_cast<float>(0.5 + u(rng)));
                return std::string("height");
            });
        if (op < 8) return describe(e.tagCounts());
        // A request, usually at the stream's pace; now and then late (refused) or after a pause.
        time_ += pause ? 25000 : (op < 10 ? -500 : 20 + static_cast<double>(rng() % 60));
        const int g = static_cast<int>(rng() % 5);
        const double theta = 360 * u(rng), phi = 10 + 50 * u(rng);
        const double rssi = g == 3 ? -40 - 40 * u(rng) : 50 + 900 * u(rng);
        // Each tag stands still for 15 s of event time, then moves for 15 s, so that the motion
        // state machine changes state; a few requests carry no reading.
        const int16_t still[3] = {0, 0, 64};
        const int16_t moving[3] = {static_cast<int16_t>(rng() % 40), 12, 60};
        const bool standing = (tag.back() + static_cast<long long>(time_ / 15000)) % 2 == 0;
        const int16_t* sensors = op < 15 ? nullptr : (standing ? still : moving);
        Package p(tag, {"gw" + std::to_string(g)}, {{theta, phi, rssi, 0.2 + 0.8 * u(rng)}},
                  sensors, op % 3 == 0 ? 5.0f : 10.0f);
        p.timestamp = time_;
        request_ = true;
        return outcome([&] { return describe(e.locate(p).front()); });
    }

    // Whether the last step was a locate request.
    bool lastWasRequest() const { return request_; }

  private:
    // Configuration: zones with a passage, reference beacons, a group, per-tag settings.
    std::string zones(Algorithm& e, int i) {
        if (i == 0) {
            e.addZone(
                "west", "m1",
                {{0, 0, 0}, {4, 0, 0, true, 1, 1}, {4, 8, 0, true, 1, 1}, {0, 8, 0}, {0, 0, 0}});
            e.addStaticBeacon(StaticBeacon("ref1", "m1", 2, 2, 1, -50));
            e.addStaticBeacon(StaticBeacon("ref2", "m1", 6, 6, 1, -50));
            e.addBeaconsGroup(BeaconsGroup("cart", {"tag1", "tag2"}, {0, 1}, {0, 0}, {0, 0}));
            e.setBeaconParams("tag2", 0.8f, "3 0.4");  // kept for when tag2 comes back
            e.setGsensorParams(2, 0.125f, 9, 1.5f);
            e.setMapSwitchParams(static_cast<int>(seed_ % 2));
            e.setJumpParams(1, 6);
            e.setSmoothLevel(3);
            if (seed_ % 2 == 1) {
                // Every tracking option on: their state must travel too.
                TrackingOptions t;
                t.motionFilter.enabled = true;
                t.bearingCheck.enabled = true;
                t.motionPerTransmission = true;
                t.freshnessPeriods = 3;
                e.setTrackingOptions(t);
            }
            return "configured";
        }
        // A zone added while tags hold the zone set: new tags see it, older ones keep theirs.
        e.addZone("east", "m1", {{4, 0, 0}, {8, 0, 0}, {8, 8, 0}, {4, 8, 0}, {4, 0, 0}});
        return "zone added";
    }

    unsigned seed_;
    double time_ = 1.7e12;
    bool request_ = false;
};

Algorithm freshEngine() {
    return Algorithm(siteGateways(), 1.2f, std::make_shared<DiscardLog>(), smallLifetime());
}

// Runs the stream on one engine and, at each cut, restores a fresh engine from a snapshot and
// runs it beside a copy of the original for `ahead` steps: every step must give the same.
void expectSameAfterRestore(unsigned seed, const std::vector<int>& cuts, int ahead) {
    ManualClock clock(SystemTime(std::chrono::seconds(1700000000)));
    ScopedClock scoped(clock);
    EngineStream stream(seed);
    Algorithm original = freshEngine();
    int done = 0;
    for (const int cut : cuts) {
        for (; done < cut; ++done) stream.step(original, done);
        const std::vector<std::uint8_t> bytes = takeSnapshot(original);
        Algorithm restored = freshEngine();
        restoreSnapshot(restored, bytes.data(), bytes.size());
        // The restored engine's own snapshot is the same bytes: nothing was lost or added.
        ASSERT_EQ(takeSnapshot(restored), bytes) << "seed " << seed << " cut " << cut;
        Algorithm uninterrupted = original;
        EngineStream a = stream, b = stream;
        int positions = 0, requests = 0;
        for (int i = cut; i < cut + ahead; ++i) {
            const std::string want = a.step(uninterrupted, i);
            ASSERT_EQ(b.step(restored, i), want)
                << "seed " << seed << " cut " << cut << " step " << i;
            requests += a.lastWasRequest();
            positions += a.lastWasRequest() && want.rfind("refused", 0) != 0;
        }
        // The comparison must reach positions, not only refusals.
        EXPECT_GT(positions, requests / 4) << "seed " << seed << " cut " << cut;
    }
}

TEST(Snapshot, RestoredEngineGivesTheUninterruptedResults) {
    std::mt19937 rng(11);
    for (unsigned seed = 1; seed <= 4; ++seed) {
        // Right after the configuration, right after the late zone, and at random points.
        std::vector<int> cuts = {1, 701};
        for (int k = 0; k < 14; ++k) cuts.push_back(2 + static_cast<int>(rng() % 2500));
        std::sort(cuts.begin(), cuts.end());
        expectSameAfterRestore(seed, cuts, 400);
    }
}

// The refusals: nothing is built or changed, and the engine goes on as its twin does.
TEST(Snapshot, RefusesWhatItCannotTrust) {
    ManualClock clock(SystemTime(std::chrono::seconds(1700000000)));
    ScopedClock scoped(clock);
    EngineStream stream(3);
    Algorithm source = freshEngine();
    for (int i = 0; i < 400; ++i) stream.step(source, i);
    const std::vector<std::uint8_t> good = takeSnapshot(source);

    auto withCrc = [](std::vector<std::uint8_t> b) {
        // Makes the trailing checksum right again, as a deliberate forger would.
        const std::size_t n = b.size() - 4;
        const std::uint32_t crc = detail::crc32c(b.data(), n);
        for (std::size_t i = 0; i < 4; ++i) b[n + i] = static_cast<std::uint8_t>(crc >> (8 * i));
        return b;
    };
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> bad;
    bad.push_back({"empty", {}});
    for (std::size_t n : {std::size_t{7}, std::size_t{28}, good.size() / 2, good.size() - 1})
        bad.push_back({"truncated to " + std::to_string(n),
                       {good.begin(), good.begin() + static_cast<long>(n)}});
    for (std::size_t at : {std::size_t{0}, std::size_t{30}, good.size() / 3, good.size() - 5}) {
        auto b = good;
        b[at] ^= 0x10;
        bad.push_back({"byte " + std::to_string(at) + " changed", b});
    }
    {
        auto b = good;
        b[8] = 2;  // format version 2
        bad.push_back({"newer version", withCrc(b)});
    }
    {
        AoaRssiCombiner combiner(siteGateways(), 1.2f, std::make_shared<DiscardLog>(),
                                 smallLifetime());
        bad.push_back({"a combiner's", takeSnapshot(combiner)});
    }
    {
        Algorithm other(siteGateways(), 1.5f, std::make_shared<DiscardLog>(), smallLifetime());
        bad.push_back({"another tag height", takeSnapshot(other)});
    }
    {
        // A forged body with a valid checksum: a length far past the end.
        auto b = good;
        // The first table's length, the first number of the body.
        std::fill(b.begin() + 28, b.begin() + 36, std::uint8_t{0xFF});
        bad.push_back({"forged length", withCrc(b)});
    }

    EngineStream twinStream = stream;
    Algorithm target = freshEngine();
    Algorithm twin = freshEngine();
    for (int i = 0; i < 50; ++i) {
        stream.step(target, i);
        twinStream.step(twin, i);
    }
    for (const auto& [name, bytes] : bad) {
        EXPECT_THROW(restoreSnapshot(target, bytes.data(), bytes.size()), SnapshotError) << name;
    }
    EXPECT_EQ(takeSnapshot(target), takeSnapshot(twin));
    for (int i = 50; i < 150; ++i) ASSERT_EQ(stream.step(target, i), twinStream.step(twin, i));
}

// The snapshot's checksum on every instruction set: the standard check value of CRC-32C, and
// the same value as the portable table on every length and alignment.
TEST(Snapshot, ChecksumIsCrc32cOnEveryInstructionSet) {
    const std::string check = "123456789";
    std::vector<std::uint8_t> bytes(300);
    std::mt19937 rng(5);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint32_t> portable;
    {
        const ScopedInstructionSet use(InstructionSet::portable);
        for (std::size_t n = 0; n < 40; ++n)
            portable.push_back(detail::crc32c(bytes.data() + n % 8, n * 7));
    }
    for (const InstructionSet set : availableInstructionSets()) {
        const ScopedInstructionSet use(set);
        EXPECT_EQ(detail::crc32c(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()),
                  0xE3069283u)
            << instructionSetName(set);
        for (std::size_t n = 0; n < 40; ++n)
            EXPECT_EQ(detail::crc32c(bytes.data() + n % 8, n * 7), portable[n]) << n;
    }
}

TEST(Snapshot, RestoredCombinerGivesTheUninterruptedResults) {
    auto fresh = [] {
        return AoaRssiCombiner(siteGateways(), 1.2f, std::make_shared<DiscardLog>(),
                               smallLifetime());
    };
    auto step = [](AoaRssiCombiner& c, int i) {
        std::mt19937_64 rng(977u + static_cast<unsigned>(i));
        std::uniform_real_distribution<double> u(0, 8);
        Location l(static_cast<float>(u(rng)), static_cast<float>(u(rng)), 1.2f, 300, "m1", "");
        l.locate_type = rng() % 3 ? "AOA" : "RSSI";
        const std::string tag = "tag" + std::to_string(rng() % 8);
        const double t = 1.7e12 + 70.0 * i + (rng() % 10 == 0 ? 30000 : 0);
        return outcome([&] { return describe(c.locateCombiner(tag, l, t)); });
    };
    for (int cut : {1, 137, 611}) {
        AoaRssiCombiner original = fresh();
        original.addZone("west", "m1", {{0, 0, 0}, {4, 0, 0}, {4, 8, 0}, {0, 8, 0}, {0, 0, 0}});
        for (int i = 0; i < cut; ++i) step(original, i);
        const auto bytes = takeSnapshot(original);
        AoaRssiCombiner restored = fresh();
        restoreSnapshot(restored, bytes.data(), bytes.size());
        for (int i = cut; i < cut + 600; ++i)
            ASSERT_EQ(step(restored, i), step(original, i)) << cut << " " << i;
    }
}

}  // namespace
}  // namespace dfe
