// Engines and combiners created, used and dropped in a loop. Under the address sanitizer
// (scripts/sanitize.sh lifecycle, which CI runs) the test asks the leak checker for any block
// the dropped objects did not give back; in an ordinary build the loop still checks that the
// objects stay usable after many rounds.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define DFE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DFE_LEAK_CHECK 1
#endif
#endif
#ifdef DFE_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "calibration/Calibrator.h"
#include "core/Algorithm.h"
#include "core/Clock.h"
#include "positioning/AoaRssiCombiner.h"
#include "simulation/ReportGenerator.h"
#include "simulation/Site.h"

namespace dfe {
namespace {

std::vector<Gateway> smallSite() {
    return {site::aoaGateway("gw1", "map1", 0, 0, 3), site::aoaGateway("gw2", "map1", 10, 0, 3),
            site::rssiGateway("rs1", "map1", 5, 8, 3)};
}

std::vector<ZonePoint> square(double x0, double y0, double side) {
    return {{x0, y0, 0, true, 1, 1},
            {x0 + side, y0, 0, true, 1, 1},
            {x0 + side, y0 + side, 0, false, 0, 0},
            {x0, y0 + side, 0, false, 0, 0},
            {x0, y0, 0, false, 0, 0}};
}

// One engine's life: configuration, registries, estimations, tag tracks, calibration, then it
// is dropped.
void useEngine(int round) {
    auto engine = std::make_shared<Algorithm>(smallSite(), 1.2f);
    engine->setParams("4 0.2 30 0 6");
    engine->setBeaconParams("aa:bb:" + std::to_string(round), 1.5f, "3 0.3");
    try {
        engine->setParams("bad");
    } catch (const std::runtime_error&) {
    }
    engine->addZone("z1", "map1", square(0, 0, 10));
    engine->addZone("z1", "map1", square(0, 0, 10));  // repeated: kept once in the map
    engine->addStaticBeacon(StaticBeacon("sb1", "map1", 2, 2, 0, -59));
    engine->addBeaconsGroup(BeaconsGroup("grp", {"t1", "t2"}, {0, 1}, {0, 0}, {0, 0}));
    std::string group;
    engine->locate_beacons_group("t1", group);
    // Estimations, accepted and refused.
    synth::ReportGenerator gen(static_cast<uint64_t>(round) + 1);
    const synth::Report report =
        gen.circular(synth::CircularSpec::uniform(10.0 * round, 40, 1500, 10));
    const synth::Report silent{};
    for (const synth::Report* r : {&report, &silent}) {
        try {
            engine->calcAoa(r->data());
        } catch (const std::runtime_error&) {
        }
        try {
            engine->calcAoaKite(r->data());
        } catch (const std::runtime_error&) {
        }
        try {
            engine->calcRssi(r->data());
        } catch (const std::runtime_error&) {
        }
    }
    // Tag tracks: a few tags heard by each gateway, with and without motion readings.
    const int16_t still[3] = {0, 0, 1000};
    for (int k = 0; k < 60; ++k) {
        const std::string gw = k % 3 == 2 ? "rs1" : (k % 2 ? "gw2" : "gw1");
        Package p("tag" + std::to_string(k % 4), {gw},
                  {ThetaPhiRssi(30 + k, 40, k % 3 == 2 ? -60 : 900, 3)}, k % 5 ? nullptr : still,
                  10);
        try {
            engine->locate(p);
        } catch (const std::exception&) {
        }
    }
    auto calibrator =
        std::make_shared<Calibrator>(engine.get(), Gateway("gw1", "map1", 0, 0, 3),
                                     Calibrator::Reading{0, 0, 1000}, Calibrator::Reading{});
    for (int k = 0; k < 4; ++k) calibrator->addSample({float(k), 2, 1}, {float(k) + 0.2f, 2, 1});
    calibrator->compute();
}

void useCombiner(ManualClock& clock) {
    auto combiner = std::make_unique<AoaRssiCombiner>(smallSite(), 1.2f);
    combiner->addZone("z1", "map1", square(0, 0, 10));
    for (int k = 0; k < 200; ++k) {
        Location l(float(k % 10), 2, 1, -60, "map1", "others");
        l.locate_type = k % 3 ? "AOA" : "RSSI";
        combiner->locateCombiner("tag" + std::to_string(k % 20), l);
        clock.advance(std::chrono::milliseconds(50));
    }
}

TEST(Lifecycle, EnginesAndCombinersCreatedUsedAndDropped) {
    ManualClock clock(SystemTime(std::chrono::seconds(1700000000)));
    ScopedClock scoped(clock);
    for (int round = 0; round < 50; ++round) {
        useEngine(round);
        useCombiner(clock);
    }
#ifdef DFE_LEAK_CHECK
    // Everything the loop allocated is unreachable now: any block still held leaked.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the dropped objects leaked (report above)";
#endif
    // Still usable after the loop.
    Algorithm last(smallSite(), 1.2f);
    last.setParams("5 0.1");
    EXPECT_EQ(last.filterWindow, 5);
}

}  // namespace
}  // namespace dfe
