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

#endif

}  // namespace

void phaseSteps(const cd* first, int rows, double* out, int stride) {
    double re[7 * 32], im[7 * 32];
    const int n = 7 * rows;
    stepProducts(first, rows, stride, re, im);
#if DFE_X86_SIMD
    if (haveAvx2()) {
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
