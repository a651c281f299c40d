// The combiner on sequences of zone registrations, locations and clock steps (forwards and
// backwards), against a manual clock, with a lifetime short enough for tags to be dropped for
// age and for the cap.
// Promise: no crash or undefined behaviour; the result is always one of the locations given
// for that tag, and finite when every location given was finite; no more tags are kept than
// the cap.
#include <cmath>
#include <map>
#include <memory>

#include "FuzzTarget.h"
#include "core/Clock.h"
#include "positioning/AoaRssiCombiner.h"

namespace {

using namespace dfe::fuzz;

const dfe::TagLifetime kLifetime{5000, 2, 1000};

void run(const uint8_t* data, size_t size) {
    Reader in(data, size);
    dfe::ManualClock clock(dfe::SystemTime(std::chrono::seconds(1700000000)));
    dfe::ScopedClock scoped(clock);
    const std::vector<std::string> types = {"aoa", "AOA", "rssi", "RSSI", ""};
    std::vector<dfe::Gateway> gateways(in.u8() % 6);
    int k = 0;
    for (dfe::Gateway& g : gateways) {
        const float x = in.number32(20), y = in.number32(20), z = in.number32(5);
        g = dfe::Gateway("gw" + std::to_string(k++), "map1", x, y, z);
        g.type = in.nameFrom(types);
    }
    std::unique_ptr<dfe::AoaRssiCombiner> made;
    if (refusedStore(storablePositions(gateways), [&] {
            made = std::make_unique<dfe::AoaRssiCombiner>(gateways, 1.2f, dfe::standardOutputLog(),
                                                          kLifetime);
        }))
        return;
    dfe::AoaRssiCombiner& combiner = *made;
    const std::vector<std::string> tags = {"t1", "t2", "t3"};
    std::map<std::string, bool> allFinite;
    for (int step = 0; step < 400 && !in.empty(); ++step) {
        switch (in.u8() % 4) {
            case 0: {
                std::vector<dfe::ZonePoint> pts(in.u8() % 7);
                for (dfe::ZonePoint& p : pts) {
                    p.x = in.number(20);
                    p.y = in.number(20);
                    p.gate = in.flag();
                }
                bool ok = true;
                for (const dfe::ZonePoint& p : pts) ok = ok && storable(p.x) && storable(p.y);
                const std::string id = in.flag() ? "z1" : "z2";
                refusedStore(ok, [&] { combiner.addZone(id, "map1", pts); });
                break;
            }
            case 1:
                clock.advanceSeconds((static_cast<double>(in.u16()) - 16384.0) / 1000.0);
                break;
            default: {
                const std::string tag = in.nameFrom(tags);
                const float x = in.number32(20), y = in.number32(20), z = in.number32(3);
                const double rssi = in.number(100);
                dfe::Location l(x, y, z, rssi, "map1", "others");
                l.locate_type = in.nameFrom(types);
                const bool finite = std::isfinite(l.x) && std::isfinite(l.y) && std::isfinite(l.z);
                auto seen = allFinite.emplace(tag, true).first;
                seen->second = seen->second && finite;
                const dfe::Location out = combiner.locateCombiner(tag, l);
                if (seen->second)
                    require(std::isfinite(out.x) && std::isfinite(out.y) && std::isfinite(out.z),
                            "non-finite result from finite locations");
                require(!combiner.histories[tag].empty(), "history lost the new location");
                require(combiner.histories.size() <= kLifetime.maxTags, "more tags than the cap");
                require(combiner.tagCounts().tags == combiner.histories.size(),
                        "tag count differs");
                break;
            }
        }
    }
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    for (int variant = 0; variant < 3; ++variant) {
        Writer w;
        w.u8(3);
        w.number(2, 20).number(2, 20).number(3, 5).name(0);
        w.number(8, 20).number(2, 20).number(3, 5).name(2);
        w.number(8, 20).number(8, 20).number(3, 5).name(variant == 2 ? 2 : 0);
        w.u8(0).u8(4);
        for (double xy : {0.0, 10.0}) w.number(xy, 20).number(0, 20).flag(false);
        for (double xy : {10.0, 0.0}) w.number(xy, 20).number(10, 20).flag(variant == 1);
        w.flag(true);
        for (int i = 0; i < 12; ++i) {
            w.u8(2)
                .name(static_cast<size_t>(i % 2))
                .number(1 + i % 5, 20)
                .number(2, 20)
                .number(1, 3)
                .number(-60, 100)
                .name(static_cast<size_t>(i % 3 == 0 ? 2 : 0));
            w.u8(1).u16(static_cast<uint16_t>(16384 + (i == 7 ? -3000 : 300)));
        }
        out.push_back(w.take());
    }
    return out;
}

}  // namespace

DFE_FUZZ_TARGET(combiner, run, seeds);
