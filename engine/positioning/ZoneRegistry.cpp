// Zone registration on the engine object: the zone set, and the zones of the gateways inside.
#include <algorithm>
#include <cmath>

#include "core/Algorithm.h"
#include "core/StoredValues.h"
#include "tracking/ZoneGeometry.h"

namespace dfe {

void Algorithm::addZone(const std::string& id, const std::string& zoneMapId,
                        const std::vector<ZonePoint>& points) {
    requireFiniteZonePoints(points);
    Zone zone{id, zoneMapId, points, 2};
    std::vector<const Gateway*> inside;  // strength-only gateways inside, in list order
    for (Gateway& g : gatewayList) {
        if (g.mapId != zoneMapId) continue;
        const bool aoa = g.isAoa();
        if (!aoa && !g.isRssi()) continue;
        if (!PointInZone({g.x, g.y}, zone)) continue;
        if (aoa) {
            g.zoneId = id;
            gateways[g.mac].zoneId = id;
        } else {
            inside.push_back(&g);
        }
    }
    int mode = 2;
    if (inside.size() == 1) {
        mode = 0;
    } else if (inside.size() == 2) {
        mode = 1;
    } else if (inside.size() >= 3) {
        // Mode 1 when every further gateway lies nearly on the line of the first two
        // (the sine of the angle between the directions at most 0.7).
        mode = 1;
        const Gateway& g0 = *inside[0];
        const float ax = inside[1]->x - g0.x, ay = inside[1]->y - g0.y;
        for (std::size_t k = 2; k < inside.size(); ++k) {
            const float bx = inside[k]->x - g0.x, by = inside[k]->y - g0.y;
            const double sine =
                std::fabs(static_cast<double>(ax) * by - static_cast<double>(ay) * bx) /
                (std::hypot(static_cast<double>(ax), static_cast<double>(ay)) *
                 std::hypot(static_cast<double>(bx), static_cast<double>(by)));
            if (sine > 0.7) mode = 2;
        }
    }
    for (const Gateway* g : inside) {
        Gateway& stored = gateways[g->mac];
        stored.zoneMode = mode;
        stored.zoneId = id;
    }
    zone.zoneMode = mode;
    // Tracks made before keep the zones they were made with: a set they share is copied first.
    if (zoneSet.use_count() > 1) zoneSet = std::make_shared<ZoneSet>(*zoneSet);
    if (!zoneSet->add(std::move(zone))) logSink->write("alreay have this zone");
}

}  // namespace dfe
