// The pairwise bearing crossings of the angle solver: every pair of bearings that meet in front
// of both gateways at 40 to 140 degrees gives a crossing point, weighted by the strengths and
// by the size of the two bearings' uncertainty patches there.
#pragma once

#include <vector>

namespace dfe {
namespace detail {

// One angle track as the crossing loop needs it.
struct Bearing {
    double gx = 0, gy = 0;           // gateway position
    double dx = 0, dy = 0, len = 0;  // from the gateway through the filtered floor point
    double reachHeight = 1;          // height of the gateway above the tag (never 0)
    double phi = 0;                  // filtered bearing angle from the vertical, degrees
    double tanPhi = 0;               // its tangent
    double strength = 0;             // filtered amplitude
    double fx = 0, fy = 0;           // filtered floor point
    double errorArea = 0;            // floor area of the bearing's uncertainty
    bool fresh = false;              // heard recently enough to cross the bearings before it
    double age = 0;                  // seconds since its latest report, at the newest request
};

// Weighted sums of the crossing points: sum w x, sum w y, sum w, and whether any pair crossed
// usably (its weight may still be undefined).
struct CrossingSums {
    double wx = 0, wy = 0, w = 0;
    bool crossed = false;
};

// The crossings of bearing i with every later bearing j that is fresh, summed in pair order
// (i outer, j inner). Bearings of zero length take no part. The vectorised pair loop (AVX2) and
// the portable one give the same pairs and sums, to within a few units in the last place.
CrossingSums crossingSums(const std::vector<Bearing>& bearings);

}  // namespace detail
}  // namespace dfe
