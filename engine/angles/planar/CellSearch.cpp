#include "angles/planar/CellSearch.h"

#include <algorithm>

#include "core/CpuFeatures.h"

namespace dfe {
namespace detail {

namespace {

// Azimuth index a taken modulo `period`.
int wrapped(int a, int period) {
    return (a % period + period) % period;
}

}  // namespace

NormBounds::NormBounds(const PlanarCandidate& c, bool used)
    : enabled_(used && c.subspace.orthonormal),
      scale_(PlaneTable::separationScale()),
      threshold_(c.max > 0 ? 1.0 / (c.max * c.max) * (1 + 1e-9) : HUGE_VAL),
      root_(std::sqrt(threshold_ + kNormMargin)),
      reachRoot_(root_) {}

void NormBounds::lowerTo(double threshold) {
    threshold_ = threshold;
    root_ = std::sqrt(threshold_ + kNormMargin);
    // Reaches drawn for a higher threshold stay valid, only smaller: they are redrawn when the
    // threshold's root has fallen by a tenth.
    if (root_ < 0.9 * reachRoot_) reachesStale_ = true;
}

void NormBounds::addReference(PlaneTable::Phases p, double norm) {
    if (!enabled_ || !std::isfinite(norm) || norm < 0) return;
    lowerThreshold(norm);
    // Only a cell whose root exceeds the threshold's can rule others out.
    const double root = norm > kNormMargin ? std::sqrt(norm - kNormMargin) : 0.0;
    if (!(root > root_)) return;
    // Kept in descending order of root, the widest reaches first.
    int k = std::min(size_, kCapacity - 1);
    if (size_ == kCapacity && !(root > roots_[static_cast<std::size_t>(k)])) return;
    for (; k > 0 && roots_[static_cast<std::size_t>(k - 1)] < root; --k) {
        const auto to = static_cast<std::size_t>(k);
        u_[to] = u_[to - 1];
        w_[to] = w_[to - 1];
        roots_[to] = roots_[to - 1];
        reach2_[to] = reach2_[to - 1];
    }
    const auto at = static_cast<std::size_t>(k);
    u_[at] = p.u;
    w_[at] = p.w;
    roots_[at] = root;
    reach2_[at] = reach2(root);
    size_ = std::min(size_ + 1, kCapacity);
}

void NormBounds::addValueReference(PlaneTable::Phases p, double value) {
    // value = 1 / sqrt(norm), each operation correctly rounded: 1 / value^2 is the norm within
    // a relative 1e-15, well inside the margins of addReference.
    if (value > 0) addReference(p, 1.0 / (value * value) * (1 - 1e-12));
}

double NormBounds::reach2(double root) const {
    // A cell x closer to reference r than r.root - root_ has a norm above the threshold:
    // sqrt(norm(x)) >= r.root - |x - r| > root_. The distance is bounded by the separation,
    // widened for the rounding of the cells (a few units in the last place of each slot) and
    // of this arithmetic far beyond their size, as for a projection's norm above 1 + 1e-13.
    const double reach = root - reachRoot_ - 1e-11;
    return reach > 0 ? reach * reach / (scale_ * (1 + 1e-5)) : -1.0;
}

void NormBounds::updateReaches() const {
    reachRoot_ = root_;
    for (std::size_t k = 0; k < static_cast<std::size_t>(size_); ++k)
        reach2_[k] = reach2(roots_[k]);
    reachesStale_ = false;
}

bool NormBounds::scan(PlaneTable::Phases p) const {
    const auto size = static_cast<std::size_t>(size_);
    if (lastHits_[1] < size && rulesOut(lastHits_[1], p)) {
        std::swap(lastHits_[0], lastHits_[1]);
        return true;
    }
    for (std::size_t k = 0; k < size; ++k)
        if (rulesOut(k, p)) {
            lastHits_ = {k, lastHits_[0]};
            return true;
        }
    return false;
}

#if DFE_X86_SIMD
namespace {

// NormBounds::cannotWinAll with AVX-512: the cells of a batch in one register, tested against
// every reference in turn until each cell is ruled out. The squared distances may round
// differently from rulesOut's (a fused multiply-add), by far less than the reaches' margins,
// so a batch left out still holds no cell that can win.
[[gnu::target("avx512f,avx2,fma")]] bool allRuledOutAvx512(const PlaneTable::Phases* p, int count,
                                                           const double* u, const double* w,
                                                           const double* reach2, int size) {
    static_assert(sizeof(PlaneTable::Phases) == 2 * sizeof(double), "phases side by side");
    // The (u, w) pairs of cells 0-3 and 4-7, split into the cells' u and w; lanes past the batch
    // are loaded as zeros and count as ruled out from the start.
    const int doubles = 2 * count;
    const auto low = static_cast<__mmask8>((1u << std::min(doubles, 8)) - 1);
    const auto high = static_cast<__mmask8>((1u << std::max(doubles - 8, 0)) - 1);
    const __m512d lo = _mm512_maskz_loadu_pd(low, static_cast<const void*>(p));
    const __m512d hi =
        _mm512_maskz_loadu_pd(high, static_cast<const void*>(p + (count > 4 ? 4 : 0)));
    const __m512d cu = _mm512_permutex2var_pd(lo, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), hi);
    const __m512d cw = _mm512_permutex2var_pd(lo, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), hi);
    auto ruled = static_cast<__mmask8>(~((1u << count) - 1));
    for (int k = 0; k < size; ++k) {
        const __m512d du = _mm512_sub_pd(cu, _mm512_set1_pd(u[k]));
        const __m512d dw = _mm512_sub_pd(cw, _mm512_set1_pd(w[k]));
        const __m512d d2 = _mm512_fmadd_pd(du, du, _mm512_mul_pd(dw, dw));
        ruled = static_cast<__mmask8>(
            ruled | _mm512_cmp_pd_mask(d2, _mm512_set1_pd(reach2[k]), _CMP_LT_OQ));
        if (ruled == 0xff) return true;
    }
    return false;
}

}  // namespace
#endif

bool NormBounds::cannotWinAll(const PlaneTable::Phases* p, int count) const {
    if (!enabled_) return false;
    if (reachesStale_) updateReaches();
#if DFE_X86_SIMD
    if (useAvx512())
        return allRuledOutAvx512(p, count, u_.data(), w_.data(), reach2_.data(), size_);
#endif
    for (int i = 0; i < count; ++i)
        if (!cannotWin(p[i])) return false;
    return true;
}

void CellList::offerNorms(PlanarCandidate& c, const double* norms) const {
    detail::offerNorms(c, norms, size, [this](int i) {
        const auto k = static_cast<std::size_t>(i);
        return std::array<int, 2>{l[k], n[k]};
    });
}

void coarseSearch(const PlaneTable& table, PlanarCandidate& ca, PlanarCandidate& cb,
                  SpectrumGrids& grids) {
    // Coarse cell i in scan order: azimuth step i / kElevations, elevation step i % kElevations.
    constexpr int E = CoarseGrid::kElevations;
    std::array<double, CoarseGrid::kCells> pa, pb;
    if (table.storage() == PlaneTable::Storage::everyCell) {
        // Gathered from the table, as the comparisons with the table of every cell expect.
        CellList coarse;
        for (int i = 0; i < CoarseGrid::kCells; ++i)
            coarse.add(table, 10 * CoarseGrid::kAzimuthStep * (i / E),
                       10 * CoarseGrid::kElevationStep * (i % E));
        coarse.evaluate(ca.subspace, pa.data());
        coarse.evaluate(cb.subspace, pb.data());
    } else {
        // The table keeps the coarse cells in batches, in scan order.
        const std::vector<CellBatch>& batches = table.coarseBatches();
        for (std::size_t k = 0; k < batches.size(); ++k) {
            ca.subspace.batchValues(batches[k], CellBatch::kCells, pa.data() + 8 * k, true);
            cb.subspace.batchValues(batches[k], CellBatch::kCells, pb.data() + 8 * k, true);
        }
    }
    for (std::size_t i = 0; i < pa.size(); ++i) {
        const int az = CoarseGrid::kAzimuthStep * (static_cast<int>(i) / E);
        const int el = CoarseGrid::kElevationStep * (static_cast<int>(i) % E);
        grids.spectrumA.at(az, el) = pa[i];
        grids.spectrumB.at(az, el) = pb[i];
        if (el >= 20) {
            ca.sum += pa[i];
            cb.sum += pb[i];
        }
    }
    // Offered in scan order, as PlanarCandidate::offer decides.
    for (std::size_t i = 0; i < pa.size(); ++i) {
        const int l = 10 * CoarseGrid::kAzimuthStep * (static_cast<int>(i) / E);
        const int n = 10 * CoarseGrid::kElevationStep * (static_cast<int>(i) % E);
        ca.offer(pa[i], l, n);
    }
    for (std::size_t i = 0; i < pb.size(); ++i) {
        const int l = 10 * CoarseGrid::kAzimuthStep * (static_cast<int>(i) / E);
        const int n = 10 * CoarseGrid::kElevationStep * (static_cast<int>(i) % E);
        cb.offer(pb[i], l, n);
    }
}

const CellBatch& TenthWindow::batch(const PlaneTable& table, int first) {
    const auto b = static_cast<std::size_t>(first / CellBatch::kCells);
    if (!batches_) batches_.reset(new CellBatch[kBatches]);  // default-initialised: not zeroed
    if (!computed_[b]) {
        const int angles = nEnd_ - n0_;
        const int count = std::min(CellBatch::kCells, kAzimuths * angles - first);
        // Computed straight into the batch the kernels read, a run of angles per azimuth.
        for (int i = first; i < first + count;) {
            const int row = i / angles;
            const int run = std::min(first + count, (row + 1) * angles) - i;
            table.computeRun(wrapped(l0_ + row, PlaneTable::kAzimuths), n0_ + i % angles, run,
                             batches_.get(), i);
            i += run;
        }
        if (count < CellBatch::kCells) batches_[b].pad(count);
        computed_[b] = true;
    }
    return batches_[b];
}

void TenthWindow::search(PlanarCandidate& c, const PlaneTable& table, NormBounds& bounds, int l0,
                         int n0, int nEnd) {
    const int angles = nEnd - n0;
    const int count = kAzimuths * angles;
    const auto lOf = [&](int k) { return wrapped(l0 + k / angles, PlaneTable::kAzimuths); };
    const auto nOf = [&](int k) { return n0 + k % angles; };
    std::array<PlaneTable::Phases, kMaxCells> phases;
    for (int r = 0; r < kAzimuths; ++r) {
        const int l = wrapped(l0 + r, PlaneTable::kAzimuths);
        for (int j = 0; j < angles; ++j)
            phases[static_cast<std::size_t>(r * angles + j)] = table.phases(l, n0 + j);
    }
    const int seed = (c.l - l0 + PlaneTable::kAzimuths) % PlaneTable::kAzimuths * angles + c.n - n0;
    std::array<double, kMaxCells> norms;
    if (table.storage() == PlaneTable::Storage::everyCell) {
        CellList list;
        for (int k = 0; k < count; ++k) list.add(table, lOf(k), nOf(k));
        boundedNorms(
            bounds, count, seed, phases.data(),
            [&](int first, int n, double* out) {
                c.subspace.noiseNorms(list.cell.data() + first, n, out);
            },
            norms.data());
    } else {
        if (l0 != l0_ || n0 != n0_ || nEnd != nEnd_) {
            l0_ = l0;
            n0_ = n0;
            nEnd_ = nEnd;
            computed_.fill(false);
        }
        boundedNorms(
            bounds, count, seed, phases.data(),
            [&](int first, int n, double* out) {
                c.subspace.batchValues(batch(table, first), n, out, false);
            },
            norms.data());
    }
    offerNorms(c, norms.data(), count, [&](int k) { return std::array<int, 2>{lOf(k), nOf(k)}; });
}

void refine(PlanarCandidate& c, const PlaneTable& table, const CoarseGrid& coarse,
            TenthWindow& window, bool useBounds) {
    const int az = c.l / 10;
    const int el = c.n / 10;
    // Stage 2: the whole-degree window, bounded by the coarse cells around it.
    NormBounds fineBounds(c, useBounds);
    constexpr int kLastElevation = (CoarseGrid::kElevations - 1) * CoarseGrid::kElevationStep;
    for (int da = -2; da <= 2; ++da) {
        const int a = wrapped(az + da * CoarseGrid::kAzimuthStep, 360);
        for (int e = std::max(0, el - 2 * CoarseGrid::kElevationStep);
             e <= std::min(kLastElevation, el + 2 * CoarseGrid::kElevationStep);
             e += CoarseGrid::kElevationStep)
            fineBounds.addValueReference(table.phases(10 * a, 10 * e), coarse.at(a, e));
    }
    CellList fine;
    int seed = 0;
    const int eFirst = std::max(0, el - 5);
    const int eEnd = std::min(80, el + 5);
    for (int a = az - 12; a < az + 12; ++a)
        for (int e = eFirst; e < eEnd; ++e) {
            if (a == az && e == el) seed = fine.size;
            fine.add(table, 10 * wrapped(a, 360), 10 * e);
        }
    std::array<double, 480> norms;
    std::array<PlaneTable::Phases, 480> phases;
    for (std::size_t k = 0; k < static_cast<std::size_t>(fine.size); ++k)
        phases[k] = table.phases(fine.l[k], fine.n[k]);
    boundedNorms(
        fineBounds, fine.size, seed, phases.data(),
        [&](int first, int n, double* out) {
            c.subspace.noiseNorms(fine.cell.data() + first, n, out);
        },
        norms.data());
    fine.offerNorms(c, norms.data());

    // Stage 3: the tenth-degree window, bounded by the whole-degree cells around it. It is
    // indexed by whole tenths, so that every cell of it is visited once and the reported
    // direction is the cell whose value won.
    // The references are the whole-degree cells within 2 degrees of the maximum (a whole degree
    // of the window: row `best` of its 24 azimuths, angle c.n / 10), in scan order.
    NormBounds tenthBounds(c, useBounds);
    const int rowLength = eEnd - eFirst;
    const int best = wrapped(c.l / 10 - (az - 12), 360);
    for (int row = std::max(0, best - 2); row <= std::min(23, best + 2); ++row)
        for (int e = std::max(eFirst, c.n / 10 - 2); e <= std::min(eEnd - 1, c.n / 10 + 2); ++e) {
            const auto k = static_cast<std::size_t>(row * rowLength + e - eFirst);
            tenthBounds.addReference(phases[k], norms[k]);
        }
    window.search(c, table, tenthBounds, c.l - 10, 10 * std::max(0, c.n / 10 - 1),
                  10 * std::min(80, c.n / 10 + 1));
}

}  // namespace detail
}  // namespace dfe
