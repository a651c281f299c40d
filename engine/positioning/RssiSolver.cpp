// Raw floor position from the strength-only gateways of the nearest gateway's zone: its own
// position, a weighted centroid of the gateways, or least-squares trilateration from the
// strength-derived distances (log-distance model, -56 dBm at 1 m, exponent 1.6).
#include <Eigen/Dense>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include "tracking/Beacon.h"

namespace dfe {

namespace {

struct Anchor {
    double x, y, d;  // gateway position and strength-derived distance, metres
};

// Weights 1/d; the heaviest gateway counts four times when it holds two thirds of the weight.
PlanePoint weightedCentroid(const std::vector<Anchor>& a) {
    double sx = 0, sy = 0, sw = 0;
    std::size_t k = 0;
    double wk = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double w = 1 / a[i].d;
        if (i == 0 || w > wk) {
            k = i;
            wk = w;
        }
        sx += w * a[i].x;
        sy += w * a[i].y;
        sw += w;
    }
    if (wk / sw >= 2.0 / 3.0) {
        sx += 3 * wk * a[k].x;
        sy += 3 * wk * a[k].y;
        sw += 3 * wk;
    }
    return {sx / sw, sy / sw};
}

// Linearised trilateration against the last gateway, solved through the normal equations.
PlanePoint leastSquares(const std::vector<Anchor>& a) {
    const Anchor& r = a.back();
    Eigen::Matrix2d ata = Eigen::Matrix2d::Zero();
    Eigen::Vector2d atb = Eigen::Vector2d::Zero();
    for (std::size_t i = 0; i + 1 < a.size(); ++i) {
        const Eigen::Vector2d row(a[i].x - r.x, a[i].y - r.y);
        const double b = -0.5 * ((a[i].d * a[i].d - r.d * r.d) - (a[i].x * a[i].x - r.x * r.x) -
                                 (a[i].y * a[i].y - r.y * r.y));
        ata += row * row.transpose();
        atb += row * b;
    }
    const Eigen::Vector2d p = Eigen::PartialPivLU<Eigen::Matrix2d>(ata).inverse() * atb;
    return {p.x(), p.y()};
}

}  // namespace

void Beacon::locate2D_RSSI() {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (nearestIndex < 0 || static_cast<std::size_t>(nearestIndex) >= tracks.size()) {
        solverX = solverY = nan;
        return;
    }
    const GatewayData& nearest = *std::next(tracks.begin(), nearestIndex);
    const int mode = nearest.gateway().zoneMode;
    const std::string& zone = nearest.gateway().zoneId;

    std::vector<Anchor> anchors;
    for (const GatewayData& t : tracks) {
        if (!t.gateway().isRssi() || t.gateway().zoneMode != mode || t.gateway().zoneId != zone)
            continue;
        if (!(ageOf(t) < freshLimit()) || belowFifthOfBest(t) || !strongEnough(t)) continue;
        anchors.push_back({static_cast<double>(t.gateway().x), static_cast<double>(t.gateway().y),
                           t.distanceSmooth});
    }
    const std::size_t n = anchors.size();
    PlanePoint p{nearest.smoothX, nearest.smoothY};
    if (mode == 1) {
        if (n >= 2) p = weightedCentroid(anchors);
    } else if (mode != 0) {
        if (n == 0)
            p = {nan, nan};  // no reference gateway: nothing to solve
        else if (n == 2)
            p = weightedCentroid(anchors);
        else if (n >= 3)
            p = leastSquares(anchors);
    }
    solverX = p.x;
    solverY = p.y;
}

}  // namespace dfe
