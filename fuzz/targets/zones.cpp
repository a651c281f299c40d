// Zone geometry and zone registration on arbitrary numbers: the segment and ray helpers, the
// point-in-zone test and Algorithm::addZone over random gateways and polygons.
// Promise: no crash or undefined behaviour; for finite inputs of moderate size the distances
// are finite and not negative; gateways keep a locate mode of 0, 1 or 2.
#include <cmath>
#include <memory>

#include "FuzzTarget.h"
#include "core/Algorithm.h"
#include "tracking/ZoneGeometry.h"

namespace {

using namespace dfe::fuzz;
using dfe::PlanePoint;

PlanePoint point(Reader& in) {
    const double x = in.number(50.0);
    return PlanePoint{x, in.number(50.0)};
}

bool moderate(PlanePoint p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::abs(p.x) < 1e6 && std::abs(p.y) < 1e6;
}

std::vector<dfe::ZonePoint> polygon(Reader& in) {
    std::vector<dfe::ZonePoint> pts(in.u8() % 9);
    for (dfe::ZonePoint& p : pts) {
        p.x = in.number(50.0);
        p.y = in.number(50.0);
        p.z = in.number(5.0);
        p.gate = in.flag();
        p.enterDistance = in.number32(5.0);
        p.leaveDistance = in.number32(5.0);
    }
    return pts;
}

void run(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const std::vector<std::string> maps = {"map1", "map2"};
    std::vector<dfe::Gateway> gateways(in.u8() % 6);
    int k = 0;
    for (dfe::Gateway& g : gateways) {
        const std::string map = in.nameFrom(maps);
        const float x = in.number32(50.0), y = in.number32(50.0), z = in.number32(5.0);
        g = dfe::Gateway("gw" + std::to_string(k++), map, x, y, z);
        g.type = in.flag() ? "aoa" : (in.flag() ? "rssi" : "other");
    }
    std::unique_ptr<dfe::Algorithm> made;
    if (refusedStore(storablePositions(gateways),
                     [&] { made = std::make_unique<dfe::Algorithm>(gateways, 1.2f); }))
        return;
    dfe::Algorithm& engine = *made;
    const std::vector<std::string> ids = {"z1", "z2", "others", ""};
    while (!in.empty()) {
        switch (in.u8() % 5) {
            case 0: {
                const PlanePoint a = point(in), b = point(in), c = point(in), d = point(in);
                SegmentlineIntersection(a, b, c, d);
                calcIntersection(a, b, c, d);
                break;
            }
            case 1: {
                const PlanePoint p = point(in), a = point(in), b = point(in);
                const dfe::SegmentDistance r = Point2Segmentline(p, a, b);
                if (moderate(p) && moderate(a) && moderate(b))
                    require(std::isfinite(r.distance) && r.distance >= 0,
                            "bad distance to a segment from finite points");
                break;
            }
            case 2: {
                dfe::Zone zone;
                zone.points = polygon(in);
                PointInZone(point(in), zone);
                break;
            }
            default: {
                const std::string id = in.nameFrom(ids);
                const std::string map = in.nameFrom(maps);
                const std::vector<dfe::ZonePoint> pts = polygon(in);
                bool ok = true;
                for (const dfe::ZonePoint& p : pts)
                    ok = ok && storable(p.x) && storable(p.y) && storable(p.z) &&
                         std::isfinite(p.enterDistance) && std::isfinite(p.leaveDistance);
                const std::size_t before = engine.zones().size();
                if (refusedStore(ok, [&] { engine.addZone(id, map, pts); }))
                    require(engine.zones().size() == before, "a refused zone was registered");
                break;
            }
        }
    }
    for (const auto& [mac, g] : engine.gateways)
        require(g.zoneMode >= 0 && g.zoneMode <= 2, "gateway locate mode out of range");
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    auto square = [](Writer& w, double x0, double y0, double side, bool gates) {
        w.u8(4);
        const double xs[] = {x0, x0 + side, x0 + side, x0};
        const double ys[] = {y0, y0, y0 + side, y0 + side};
        for (int i = 0; i < 4; ++i)
            w.number(xs[i], 50)
                .number(ys[i], 50)
                .number(0, 5)
                .flag(gates && i < 2)
                .number(1, 5)
                .number(1, 5);
    };
    for (int variant = 0; variant < 4; ++variant) {
        Writer w;
        w.u8(4);  // gateways
        const double gx[] = {2, 8, 5, 20};
        for (int i = 0; i < 4; ++i)
            w.name(0)
                .number(gx[i], 50)
                .number(i == 2 ? 5 : 2, 50)
                .number(3, 5)
                .flag(i == 0)
                .flag(true);
        w.u8(3).name(0).name(0);
        square(w, 0, 0, 10, variant % 2 == 1);
        w.u8(3).name(variant == 3 ? 0 : 1).name(0);
        square(w, 5, 5, 10, true);
        w.u8(2);
        square(w, -1, -1, 2, false);
        w.number(0, 50).number(0, 50);
        w.u8(1)
            .number(1, 50)
            .number(1, 50)
            .number(0, 50)
            .number(0, 50)
            .number(variant, 50)
            .number(0, 50);
        w.u8(0)
            .number(0, 50)
            .number(0, 50)
            .number(1, 50)
            .number(1, 50)
            .number(0, 50)
            .number(1, 50)
            .number(1, 50)
            .number(0, 50);
        out.push_back(w.take());
    }
    Writer nan;
    nan.u8(1).name(0).number(NAN).number(INFINITY).number(0, 5).flag(false).flag(true);
    nan.u8(3)
        .name(0)
        .name(0)
        .u8(3)
        .number(NAN)
        .number(0, 50)
        .number(0, 5)
        .flag(true)
        .number(1, 5)
        .number(1, 5)
        .number(1, 50)
        .number(-INFINITY)
        .number(0, 5)
        .flag(true)
        .number(NAN)
        .number(1, 5)
        .number(0, 50)
        .number(1, 50)
        .number(0, 5)
        .flag(false)
        .number(0, 5)
        .number(0, 5);
    nan.u8(1).number(0, 50).number(0, 50).number(3, 50).number(3, 50).number(3, 50).number(3, 50);
    out.push_back(nan.take());
    return out;
}

}  // namespace

DFE_FUZZ_TARGET(zones, run, seeds);
