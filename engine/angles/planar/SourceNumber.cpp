// Number of sources of one polarisation: the Gerschgorin-disc count over 24 rotations of the
// channel order, in the engine's deterministic eigenvector convention, or over the first
// rotation alone.
#include <Eigen/Eigenvalues>
#include <Eigen/Householder>
#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "angles/planar/PlanarDetail.h"
#include "core/CpuFeatures.h"

namespace dfe {
namespace detail {

namespace {

// Count of one pass from the disc radii r_i = |C(i, 23)|, i = 0..22: with t = 0.7 mean(r),
// 1 plus the run of indices 21, 20, ... whose r_i exceeds t.
int discCount(const std::array<double, 23>& radius, double sum) {
    const double threshold = 0.7 * sum / 23;
    int count = 1;
    for (int i = 21; i >= 0 && radius[static_cast<std::size_t>(i)] - threshold > 0; --i) ++count;
    return count;
}

int roundedMean(int total) {
    return static_cast<int>(std::floor(total / 24.0 + 0.5));
}

// U^H of the source-number passes in factored form (see sourceNumber).
struct DiscTransform {
    std::array<std::array<double, 23>, 4> hr{}, hi{};  // reflector vectors v_j
    std::array<double, 4> taur{}, taui{};              // reflector coefficients tau_j
    std::array<std::array<double, 4>, 4> wr{}, wi{};   // conj(D) W^H, row m
};

using Rows = std::array<std::array<double, 4>, 24>;  // 24 x 4 complex, split

// The 24 passes on G (real and imaginary parts, consumed): the sum of their disc counts.
//
// Pass k transforms C by T_k = P^(k-1) T_1, T_1 = diag(U, 1), P the cyclic shift of rows, and
// the transformations accumulate. C = N N^H / 4 stays G G^H / 4 with G = T_k^H G (starting
// from N, 24 x 4): the row shift of P^T, then U^H on rows 0-22, applied as Q^H (the four
// reflectors) and conj(D) W^H on the first four coordinates. The count reads only C's last
// column, C(i, 23) = G_i conj(G_23) / 4, so G is all a pass needs: about 700 complex products
// instead of two 24 x 24 matrix products. Every loop runs across the four columns of G.
[[gnu::always_inline]] inline int discPasses(const DiscTransform& t, Rows& gr, Rows& gi) {
    Rows xr, xi;
    int total = 0;
    for (std::size_t k = 0; k < 24; ++k) {
        for (std::size_t i = 0; i < 24; ++i) {
            xr[i] = gr[(i + 24 - k) % 24];
            xi[i] = gi[(i + 24 - k) % 24];
        }
        // X <- Q^H X on rows 0-22: G_0 first.
        for (std::size_t j = 0; j < 4; ++j) {
            const auto& vr = t.hr[j];
            const auto& vi = t.hi[j];
            double dr[4] = {0, 0, 0, 0}, di[4] = {0, 0, 0, 0};  // v_j^H X
            for (std::size_t i = j; i < 23; ++i)
                for (std::size_t s = 0; s < 4; ++s) {
                    dr[s] += vr[i] * xr[i][s] + vi[i] * xi[i][s];
                    di[s] += vr[i] * xi[i][s] - vi[i] * xr[i][s];
                }
            double er[4], ei[4];  // tau v_j^H X
            for (std::size_t s = 0; s < 4; ++s) {
                er[s] = t.taur[j] * dr[s] - t.taui[j] * di[s];
                ei[s] = t.taur[j] * di[s] + t.taui[j] * dr[s];
            }
            for (std::size_t i = j; i < 23; ++i)
                for (std::size_t s = 0; s < 4; ++s) {
                    xr[i][s] -= vr[i] * er[s] - vi[i] * ei[s];
                    xi[i][s] -= vr[i] * ei[s] + vi[i] * er[s];
                }
        }
        // G rows 0-18: the null-space coordinates (rows 4-22 of Q^H X); rows 19-22: conj(D)
        // W^H on rows 0-3; row 23 unchanged.
        for (std::size_t j = 0; j < 19; ++j) {
            gr[j] = xr[4 + j];
            gi[j] = xi[4 + j];
        }
        for (std::size_t m = 0; m < 4; ++m) {
            double ar[4] = {0, 0, 0, 0}, ai[4] = {0, 0, 0, 0};
            for (std::size_t i = 0; i < 4; ++i)
                for (std::size_t s = 0; s < 4; ++s) {
                    ar[s] += t.wr[m][i] * xr[i][s] - t.wi[m][i] * xi[i][s];
                    ai[s] += t.wr[m][i] * xi[i][s] + t.wi[m][i] * xr[i][s];
                }
            for (std::size_t s = 0; s < 4; ++s) {
                gr[19 + m][s] = ar[s];
                gi[19 + m][s] = ai[s];
            }
        }
        gr[23] = xr[23];
        gi[23] = xi[23];
        // The disc radii r_i = |C(i, 23)| = |G_i . conj(G_23)| / 4.
        std::array<double, 23> radius;
        double sum = 0;
        for (std::size_t i = 0; i < 23; ++i) {
            double cr = 0, ci = 0;
            for (std::size_t s = 0; s < 4; ++s) {
                cr += gr[i][s] * gr[23][s] + gi[i][s] * gi[23][s];
                ci += gi[i][s] * gr[23][s] - gr[i][s] * gi[23][s];
            }
            radius[i] = 0.25 * std::sqrt(cr * cr + ci * ci);
            sum += radius[i];
        }
        total += discCount(radius, sum);
    }
    return total;
}

int discPassesGeneric(const DiscTransform& t, Rows& gr, Rows& gi) {
    return discPasses(t, gr, gi);
}

// The same passes with AVX2 and FMA: one register holds a row of G (its four columns).
#if DFE_X86_SIMD
[[gnu::target("avx2,fma")]] int discPassesAvx2(const DiscTransform& t, Rows& gr, Rows& gi) {
    __m256d g[24][2], x[24][2];  // [row][0: real, 1: imaginary]
    for (std::size_t i = 0; i < 24; ++i) {
        g[i][0] = _mm256_loadu_pd(gr[i].data());
        g[i][1] = _mm256_loadu_pd(gi[i].data());
    }
    int total = 0;
    for (std::size_t k = 0; k < 24; ++k) {
        for (std::size_t i = 0; i < 24; ++i) {
            x[i][0] = g[(i + 24 - k) % 24][0];
            x[i][1] = g[(i + 24 - k) % 24][1];
        }
        for (std::size_t j = 0; j < 4; ++j) {
            // v_j^H X in four independent sums (real and imaginary, each split into the
            // terms of the real and of the imaginary part of v), so that the additions do not
            // wait on one another.
            __m256d d[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(),
                            _mm256_setzero_pd()};
            for (std::size_t i = j; i < 23; ++i) {
                const __m256d a = _mm256_set1_pd(t.hr[j][i]);
                const __m256d b = _mm256_set1_pd(t.hi[j][i]);
                d[0] = _mm256_fmadd_pd(a, x[i][0], d[0]);
                d[1] = _mm256_fmadd_pd(b, x[i][1], d[1]);
                d[2] = _mm256_fmadd_pd(a, x[i][1], d[2]);
                d[3] = _mm256_fnmadd_pd(b, x[i][0], d[3]);
            }
            const __m256d dr = _mm256_add_pd(d[0], d[1]);
            const __m256d di = _mm256_add_pd(d[2], d[3]);
            const __m256d tr = _mm256_set1_pd(t.taur[j]);
            const __m256d ti = _mm256_set1_pd(t.taui[j]);
            const __m256d er = _mm256_fmsub_pd(tr, dr, _mm256_mul_pd(ti, di));
            const __m256d ei = _mm256_fmadd_pd(tr, di, _mm256_mul_pd(ti, dr));
            for (std::size_t i = j; i < 23; ++i) {
                const __m256d a = _mm256_set1_pd(t.hr[j][i]);
                const __m256d b = _mm256_set1_pd(t.hi[j][i]);
                x[i][0] = _mm256_fnmadd_pd(a, er, x[i][0]);
                x[i][0] = _mm256_fmadd_pd(b, ei, x[i][0]);
                x[i][1] = _mm256_fnmadd_pd(a, ei, x[i][1]);
                x[i][1] = _mm256_fnmadd_pd(b, er, x[i][1]);
            }
        }
        for (std::size_t j = 0; j < 19; ++j) {
            g[j][0] = x[4 + j][0];
            g[j][1] = x[4 + j][1];
        }
        for (std::size_t m = 0; m < 4; ++m) {
            __m256d ar = _mm256_setzero_pd(), ai = _mm256_setzero_pd();
            for (std::size_t i = 0; i < 4; ++i) {
                const __m256d a = _mm256_set1_pd(t.wr[m][i]);
                const __m256d b = _mm256_set1_pd(t.wi[m][i]);
                ar = _mm256_fmadd_pd(a, x[i][0], ar);
                ar = _mm256_fnmadd_pd(b, x[i][1], ar);
                ai = _mm256_fmadd_pd(a, x[i][1], ai);
                ai = _mm256_fmadd_pd(b, x[i][0], ai);
            }
            g[19 + m][0] = ar;
            g[19 + m][1] = ai;
        }
        g[23][0] = x[23][0];
        g[23][1] = x[23][1];
        // Radii |G_i . conj(G_23)| / 4: products across the columns, summed per row.
        alignas(32) double cr[23][4], ci[23][4];
        for (std::size_t i = 0; i < 23; ++i) {
            _mm256_store_pd(cr[i],
                            _mm256_fmadd_pd(g[i][0], g[23][0], _mm256_mul_pd(g[i][1], g[23][1])));
            _mm256_store_pd(ci[i],
                            _mm256_fmsub_pd(g[i][1], g[23][0], _mm256_mul_pd(g[i][0], g[23][1])));
        }
        std::array<double, 23> radius;
        double sum = 0;
        for (std::size_t i = 0; i < 23; ++i) {
            const double re = (cr[i][0] + cr[i][1]) + (cr[i][2] + cr[i][3]);
            const double im = (ci[i][0] + ci[i][1]) + (ci[i][2] + ci[i][3]);
            radius[i] = 0.25 * std::sqrt(re * re + im * im);
            sum += radius[i];
        }
        total += discCount(radius, sum);
    }
    return total;
}

// A's coefficient in the low half of a register, B's in the high half.
[[gnu::target("avx512f,avx2,fma"), gnu::always_inline]] inline __m512d pair(double a, double b) {
    return _mm512_set_pd(b, b, b, b, a, a, a, a);
}

// The passes of both polarisations with AVX-512: one register holds a row of G of both, A's
// four columns in lanes 0-3 and B's in lanes 4-7, and every lane takes the operations of its
// lane in discPassesAvx2, in the same order, so the counts are the same.
[[gnu::target("avx512f,avx2,fma")]] std::array<int, 2> discPassesAvx512Pair(
    const DiscTransform& ta, const Rows& gra, const Rows& gia, const DiscTransform& tb,
    const Rows& grb, const Rows& gib) {
    __m512d hr[4][23], hi[4][23];
    for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t i = j; i < 23; ++i) {
            hr[j][i] = pair(ta.hr[j][i], tb.hr[j][i]);
            hi[j][i] = pair(ta.hi[j][i], tb.hi[j][i]);
        }
    __m512d g[24][2], x[24][2];  // [row][0: real, 1: imaginary]
    for (std::size_t i = 0; i < 24; ++i) {
        alignas(64) double re[8], im[8];
        for (std::size_t s = 0; s < 4; ++s) {
            re[s] = gra[i][s];
            re[4 + s] = grb[i][s];
            im[s] = gia[i][s];
            im[4 + s] = gib[i][s];
        }
        g[i][0] = _mm512_load_pd(re);
        g[i][1] = _mm512_load_pd(im);
    }
    std::array<int, 2> totals{0, 0};
    for (std::size_t k = 0; k < 24; ++k) {
        for (std::size_t i = 0; i < 24; ++i) {
            x[i][0] = g[(i + 24 - k) % 24][0];
            x[i][1] = g[(i + 24 - k) % 24][1];
        }
        for (std::size_t j = 0; j < 4; ++j) {
            __m512d d[4] = {_mm512_setzero_pd(), _mm512_setzero_pd(), _mm512_setzero_pd(),
                            _mm512_setzero_pd()};
            for (std::size_t i = j; i < 23; ++i) {
                const __m512d a = hr[j][i];
                const __m512d b = hi[j][i];
                d[0] = _mm512_fmadd_pd(a, x[i][0], d[0]);
                d[1] = _mm512_fmadd_pd(b, x[i][1], d[1]);
                d[2] = _mm512_fmadd_pd(a, x[i][1], d[2]);
                d[3] = _mm512_fnmadd_pd(b, x[i][0], d[3]);
            }
            const __m512d dr = _mm512_add_pd(d[0], d[1]);
            const __m512d di = _mm512_add_pd(d[2], d[3]);
            const __m512d tr = pair(ta.taur[j], tb.taur[j]);
            const __m512d ti = pair(ta.taui[j], tb.taui[j]);
            const __m512d er = _mm512_fmsub_pd(tr, dr, _mm512_mul_pd(ti, di));
            const __m512d ei = _mm512_fmadd_pd(tr, di, _mm512_mul_pd(ti, dr));
            for (std::size_t i = j; i < 23; ++i) {
                const __m512d a = hr[j][i];
                const __m512d b = hi[j][i];
                x[i][0] = _mm512_fnmadd_pd(a, er, x[i][0]);
                x[i][0] = _mm512_fmadd_pd(b, ei, x[i][0]);
                x[i][1] = _mm512_fnmadd_pd(a, ei, x[i][1]);
                x[i][1] = _mm512_fnmadd_pd(b, er, x[i][1]);
            }
        }
        for (std::size_t j = 0; j < 19; ++j) {
            g[j][0] = x[4 + j][0];
            g[j][1] = x[4 + j][1];
        }
        for (std::size_t m = 0; m < 4; ++m) {
            __m512d ar = _mm512_setzero_pd(), ai = _mm512_setzero_pd();
            for (std::size_t i = 0; i < 4; ++i) {
                const __m512d a = pair(ta.wr[m][i], tb.wr[m][i]);
                const __m512d b = pair(ta.wi[m][i], tb.wi[m][i]);
                ar = _mm512_fmadd_pd(a, x[i][0], ar);
                ar = _mm512_fnmadd_pd(b, x[i][1], ar);
                ai = _mm512_fmadd_pd(a, x[i][1], ai);
                ai = _mm512_fmadd_pd(b, x[i][0], ai);
            }
            g[19 + m][0] = ar;
            g[19 + m][1] = ai;
        }
        g[23][0] = x[23][0];
        g[23][1] = x[23][1];
        // The radii of rows 4q .. 4q + 3 in one register (A's in lanes 0-3, B's in 4-7), each
        // from the sums (c0 + c1) + (c2 + c3) of its products and fma(re, re, im * im) under
        // the root, as the scalar code of discPassesAvx2 forms them.
        alignas(64) double radii[6][8];
        for (std::size_t q = 0; q < 6; ++q) {
            __m512d re = _mm512_setzero_pd(), im = _mm512_setzero_pd();
            for (std::size_t j = 0; j < 4 && 4 * q + j < 23; ++j) {
                const std::size_t i = 4 * q + j;
                const __m512d cr =
                    _mm512_fmadd_pd(g[i][0], g[23][0], _mm512_mul_pd(g[i][1], g[23][1]));
                const __m512d ci =
                    _mm512_fmsub_pd(g[i][1], g[23][0], _mm512_mul_pd(g[i][0], g[23][1]));
                // Every lane of a half ends with (c0 + c1) + (c2 + c3) of that half (the
                // permutations masked with all lanes: GCC 12 warns about the unmasked forms).
                const __m512d cr2 = _mm512_add_pd(cr, _mm512_maskz_permute_pd(0xff, cr, 0x55));
                const __m512d ci2 = _mm512_add_pd(ci, _mm512_maskz_permute_pd(0xff, ci, 0x55));
                const __m512d cr4 = _mm512_add_pd(cr2, _mm512_maskz_permutex_pd(0xff, cr2, 0x4e));
                const __m512d ci4 = _mm512_add_pd(ci2, _mm512_maskz_permutex_pd(0xff, ci2, 0x4e));
                const auto lanes = static_cast<__mmask8>(0x11u << j);
                re = _mm512_mask_blend_pd(lanes, re, cr4);
                im = _mm512_mask_blend_pd(lanes, im, ci4);
            }
            const __m512d v = _mm512_fmadd_pd(re, re, _mm512_mul_pd(im, im));
            _mm512_store_pd(radii[q],
                            _mm512_mul_pd(_mm512_set1_pd(0.25), _mm512_maskz_sqrt_pd(0xff, v)));
        }
        for (std::size_t p = 0; p < 2; ++p) {
            std::array<double, 23> radius;
            double sum = 0;
            for (std::size_t i = 0; i < 23; ++i) {
                radius[i] = radii[i / 4][4 * p + i % 4];
                sum += radius[i];
            }
            totals[p] += discCount(radius, sum);
        }
    }
    return totals;
}

#endif

using DiscPassesFn = int (*)(const DiscTransform&, Rows&, Rows&);

DiscPassesFn discPassesKernel() {
#if DFE_X86_SIMD
    if (useAvx2()) return discPassesAvx2;
#endif
    return discPassesGeneric;
}

// The leading block B = N' N'^H / 4 of C, N' = rows 0-22 of N, factored: with N' = Q R (Q
// unitary, the product of four Householder reflectors; R upper triangular in its first 4 rows),
// B = Q1 (R1 R1^H / 4) Q1^H. The last 19 columns Q2 of Q span B's null space, and Q1 W (W the
// eigenvectors of the 4 x 4 R1 R1^H / 4, ascending) are the eigenvectors of its range. N must
// be finite.
struct LeadingBlock {
    Eigen::HouseholderQR<Eigen::Matrix<cd, 23, 4>> qr;
    Eigen::Matrix4cd r1;
    Eigen::Matrix4cd w;

    explicit LeadingBlock(const SnapshotMatrix& n) : qr(n.topRows<23>()) {
        r1 = qr.matrixQR().topRows<4>().triangularView<Eigen::Upper>();
        const Eigen::Matrix4cd gram = 0.25 * r1 * r1.adjoint();
        w = Eigen::SelfAdjointEigenSolver<Eigen::Matrix4cd>(gram).eigenvectors();
    }
};

// What the passes of one polarisation start from: U^H in factored form and G = N.
struct PassInput {
    DiscTransform t;
    Rows gr, gi;
};

// N must be finite.
PassInput passInput(const SnapshotMatrix& n) {
    // U = [Q2, Q1 W D] (see LeadingBlock), D the phases that make the largest-modulus entry of
    // each range eigenvector real and positive; Q2 is used as the reflectors give it.
    const LeadingBlock block(n);
    const auto& qr = block.qr;
    const Eigen::Matrix4cd& w = block.w;
    Eigen::Matrix<cd, 23, 4> q1w = Eigen::Matrix<cd, 23, 4>::Zero();
    q1w.topRows<4>() = w;
    q1w.applyOnTheLeft(qr.householderQ());
    // conj(d_k) of range eigenvector k: (U^H x)_19+k = conj(d_k) (W^H Q1^H x)_k.
    std::array<cd, 4> phase;
    for (Eigen::Index k = 0; k < 4; ++k) {
        Eigen::Index top = 0;
        q1w.col(k).cwiseAbs2().maxCoeff(&top);
        const double m = std::abs(q1w(top, k));
        phase[static_cast<std::size_t>(k)] = m > 0 ? q1w(top, k) / m : cd(1, 0);
    }

    // The reflectors of Q^H = G_3 G_2 G_1 G_0, G_j = I - tau_j v_j v_j^H (v_j 0 above row j,
    // 1 at row j, then the essential part the QR stores below its diagonal; tau_j its
    // coefficient), split into real and imaginary parts.
    PassInput in;
    DiscTransform& t = in.t;
    for (int j = 0; j < 4; ++j) {
        const auto sj = static_cast<std::size_t>(j);
        t.hr[sj][sj] = 1;
        for (int i = j + 1; i < 23; ++i) {
            t.hr[sj][static_cast<std::size_t>(i)] = qr.matrixQR()(i, j).real();
            t.hi[sj][static_cast<std::size_t>(i)] = qr.matrixQR()(i, j).imag();
        }
        t.taur[sj] = qr.hCoeffs()(j).real();
        t.taui[sj] = qr.hCoeffs()(j).imag();
        for (int m = 0; m < 4; ++m) {
            // Row m of conj(D) W^H.
            const cd x = phase[static_cast<std::size_t>(m)] * std::conj(w(j, m));
            t.wr[static_cast<std::size_t>(m)][sj] = x.real();
            t.wi[static_cast<std::size_t>(m)][sj] = x.imag();
        }
    }
    for (int i = 0; i < 24; ++i)
        for (int s = 0; s < 4; ++s) {
            in.gr[static_cast<std::size_t>(i)][static_cast<std::size_t>(s)] = n(i, s).real();
            in.gi[static_cast<std::size_t>(i)][static_cast<std::size_t>(s)] = n(i, s).imag();
        }
    return in;
}

}  // namespace

int sourceNumber(const SnapshotMatrix& n) {
    if (!n.allFinite()) throw std::runtime_error("[calcSourceNum]zero IQ in UDP packet!");
    PassInput in = passInput(n);
    return roundedMean(discPassesKernel()(in.t, in.gr, in.gi));
}

std::array<int, 2> sourceNumbers(const SnapshotMatrix& a, const SnapshotMatrix& b) {
    if (!a.allFinite() || !b.allFinite())
        throw std::runtime_error("[calcSourceNum]zero IQ in UDP packet!");
#if DFE_X86_SIMD
    if (useAvx512()) {
        const PassInput ia = passInput(a);
        const PassInput ib = passInput(b);
        const std::array<int, 2> totals =
            discPassesAvx512Pair(ia.t, ia.gr, ia.gi, ib.t, ib.gr, ib.gi);
        return {roundedMean(totals[0]), roundedMean(totals[1])};
    }
#endif
    return {sourceNumber(a), sourceNumber(b)};
}

int firstPassSourceNumber(const SnapshotMatrix& n) {
    if (!n.allFinite()) throw std::runtime_error("[calcSourceNum]zero IQ in UDP packet!");
    // The first pass reads C(i, 23) = (U^H c)_i, c = N' conj(n_23)^T / 4 (n_23 row 23 of N):
    // c lies in the range of N', so its null-space coordinates are 0 whichever basis U holds,
    // and the range coordinates are W^H R1 m (m = conj(n_23)^T / 4) up to the phases of the
    // eigenvectors, which the moduli drop.
    const LeadingBlock block(n);
    const Eigen::Vector4cd m = 0.25 * n.row(23).adjoint();
    const Eigen::Vector4cd z = block.w.adjoint() * (block.r1 * m);
    std::array<double, 23> radius{};
    double sum = 0;
    for (int k = 0; k < 4; ++k) {
        radius[static_cast<std::size_t>(19 + k)] = std::abs(z(k));
        sum += std::abs(z(k));
    }
    return discCount(radius, sum);
}

}  // namespace detail
}  // namespace dfe
