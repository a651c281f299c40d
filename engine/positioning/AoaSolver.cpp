// Raw floor position from the angle gateways: pairwise bearing crossings weighted by the size
// of their uncertainty patch and by the strengths, with a weighted-centroid fallback.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include "positioning/BearingCrossings.h"
#include "tracking/Beacon.h"

namespace dfe {

namespace {

constexpr double kNoRatio = 1000000;  // no gateway above the tag

}  // namespace

void Beacon::locate2D_AOA() {
    // The angle tracks that take part, in list order. Kept per thread so that solving does
    // not allocate once the buffer has grown.
    thread_local std::vector<detail::Bearing> bearings;
    bearings.clear();
    for (const GatewayData& t : tracks) {
        if (!t.gateway().isAoa() || belowFifthOfBest(t) || !strongEnough(t)) continue;
        detail::Bearing b;
        b.gx = t.gateway().x;
        b.gy = t.gateway().y;
        b.dx = t.smoothX - b.gx;
        b.dy = t.smoothY - b.gy;
        b.len = std::sqrt(b.dx * b.dx + b.dy * b.dy);
        b.reachHeight = std::fabs(t.gateway().z - height) + 0.0001;
        b.phi = t.phiSmooth;
        b.tanPhi = t.phiSmoothTangent();
        b.strength = t.rssiSmooth;
        b.fx = t.smoothX;
        b.fy = t.smoothY;
        b.errorArea = t.errorArea;
        b.fresh = ageOf(t) < freshTimeout;
        bearings.push_back(b);
    }

    const detail::CrossingSums sums = detail::crossingSums(bearings);
    double sumWX = sums.wx, sumWY = sums.wy, sumW = sums.w;
    if (!sums.crossed) {
        // No usable crossing: centroid of the floor points, weighted by strength and by the
        // inverse of the bearing's uncertainty area.
        for (const detail::Bearing& b : bearings) {
            if (!b.fresh) continue;
            const double s2 = b.strength * b.strength;
            const double w = s2 * s2 / b.errorArea;
            sumWX += w * b.fx;
            sumWY += w * b.fy;
            sumW += w;
        }
    }
    solverX = sumWX / sumW;
    solverY = sumWY / sumW;
}

namespace {

// Horizontal distance from (x, y) to the gateway over its height above the tag.
double steepness(const GatewayData& t, double x, double y, double tagHeight) {
    const double dz = t.gateway().z - tagHeight;
    return dz > 0 ? std::hypot(x - t.gateway().x, y - t.gateway().y) / dz : kNoRatio;
}

}  // namespace

double Beacon::updateMinDisToGatewayHeight(double /*x*/, double /*y*/) {
    double best = kNoRatio;
    for (const GatewayData& t : tracks) {
        if (!t.gateway().isAoa() || t.gateway().mapId != locateMapId || !(ageOf(t) < freshTimeout))
            continue;
        best = std::min(best, steepness(t, smoothX, smoothY, height));
    }
    minTanToGateway = best;
    return best;
}

Beacon::Steepest Beacon::steepestGateways(double x, double y) {
    // One walk for both: the same tracks qualify, and each minimum sees them in the same order
    // as its own loop.
    Steepest s{kNoRatio, 0};
    double best = kNoRatio;
    int k = 0;
    for (auto it = tracks.begin(); it != tracks.end(); ++it, ++k) {
        const GatewayData& t = *it;
        if (!t.gateway().isAoa() || t.gateway().mapId != locateMapId || !(ageOf(t) < freshTimeout))
            continue;
        s.ratio = std::min(s.ratio, steepness(t, smoothX, smoothY, height));
        const double r = steepness(t, x, y, height);
        if (r < best) {
            best = r;
            s.index = k;
        }
    }
    minTanToGateway = s.ratio;
    return s;
}

int Beacon::updateMinDisToGatewayHeightGatewayIndex(double x, double y) const {
    double best = kNoRatio;
    int index = 0;
    int k = 0;
    for (auto it = tracks.begin(); it != tracks.end(); ++it, ++k) {
        const GatewayData& t = *it;
        if (!t.gateway().isAoa() || t.gateway().mapId != locateMapId || !(ageOf(t) < freshTimeout))
            continue;
        const double r = steepness(t, x, y, height);
        if (r < best) {
            best = r;
            index = k;
        }
    }
    return index;
}

}  // namespace dfe
