// The planar spatial spectrum: the noise subspace of the smoothed covariance and the spectrum
// value of table cells, eight at a time, with a portable and an AVX2 kernel.
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "angles/planar/PlanarDetail.h"
#include "core/CpuFeatures.h"

namespace dfe {
namespace detail {

namespace {

// Eigenpairs of a 12 x 12 covariance in ascending order of |lambda|, as column indices.
template <typename Values>
std::array<int, 12> ascendingByModulus(const Values& lambda) {
    std::array<int, 12> order;
    for (int i = 0; i < 12; ++i) order[static_cast<std::size_t>(i)] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](int x, int y) { return std::abs(lambda(x)) < std::abs(lambda(y)); });
    return order;
}

// Noise norms of the cells of `v`, out[p] for cell p. Every operation runs across the cells,
// so the loops vectorise without reordering any sum: each cell is summed in the order it
// would be on its own.
void noiseNormsGeneric(const PlanarSubspace& s, const CellBatch& v, double* out) {
    constexpr int B = kSpectrumBatch;
    double yr[B], yi[B], acc[B];
    for (int p = 0; p < B; ++p) acc[p] = 0;
    CellBatch r = v;  // residual: r = v - Us (Us^H v)
    for (int k = 0; k < s.count; ++k) {
        const auto& ur = s.re[static_cast<std::size_t>(k)];
        const auto& ui = s.im[static_cast<std::size_t>(k)];
        for (int p = 0; p < B; ++p) yr[p] = yi[p] = 0;
        for (std::size_t c = 0; c < 12; ++c)
            for (int p = 0; p < B; ++p) {
                yr[p] += ur[c] * v.re[c][p] + ui[c] * v.im[c][p];
                yi[p] += ur[c] * v.im[c][p] - ui[c] * v.re[c][p];
            }
        if (s.residual) {
            for (std::size_t c = 0; c < 12; ++c)
                for (int p = 0; p < B; ++p) {
                    r.re[c][p] -= ur[c] * yr[p] - ui[c] * yi[p];
                    r.im[c][p] -= ur[c] * yi[p] + ui[c] * yr[p];
                }
        } else {
            for (int p = 0; p < B; ++p) acc[p] += yr[p] * yr[p] + yi[p] * yi[p];
        }
    }
    if (s.residual)
        for (std::size_t c = 0; c < 12; ++c)
            for (int p = 0; p < B; ++p) acc[p] += r.re[c][p] * r.re[c][p] + r.im[c][p] * r.im[c][p];
    for (int p = 0; p < B; ++p) out[p] = acc[p];
}

// With `spectrum` the spectrum values 1 / sqrt(norm), else the noise norms themselves.
void batchGeneric(const PlanarSubspace& s, const CellBatch& v, int count, double* out,
                  bool spectrum) {
    double noise[kSpectrumBatch];
    noiseNormsGeneric(s, v, noise);
    for (int p = 0; p < count; ++p) out[p] = spectrum ? 1.0 / std::sqrt(noise[p]) : noise[p];
}

#if DFE_X86_SIMD
// The same for processors with AVX2 and FMA: four cells per register, fused multiply-adds.
[[gnu::target("avx2,fma")]] void batchAvx2(const PlanarSubspace& s, const CellBatch& v, int count,
                                           double* out, bool spectrum) {
    static_assert(kSpectrumBatch == 8, "two registers of four cells");
    __m256d vr[12][2], vi[12][2];  // component c of cells 4h..4h+3
    for (int c = 0; c < 12; ++c)
        for (int h = 0; h < 2; ++h) {
            vr[c][h] = _mm256_load_pd(&v.re[c][4 * h]);
            vi[c][h] = _mm256_load_pd(&v.im[c][4 * h]);
        }
    __m256d acc[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    // y_k = u_k^H v for the eigenvectors held (at most 3 signal ones in residual mode).
    __m256d yr[12][2], yi[12][2];
    for (int k = 0; k < s.count; ++k) {
        const auto sk = static_cast<std::size_t>(k);
        const auto& ur = s.re[sk];
        const auto& ui = s.im[sk];
        __m256d y[4][2];  // terms of a and of b kept apart: independent chains
        for (auto& row : y) row[0] = row[1] = _mm256_setzero_pd();
        for (std::size_t c = 0; c < 12; ++c) {
            const __m256d a = _mm256_set1_pd(ur[c]);
            const __m256d b = _mm256_set1_pd(ui[c]);
            for (int h = 0; h < 2; ++h) {
                y[0][h] = _mm256_fmadd_pd(a, vr[c][h], y[0][h]);
                y[1][h] = _mm256_fmadd_pd(b, vi[c][h], y[1][h]);
                y[2][h] = _mm256_fmadd_pd(a, vi[c][h], y[2][h]);
                y[3][h] = _mm256_fnmadd_pd(b, vr[c][h], y[3][h]);
            }
        }
        for (int h = 0; h < 2; ++h) {
            yr[sk][h] = _mm256_add_pd(y[0][h], y[1][h]);
            yi[sk][h] = _mm256_add_pd(y[2][h], y[3][h]);
            acc[h] = _mm256_fmadd_pd(yr[sk][h], yr[sk][h], acc[h]);
            acc[h] = _mm256_fmadd_pd(yi[sk][h], yi[sk][h], acc[h]);
        }
    }
    if (s.residual) {
        // |v|^2 - |Us^H v|^2, unless it cancels to below 2^-10 |v|^2 in some cell (near a
        // peak): then |v - Us Us^H v|^2, which keeps its precision.
        __m256d norm[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
        for (int c = 0; c < 12; ++c)
            for (int h = 0; h < 2; ++h) {
                norm[h] = _mm256_fmadd_pd(vr[c][h], vr[c][h], norm[h]);
                norm[h] = _mm256_fmadd_pd(vi[c][h], vi[c][h], norm[h]);
            }
        const __m256d limit = _mm256_set1_pd(0x1p-10);
        bool cancels = false;
        for (int h = 0; h < 2; ++h) {
            acc[h] = _mm256_sub_pd(norm[h], acc[h]);
            cancels |= _mm256_movemask_pd(
                           _mm256_cmp_pd(acc[h], _mm256_mul_pd(limit, norm[h]), _CMP_LT_OQ)) != 0;
        }
        if (cancels) {
            __m256d rr[12][2], ri[12][2];
            for (int c = 0; c < 12; ++c)
                for (int h = 0; h < 2; ++h) {
                    rr[c][h] = vr[c][h];
                    ri[c][h] = vi[c][h];
                }
            for (int k = 0; k < s.count; ++k) {
                const auto sk = static_cast<std::size_t>(k);
                for (int c = 0; c < 12; ++c) {
                    const __m256d a = _mm256_set1_pd(s.re[sk][static_cast<std::size_t>(c)]);
                    const __m256d b = _mm256_set1_pd(s.im[sk][static_cast<std::size_t>(c)]);
                    for (int h = 0; h < 2; ++h) {
                        rr[c][h] = _mm256_fnmadd_pd(a, yr[sk][h], rr[c][h]);
                        rr[c][h] = _mm256_fmadd_pd(b, yi[sk][h], rr[c][h]);
                        ri[c][h] = _mm256_fnmadd_pd(a, yi[sk][h], ri[c][h]);
                        ri[c][h] = _mm256_fnmadd_pd(b, yr[sk][h], ri[c][h]);
                    }
                }
            }
            for (int h = 0; h < 2; ++h) acc[h] = _mm256_setzero_pd();
            for (int c = 0; c < 12; ++c)
                for (int h = 0; h < 2; ++h) {
                    acc[h] = _mm256_fmadd_pd(rr[c][h], rr[c][h], acc[h]);
                    acc[h] = _mm256_fmadd_pd(ri[c][h], ri[c][h], acc[h]);
                }
        }
    }
    // 1 / sqrt, both correctly rounded, as the scalar operations would give.
    alignas(32) double value[8];
    if (spectrum) {
        const __m256d one = _mm256_set1_pd(1.0);
        acc[0] = _mm256_div_pd(one, _mm256_sqrt_pd(acc[0]));
        acc[1] = _mm256_div_pd(one, _mm256_sqrt_pd(acc[1]));
    }
    _mm256_store_pd(value, acc[0]);
    _mm256_store_pd(value + 4, acc[1]);
    for (int p = 0; p < count; ++p) out[p] = value[p];
}

// The same with AVX-512: the eight cells in one register. Every lane takes the operations of
// its lane in batchAvx2, in the same order, so the results are the same bit for bit.
[[gnu::target("avx512f,avx2,fma")]] void batchAvx512(const PlanarSubspace& s, const CellBatch& v,
                                                     int count, double* out, bool spectrum) {
    __m512d vr[12], vi[12];
    for (int c = 0; c < 12; ++c) {
        vr[c] = _mm512_load_pd(v.re[c]);
        vi[c] = _mm512_load_pd(v.im[c]);
    }
    __m512d acc = _mm512_setzero_pd();
    __m512d yr[12], yi[12];
    for (int k = 0; k < s.count; ++k) {
        const auto sk = static_cast<std::size_t>(k);
        const auto& ur = s.re[sk];
        const auto& ui = s.im[sk];
        __m512d y[4] = {_mm512_setzero_pd(), _mm512_setzero_pd(), _mm512_setzero_pd(),
                        _mm512_setzero_pd()};
        for (std::size_t c = 0; c < 12; ++c) {
            const __m512d a = _mm512_set1_pd(ur[c]);
            const __m512d b = _mm512_set1_pd(ui[c]);
            y[0] = _mm512_fmadd_pd(a, vr[c], y[0]);
            y[1] = _mm512_fmadd_pd(b, vi[c], y[1]);
            y[2] = _mm512_fmadd_pd(a, vi[c], y[2]);
            y[3] = _mm512_fnmadd_pd(b, vr[c], y[3]);
        }
        yr[sk] = _mm512_add_pd(y[0], y[1]);
        yi[sk] = _mm512_add_pd(y[2], y[3]);
        acc = _mm512_fmadd_pd(yr[sk], yr[sk], acc);
        acc = _mm512_fmadd_pd(yi[sk], yi[sk], acc);
    }
    if (s.residual) {
        __m512d norm = _mm512_setzero_pd();
        for (int c = 0; c < 12; ++c) {
            norm = _mm512_fmadd_pd(vr[c], vr[c], norm);
            norm = _mm512_fmadd_pd(vi[c], vi[c], norm);
        }
        acc = _mm512_sub_pd(norm, acc);
        const __m512d limit = _mm512_set1_pd(0x1p-10);
        if (_mm512_cmp_pd_mask(acc, _mm512_mul_pd(limit, norm), _CMP_LT_OQ) != 0) {
            __m512d rr[12], ri[12];
            for (int c = 0; c < 12; ++c) {
                rr[c] = vr[c];
                ri[c] = vi[c];
            }
            for (int k = 0; k < s.count; ++k) {
                const auto sk = static_cast<std::size_t>(k);
                for (int c = 0; c < 12; ++c) {
                    const __m512d a = _mm512_set1_pd(s.re[sk][static_cast<std::size_t>(c)]);
                    const __m512d b = _mm512_set1_pd(s.im[sk][static_cast<std::size_t>(c)]);
                    rr[c] = _mm512_fnmadd_pd(a, yr[sk], rr[c]);
                    rr[c] = _mm512_fmadd_pd(b, yi[sk], rr[c]);
                    ri[c] = _mm512_fnmadd_pd(a, yi[sk], ri[c]);
                    ri[c] = _mm512_fnmadd_pd(b, yr[sk], ri[c]);
                }
            }
            acc = _mm512_setzero_pd();
            for (int c = 0; c < 12; ++c) {
                acc = _mm512_fmadd_pd(rr[c], rr[c], acc);
                acc = _mm512_fmadd_pd(ri[c], ri[c], acc);
            }
        }
    }
    // The square root with a mask of all lanes: the same operation, without the unmasked
    // form's undefined source operand, which GCC 12 warns about.
    if (spectrum) acc = _mm512_div_pd(_mm512_set1_pd(1.0), _mm512_maskz_sqrt_pd(0xff, acc));
    if (count == CellBatch::kCells) {
        _mm512_storeu_pd(out, acc);
        return;
    }
    alignas(64) double value[8];
    _mm512_store_pd(value, acc);
    for (int p = 0; p < count; ++p) out[p] = value[p];
}

#endif

using BatchFn = void (*)(const PlanarSubspace&, const CellBatch&, int, double*, bool);

// The kernel of the instruction set in use.
BatchFn batchKernel() {
#if DFE_X86_SIMD
    return useAvx512() ? batchAvx512 : useAvx2() ? batchAvx2 : batchGeneric;
#else
    return batchGeneric;
#endif
}

}  // namespace

void PlanarSubspace::values(const double* const* cells, int n, double* out) const {
    CellBatch v;
    v.gather(cells, n);
    batchKernel()(*this, v, n, out, true);
}

void PlanarSubspace::noiseNorms(const double* const* cells, int n, double* out) const {
    CellBatch v;
    v.gather(cells, n);
    batchKernel()(*this, v, n, out, false);
}

void PlanarSubspace::batchValues(const CellBatch& v, int n, double* out, bool spectrum) const {
    batchKernel()(*this, v, n, out, spectrum);
}

double PlanarSubspace::value(const double* cell) const {
    double out;
    values(&cell, 1, &out);
    return out;
}

namespace {

// The largest modulus std::abs gives among the entries of the lower triangle of `m` (finite),
// or -1 where its quick form does not apply. The modulus is the library's correctly computed
// hypot, so it is taken only of the entries whose plain sqrt(re^2 + im^2), within a few units
// in the last place of it, comes within a relative 1e-9 of the largest: the others cannot be
// the maximum. Outside 1e-140 .. 1e140 the squares could lose their precision.
double largestModulus(const PlanarCovariance& m) {
    double quick = 0;
    for (Eigen::Index j = 0; j < 12; ++j)
        for (Eigen::Index i = j; i < 12; ++i) {
            const cd z = m(i, j);
            quick = std::max(quick, std::sqrt(z.real() * z.real() + z.imag() * z.imag()));
        }
    if (quick == 0) return 0;
    if (!(quick > 1e-140 && quick < 1e140)) return -1;
    const double floor = quick * (1 - 1e-9);
    double largest = 0;
    for (Eigen::Index j = 0; j < 12; ++j)
        for (Eigen::Index i = j; i < 12; ++i) {
            const cd z = m(i, j);
            if (std::sqrt(z.real() * z.real() + z.imag() * z.imag()) >= floor)
                largest = std::max(largest, std::abs(z));
        }
    return largest;
}

// Eigen's SelfAdjointEigenSolver<PlanarCovariance>(rs) step by step with its own routines,
// bit for bit: the lower triangle scaled by its largest modulus, tridiagonalised, the
// tridiagonal's eigenpairs (values in ascending order), the values scaled back. Only the
// largest modulus is found with fewer hypot calls (largestModulus). False where the quick
// form does not apply or the iteration does not converge, for the solver to decide.
bool hermitianEigen(const PlanarCovariance& rs, Eigen::Matrix<double, 12, 1>& values,
                    PlanarCovariance& vectors) {
    if (!rs.allFinite()) return false;
    vectors = rs.triangularView<Eigen::Lower>();
    double scale = largestModulus(vectors);
    if (scale < 0) return false;
    if (scale == 0) scale = 1;
    vectors.triangularView<Eigen::Lower>() /= scale;
    Eigen::Matrix<double, 11, 1> subdiagonal;
    Eigen::Matrix<cd, 11, 1> coefficients;
    Eigen::internal::tridiagonalization_inplace(vectors, values, subdiagonal, coefficients, true);
    if (Eigen::internal::computeFromTridiagonal_impl(values, subdiagonal, 30, true, vectors) !=
        Eigen::Success)
        return false;
    values *= scale;
    return true;
}

}  // namespace

PlanarSubspace noiseSubspace(const PlanarCovariance& rs, int sources, SubspaceMethod method) {
    PlanarCovariance vectors;
    std::array<int, 12> order;
    Eigen::Matrix<double, 12, 1> values;
    if (method == SubspaceMethod::hermitian && hermitianEigen(rs, values, vectors)) {
        order = ascendingByModulus(values);
    } else if (method == SubspaceMethod::hermitian) {
        const Eigen::SelfAdjointEigenSolver<PlanarCovariance> es(rs);
        if (es.info() != Eigen::Success) throw std::runtime_error("zero IQ in UDP packet!");
        order = ascendingByModulus(es.eigenvalues());
        vectors = es.eigenvectors();
    } else {
        const Eigen::ComplexEigenSolver<PlanarCovariance> es(rs);
        if (es.info() != Eigen::Success) throw std::runtime_error("zero IQ in UDP packet!");
        order = ascendingByModulus(es.eigenvalues());
        vectors = es.eigenvectors();
    }
    // No noise eigenvector is left for 12 sources or more.
    if (sources >= 12) throw std::runtime_error("packet discard");
    PlanarSubspace sub;
    sub.noiseCount = 12 - sources;
    // The residual costs 2 products per signal vector, the projection 1 per noise vector.
    sub.residual = method == SubspaceMethod::hermitian && sources + 1 < sub.noiseCount;
    sub.count = sub.residual ? sources : sub.noiseCount;
    sub.orthonormal = method == SubspaceMethod::hermitian;
    const int first = sub.residual ? sub.noiseCount : 0;
    for (std::size_t k = 0; k < static_cast<std::size_t>(sub.count); ++k) {
        const auto col = vectors.col(order[static_cast<std::size_t>(first) + k]);
        for (std::size_t c = 0; c < 12; ++c) {
            sub.re[k][c] = col(static_cast<Eigen::Index>(c)).real();
            sub.im[k][c] = col(static_cast<Eigen::Index>(c)).imag();
        }
    }
    return sub;
}

}  // namespace detail
}  // namespace dfe
