// atan2 of four lanes at once, to within a few units in the last place: the vectorised arc
// tangent the phase steps of the estimators and the bearing crossings of the angle solver use.
#pragma once

#include <cmath>

#include "core/CpuFeatures.h"

#if DFE_X86_SIMD
namespace dfe {
namespace detail {

// The arc tangent works with the full-precision value of pi (the engine's own pi is used only
// where angles are converted to degrees).
constexpr double kFullPi = 3.14159265358979323846;
constexpr double kHalfPi = kFullPi / 2;

// atan(u) for |u| <= tan(pi / 32): the odd series to u^17, whose remainder is below one unit
// in the last place there.
__attribute__((target("avx2,fma"))) inline __m256d atanSmall(__m256d u) {
    const __m256d u2 = _mm256_mul_pd(u, u);
    __m256d p = _mm256_set1_pd(1.0 / 17);
    p = _mm256_fmsub_pd(p, u2, _mm256_set1_pd(1.0 / 15));
    p = _mm256_fmadd_pd(p, u2, _mm256_set1_pd(1.0 / 13));
    p = _mm256_fmsub_pd(p, u2, _mm256_set1_pd(1.0 / 11));
    p = _mm256_fmadd_pd(p, u2, _mm256_set1_pd(1.0 / 9));
    p = _mm256_fmsub_pd(p, u2, _mm256_set1_pd(1.0 / 7));
    p = _mm256_fmadd_pd(p, u2, _mm256_set1_pd(1.0 / 5));
    p = _mm256_fmsub_pd(p, u2, _mm256_set1_pd(1.0 / 3));
    return _mm256_fmadd_pd(_mm256_mul_pd(u, u2), p, u);
}

// The breakpoints of the argument reduction: c_k = tan(k pi / 16) with a_k = atan(c_k), and
// the midpoints tan((k + 1/2) pi / 16) between them.
struct AtanReduction {
    double c[9], a[9], mid[8];
    AtanReduction() {
        for (int k = 0; k <= 8; ++k) {
            c[k] = std::tan(k * kFullPi / 16);
            a[k] = std::atan(c[k]);
        }
        for (int k = 0; k < 8; ++k) mid[k] = std::tan((k + 0.5) * kFullPi / 16);
    }
};
inline const AtanReduction kAtanReduction;

// atan2(y, x) of four lanes to within a few units in the last place, for finite x, y not both
// zero: octant by |x|, |y|; nearest breakpoint c; atan(t) = a + atan((t - c) / (1 + c t)).
__attribute__((target("avx2,fma"))) inline __m256d atan2Lanes(__m256d y, __m256d x) {
    const AtanReduction& red = kAtanReduction;
    const __m256d signMask = _mm256_set1_pd(-0.0);
    const __m256d ax = _mm256_andnot_pd(signMask, x);
    const __m256d ay = _mm256_andnot_pd(signMask, y);
    const __m256d swap = _mm256_cmp_pd(ay, ax, _CMP_GT_OQ);
    const __m256d num = _mm256_blendv_pd(ay, ax, swap);
    const __m256d den = _mm256_blendv_pd(ax, ay, swap);
    __m256d c = _mm256_set1_pd(red.c[0]);
    __m256d a = _mm256_set1_pd(red.a[0]);
    for (int k = 0; k < 8; ++k) {
        const __m256d above =
            _mm256_cmp_pd(num, _mm256_mul_pd(_mm256_set1_pd(red.mid[k]), den), _CMP_GT_OQ);
        c = _mm256_blendv_pd(c, _mm256_set1_pd(red.c[k + 1]), above);
        a = _mm256_blendv_pd(a, _mm256_set1_pd(red.a[k + 1]), above);
    }
    const __m256d u = _mm256_div_pd(_mm256_fnmadd_pd(c, den, num), _mm256_fmadd_pd(c, num, den));
    __m256d r = _mm256_add_pd(a, atanSmall(u));
    r = _mm256_blendv_pd(r, _mm256_sub_pd(_mm256_set1_pd(kHalfPi), r), swap);
    r = _mm256_blendv_pd(r, _mm256_sub_pd(_mm256_set1_pd(kFullPi), r),
                         _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ));
    return _mm256_xor_pd(r, _mm256_and_pd(y, signMask));
}

}  // namespace detail
}  // namespace dfe
#endif
