// The three-stage search of the planar spectrum: the coarse grid shared by both candidates,
// then whole degrees and tenths of a degree around each candidate's maximum.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "angles/planar/PlanarDetail.h"

namespace dfe {
namespace detail {

// One polarisation's state through the pipeline.
struct PlanarCandidate {
    double magnitude = 0;  // a or b: mean magnitude of its array samples
    double reference = 0;  // refA or refB: mean magnitude of its reference samples
    bool carrier = false;  // its mean phase step (gA or gB) in the carrier window
    PlanarSubspace subspace;
    double max = 0;  // spectrum maximum
    int l = 0;       // best direction: azimuth l/10, angle from the normal n/10 degrees
    int n = 0;
    double sum = 0;  // coarse values with an angle from the normal of 20 degrees or more
    double p2m = 0;

    // The strictly-greater rule: the first maximum in scan order wins ties.
    void offer(double p, int cellL, int cellN) {
        if (p > max) {
            max = p;
            l = cellL;
            n = cellN;
        }
    }
};

// Offers cells 0 .. count - 1 of a stage, in scan order, to the candidate's maximum from their
// noise norms; cellOf(i) gives cell i's (l, n). The value 1 / sqrt(norm) never grows with the
// norm, so only a cell whose norm is below the best one's can win, and only those get the
// square root; the bound from a maximum not found here is widened by far more than its
// rounding, so it never skips a cell that could win. The winner is decided on the value as
// PlanarCandidate::offer decides it.
template <typename CellOf>
void offerNorms(PlanarCandidate& c, const double* norms, int count, CellOf cellOf) {
    double bound = c.max > 0 ? 1.0 / (c.max * c.max) * (1 + 1e-9) : HUGE_VAL;
    for (int i = 0; i < count; ++i) {
        if (!(norms[i] < bound)) continue;
        const double value = 1.0 / std::sqrt(norms[i]);
        if (value > c.max) {
            const std::array<int, 2> ln = cellOf(i);
            c.offer(value, ln[0], ln[1]);
            bound = norms[i];
        }
    }
}

// Lower bounds on the noise norms of cells a search has not evaluated, so that it can leave out
// batches of cells none of which can win.
//
// With orthonormal eigenvectors the noise norm of a cell v is |P v|^2, P an orthogonal
// projection, so its square root moves by at most the distance between two cells, and not at
// all when a cell is multiplied by a phase (PlaneTable::separation bounds that distance). A cell
// closer to some known cell w than sqrt(norm(w)) - t therefore has a norm above t^2. The
// threshold t^2 is a norm that cannot win: the candidate's maximum so far, or any norm it has
// been offered, widened by a relative 1e-9, so that a cell above it has a value strictly below
// the final maximum. A cell left out thus changes neither the winner nor its value, and every
// batch that is evaluated holds the same cells as it would without bounds, so its values are
// the same bit for bit. Each computed norm is taken as uncertain by kNormMargin, far more than
// the kernels' rounding (about 1e-13 for norms of at most 12).
class NormBounds {
  public:
    static constexpr double kNormMargin = 1e-9;

    // Bounds for candidate `c` with its maximum so far; none are drawn unless `used` and its
    // eigenvectors are orthonormal.
    NormBounds(const PlanarCandidate& c, bool used);

    // A cell whose computed noise norm has been offered to the candidate, to bound the others
    // by (a reference). At most kCapacity are kept, those with the largest norms.
    void addReference(PlaneTable::Phases p, double norm);
    // The same from its computed spectrum value (1 / sqrt of its norm).
    void addValueReference(PlaneTable::Phases p, double value);
    // A norm of the search being offered to the candidate: lowers the threshold. The search's
    // own cells are not taken as references: the cells of the stage before rule out nearly as
    // many, at a fraction of the checks.
    void lowerThreshold(double norm) {
        const double widened = norm * (1 + 1e-9);
        if (enabled_ && widened < threshold_) lowerTo(widened);
    }
    // Whether the noise norms of all `count` cells at p[0..count) (1-8, a batch) lie above the
    // threshold for certain: each cell ruled out by some reference.
    bool cannotWinAll(const PlaneTable::Phases* p, int count) const;
    // Whether the noise norm of the cell at `p` lies above the threshold for certain.
    bool cannotWin(PlaneTable::Phases p) const {
        if (!enabled_) return false;
        if (reachesStale_) updateReaches();
        const auto size = static_cast<std::size_t>(size_);
        if (lastHits_[0] < size && rulesOut(lastHits_[0], p)) return true;
        return scan(p);
    }

  private:
    static constexpr int kCapacity = 32;
    void lowerTo(double threshold);
    // The squared reach of a reference whose root is `root`, in units of the separation scale.
    double reach2(double root) const;
    void updateReaches() const;
    // cannotWin past the latest reference that ruled a cell out.
    bool scan(PlaneTable::Phases p) const;
    bool rulesOut(std::size_t k, PlaneTable::Phases p) const {
        const double du = p.u - u_[k];
        const double dw = p.w - w_[k];
        return du * du + dw * dw < reach2_[k];
    }

    bool enabled_;
    double scale_;      // PlaneTable::separationScale()
    double threshold_;  // a norm above which no cell can win
    double root_;       // sqrt(threshold_ + kNormMargin)
    // The references, largest root first: phases, a lower bound of the square root of the
    // exact norm, and the squared reach within which a cell is ruled out.
    std::array<double, kCapacity> u_, w_, roots_;
    mutable std::array<double, kCapacity> reach2_;
    mutable double reachRoot_;  // the root_ the reaches are drawn for, at least root_
    mutable bool reachesStale_ = false;
    int size_ = 0;
    // The references that ruled out the last cells, latest first: tried before the others.
    mutable std::array<std::size_t, 2> lastHits_{};
};

// The noise norms of a search's `count` cells, in scan order, into norms[0..count), by batches
// of kSpectrumBatch: evaluate(first, n, out) fills out[0..n) for cells first .. first + n - 1.
// A batch none of whose cells can win (NormBounds; phases[i] are cell i's phases) is left out,
// its norms +inf, which offerNorms passes over; the batch holding cell `seed` (the maximum so
// far) goes first, so that its norms lower the threshold.
template <typename Evaluate>
void boundedNorms(NormBounds& bounds, int count, int seed, const PlaneTable::Phases* phases,
                  Evaluate evaluate, double* norms) {
    const auto run = [&](int first) {
        const int n = std::min(kSpectrumBatch, count - first);
        evaluate(first, n, norms + first);
        for (int i = first; i < first + n; ++i) bounds.lowerThreshold(norms[i]);
    };
    const int seedFirst = seed - seed % kSpectrumBatch;
    run(seedFirst);
    for (int first = 0; first < count; first += kSpectrumBatch) {
        if (first == seedFirst) continue;
        if (bounds.cannotWinAll(phases + first, std::min(kSpectrumBatch, count - first))) {
            for (int i = first; i < std::min(first + kSpectrumBatch, count); ++i)
                norms[i] = HUGE_VAL;
        } else {
            run(first);
        }
    }
}

// Cells of one search stage in scan order, at most the 480 of the coarse grid.
struct CellList {
    std::array<const double*, 480> cell;
    std::array<int, 480> l;
    std::array<int, 480> n;
    int size = 0;

    // Adds a stored cell of `table` (table.stores(cellL, cellN)).
    void add(const PlaneTable& table, int cellL, int cellN) {
        add(table.cell(cellL, cellN), cellL, cellN);
    }
    void add(const double* values, int cellL, int cellN) {
        const auto i = static_cast<std::size_t>(size++);
        cell[i] = values;
        // A cell is three cache lines, most often not in cache: ask for all of a stage's cells
        // before the first is used, so that their loads overlap.
        __builtin_prefetch(cell[i]);
        __builtin_prefetch(cell[i] + 8);
        __builtin_prefetch(cell[i] + 16);
        l[i] = cellL;
        n[i] = cellN;
    }
    // The spectrum of `sub` at every cell, into out[0..size).
    void evaluate(const PlanarSubspace& sub, double* out) const {
        for (int i = 0; i < size; i += kSpectrumBatch)
            sub.values(cell.data() + i, std::min(kSpectrumBatch, size - i), out + i);
    }
    // The noise norms of `sub` at every cell, into out[0..size).
    void evaluateNorms(const PlanarSubspace& sub, double* out) const {
        for (int i = 0; i < size; i += kSpectrumBatch)
            sub.noiseNorms(cell.data() + i, std::min(kSpectrumBatch, size - i), out + i);
    }
    // Offers every cell to the candidate's maximum from its noise norm (offerNorms).
    void offerNorms(PlanarCandidate& c, const double* norms) const;
    // Offers every cell's value to the candidate's maximum, in scan order.
    void offer(PlanarCandidate& c, const double* values) const {
        for (std::size_t i = 0; i < static_cast<std::size_t>(size); ++i)
            c.offer(values[i], l[i], n[i]);
    }
};

// The cells of the tenth-degree window of a search: 20 azimuths from l0 (taken modulo 3600) by
// the angles n0 .. nEnd - 1, azimuth-major. Cells the table does not store are computed when a
// batch of them is first evaluated and kept while the next candidate searches the same window,
// which it does whenever both polarisations peak on one whole degree.
class TenthWindow {
  public:
    static constexpr int kAzimuths = 20;
    static constexpr int kMaxCells = kAzimuths * 20;

    // Offers the window's cells, in scan order, to the candidate's maximum (offerNorms) with
    // the noise norms of its subspace, leaving out batches that `bounds` rule out. The
    // candidate's best cell lies in the window.
    void search(PlanarCandidate& c, const PlaneTable& table, NormBounds& bounds, int l0, int n0,
                int nEnd);

  private:
    static constexpr int kBatches = kMaxCells / CellBatch::kCells;
    // The batch of cells first .. first + 7 (fewer at the end), computed on first use.
    const CellBatch& batch(const PlaneTable& table, int first);

    int l0_ = -1, n0_ = 0, nEnd_ = 0;  // the window whose batches are held
    // Allocated on first use and left uninitialised: a batch is written before it is read.
    std::unique_ptr<CellBatch[]> batches_;
    std::array<bool, kBatches> computed_{};
};

// Stage 1 for both candidates: the 480 coarse cells (azimuths 0, 12, ..., 348 by angles 0, 5,
// ..., 75), written into the grids (a into spectrumA, b into spectrumB), their sums over angles
// of 20 degrees or more, and each candidate's maximum.
void coarseSearch(const PlaneTable& table, PlanarCandidate& a, PlanarCandidate& b,
                  SpectrumGrids& grids);

// Stages 2 and 3 around the coarse maximum: whole degrees +-12 by +-5, then tenths of a degree
// +-1 by +-1, the angle from the normal kept within 0-80 degrees. The azimuth windows wrap
// around 0/360, so that directions just below 360 degrees are found when the coarse maximum
// lies at 0. `coarse` holds the candidate's coarse values, whose cells bound the whole-degree
// stage's norms as the whole-degree cells bound the tenth-degree stage's (NormBounds).
// Without `useBounds` every cell is evaluated.
void refine(PlanarCandidate& c, const PlaneTable& table, const CoarseGrid& coarse,
            TenthWindow& window, bool useBounds);

}  // namespace detail
}  // namespace dfe
