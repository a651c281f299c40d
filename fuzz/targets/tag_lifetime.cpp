// Tag lifetime: locate requests with event timestamps (forwards, back, and jumps beyond the
// lifetime) and requests without (the manual clock, stepped both ways), known and ever new tag
// identifiers against a small cap, zones added while tags hold the zone set.
// Promise: no crash or undefined behaviour; the engine never keeps more tags than its cap and
// counts what it keeps; a result is finite; a tag's zones never change after it was made.
#include <chrono>
#include <cmath>
#include <map>
#include <memory>

#include "FuzzTarget.h"
#include "core/Algorithm.h"
#include "core/Clock.h"
#include "simulation/Site.h"

namespace {

using namespace dfe::fuzz;

const std::vector<std::string> kTags = {"t1", "t2", "t3", "t4"};

std::vector<dfe::ZonePoint> square(double x0, double side) {
    std::vector<dfe::ZonePoint> p(5);
    const double xs[] = {x0, x0 + side, x0 + side, x0, x0};
    const double ys[] = {0, 0, side, side, 0};
    for (std::size_t i = 0; i < 5; ++i) {
        p[i].x = xs[i];
        p[i].y = ys[i];
        p[i].gate = i < 2;
    }
    return p;
}

void run(const uint8_t* data, size_t size) {
    Reader in(data, size);
    dfe::ManualClock clock(dfe::SystemTime(std::chrono::seconds(1700000000)));
    dfe::ScopedClock scoped(clock);
    dfe::TagLifetime lifetime;
    lifetime.tagTimeoutMs = 1 + in.u16() % 5000;
    lifetime.maxTags = 1 + in.u8() % 6;
    lifetime.maxLeadMs = lifetime.tagTimeoutMs / 4;
    const std::vector<dfe::Gateway> gateways = dfe::site::gatewayGrid(4, true);
    dfe::Algorithm engine(gateways, 1.0f, lifetime);
    double eventTime = 1.7e12;  // ms since the epoch
    // The zone set and its size each tag was made with.
    std::map<std::string, std::pair<const dfe::ZoneSet*, std::size_t>> madeWith;
    for (int step = 0; step < 400 && !in.empty(); ++step) {
        const uint8_t op = in.u8() % 8;
        if (op == 0) {
            engine.addZone(in.flag() ? "z1" : "z2", gateways[0].mapId, square(in.u8() % 20, 5));
        } else if (op == 1) {
            clock.advanceSeconds((static_cast<double>(in.u16()) - 16384.0) / 100.0);
        } else {
            const std::string tag =
                in.u8() % 4 == 0 ? "new" + std::to_string(step) : in.nameFrom(kTags);
            const dfe::Gateway& g = gateways[in.below(gateways.size())];
            const double x = in.number(10), y = in.number(10);
            std::unique_ptr<dfe::Package> p = dfe::site::report(tag, g, std::isfinite(x) ? x : 5,
                                                                std::isfinite(y) ? y : 5, 1.0, 10);
            const uint8_t timing = in.u8();
            if (timing % 4 != 0) {
                // Mostly forwards, sometimes back, sometimes far beyond the lifetime.
                eventTime += (static_cast<double>(in.u16()) - 4096.0) * (timing % 4 == 3 ? 64 : 1);
                p->timestamp = eventTime;
            }
            try {
                const dfe::Location l = engine.locate(*p).front();
                require(std::isfinite(l.x) && std::isfinite(l.y) && std::isfinite(l.z),
                        "locate returned a non-finite position");
            } catch (const std::bad_alloc&) {
                fail("locate ran out of memory");
            } catch (const std::exception&) {
            }
            const auto kept = engine.beacons.find(tag);
            // A tag made by this request (its first report counted) records its zones.
            if (kept != engine.beacons.end() && kept->second.updateCount == 1)
                madeWith[tag] = {kept->second.zoneSet.get(), kept->second.zones().size()};
        }
        require(engine.beacons.size() <= lifetime.maxTags, "more tags kept than maxTags");
        require(engine.tagCounts().tags == engine.beacons.size(), "tag count differs");
        for (auto it = madeWith.begin(); it != madeWith.end();) {
            const auto& [tag, made] = *it;
            const auto kept = engine.beacons.find(tag);
            if (kept == engine.beacons.end()) {
                it = madeWith.erase(it);
                continue;
            }
            ++it;
            require(kept->second.zoneSet.get() == made.first &&
                        kept->second.zones().size() == made.second,
                    "a tag's zones changed after it was made");
        }
    }
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    for (int variant = 0; variant < 4; ++variant) {
        Writer w;
        w.u16(variant == 1 ? 499 : 4999).u8(variant == 2 ? 1 : 3);
        for (int r = 0; r < 80; ++r) {
            if (r % 20 == 5) w.u8(0).flag(r % 40 == 5).u8(static_cast<uint8_t>(r % 20));
            w.u8(2)
                .u8(variant == 3 || r % 7 == 0 ? 0 : 1)
                .name(static_cast<size_t>(r % 3))
                .u16(static_cast<uint16_t>(r % 4));
            w.number(2 + r % 5, 10).number(3, 10);
            if (variant == 0) {
                w.u8(0);
            } else {
                w.u8(r % 30 == 29 ? 3 : 1).u16(4096 + 100);  // 100 ms on; now and then a jump
            }
            if (r % 25 == 24) w.u8(1).u16(16384 + 500);  // the clock 5 s on
        }
        out.push_back(w.take());
    }
    return out;
}

}  // namespace

DFE_FUZZ_TARGET(tag_lifetime, run, seeds);
