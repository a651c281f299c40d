// Raw floor position from the angle gateways: pairwise bearing crossings weighted by the size
// of their uncertainty patch and by the strengths, with a weighted-centroid fallback.
#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include "positioning/BearingCrossings.h"
#include "tracking/Beacon.h"

namespace dfe {

namespace {

constexpr double kNoRatio = 1000000;  // no gateway above the tag
constexpr double kPi = 3.14159265358979323846;
const double kTanMaxPhi = std::tan(GatewayData::maxPhi * kPi / 180);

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
        b.fresh = ageOf(t) < freshLimit();
        b.age = ageOf(t) / 1e6;
        bearings.push_back(b);
    }

    double sumWX = 0, sumWY = 0, sumW = 0;
    solveBearings(bearings, sumWX, sumWY, sumW);
    if (tracking.bearingCheck.enabled) checkBearings(bearings, sumWX, sumWY, sumW);
    solverX = sumWX / sumW;
    solverY = sumWY / sumW;
    if (tracking.motionFilter.enabled) {
        solverNoise = bearingNoise(bearings);
        solverAge = bearingAge(bearings);
    }
}

void Beacon::solveBearings(const std::vector<detail::Bearing>& bearings, double& wx, double& wy,
                           double& w) {
    const detail::CrossingSums sums = detail::crossingSums(bearings);
    double sumWX = sums.wx, sumWY = sums.wy, sumW = sums.w;
    if (!sums.crossed) {
        // No usable crossing: centroid of the floor points, weighted by strength and by the
        // inverse of the bearing's uncertainty area.
        for (const detail::Bearing& b : bearings) {
            if (!b.fresh) continue;
            const double s2 = b.strength * b.strength;
            const double weight = s2 * s2 / b.errorArea;
            sumWX += weight * b.fx;
            sumWY += weight * b.fy;
            sumW += weight;
        }
    }
    wx = sumWX;
    wy = sumWY;
    w = sumW;
}

namespace {

// A bearing that takes part in solving: fresh, of some length (a dropped one has none).
bool takesPart(const detail::Bearing& b) {
    return b.fresh && b.len != 0;
}

// Angle in degrees between the bearing's direction (from the gateway through its floor point
// at the tag's height) and the direction from the gateway to (x, y) at that height, the latter
// no flatter than the calibration lets a bearing be (GatewayData::maxPhi from the vertical).
double angleToPoint(const detail::Bearing& b, double x, double y) {
    const double ux = b.dx, uy = b.dy, uz = -b.reachHeight;
    const double vx = x - b.gx, vy = y - b.gy;
    const double vz = -std::max(b.reachHeight, std::hypot(vx, vy) / kTanMaxPhi);
    const double cross = std::sqrt(std::pow(uy * vz - uz * vy, 2) + std::pow(uz * vx - ux * vz, 2) +
                                   std::pow(ux * vy - uy * vx, 2));
    return std::atan2(cross, ux * vx + uy * vy + uz * vz) * 180 / kPi;
}

}  // namespace

void Beacon::checkBearings(std::vector<detail::Bearing>& bearings, double& wx, double& wy,
                           double& w) const {
    const BearingCheckSettings& check = tracking.bearingCheck;
    for (;;) {
        const double x = wx / w, y = wy / w;
        if (!std::isfinite(x) || !std::isfinite(y)) return;
        // The suspect: the bearing farthest from the point of all of them.
        int count = 0;
        detail::Bearing* worst = nullptr;
        double worstAngle = 0;
        for (detail::Bearing& b : bearings) {
            if (!takesPart(b)) continue;
            ++count;
            const double angle = angleToPoint(b, x, y);
            if (angle > worstAngle) {
                worstAngle = angle;
                worst = &b;
            }
        }
        if (count < check.minBearings || worst == nullptr || !(worstAngle > check.maxAngle)) return;
        // It is judged against the point of the others, which it cannot pull towards itself.
        const detail::Bearing suspect = *worst;
        worst->len = 0;
        worst->fresh = false;
        double ox = 0, oy = 0, ow = 0;
        solveBearings(bearings, ox, oy, ow);
        if (!(angleToPoint(suspect, ox / ow, oy / ow) > check.maxAngle)) {
            *worst = suspect;  // the others do not contradict it
            return;
        }
        wx = ox;
        wy = oy;
        w = ow;
    }
}

double Beacon::bearingAge(const std::vector<detail::Bearing>& bearings) {
    // The bearings' ages weighted as the crossings weigh them, by strength squared.
    double sum = 0, weight = 0;
    for (const detail::Bearing& b : bearings) {
        if (!takesPart(b)) continue;
        const double w = b.strength * b.strength;
        sum += w * b.age;
        weight += w;
    }
    return weight > 0 && std::isfinite(sum / weight) ? sum / weight : 0;
}

double Beacon::bearingNoise(const std::vector<detail::Bearing>& bearings) const {
    const MotionFilterSettings& m = tracking.motionFilter;
    const double error = m.angleError * kPi / 180;
    // Each bearing's error on the floor: the angle error over the squared cosine of its angle
    // from the vertical (the radial, larger part), times its height above the tag; bearings
    // combine as independent measurements.
    double information = 0;
    for (const detail::Bearing& b : bearings) {
        if (!takesPart(b)) continue;
        const double c = std::cos(b.phi * kPi / 180);
        const double sigma = error * b.reachHeight / std::max(c * c, 0.01);
        information += 1 / (sigma * sigma);
    }
    if (!(information > 0)) return m.minNoise;
    return std::max(m.minNoise, 1 / std::sqrt(information));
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
        if (!freshAngleOnLocateMap(t)) continue;
        best = std::min(best, steepness(t, smoothX, smoothY, height));
    }
    minTanToGateway = best;
    return best;
}

namespace {

// What decides whether rough steepnesses are close enough to the exact ones to screen with:
// the sums of squares must lie in 1e-280 .. 1e300 and the results below 1e300 (and none be
// not-a-number), kept as running bounds so that each value costs a few instructions.
struct RoughRange {
    double leastSquare = 1e300;
    double mostSquare = 0;
    double mostRatio = 0;
    double total = 0;  // not finite once any value is not

    bool close() const {
        return std::isfinite(total) && leastSquare >= 1e-280 && mostSquare < 1e300 &&
               mostRatio < 1e300;
    }
};

// steepness without std::hypot: sqrt(dx^2 + dy^2) / dz, within a few units in the last place of
// the exact one while `range` stays close.
double roughSteepness(const GatewayData& t, double x, double y, double tagHeight,
                      RoughRange& range) {
    const double dz = t.gateway().z - tagHeight;
    if (!(dz > 0)) return kNoRatio;
    const double ex = x - t.gateway().x, ey = y - t.gateway().y;
    const double q = ex * ex + ey * ey;
    const double r = std::sqrt(q) / dz;
    range.leastSquare = std::min(range.leastSquare, q);
    range.mostSquare = std::max(range.mostSquare, q);
    range.mostRatio = std::max(range.mostRatio, r);
    range.total += q + r;
    return r;
}

// Screening margin: far above the few units in the last place by which a rough steepness may
// differ from the exact one, far below any difference that matters between gateways.
constexpr double kScreenMargin = 1e-12;

}  // namespace

Beacon::Steepest Beacon::steepestGateways(double x, double y) {
    // The exact steepness (with std::hypot) is taken only of the tracks whose rough one is
    // within the margin of the rough minimum: every track whose exact steepness is the minimum
    // is among them, and the others cannot win. So both results are those of the full loops
    // (updateMinDisToGatewayHeight and updateMinDisToGatewayHeightGatewayIndex), ties and the
    // first of equal tracks included. Where a rough value may not be that close (and beyond
    // kScreened tracks), the full loops run.
    struct Rough {
        const GatewayData* track;
        int index;
        double atOutput;  // at the smoothed output
        double atPoint;   // at (x, y)
    };
    constexpr std::size_t kScreened = 64;
    std::array<Rough, kScreened> rough;
    std::size_t count = 0;
    RoughRange range;
    bool overflow = false;
    double leastAtOutput = kNoRatio, leastAtPoint = kNoRatio;
    int k = 0;
    for (auto it = tracks.begin(); it != tracks.end(); ++it, ++k) {
        const GatewayData& t = *it;
        if (!freshAngleOnLocateMap(t)) continue;
        if (count == kScreened) {
            overflow = true;
            break;
        }
        Rough& r = rough[count++];
        r = {&t, k, roughSteepness(t, smoothX, smoothY, height, range),
             roughSteepness(t, x, y, height, range)};
        leastAtOutput = std::min(leastAtOutput, r.atOutput);
        leastAtPoint = std::min(leastAtPoint, r.atPoint);
    }
    if (overflow || !range.close())
        return {updateMinDisToGatewayHeight(x, y), updateMinDisToGatewayHeightGatewayIndex(x, y)};

    const double outputLimit = leastAtOutput * (1 + kScreenMargin);
    const double pointLimit = leastAtPoint * (1 + kScreenMargin);
    Steepest s{kNoRatio, 0};
    double best = kNoRatio;
    for (std::size_t i = 0; i < count; ++i) {
        const Rough& r = rough[i];
        if (r.atOutput <= outputLimit)
            s.ratio = std::min(s.ratio, steepness(*r.track, smoothX, smoothY, height));
        if (r.atPoint <= pointLimit) {
            const double exact = steepness(*r.track, x, y, height);
            if (exact < best) {
                best = exact;
                s.index = r.index;
            }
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
        if (!freshAngleOnLocateMap(t)) continue;
        const double r = steepness(t, x, y, height);
        if (r < best) {
            best = r;
            index = k;
        }
    }
    return index;
}

}  // namespace dfe
