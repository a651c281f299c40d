// Locate request sequences against one engine with a manual clock: random gateways, zones,
// reference beacons, groups and settings (parameter strings included; numbers finite, as the
// JavaScript methods require), then requests with angles, strengths, weights, rates and motion
// readings that may be NaN or infinite, unknown or missing gateways, and clock steps forwards
// and backwards.
// Promise: no crash, no undefined behaviour, no runaway allocation; a request returns exactly
// one location with a finite position and strength, or raises a standard exception; the other
// queries return; every line the engine writes is one line of text.
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "FuzzTarget.h"
#include "core/Algorithm.h"
#include "core/Clock.h"
#include "core/LogSink.h"

namespace {

using namespace dfe::fuzz;

const std::vector<std::string> kTags = {"t1", "t2", "t3", "t4", "aa:bb"};
const std::vector<std::string> kMaps = {"map1", "map2"};

std::string words(Reader& in) {
    static const std::vector<std::string> pool = {"3",   "0.2", "50",  "0",          "8",
                                                  "nan", "inf", "-1",  "2147483647", "1e308",
                                                  "--x", "x",   "5.5", "1e-320"};
    std::string s;
    const size_t n = in.u8() % 7;
    for (size_t k = 0; k < n; ++k) s += pool[in.below(pool.size())] + " ";
    return s;
}

void run(const uint8_t* data, size_t size) {
    Reader in(data, size);
    dfe::ManualClock clock(dfe::SystemTime(std::chrono::seconds(1700000000)));
    dfe::ScopedClock scoped(clock);

    std::vector<dfe::Gateway> gateways(1 + in.u8() % 6);
    std::vector<std::string> gatewayMacs;
    for (size_t k = 0; k < gateways.size(); ++k) {
        const std::string map = in.nameFrom(kMaps);
        const float x = in.finite32(20), y = in.finite32(20), z = in.finite32(5);
        dfe::Gateway g("gw" + std::to_string(k), map, x, y, z);
        g.elevation = in.finite32(30);
        g.azimuth = in.finite32(360);
        g.rotation = in.finite32(360);
        g.type = in.flag() ? "aoa" : (in.flag() ? "rssi" : "other");
        gatewayMacs.push_back(g.mac);
        gateways[k] = g;
    }
    gatewayMacs.push_back("02:00:00:00:00:01");  // a gateway with a built-in gain, unconfigured
    gatewayMacs.push_back("unknown");
    // The engine's lines go to a collector: each is one line of text, taken after every step.
    const auto lines = std::make_shared<dfe::LineCollector>();
    dfe::Algorithm engine(gateways, in.finite32(3), lines);

    for (int step = 0; step < 300 && !in.empty(); ++step) {
        const uint8_t op = in.u8();
        switch (op % 16) {
            case 0:
                try {
                    engine.setParams(words(in));
                } catch (const std::runtime_error&) {
                } catch (const std::invalid_argument&) {
                }
                break;
            case 1: {
                const std::string tag = in.nameFrom(kTags);
                const float height = in.finite32(3);
                try {
                    engine.setBeaconParams(tag, height, words(in));
                } catch (const std::invalid_argument&) {
                }
                break;
            }
            case 2:
                engine.setSmoothLevel(static_cast<int>(static_cast<int16_t>(in.u16())));
                break;
            case 3: {
                const int mode = in.u8() % 4;
                const float scale = in.finite32(1), still = in.finite32(20),
                            moving = in.finite32(5);
                engine.setGsensorParams(mode, scale, still, moving);
                break;
            }
            case 4: {
                const int mode = in.u8() % 3;
                engine.setJumpParams(mode, in.finite32(10));
                break;
            }
            case 5:
                engine.setSmoothParams(in.u8() % 3);
                break;
            case 6:
                engine.setMapSwitchParams(in.u8() % 3);
                break;
            case 7: {
                const std::string tag = in.nameFrom(kTags);
                engine.setBeaconHeight(tag, in.finite32(3));
                break;
            }
            case 8: {
                std::vector<dfe::ZonePoint> pts(in.u8() % 7);
                for (dfe::ZonePoint& p : pts) {
                    p.x = in.finite(20);
                    p.y = in.finite(20);
                    p.gate = in.flag();
                    p.enterDistance = in.finite32(3);
                    p.leaveDistance = in.finite32(3);
                }
                const std::string id = in.flag() ? "z1" : "z2";
                engine.addZone(id, in.nameFrom(kMaps), pts);
                break;
            }
            case 9: {
                const std::string id = in.flag() ? "sb1" : "sb2";
                const std::string map = in.nameFrom(kMaps);
                const double x = in.finite(20), y = in.finite(20), z = in.finite(3),
                             tx = in.finite(100);
                engine.addStaticBeacon(dfe::StaticBeacon(id, map, x, y, z, tx));
            } break;
            case 10: {
                const std::string tag = in.nameFrom(kTags);
                const std::string id = in.flag() ? "sb1" : "sb2";
                engine.updateStaticBeaconScanRes(tag, id, in.finite(100));
            } break;
            case 11: {
                std::vector<std::string> members(in.u8() % 4);
                std::vector<double> rx, ry, rz;
                for (std::string& m : members) m = in.nameFrom(kTags);
                for (size_t k = 0, n = in.u8() % 5; k < n; ++k) rx.push_back(in.finite(3));
                for (size_t k = 0, n = in.u8() % 5; k < n; ++k) ry.push_back(in.finite(3));
                for (size_t k = 0, n = in.u8() % 5; k < n; ++k) rz.push_back(in.finite(3));
                const std::string id = in.flag() ? "g1" : "g2";
                engine.addBeaconsGroup(dfe::BeaconsGroup(id, members, rx, ry, rz));
                std::string group;
                engine.locate_beacons_group(in.nameFrom(kTags), group);
                break;
            }
            case 12: {
                const float x = in.finite32(20), y = in.finite32(20);
                dfe::Location l(x, y, 0, -60, in.nameFrom(kMaps), "others");
                engine.getNearestGateway(l);
                break;
            }
            case 13:
                clock.advanceSeconds((static_cast<double>(in.u16()) - 8192.0) / 1000.0);
                break;
            default: {
                const std::string tag = in.nameFrom(kTags);
                std::vector<std::string> gmacs(in.u8() % 8 == 0 ? 0 : 1 + in.u8() % 2);
                for (std::string& g : gmacs) g = in.nameFrom(gatewayMacs);
                std::vector<dfe::ThetaPhiRssi> tprs(in.u8() % 8 == 0 ? 0 : 1);
                for (auto& t : tprs) {
                    const double theta = in.number(360), phi = in.number(90),
                                 rssi = in.flag() ? in.number(2000) : in.number(100) - 50,
                                 weight = in.number(5);
                    t = dfe::ThetaPhiRssi(theta, phi, rssi, weight);
                }
                int16_t sensors[3];
                const bool withSensors = in.flag();
                for (int16_t& s : sensors) s = static_cast<int16_t>(in.u16());
                const float hz = in.number32(20);
                dfe::Package package(tag, gmacs, tprs, withSensors ? sensors : nullptr, hz);
                try {
                    const std::vector<dfe::Location> out = engine.locate(package);
                    require(out.size() == 1, "locate returned other than one location");
                    const dfe::Location& l = out.front();
                    require(std::isfinite(l.x) && std::isfinite(l.y) && std::isfinite(l.z),
                            "locate returned a non-finite position");
                    require(std::isfinite(l.rssi), "locate returned a non-finite strength");
                } catch (const std::bad_alloc&) {
                    fail("locate ran out of memory");
                } catch (const std::exception&) {
                }
                clock.advance(std::chrono::milliseconds(in.u8()));
                break;
            }
        }
        for (const std::string& line : lines->take())
            require(!line.empty() && line.find('\n') == std::string::npos,
                    "a log line is empty or holds a newline");
    }
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    for (int variant = 0; variant < 6; ++variant) {
        Writer w;
        w.u8(3);  // gateways: 1 + 3
        const double gx[] = {0, 10, 0, 10}, gy[] = {0, 0, 10, 10};
        for (int k = 0; k < 4; ++k) {
            w.name(variant == 5 && k > 1 ? 1 : 0).number(gx[k], 20).number(gy[k], 20).number(3, 5);
            w.number(0, 30).number(0, 360).number(0, 360).flag(k != 3 || variant % 2 == 0);
            if (k == 3 && variant % 2 == 1) w.flag(true);  // a strength-only gateway
        }
        w.number(1.2, 3);
        if (variant == 1) w.u8(0).u8(3).u16(0).u16(1).u16(1);  // setParams "3 0.2 0.2"
        if (variant == 2) {
            w.u8(8).u8(5);
            for (double c : {0.0, 10.0})
                w.number(c, 20).number(0, 20).flag(true).number(1, 3).number(1, 3);
            for (double c : {10.0, 0.0})
                w.number(c, 20).number(10, 20).flag(false).number(0, 3).number(0, 3);
            w.number(0, 20).number(0, 20).flag(false).number(0, 3).number(0, 3);
            w.flag(true).name(0);
        }
        if (variant == 3)
            w.u8(9).flag(true).name(0).number(5, 20).number(5, 20).number(0, 3).number(-59, 100);
        if (variant == 4) w.u8(3).u8(2).number(0.125, 1).number(9, 20).number(1.5, 5);
        for (int r = 0; r < 60; ++r) {
            // A tag walking across the site, seen in turn by each gateway.
            const int k = r % 4;
            const double tx = 2 + r * 0.1, ty = 3;
            const double theta =
                std::fmod(std::atan2(ty - gy[k], tx - gx[k]) * 180 / 3.1415926 + 360, 360);
            const double phi =
                std::atan2(std::hypot(tx - gx[k], ty - gy[k]), 1.8) * 180 / 3.1415926;
            w.u8(15)
                .name(static_cast<size_t>(r % 2))
                .u8(1)
                .u8(0)
                .name(static_cast<size_t>(k))
                .u8(1);
            w.number(theta, 360).number(phi, 90).flag(true).number(900, 2000).number(3, 5);
            w.flag(variant == 4).u16(10).u16(20).u16(1000).number(10, 20).u8(100);
            if (variant == 3 && r == 30) w.u8(10).name(0).flag(true).number(-50, 100);
        }
        out.push_back(w.take());
    }
    return out;
}

}  // namespace

DFE_FUZZ_TARGET(locate, run, seeds);
