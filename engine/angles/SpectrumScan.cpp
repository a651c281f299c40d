// The inner loop of every circular spectrum search: spectrum values of a run of neighbouring
// directions for one principal eigenvector.
#include <cmath>

#include "angles/CircularDetail.h"
#include "core/CpuFeatures.h"

namespace dfe {
namespace detail {

namespace {

// |v - e (e^H v)|^2 for the steering vector v at (row, col) and c = e^H v = cr + j ci.
template <int N>
double residualNorm2(const double* er, const double* ei, const SteeringTable& t, int row, int col,
                     double cr, double ci) {
    double s = 0;
    for (int m = 0; m < N; ++m) {
        const double vr = t.re(row, m)[col];
        const double vi = t.im(row, m)[col];
        const double rr = vr - (er[m] * cr - ei[m] * ci);
        const double ri = vi - (er[m] * ci + ei[m] * cr);
        s += rr * rr + ri * ri;
    }
    return s;
}

// Columns are the vector dimension: for each element m the products of conj(e_m) with the
// steering values of L neighbouring columns are accumulated in element order, so each column's
// sum is formed exactly as a plain per-direction loop would form it. L is fixed so that the
// accumulators stay in registers; columns past `count` are computed and dropped (the table's
// padding keeps those reads in bounds).
template <int N, int L>
__attribute__((always_inline)) inline void scanRun(const double* er, const double* ei,
                                                   const SteeringTable& t, int row, int first,
                                                   int count, double* out, bool spectrum) {
    double cr[L], ci[L], d[L];
    for (int j = 0; j < L; ++j) cr[j] = ci[j] = 0;
    for (int m = 0; m < N; ++m) {
        const double a = er[m];
        const double b = ei[m];
        const double* vr = t.re(row, m) + first;
        const double* vi = t.im(row, m) + first;
        for (int j = 0; j < L; ++j) {
            cr[j] += a * vr[j] + b * vi[j];
            ci[j] += a * vi[j] - b * vr[j];
        }
    }
    for (int j = 0; j < L; ++j) d[j] = N - (cr[j] * cr[j] + ci[j] * ci[j]);
    // Near the signal direction the difference cancels: take the residual v - e (e^H v)
    // itself, whose squared norm keeps full relative accuracy.
    for (int j = 0; j < count; ++j)
        if (d[j] < N * 1e-3) d[j] = residualNorm2<N>(er, ei, t, row, first + j, cr[j], ci[j]);
    for (int j = 0; j < count; ++j) out[j] = spectrum ? 1.0 / std::sqrt(d[j]) : d[j];
}

template <int N>
void scanPlain(const double* er, const double* ei, const SteeringTable& t, int row, int first,
               int count, double* out, bool spectrum) {
    if (count <= 12)
        scanRun<N, 12>(er, ei, t, row, first, count, out, spectrum);
    else
        scanRun<N, 16>(er, ei, t, row, first, count, out, spectrum);
}

#if DFE_X86_SIMD
// The same computation with four columns per AVX2 register and fused multiply-adds; V
// registers (4 V columns) per run.
template <int N, int V>
__attribute__((target("avx2,fma"))) void scanRunAvx2(const double* er, const double* ei,
                                                     const SteeringTable& t, int row, int first,
                                                     int count, double* out, bool spectrum) {
    __m256d cr[V], ci[V];
    for (int v = 0; v < V; ++v) cr[v] = ci[v] = _mm256_setzero_pd();
    for (int m = 0; m < N; ++m) {
        const __m256d a = _mm256_set1_pd(er[m]);
        const __m256d b = _mm256_set1_pd(ei[m]);
        const double* vrp = t.re(row, m) + first;
        const double* vip = t.im(row, m) + first;
        for (int v = 0; v < V; ++v) {
            const __m256d vr = _mm256_loadu_pd(vrp + 4 * v);
            const __m256d vi = _mm256_loadu_pd(vip + 4 * v);
            cr[v] = _mm256_fmadd_pd(b, vi, _mm256_fmadd_pd(a, vr, cr[v]));
            ci[v] = _mm256_fnmadd_pd(b, vr, _mm256_fmadd_pd(a, vi, ci[v]));
        }
    }
    const __m256d n = _mm256_set1_pd(N);
    const __m256d limit = _mm256_set1_pd(N * 1e-3);
    const __m256d one = _mm256_set1_pd(1.0);
    alignas(32) double d[4 * V];
    int low = 0;
    for (int v = 0; v < V; ++v) {
        const __m256d dv = _mm256_fnmadd_pd(cr[v], cr[v], _mm256_fnmadd_pd(ci[v], ci[v], n));
        low |= _mm256_movemask_pd(_mm256_cmp_pd(dv, limit, _CMP_LT_OQ)) << (4 * v);
        _mm256_store_pd(d + 4 * v, dv);
    }
    if (low != 0) {
        alignas(32) double crs[4 * V], cis[4 * V];
        for (int v = 0; v < V; ++v) {
            _mm256_store_pd(crs + 4 * v, cr[v]);
            _mm256_store_pd(cis + 4 * v, ci[v]);
        }
        for (int j = 0; j < count; ++j)
            if (low & (1 << j)) d[j] = residualNorm2<N>(er, ei, t, row, first + j, crs[j], cis[j]);
    }
    if (spectrum)
        for (int v = 0; v < V; ++v)
            _mm256_store_pd(d + 4 * v,
                            _mm256_div_pd(one, _mm256_sqrt_pd(_mm256_load_pd(d + 4 * v))));
    for (int j = 0; j < count; ++j) out[j] = d[j];
}

template <int N>
__attribute__((target("avx2,fma"))) void scanAvx2(const double* er, const double* ei,
                                                  const SteeringTable& t, int row, int first,
                                                  int count, double* out, bool spectrum) {
    if (count <= 12)
        scanRunAvx2<N, 3>(er, ei, t, row, first, count, out, spectrum);
    else
        scanRunAvx2<N, 4>(er, ei, t, row, first, count, out, spectrum);
}

// Two rows of the same columns side by side with eight columns per AVX-512 register: each
// column takes exactly the steps of its AVX2 form (the same multiply-adds in the same order),
// so the values are the same to the last bit. 16 columns per row (count <= 16), read past
// `count` into the table's padding.
template <int N>
__attribute__((target("avx512f,avx2,fma"))) void scanPairAvx512(const double* er, const double* ei,
                                                                const SteeringTable& t, int rowA,
                                                                int rowB, int first, int count,
                                                                double* outA, double* outB,
                                                                bool spectrum) {
    constexpr int V = 4;  // registers: row A columns 0-7, 8-15, then row B's
    __m512d cr[V], ci[V];
    for (int v = 0; v < V; ++v) cr[v] = ci[v] = _mm512_setzero_pd();
    for (int m = 0; m < N; ++m) {
        const __m512d a = _mm512_set1_pd(er[m]);
        const __m512d b = _mm512_set1_pd(ei[m]);
        const double* vrp[2] = {t.re(rowA, m) + first, t.re(rowB, m) + first};
        const double* vip[2] = {t.im(rowA, m) + first, t.im(rowB, m) + first};
        for (int v = 0; v < V; ++v) {
            const __m512d vr = _mm512_loadu_pd(vrp[v / 2] + 8 * (v % 2));
            const __m512d vi = _mm512_loadu_pd(vip[v / 2] + 8 * (v % 2));
            cr[v] = _mm512_fmadd_pd(b, vi, _mm512_fmadd_pd(a, vr, cr[v]));
            ci[v] = _mm512_fnmadd_pd(b, vr, _mm512_fmadd_pd(a, vi, ci[v]));
        }
    }
    const __m512d n = _mm512_set1_pd(N);
    const __m512d limit = _mm512_set1_pd(N * 1e-3);
    const __m512d one = _mm512_set1_pd(1.0);
    alignas(64) double d[8 * V];
    unsigned low = 0;
    for (int v = 0; v < V; ++v) {
        const __m512d dv = _mm512_fnmadd_pd(cr[v], cr[v], _mm512_fnmadd_pd(ci[v], ci[v], n));
        low |= static_cast<unsigned>(_mm512_cmp_pd_mask(dv, limit, _CMP_LT_OQ)) << (8 * v);
        _mm512_store_pd(d + 8 * v, dv);
    }
    if (low != 0) {
        alignas(64) double crs[8 * V], cis[8 * V];
        for (int v = 0; v < V; ++v) {
            _mm512_store_pd(crs + 8 * v, cr[v]);
            _mm512_store_pd(cis + 8 * v, ci[v]);
        }
        for (int r = 0; r < 2; ++r)
            for (int j = 0; j < count; ++j) {
                const int k = 16 * r + j;
                if (low & (1u << k))
                    d[k] = residualNorm2<N>(er, ei, t, r == 0 ? rowA : rowB, first + j, crs[k],
                                            cis[k]);
            }
    }
    if (spectrum)
        for (int v = 0; v < V; ++v)
            _mm512_store_pd(d + 8 * v, _mm512_div_pd(one, _mm512_maskz_sqrt_pd(
                                                              0xFF, _mm512_load_pd(d + 8 * v))));
    for (int j = 0; j < count; ++j) {
        outA[j] = d[j];
        outB[j] = d[16 + j];
    }
}

#endif

template <int N>
void scanDispatch(const double* er, const double* ei, const SteeringTable& t, int row, int first,
                  int count, double* out, bool spectrum) {
#if DFE_X86_SIMD
    if (useAvx2()) return scanAvx2<N>(er, ei, t, row, first, count, out, spectrum);
#endif
    scanPlain<N>(er, ei, t, row, first, count, out, spectrum);
}

template <int N>
void scanPairDispatch(const double* er, const double* ei, const SteeringTable& t, int rowA,
                      int rowB, int first, int count, double* outA, double* outB, bool spectrum) {
#if DFE_X86_SIMD
    if (useAvx512())
        return scanPairAvx512<N>(er, ei, t, rowA, rowB, first, count, outA, outB, spectrum);
#endif
    scanDispatch<N>(er, ei, t, rowA, first, count, outA, spectrum);
    scanDispatch<N>(er, ei, t, rowB, first, count, outB, spectrum);
}

#if DFE_X86_SIMD
__attribute__((target("avx2"))) int nextCellAvx2(const double* cells, int from, double level) {
    const __m256d lv = _mm256_set1_pd(level);
    int i = from;
    for (; i + 4 <= CoarseGrid::kCells; i += 4) {
        const int hits =
            _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(cells + i), lv, _CMP_GE_OQ));
        if (hits != 0) return i + __builtin_ctz(static_cast<unsigned>(hits));
    }
    for (; i < CoarseGrid::kCells; ++i)
        if (cells[i] >= level) return i;
    return CoarseGrid::kCells;
}
#endif

}  // namespace

int nextCellAtLeast(const double* cells, int from, double level) {
#if DFE_X86_SIMD
    if (useAvx2()) return nextCellAvx2(cells, from, level);
#endif
    for (int i = from; i < CoarseGrid::kCells; ++i)
        if (cells[i] >= level) return i;
    return CoarseGrid::kCells;
}

void principalScanPair(const double* er, const double* ei, const SteeringTable& table, int rowA,
                       int rowB, int first, int count, double* outA, double* outB, bool spectrum) {
    if (table.elements() == 8)
        scanPairDispatch<8>(er, ei, table, rowA, rowB, first, count, outA, outB, spectrum);
    else
        scanPairDispatch<6>(er, ei, table, rowA, rowB, first, count, outA, outB, spectrum);
}

void principalScan(const double* er, const double* ei, const SteeringTable& table, int row,
                   int first, int count, double* out, bool spectrum) {
    if (table.elements() == 8)
        scanDispatch<8>(er, ei, table, row, first, count, out, spectrum);
    else
        scanDispatch<6>(er, ei, table, row, first, count, out, spectrum);
}

}  // namespace detail
}  // namespace dfe
