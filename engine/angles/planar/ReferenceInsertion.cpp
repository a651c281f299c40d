// Planar reference insertion: the reference each array slot would have received, estimated
// from the reference groups around it, and the normalised snapshots of both polarisations.
#include <array>
#include <cmath>

#include "angles/planar/PlanarDetail.h"
#include "core/ArcTangentLanes.h"
#include "core/CpuFeatures.h"

namespace dfe {
namespace detail {

void insertReferences(const iq::ArrayGroups& a, const iq::ReferenceGroups& b, RefMatrix& r) {
    for (int i = 0; i < 24; ++i)
        for (int c = 0; c < 4; ++c) {
            r(2 * i, c) = a(i, c);
            r(2 * i, 4 + c) = a(24 + i, c);
        }
    for (int p = 0; p < 2; ++p) {
        double rateSum = 0;
        for (int k = 7; k >= 0; --k) {
            const int m = 8 * p + k;
            double theta;
            if (k >= 1) {
                double args = 0;
                for (int s = 0; s < 4; ++s) args += std::arg(b(m - 1, s) * std::conj(b(m, s)));
                theta = 0.25 * 0.25 * args;
                rateSum += theta;
            } else {
                theta = rateSum / 7;
            }
            const cd phi(std::cos(theta), std::sin(theta));
            for (int s = 0; s < 4; ++s) {
                const int col = 4 * p + s;
                r(6 * k + 5, col) = -b(m, s) * phi;
                r(6 * k + 3, col) = -r(6 * k + 5, col) * phi;
                r(6 * k + 1, col) = -r(6 * k + 3, col) * phi;
            }
        }
    }
}

double planarStepDeg(const RefMatrix& r, int c0) {
    return iq::meanPhaseStepDeg(r.middleCols<4>(c0));
}

namespace {

#if DFE_X86_SIMD
constexpr int kSteps = 144;  // 3 steps in each of 48 rows

// The products a conj(b) whose arguments planarStepDeg sums, formed as it forms them.
struct StepProducts {
    alignas(64) std::array<double, kSteps> x, y;
    // Every part finite and no product zero: the vectorised arc tangent's domain.
    bool usable = true;
};

StepProducts stepProducts(const RefMatrix& r, int c0) {
    StepProducts p;
    for (int i = 0; i < 48; ++i)
        for (int s = 0; s < 3; ++s) {
            const cd z = r(i, c0 + s) * std::conj(r(i, c0 + s + 1));
            const auto k = static_cast<std::size_t>(3 * i + s);
            p.x[k] = z.real();
            p.y[k] = z.imag();
            p.usable = p.usable && std::isfinite(z.real()) && std::isfinite(z.imag()) &&
                       (z.real() != 0 || z.imag() != 0);
        }
    return p;
}

// The sum of the products' arguments, four at a time with the estimators' arc tangent (each
// within a few units in the last place of atan2, on its branch).
__attribute__((target("avx2,fma"))) double stepArgumentSum(const StepProducts& p) {
    __m256d sum = _mm256_setzero_pd();
    for (std::size_t k = 0; k < kSteps; k += 4)
        sum = _mm256_add_pd(
            sum, atan2Lanes(_mm256_load_pd(p.y.data() + k), _mm256_load_pd(p.x.data() + k)));
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, sum);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}
#endif

}  // namespace

bool planarCarrierInWindow(const RefMatrix& r, int c0) {
#if DFE_X86_SIMD
    if (useAvx2()) {
        const StepProducts p = stepProducts(r, c0);
        if (p.usable) {
            // The exact sum, each term and each addition rounded, lies within 1e-11 of this one
            // (144 terms within 2e-15 each, and 144 additions of at most 6e-14 each in either):
            // its mean within 1e-13 radians of `step`. A step farther than kMargin degrees from
            // both edges is therefore on the same side of each as the exact one.
            constexpr double kMargin = 1e-6;
            const double step = stepArgumentSum(p) / kSteps * 180.0 / pi;
            if (step >= iq::kCarrierStepLow + kMargin && step <= iq::kCarrierStepHigh - kMargin)
                return true;
            if (step < iq::kCarrierStepLow - kMargin || step > iq::kCarrierStepHigh + kMargin)
                return false;
        }
    }
#endif
    return iq::inCarrierWindow(planarStepDeg(r, c0));
}

SnapshotMatrix normalisedSnapshots(const RefMatrix& r, int c0) {
    SnapshotMatrix n;
    for (int i = 0; i < 24; ++i)
        for (int s = 0; s < 4; ++s) n(i, s) = quotient(r(2 * i, c0 + s), r(2 * i + 1, c0 + s));
    return n;
}

}  // namespace detail
}  // namespace dfe
