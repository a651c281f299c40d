// Planar reference insertion: the reference each array slot would have received, estimated
// from the reference groups around it, and the normalised snapshots of both polarisations.
#include <algorithm>
#include <array>
#include <cmath>

#include "angles/planar/PlanarDetail.h"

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

constexpr int kSteps = 144;  // 3 steps in each of 48 rows

// The products a conj(b) whose arguments planarStepDeg sums, formed as it forms them.
struct StepProducts {
    alignas(64) std::array<double, kSteps> x, y;
    bool finite = true;  // every part finite
};

StepProducts stepProducts(const RefMatrix& r, int c0) {
    StepProducts p;
    for (int i = 0; i < 48; ++i)
        for (int s = 0; s < 3; ++s) {
            const cd z = r(i, c0 + s) * std::conj(r(i, c0 + s + 1));
            const auto k = static_cast<std::size_t>(3 * i + s);
            p.x[k] = z.real();
            p.y[k] = z.imag();
            p.finite = p.finite && std::isfinite(z.real()) && std::isfinite(z.imag());
        }
    return p;
}

// arctan(t) for 0 <= t <= 1: two halvings arctan(t) = 2 arctan(t / (1 + sqrt(1 + t^2))) bring
// t below tan(pi / 16) < 0.2, where eight terms of the alternating series leave less than
// 4 * 0.2^17 / 17 < 4e-13; the rounding of these few operations adds far less.
constexpr double kPi = 3.14159265358979323846;
constexpr std::array<double, 8> kSeries = {1.0,     -1.0 / 3,  1.0 / 5,  -1.0 / 7,
                                           1.0 / 9, -1.0 / 11, 1.0 / 13, -1.0 / 15};

double arctanUnit(double t) {
    double u = t / (1 + std::sqrt(1 + t * t));
    u = u / (1 + std::sqrt(1 + u * u));
    const double u2 = u * u;
    double p = kSeries[7];
    for (std::size_t k = 7; k-- > 0;) p = p * u2 + kSeries[k];
    return 4 * (u * p);
}

// atan2(y, x) within 1e-12, on the same branch: (-pi, pi], the sign bits of zeros included.
double nearArg(double y, double x) {
    const double ax = std::abs(x), ay = std::abs(y);
    const double big = std::max(ax, ay);
    double a = arctanUnit(big > 0 ? std::min(ax, ay) / big : 0.0);
    if (ay > ax) a = kPi / 2 - a;
    if (std::signbit(x)) a = kPi - a;
    return std::signbit(y) ? -a : a;
}

double nearStepSum(const StepProducts& p) {
    double sum = 0;
    for (std::size_t k = 0; k < kSteps; ++k) sum += nearArg(p.y[k], p.x[k]);
    return sum;
}

#if DFE_X86_SIMD
// nearStepSum eight steps at a time, each lane taking nearArg's operations (fused or not, and
// summed in another order: the bounds hold either way). The forms masked with all lanes, as GCC
// 12 warns about the unmasked ones.
[[gnu::target("avx512f,avx2,fma")]] double nearStepSumAvx512(const StepProducts& p) {
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512i zero = _mm512_setzero_si512();
    __m512d sum = _mm512_setzero_pd();
    for (std::size_t k = 0; k < kSteps; k += 8) {
        const __m512d x = _mm512_load_pd(p.x.data() + k);
        const __m512d y = _mm512_load_pd(p.y.data() + k);
        const __m512d ax = _mm512_abs_pd(x), ay = _mm512_abs_pd(y);
        const __m512d big = _mm512_maskz_max_pd(0xff, ax, ay);
        const __mmask8 nonzero = _mm512_cmp_pd_mask(big, _mm512_setzero_pd(), _CMP_GT_OQ);
        __m512d u = _mm512_maskz_div_pd(nonzero, _mm512_maskz_min_pd(0xff, ax, ay), big);
        for (int h = 0; h < 2; ++h)
            u = _mm512_div_pd(
                u, _mm512_add_pd(one, _mm512_maskz_sqrt_pd(0xff, _mm512_fmadd_pd(u, u, one))));
        const __m512d u2 = _mm512_mul_pd(u, u);
        __m512d s = _mm512_set1_pd(kSeries[7]);
        for (std::size_t j = 7; j-- > 0;) s = _mm512_fmadd_pd(s, u2, _mm512_set1_pd(kSeries[j]));
        __m512d a = _mm512_mul_pd(_mm512_set1_pd(4.0), _mm512_mul_pd(u, s));
        a = _mm512_mask_sub_pd(a, _mm512_cmp_pd_mask(ay, ax, _CMP_GT_OQ), _mm512_set1_pd(kPi / 2),
                               a);
        a = _mm512_mask_sub_pd(a, _mm512_cmplt_epi64_mask(_mm512_castpd_si512(x), zero),
                               _mm512_set1_pd(kPi), a);
        a = _mm512_mask_sub_pd(a, _mm512_cmplt_epi64_mask(_mm512_castpd_si512(y), zero),
                               _mm512_setzero_pd(), a);
        sum = _mm512_add_pd(sum, a);
    }
    alignas(64) double lanes[8];
    _mm512_store_pd(lanes, sum);
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
           ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}
#endif

}  // namespace

bool planarCarrierInWindow(const RefMatrix& r, int c0, [[maybe_unused]] Kernels kernels) {
    const StepProducts p = stepProducts(r, c0);
#if DFE_X86_SIMD
    const double sum =
        kernels == Kernels::automatic && haveAvx512() ? nearStepSumAvx512(p) : nearStepSum(p);
#else
    const double sum = nearStepSum(p);
#endif
    // The exact sum, each term and each addition rounded, lies within 2e-10 of this one (144
    // terms within 1e-12 each, and 144 additions of at most 3e-14 each in either): its mean
    // within 2e-12 radians, 2e-10 degrees, of `step`. A step farther than kMargin from both
    // edges is therefore on the same side of each as the exact one; non-finite products leave
    // the decision to the exact step.
    constexpr double kMargin = 1e-6;
    const double step = sum / kSteps * 180.0 / pi;
    if (p.finite) {
        if (step >= iq::kCarrierStepLow + kMargin && step <= iq::kCarrierStepHigh - kMargin)
            return true;
        if (step < iq::kCarrierStepLow - kMargin || step > iq::kCarrierStepHigh + kMargin)
            return false;
    }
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
