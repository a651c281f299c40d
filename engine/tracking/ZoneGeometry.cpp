#include "tracking/ZoneGeometry.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace dfe {

namespace {

constexpr double kCrossingDegrees = 57.29746936176985;  // 180 / 3.1415
constexpr PlanePoint kFarPoint{10000, 10000};           // end of the point-in-zone ray

// Angle between two non-zero directions in degrees; the cosine is kept within [-1, 1] so that
// rounding never yields not-a-number for (anti-)parallel directions.
double angleBetween(double rx, double ry, double sx, double sy) {
    const double c =
        (rx * sx + ry * sy) / (std::sqrt(rx * rx + ry * ry) * std::sqrt(sx * sx + sy * sy));
    return std::acos(std::clamp(c, -1.0, 1.0)) * kCrossingDegrees;
}

// Where the line q1 + u s passes P, as a parameter u, from the larger component of s (the x
// form also on a tie).
double paramAlong(PlanePoint point, PlanePoint q1, double sx, double sy) {
    return std::fabs(sx) >= std::fabs(sy) ? (point.x - q1.x) / sx : (point.y - q1.y) / sy;
}

// Where the line through p1 and p2 meets the line through q1 and q2: the parameter t along
// p1 -> p2, the angle between the directions and the meeting point, with the parameter u
// along q1 -> q2 there. `met` is false for a zero-length direction and for (anti-)parallel
// lines.
struct LineMeeting {
    bool met = false;
    double t = 0, u = 0, angle = 0;
    PlanePoint point;
};

LineMeeting meetLines(PlanePoint p1, PlanePoint p2, PlanePoint q1, PlanePoint q2) {
    LineMeeting m;
    const double rx = p2.x - p1.x, ry = p2.y - p1.y;
    const double sx = q2.x - q1.x, sy = q2.y - q1.y;
    if (rx * rx + ry * ry == 0 || sx * sx + sy * sy == 0) return m;
    m.angle = angleBetween(rx, ry, sx, sy);
    if (m.angle == 0) return m;
    const double c = rx * sy - ry * sx;
    if (c == 0) return m;
    m.met = true;
    m.t = ((q1.x - p1.x) * sy - (q1.y - p1.y) * sx) / c;
    m.point = {p1.x + m.t * rx, p1.y + m.t * ry};
    m.u = paramAlong(m.point, q1, sx, sy);
    return m;
}

}  // namespace

SegmentCrossing SegmentlineIntersection(PlanePoint p1, PlanePoint p2, PlanePoint q1,
                                        PlanePoint q2) {
    const LineMeeting m = meetLines(p1, p2, q1, q2);
    if (!m.met) return {};
    if (m.t >= 0 && m.t <= 1 && m.u >= 0 && m.u <= 1) return {m.t, std::fabs(m.angle), m.point};
    return {m.t, 0, {}};
}

RayCrossing calcIntersection(PlanePoint p1, PlanePoint p2, PlanePoint q1, PlanePoint q2) {
    const LineMeeting m = meetLines(p1, p2, q1, q2);
    if (!m.met || m.t < 0 || m.u < 0) return {};
    return {std::fabs(m.angle), m.point};
}

SegmentDistance Point2Segmentline(PlanePoint p, PlanePoint a, PlanePoint b) {
    const double bx = b.x - a.x, by = b.y - a.y;
    const double length2 = bx * bx + by * by;
    // A segment of length 0 (a vertex listed twice in a row) is its one point.
    const double f = length2 > 0 ? (bx * (p.x - a.x) + by * (p.y - a.y)) / length2 : 0;
    PlanePoint closest;
    if (f <= 0)
        closest = a;
    else if (f >= 1)
        closest = b;
    else
        closest = {a.x + f * bx, a.y + f * by};
    return {std::hypot(p.x - closest.x, p.y - closest.y), closest};
}

bool PointInZone(PlanePoint p, const Zone& zone) {
    const std::vector<ZonePoint>& v = zone.points;
    if (v.size() < 3) return false;
    // The ray runs from p to the far point. An edge is crossed when its two ends lie on
    // different sides of the ray's line, an end exactly on the line counting with the right-hand
    // side: a ray through a vertex then counts once where the boundary passes through and not
    // at all where it only touches, instead of once per edge meeting there.
    const double dx = kFarPoint.x - p.x, dy = kFarPoint.y - p.y;
    const auto leftOfRay = [&](const ZonePoint& q) {
        return dx * (q.y - p.y) - dy * (q.x - p.x) > 0;
    };
    int crossings = 0;
    for (std::size_t i = 0; i + 1 < v.size(); ++i) {
        const ZonePoint& a = v[i];
        const ZonePoint& b = v[i + 1];
        const SegmentCrossing c = SegmentlineIntersection(p, kFarPoint, {a.x, a.y}, {b.x, b.y});
        if (c.angle != 0 && std::fabs(c.t) * 10000 < 0.001) return true;  // on the boundary
        if (leftOfRay(a) == leftOfRay(b)) continue;
        const double ex = b.x - a.x, ey = b.y - a.y;
        const double t = ((a.x - p.x) * ey - (a.y - p.y) * ex) / (dx * ey - dy * ex);
        if (t >= 0 && t <= 1) ++crossings;
    }
    return crossings % 2 == 1;
}

}  // namespace dfe
