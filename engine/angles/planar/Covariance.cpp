// The spatially smoothed covariance of one polarisation's snapshots.
#include "angles/planar/PlanarDetail.h"
#include "core/CpuFeatures.h"

namespace dfe {
namespace detail {

namespace {

constexpr std::array<const std::array<int, 12>*, 4> kGroups{&antgroup1, &antgroup2, &antgroup3,
                                                            &antgroup4};

[[gnu::always_inline]] inline void covarianceInto(const SnapshotMatrix& n, PlanarCovariance& rs) {
    // Entry (i, j) of one sub-array's product S_g S_g^H / 4 is summed as Eigen's matrix product
    // of (0.25 S_g) and S_g^H sums it:
    // with a = 0.25 S_g(i, k) and b = S_g(j, k), the four sums over k of a_re b_re, a_im b_re,
    // a_re b_im and a_im b_im, each in order of k from 0, then (first + fourth) + rs_re and
    // (second - third) + rs_im. Every multiplication and addition is rounded on its own (no
    // fused multiply-adds), so the result is the product's bit for bit, in a fraction of its
    // time (its general kernel is made for large matrices). The loops run across i.
    double rr[12][12] = {}, ri[12][12] = {};  // [j][i]
    for (const std::array<int, 12>* group : kGroups) {
        double ar[4][12], ai[4][12];  // 0.25 S_g(i, k), [k][i]
        double br[4][12], bi[4][12];  // S_g(j, k), [k][j]
        for (std::size_t i = 0; i < 12; ++i) {
            const auto row = static_cast<Eigen::Index>(switchOrder[(*group)[i]]);
            for (std::size_t k = 0; k < 4; ++k) {
                const cd x = n(row, static_cast<Eigen::Index>(k));
                br[k][i] = x.real();
                bi[k][i] = x.imag();
                ar[k][i] = 0.25 * x.real();
                ai[k][i] = 0.25 * x.imag();
            }
        }
        for (std::size_t j = 0; j < 12; ++j) {
            double f0[12] = {}, f1[12] = {}, s0[12] = {}, s1[12] = {};
            for (std::size_t k = 0; k < 4; ++k) {
                const double r = br[k][j];
                const double m = bi[k][j];
                for (std::size_t i = 0; i < 12; ++i) {
                    f0[i] = f0[i] + ar[k][i] * r;
                    f1[i] = f1[i] + ai[k][i] * r;
                    s0[i] = s0[i] + ar[k][i] * m;
                    s1[i] = s1[i] + ai[k][i] * m;
                }
            }
            for (std::size_t i = 0; i < 12; ++i) {
                rr[j][i] = rr[j][i] + (f0[i] + s1[i]);
                ri[j][i] = ri[j][i] + (f1[i] + -s0[i]);
            }
        }
    }
    for (Eigen::Index j = 0; j < 12; ++j)
        for (Eigen::Index i = 0; i < 12; ++i) {
            const auto sj = static_cast<std::size_t>(j);
            const auto si = static_cast<std::size_t>(i);
            rs(i, j) = cd(0.25 * rr[sj][si], 0.25 * ri[sj][si]);
        }
}

void covarianceGeneric(const SnapshotMatrix& n, PlanarCovariance& rs) {
    covarianceInto(n, rs);
}

#if DFE_X86_SIMD
// The same loops four entries per register. AVX2 without FMA: the compiler may not fuse a
// multiplication with its addition.
[[gnu::target("avx2")]] void covarianceAvx2(const SnapshotMatrix& n, PlanarCovariance& rs) {
    covarianceInto(n, rs);
}
#endif

}  // namespace

PlanarCovariance smoothedCovariance(const SnapshotMatrix& n) {
    PlanarCovariance rs;
#if DFE_X86_SIMD
    if (useAvx2()) {
        covarianceAvx2(n, rs);
        return rs;
    }
#endif
    covarianceGeneric(n, rs);
    return rs;
}

}  // namespace detail
}  // namespace dfe
