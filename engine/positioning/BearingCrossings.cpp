// The pair loop of the angle solver. The portable code takes the pairs one by one; the
// vectorised code takes four later bearings j at once for each bearing i in three passes:
// the crossing points and the tests (every step as the portable code takes it, no fused
// multiply-adds, so the points are the same to the last bit), the sines and weights of the
// pairs that passed, then the sums in pair order.
#include "positioning/BearingCrossings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "core/ArcTangentLanes.h"
#include "core/Constants.h"
#include "core/CpuFeatures.h"

namespace dfe {
namespace detail {

namespace {

constexpr double kCrossingDegrees = 57.29746936176985;  // 180 / 3.1415
// The crossing angle is taken in degrees with kCrossingDegrees and its sine at angle pi / 180
// with the engine's pi: sin(k theta) for the angle theta between the bearings, with
// k = kCrossingDegrees pi / 180 slightly above 1. This is k - 1.
constexpr double kSineScaleExcess = 2.9476364793805454e-05;

// The crossing angle in degrees for the cosine of the angle between the two directions.
double crossingDegrees(double cosine, double& theta) {
    theta = std::acos(std::clamp(cosine, -1.0, 1.0));
    return theta * kCrossingDegrees;
}

// Bearings meet steeply enough at 40 to 140 degrees (exclusive).
bool steepEnough(double angle) {
    return !(angle == 0 || !(std::fabs(angle - 90) < 50));
}

// sin theta for cos theta = c, theta in [0, pi].
double sineOf(double c) {
    return std::sqrt((1 - c) * (1 + c));
}

// sin(k theta) from c = cos theta, s = sin theta and theta: sin theta cos d + cos theta sin d
// with d = (k - 1) theta, at most 1e-4, so that the series to d^3 is exact to rounding.
double scaledSine(double c, double s, double theta) {
    const double d = kSineScaleExcess * theta;
    return s + d * (c - d * (0.5 * s + c * d * (1.0 / 6)));
}

// The crossing (px, py) of bearings i and j and the cosine of the angle between them; false
// when they are parallel or the crossing lies behind either gateway.
bool crossingPoint(const Bearing& bi, const Bearing& bj, double& px, double& py, double& cosine) {
    const double c = bi.dx * bj.dy - bi.dy * bj.dx;
    if (c == 0) return false;  // parallel bearings
    const double t = ((bj.gx - bi.gx) * bj.dy - (bj.gy - bi.gy) * bj.dx) / c;
    if (t < 0) return false;  // behind gateway i
    px = bi.gx + t * bi.dx;
    py = bi.gy + t * bi.dy;
    const double u =
        std::fabs(bj.dx) > std::fabs(bj.dy) ? (px - bj.gx) / bj.dx : (py - bj.gy) / bj.dy;
    if (u < 0) return false;  // behind gateway j
    cosine = (bi.dx * bj.dx + bi.dy * bj.dy) / (bi.len * bj.len);
    return true;
}

// Azimuth uncertainty (radians) times the tangent of the bearing, as seen from the crossing
// (px, py): the bearing angle is at least the one under which the gateway sees the crossing,
// so that crossings far beyond the floor point spread wider.
double patch(const Bearing& b, double px, double py) {
    const double ex = b.gx - px, ey = b.gy - py;
    const double ratio = std::sqrt(ex * ex + ey * ey) / b.reachHeight;
    double phi = b.phi, tanPhi = b.tanPhi;
    // The larger of the bearing angle and the angle seen. From 0 to 90 degrees the tangent
    // grows with the angle, so comparing tangents settles it without the arctangent;
    // elsewhere (and for not-a-number) the angles themselves are compared.
    const bool tangentOrdered = b.phi >= 0 && b.phi < 90;
    if (!tangentOrdered || ratio > tanPhi) {
        const double seen = std::atan(ratio) * 180 / pi;
        if (!(seen <= b.phi)) {
            phi = seen;
            tanPhi = std::tan(seen * pi / 180);
        }
    }
    return tanPhi * (3 + 0.1 * std::fabs(phi - 35)) * pi / 180;
}

// The weight of a crossing: strength product squared over the patch area (the product of the
// two patches over the sine of the crossing angle), with one division.
double crossingWeight(double strengths, double patches, double sine) {
    return strengths * strengths * sine / patches;
}

void add(CrossingSums& sums, double w, double px, double py) {
    sums.wx += w * px;
    sums.wy += w * py;
    sums.w += w;
}

CrossingSums portableSums(const std::vector<Bearing>& bearings) {
    CrossingSums sums;
    const std::size_t n = bearings.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Bearing& bi = bearings[i];
        if (bi.len == 0) continue;
        for (std::size_t j = i + 1; j < n; ++j) {
            const Bearing& bj = bearings[j];
            if (!bj.fresh || bj.len == 0) continue;
            double px = 0, py = 0, cosine = 0, theta = 0;
            if (!crossingPoint(bi, bj, px, py, cosine)) continue;
            if (!steepEnough(crossingDegrees(cosine, theta))) continue;
            sums.crossed = true;
            const double c = std::clamp(cosine, -1.0, 1.0);
            const double sine = scaledSine(c, sineOf(c), theta);
            add(sums,
                crossingWeight(bi.strength * bj.strength, patch(bi, px, py) * patch(bj, px, py),
                               sine),
                px, py);
        }
    }
    return sums;
}

#if DFE_X86_SIMD

// The uncertainty patch of a bearing whose own angle is the larger one (see patch).
double ownPatch(const Bearing& b) {
    return b.tanPhi * (3 + 0.1 * std::fabs(b.phi - 35)) * pi / 180;
}

// The pair loop's view of the bearings, one column per quantity, padded by a vector of
// bearings that take no part.
struct Columns {
    std::vector<double> gx, gy, dx, dy, len, usable, own, limit, strength;

    void fill(const std::vector<Bearing>& bearings) {
        const std::size_t n = bearings.size();
        for (std::vector<double>* c :
             {&gx, &gy, &dx, &dy, &len, &usable, &own, &limit, &strength}) {
            c->resize(n + 4);
            std::fill(c->begin() + static_cast<std::ptrdiff_t>(n), c->end(), 0.0);
        }
        for (std::size_t k = 0; k < n; ++k) {
            const Bearing& b = bearings[k];
            gx[k] = b.gx;
            gy[k] = b.gy;
            dx[k] = b.dx;
            dy[k] = b.dy;
            len[k] = b.len;
            usable[k] = b.fresh && b.len != 0 ? 1.0 : 0.0;
            own[k] = ownPatch(b);
            // The own patch holds wherever the squared distance to the crossing stays below
            // this (a bound tighter than rounding, so that nothing near the limit passes);
            // beyond it, or without a bound (angles outside 0-90), patch decides.
            const double reach = b.tanPhi * b.reachHeight;
            limit[k] = b.phi >= 0 && b.phi < 90 ? reach * reach * (1 - 1e-12) : -1.0;
            strength[k] = b.strength;
        }
    }
};

// Cosines of 40 and 140 degrees of crossing angle; between the inner bounds a pair surely
// passes, outside the outer ones it surely fails, and in the narrow bands between the angle
// itself decides.
struct AngleBounds {
    double lowIn, lowOut, highIn, highOut;
    AngleBounds() {
        const double low = std::cos(140 / kCrossingDegrees);
        const double high = std::cos(40 / kCrossingDegrees);
        lowIn = low + 1e-9;
        lowOut = low - 1e-9;
        highIn = high - 1e-9;
        highOut = high + 1e-9;
    }
};
const AngleBounds kAngleBounds;

// The pairs that passed, one column per quantity, in pair order.
struct Candidates {
    std::vector<double> px, py, cosine, strengths, patches, sine, weight;
    std::vector<double> i, j;   // the pair's bearings
    std::vector<double> exact;  // 1 where the own patches may not hold: patch decides
    std::size_t count = 0;

    void reserve(std::size_t pairs) {
        const std::size_t n = pairs + 8;
        if (px.size() >= n) return;
        for (std::vector<double>* c :
             {&px, &py, &cosine, &strengths, &patches, &sine, &weight, &i, &j, &exact})
            c->resize(n);
    }
};

// Lane permutations that move the lanes of a 4-bit mask to the front (as eight 32-bit halves).
struct CompressTable {
    std::array<std::array<std::int32_t, 8>, 16> lanes{};
    CompressTable() {
        for (int m = 0; m < 16; ++m) {
            int k = 0;
            for (int l = 0; l < 4; ++l)
                if (m & (1 << l)) {
                    lanes[m][2 * k] = 2 * l;
                    lanes[m][2 * k + 1] = 2 * l + 1;
                    ++k;
                }
        }
    }
};
const CompressTable kCompress;

__attribute__((target("avx2"))) inline void compressStore(double* out, __m256d v, __m256i perm) {
    _mm256_storeu_pd(
        out, _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(v), perm)));
}

// Pass 1: crossing points and tests of every pair, written for the pairs that passed. Plain
// AVX2 without fused multiply-adds: each lane takes exactly the steps of crossingPoint.
__attribute__((target("avx2"))) void collectPairs(const std::vector<Bearing>& bearings,
                                                  const Columns& col, Candidates& out) {
    const int n = static_cast<int>(bearings.size());
    const __m256d zero = _mm256_setzero_pd();
    const __m256d signMask = _mm256_set1_pd(-0.0);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d laneNumbers = _mm256_setr_pd(0, 1, 2, 3);
    const AngleBounds& bounds = kAngleBounds;
    std::size_t count = 0;
    // Plain pointers, so that the columns are not looked up again after every store.
    const double *cGx = col.gx.data(), *cGy = col.gy.data(), *cDx = col.dx.data();
    const double *cDy = col.dy.data(), *cLen = col.len.data(), *cUsable = col.usable.data();
    const double *cOwn = col.own.data(), *cLimit = col.limit.data();
    const double* cStrength = col.strength.data();
    double *oPx = out.px.data(), *oPy = out.py.data(), *oCosine = out.cosine.data();
    double *oStrengths = out.strengths.data(), *oPatches = out.patches.data();
    double *oI = out.i.data(), *oJ = out.j.data(), *oExact = out.exact.data();
    for (int i = 0; i < n; ++i) {
        const auto si = static_cast<std::size_t>(i);
        if (cLen[si] == 0) continue;
        const __m256d gxi = _mm256_set1_pd(cGx[si]), gyi = _mm256_set1_pd(cGy[si]);
        const __m256d dxi = _mm256_set1_pd(cDx[si]), dyi = _mm256_set1_pd(cDy[si]);
        const __m256d leni = _mm256_set1_pd(cLen[si]);
        const __m256d owni = _mm256_set1_pd(cOwn[si]), limi = _mm256_set1_pd(cLimit[si]);
        const __m256d stri = _mm256_set1_pd(cStrength[si]);
        for (int j0 = i + 1; j0 < n; j0 += 4) {
            const auto sj = static_cast<std::size_t>(j0);
            const __m256d gxj = _mm256_loadu_pd(&cGx[sj]), gyj = _mm256_loadu_pd(&cGy[sj]);
            const __m256d dxj = _mm256_loadu_pd(&cDx[sj]), dyj = _mm256_loadu_pd(&cDy[sj]);
            const __m256d c = _mm256_sub_pd(_mm256_mul_pd(dxi, dyj), _mm256_mul_pd(dyi, dxj));
            const __m256d t =
                _mm256_div_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_sub_pd(gxj, gxi), dyj),
                                            _mm256_mul_pd(_mm256_sub_pd(gyj, gyi), dxj)),
                              c);
            const __m256d px = _mm256_add_pd(gxi, _mm256_mul_pd(t, dxi));
            const __m256d py = _mm256_add_pd(gyi, _mm256_mul_pd(t, dyi));
            const __m256d alongX = _mm256_cmp_pd(_mm256_andnot_pd(signMask, dxj),
                                                 _mm256_andnot_pd(signMask, dyj), _CMP_GT_OQ);
            // One division, of the quotient chosen.
            const __m256d u = _mm256_div_pd(
                _mm256_blendv_pd(_mm256_sub_pd(py, gyj), _mm256_sub_pd(px, gxj), alongX),
                _mm256_blendv_pd(dyj, dxj, alongX));
            const __m256d cosine =
                _mm256_div_pd(_mm256_add_pd(_mm256_mul_pd(dxi, dxj), _mm256_mul_pd(dyi, dyj)),
                              _mm256_mul_pd(leni, _mm256_loadu_pd(&cLen[sj])));
            __m256d ok = _mm256_cmp_pd(_mm256_loadu_pd(&cUsable[sj]), zero, _CMP_NEQ_OQ);
            ok = _mm256_and_pd(ok, _mm256_cmp_pd(c, zero, _CMP_NEQ_UQ));
            ok = _mm256_and_pd(ok, _mm256_cmp_pd(t, zero, _CMP_NLT_UQ));
            ok = _mm256_and_pd(ok, _mm256_cmp_pd(u, zero, _CMP_NLT_UQ));
            int lanes = _mm256_movemask_pd(ok) & ((1 << std::min(4, n - j0)) - 1);
            if (lanes == 0) continue;
            const int sure = _mm256_movemask_pd(
                _mm256_and_pd(_mm256_cmp_pd(cosine, _mm256_set1_pd(bounds.lowIn), _CMP_GT_OQ),
                              _mm256_cmp_pd(cosine, _mm256_set1_pd(bounds.highIn), _CMP_LT_OQ)));
            const int maybe = _mm256_movemask_pd(
                _mm256_and_pd(_mm256_cmp_pd(cosine, _mm256_set1_pd(bounds.lowOut), _CMP_GE_OQ),
                              _mm256_cmp_pd(cosine, _mm256_set1_pd(bounds.highOut), _CMP_LE_OQ)));
            int steep = sure;
            if (lanes & maybe & ~sure) {
                alignas(32) double cs[4];
                _mm256_store_pd(cs, cosine);
                for (int l = 0; l < 4; ++l) {
                    double theta = 0;
                    if ((lanes & maybe & ~sure) & (1 << l) &&
                        steepEnough(crossingDegrees(cs[l], theta)))
                        steep |= 1 << l;
                }
            }
            lanes &= steep;
            if (lanes == 0) continue;

            // Whether the own patches of both bearings surely hold at the crossing.
            const __m256d exi = _mm256_sub_pd(gxi, px), eyi = _mm256_sub_pd(gyi, py);
            const __m256d exj = _mm256_sub_pd(gxj, px), eyj = _mm256_sub_pd(gyj, py);
            const __m256d qi = _mm256_add_pd(_mm256_mul_pd(exi, exi), _mm256_mul_pd(eyi, eyi));
            const __m256d qj = _mm256_add_pd(_mm256_mul_pd(exj, exj), _mm256_mul_pd(eyj, eyj));
            const __m256d own =
                _mm256_and_pd(_mm256_cmp_pd(qi, limi, _CMP_LE_OQ),
                              _mm256_cmp_pd(qj, _mm256_loadu_pd(&cLimit[sj]), _CMP_LE_OQ));

            const __m256i perm = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                kCompress.lanes[static_cast<std::size_t>(lanes)].data()));
            compressStore(oPx + count, px, perm);
            compressStore(oPy + count, py, perm);
            compressStore(oCosine + count, cosine, perm);
            compressStore(oStrengths + count, _mm256_mul_pd(stri, _mm256_loadu_pd(&cStrength[sj])),
                          perm);
            compressStore(oPatches + count, _mm256_mul_pd(owni, _mm256_loadu_pd(&cOwn[sj])), perm);
            compressStore(oJ + count, _mm256_add_pd(_mm256_set1_pd(j0), laneNumbers), perm);
            compressStore(oExact + count, _mm256_andnot_pd(own, one), perm);
            _mm256_storeu_pd(oI + count, _mm256_set1_pd(i));
            count += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(lanes)));
        }
    }
    out.count = count;
}

// Pass 2: sine of the scaled crossing angle and the weight from the own patches, four pairs
// at a time (lanes past the count are computed and never read).
__attribute__((target("avx2,fma"))) void weighPairs(Candidates& cand) {
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d excess = _mm256_set1_pd(kSineScaleExcess);
    for (std::size_t k = 0; k < cand.count; k += 4) {
        const __m256d c = _mm256_loadu_pd(&cand.cosine[k]);
        const __m256d s =
            _mm256_sqrt_pd(_mm256_mul_pd(_mm256_sub_pd(one, c), _mm256_add_pd(one, c)));
        const __m256d d = _mm256_mul_pd(excess, atan2Lanes(s, c));
        const __m256d inner =
            _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), s),
                          _mm256_mul_pd(_mm256_mul_pd(c, d), _mm256_set1_pd(1.0 / 6)));
        const __m256d sine =
            _mm256_add_pd(s, _mm256_mul_pd(d, _mm256_sub_pd(c, _mm256_mul_pd(d, inner))));
        _mm256_storeu_pd(&cand.sine[k], sine);
        const __m256d st = _mm256_loadu_pd(&cand.strengths[k]);
        _mm256_storeu_pd(&cand.weight[k], _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(st, st), sine),
                                                        _mm256_loadu_pd(&cand.patches[k])));
    }
}

// Pass 3 (plain code): the pairs whose own patches may not hold are weighed again with patch,
// and the sums are formed in pair order.
CrossingSums sumPairs(const std::vector<Bearing>& bearings, const Candidates& cand) {
    CrossingSums sums;
    sums.crossed = cand.count > 0;
    for (std::size_t k = 0; k < cand.count; ++k) {
        const double px = cand.px[k], py = cand.py[k];
        double w = cand.weight[k];
        if (cand.exact[k] != 0) {
            const Bearing& bi = bearings[static_cast<std::size_t>(cand.i[k])];
            const Bearing& bj = bearings[static_cast<std::size_t>(cand.j[k])];
            w = crossingWeight(cand.strengths[k], patch(bi, px, py) * patch(bj, px, py),
                               cand.sine[k]);
        }
        add(sums, w, px, py);
    }
    return sums;
}

CrossingSums vectorSums(const std::vector<Bearing>& bearings) {
    // Kept per thread so that solving does not allocate once the buffers have grown.
    thread_local Columns columns;
    thread_local Candidates candidates;
    const std::size_t n = bearings.size();
    columns.fill(bearings);
    candidates.reserve(n * (n - 1) / 2);
    collectPairs(bearings, columns, candidates);
    weighPairs(candidates);
    return sumPairs(bearings, candidates);
}

#endif

}  // namespace

CrossingSums crossingSums(const std::vector<Bearing>& bearings) {
#if DFE_X86_SIMD
    if (useAvx2() && bearings.size() >= 2) return vectorSums(bearings);
#endif
    return portableSums(bearings);
}

}  // namespace detail
}  // namespace dfe
