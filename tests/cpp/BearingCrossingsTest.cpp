// The pair loop of the angle solver against the straightforward formulation it replaced
// (every pair with the library's arc cosine and sine), on many random gateway sets: the same
// crossings, sums equal to within a few units in the last place and the solved position equal
// at the precision a location carries (float).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/Constants.h"
#include "core/CpuFeatures.h"
#include "positioning/BearingCrossings.h"

namespace dfe {
namespace {

using detail::Bearing;
using detail::CrossingSums;

// The sums of the reference, and the sums of the magnitudes of their terms (the scale of their
// rounding: weights may be negative, for angles beyond 90 degrees).
struct Reference {
    CrossingSums sums;
    double absW = 0, absWX = 0, absWY = 0;
};

// The formulation kept as the reference, step for step.
Reference referenceSums(const std::vector<Bearing>& bearings) {
    constexpr double kCrossingDegrees = 57.29746936176985;
    const auto patch = [&](const Bearing& b, double px, double py) {
        const double ex = b.gx - px, ey = b.gy - py;
        const double ratio = std::sqrt(ex * ex + ey * ey) / b.reachHeight;
        double phi = b.phi, tanPhi = b.tanPhi;
        const bool tangentOrdered = b.phi >= 0 && b.phi < 90;
        if (!tangentOrdered || ratio > tanPhi) {
            const double seen = std::atan(ratio) * 180 / pi;
            if (!(seen <= b.phi)) {
                phi = seen;
                tanPhi = std::tan(seen * pi / 180);
            }
        }
        return tanPhi * (3 + 0.1 * std::fabs(phi - 35)) * pi / 180;
    };
    Reference ref;
    CrossingSums& sums = ref.sums;
    const std::size_t n = bearings.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Bearing& bi = bearings[i];
        if (bi.len == 0) continue;
        for (std::size_t j = i + 1; j < n; ++j) {
            const Bearing& bj = bearings[j];
            if (!bj.fresh || bj.len == 0) continue;
            const double c = bi.dx * bj.dy - bi.dy * bj.dx;
            if (c == 0) continue;
            const double t = ((bj.gx - bi.gx) * bj.dy - (bj.gy - bi.gy) * bj.dx) / c;
            if (t < 0) continue;
            const double px = bi.gx + t * bi.dx, py = bi.gy + t * bi.dy;
            const double u =
                std::fabs(bj.dx) > std::fabs(bj.dy) ? (px - bj.gx) / bj.dx : (py - bj.gy) / bj.dy;
            if (u < 0) continue;
            const double cosine = (bi.dx * bj.dx + bi.dy * bj.dy) / (bi.len * bj.len);
            const double angle = std::acos(std::clamp(cosine, -1.0, 1.0)) * kCrossingDegrees;
            if (angle == 0 || !(std::fabs(angle - 90) < 50)) continue;
            sums.crossed = true;
            const double area = patch(bi, px, py) * patch(bj, px, py) / std::sin(angle * pi / 180);
            const double s = bi.strength * bj.strength;
            const double w = s * s / area;
            sums.wx += w * px;
            sums.wy += w * py;
            sums.w += w;
            ref.absW += std::fabs(w);
            ref.absWX += std::fabs(w * px);
            ref.absWY += std::fabs(w * py);
        }
    }
    return ref;
}

// A random site: gateways on a floor, floor points around one tag with bearing noise, now and
// then a gateway whose floor point is its own position, one that is stale, one that points
// away, angles beyond 0-90 or undefined, gateways far above or level with the tag.
std::vector<Bearing> randomBearings(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0, 1);
    const auto n = static_cast<std::size_t>(2 + unit(rng) * 46);
    const double tagX = 30 * unit(rng), tagY = 30 * unit(rng);
    std::vector<Bearing> out(n);
    for (Bearing& b : out) {
        b.gx = std::round(300 * unit(rng)) / 10;
        b.gy = std::round(300 * unit(rng)) / 10;
        const double noise = unit(rng) < 0.2 ? 8 : 0.6;
        double fx = tagX + noise * (unit(rng) - 0.5), fy = tagY + noise * (unit(rng) - 0.5);
        const double r = unit(rng);
        if (r < 0.03) fx = b.gx, fy = b.gy;
        if (r > 0.97) fx = 2 * b.gx - tagX, fy = 2 * b.gy - tagY;
        b.fx = fx;
        b.fy = fy;
        b.dx = fx - b.gx;
        b.dy = fy - b.gy;
        b.len = std::sqrt(b.dx * b.dx + b.dy * b.dy);
        b.reachHeight = (unit(rng) < 0.05 ? 0 : 0.5 + 6 * unit(rng)) + 0.0001;
        const double a = unit(rng);
        b.phi = a < 0.02   ? std::numeric_limits<double>::quiet_NaN()
                : a < 0.06 ? -180 + 90 * unit(rng)
                : a < 0.08 ? 90 + 10 * unit(rng)
                           : std::atan(b.len / b.reachHeight) * 180 / pi + 4 * (unit(rng) - 0.5);
        b.tanPhi = std::tan(b.phi * pi / 180);
        b.strength = 20 + 2000 * unit(rng);
        b.errorArea = 1;
        b.fresh = unit(rng) < 0.93;
    }
    return out;
}

// Within a few units in the last place of the magnitude of the terms summed.
bool close(double got, double want, double scale) {
    return std::fabs(got - want) <= 1e-14 * scale;
}

TEST(BearingCrossings, SameCrossingsAndPositionsAsTheReference) {
    std::mt19937_64 rng(20261225);
    int crossedSets = 0;
    const int total = 20000;
    for (int k = 0; k < total; ++k) {
        const std::vector<Bearing> bearings = randomBearings(rng);
        const Reference r = referenceSums(bearings);
        const CrossingSums& ref = r.sums;
        for (const InstructionSet set : availableInstructionSets()) {
            const ScopedInstructionSet use(set);
            const CrossingSums got = detail::crossingSums(bearings);
            const char* setName = instructionSetName(set);
            ASSERT_EQ(got.crossed, ref.crossed) << "set " << k << " " << setName;
            if (!ref.crossed) continue;
            ASSERT_TRUE(close(got.w, ref.w, r.absW)) << "set " << k << " " << setName;
            ASSERT_TRUE(close(got.wx, ref.wx, r.absWX)) << "set " << k;
            ASSERT_TRUE(close(got.wy, ref.wy, r.absWY)) << "set " << k;
            EXPECT_EQ(static_cast<float>(got.wx / got.w), static_cast<float>(ref.wx / ref.w))
                << "set " << k << " " << setName;
            EXPECT_EQ(static_cast<float>(got.wy / got.w), static_cast<float>(ref.wy / ref.w))
                << "set " << k << " " << setName;
        }
        if (ref.crossed) ++crossedSets;
    }
    EXPECT_GT(crossedSets, total * 9 / 10);
}

// The band where the crossing angle itself decides: pairs at 40 and 140 degrees and a hair
// either side, as the reference takes them.
TEST(BearingCrossings, AngleLimitsAsTheReference) {
    for (const double limit : {40.0, 140.0})
        for (const double offset : {-1e-7, -1e-12, 0.0, 1e-12, 1e-7}) {
            const double a = (limit + offset) / 57.29746936176985;
            Bearing b1, b2;
            b1.gx = 0, b1.gy = 0, b1.dx = 1, b1.dy = 0, b1.len = 1;
            b2.gx = 1 + std::cos(a), b2.gy = -std::sin(a);
            b2.dx = -std::cos(a) * 2, b2.dy = std::sin(a) * 2, b2.len = 2;
            for (Bearing* b : {&b1, &b2}) {
                b->reachHeight = 3.0001, b->phi = 20, b->tanPhi = std::tan(20 * pi / 180);
                b->strength = 100, b->fresh = true;
            }
            const std::vector<Bearing> pair{b1, b2};
            const CrossingSums ref = referenceSums(pair).sums;
            const CrossingSums got = detail::crossingSums(pair);
            EXPECT_EQ(got.crossed, ref.crossed) << limit << " " << offset;
        }
}

}  // namespace
}  // namespace dfe
