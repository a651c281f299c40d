// Plane geometry of zones: segment and ray intersection, point-to-segment distance and
// point-in-polygon, as free functions of map points in metres (angles in degrees). They read no
// state, so the tag tracks, the engine and the combiner share them.
#pragma once

#include "core/Location.h"

namespace dfe {

// A point on a map, metres.
struct PlanePoint {
    double x = 0;
    double y = 0;
};

// Result of a segment intersection: the parameter t along the first segment, the angle between
// the two directions in degrees (0: no crossing) and the crossing point.
struct SegmentCrossing {
    double t = 0;
    double angle = 0;
    PlanePoint point;
};

// Result of a ray intersection: angle in degrees (0: no crossing) and the crossing point.
struct RayCrossing {
    double angle = 0;
    PlanePoint point;
};

// Distance from a point to a segment and the closest point of the segment.
struct SegmentDistance {
    double distance = 0;
    PlanePoint closest;
};

// Intersection of segment p1->p2 with segment q1->q2.
SegmentCrossing SegmentlineIntersection(PlanePoint p1, PlanePoint p2, PlanePoint q1, PlanePoint q2);
// Intersection of the ray from p1 through p2 with the ray from q1 through q2.
RayCrossing calcIntersection(PlanePoint p1, PlanePoint p2, PlanePoint q1, PlanePoint q2);
// Distance from p to the segment a->b and the closest point on it (a itself when a == b).
SegmentDistance Point2Segmentline(PlanePoint p, PlanePoint a, PlanePoint b);
// Whether p lies in the polygon of `zone`: edges join consecutive vertices only (a closed
// polygon repeats its first vertex), the boundary counts as inside, fewer than three vertices
// contain nothing.
bool PointInZone(PlanePoint p, const Zone& zone);

}  // namespace dfe
