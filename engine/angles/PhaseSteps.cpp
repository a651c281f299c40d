// Phase steps of report samples, the other inner loop of every estimator: the principal
// argument of z(s) conj(z(s + 1)) for neighbouring samples of a slot.
#include <cmath>

#include "angles/CircularDetail.h"
#include "core/ArcTangentLanes.h"
#include "core/CpuFeatures.h"

namespace dfe {
namespace detail {

namespace {

// z(s) conj(z(s + 1)) for the 7 neighbour pairs of each of `rows` slots of 8 samples, slot r
// starting at first[stride * r]; with whole-number parts below 2^15 both parts are exact.
void stepProducts(const cd* first, int rows, int stride, double* re, double* im) {
    for (int r = 0; r < rows; ++r)
        for (int s = 0; s < 7; ++s) {
            const cd a = first[stride * r + s];
            const cd b = first[stride * r + s + 1];
            re[7 * r + s] = a.real() * b.real() + a.imag() * b.imag();
            im[7 * r + s] = a.imag() * b.real() - a.real() * b.imag();
        }
}

#if DFE_X86_SIMD
__attribute__((target("avx2,fma"))) void anglesAvx2(const double* re, const double* im, int n,
                                                    double* out) {
    int i = 0;
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_pd(out + i, atan2Lanes(_mm256_loadu_pd(im + i), _mm256_loadu_pd(re + i)));
    for (; i < n; ++i) out[i] = std::atan2(im[i], re[i]);
}

// |z| of four samples at a time: the squares summed pairwise (one rounding each, as in
// modulus), then the square roots.
__attribute__((target("avx2"))) void moduliAvx2(const cd* z, int n, double* out) {
    const double* p = reinterpret_cast<const double*>(z);
    for (int i = 0; i < n; i += 4) {
        const __m256d a = _mm256_loadu_pd(p + 2 * i);      // z0, z1
        const __m256d b = _mm256_loadu_pd(p + 2 * i + 4);  // z2, z3
        // |z0|^2, |z2|^2, |z1|^2, |z3|^2, put back in order.
        const __m256d sq = _mm256_hadd_pd(_mm256_mul_pd(a, a), _mm256_mul_pd(b, b));
        _mm256_storeu_pd(out + i, _mm256_sqrt_pd(_mm256_permute4x64_pd(sq, 0xD8)));
    }
}

// sampleRatio of four samples at a time: each part's products summed pairwise with one
// rounding, as sampleRatio forms them, then divided by |b|^2; false (nothing written) when a
// divisor is zero.
__attribute__((target("avx2"))) bool ratiosAvx2(const cd* a, const cd* b, cd* out) {
    const double* pa = reinterpret_cast<const double*>(a);
    const double* pb = reinterpret_cast<const double*>(b);
    __m256d re[2], im[2], n[2];
    for (int h = 0; h < 2; ++h) {
        const __m256d a0 = _mm256_loadu_pd(pa + 8 * h), a1 = _mm256_loadu_pd(pa + 8 * h + 4);
        const __m256d b0 = _mm256_loadu_pd(pb + 8 * h), b1 = _mm256_loadu_pd(pb + 8 * h + 4);
        // Lanes in the order samples 0, 2, 1, 3 of the four.
        re[h] = _mm256_hadd_pd(_mm256_mul_pd(a0, b0), _mm256_mul_pd(a1, b1));
        im[h] = _mm256_hsub_pd(_mm256_mul_pd(_mm256_permute_pd(a0, 0x5), b0),
                               _mm256_mul_pd(_mm256_permute_pd(a1, 0x5), b1));
        n[h] = _mm256_hadd_pd(_mm256_mul_pd(b0, b0), _mm256_mul_pd(b1, b1));
    }
    const __m256d zero = _mm256_setzero_pd();
    if (_mm256_movemask_pd(_mm256_or_pd(_mm256_cmp_pd(n[0], zero, _CMP_EQ_OQ),
                                        _mm256_cmp_pd(n[1], zero, _CMP_EQ_OQ))) != 0)
        return false;
    double* po = reinterpret_cast<double*>(out);
    for (int h = 0; h < 2; ++h) {
        const __m256d r = _mm256_div_pd(re[h], n[h]);  // samples 0, 2, 1, 3
        const __m256d i = _mm256_div_pd(im[h], n[h]);
        _mm256_storeu_pd(po + 8 * h, _mm256_unpacklo_pd(r, i));      // r0 i0 r1 i1
        _mm256_storeu_pd(po + 8 * h + 4, _mm256_unpackhi_pd(r, i));  // r2 i2 r3 i3
    }
    return true;
}

#endif

}  // namespace

void slotRatios(const cd* a, const cd* b, cd* out) {
#if DFE_X86_SIMD
    if (useAvx2() && ratiosAvx2(a, b, out)) return;
#endif
    for (int s = 0; s < 8; ++s) out[s] = sampleRatio(a[s], b[s]);
}

void sampleModuli(const cd* z, int n, double* out) {
#if DFE_X86_SIMD
    if (useAvx2()) return moduliAvx2(z, n, out);
#endif
    for (int i = 0; i < n; ++i) out[i] = modulus(z[i]);
}

void phaseSteps(const cd* first, int rows, double* out, int stride) {
    double re[7 * 32], im[7 * 32];
    const int n = 7 * rows;
    stepProducts(first, rows, stride, re, im);
#if DFE_X86_SIMD
    if (useAvx2()) {
        anglesAvx2(re, im, n, out);
        // A zero product (a silent sample) keeps the signed-zero conventions of atan2.
        for (int i = 0; i < n; ++i)
            if (re[i] == 0 && im[i] == 0) out[i] = std::atan2(im[i], re[i]);
        return;
    }
#endif
    for (int i = 0; i < n; ++i) out[i] = std::atan2(im[i], re[i]);
}

}  // namespace detail
}  // namespace dfe
