// Steering table of the planar array: for every direction on a 0.1-degree grid, the steering
// values of the 12 ports of the first smoothing sub-array (antgroup1), in that order.
//
// Cell (l, n) is azimuth l/10 degrees (l = 0..3599) and angle from the array normal n/10
// degrees (n = 0..899): slot c = cos psi + j sin psi with
// psi = 2 pi 8 sin(eps) (x cos(alpha) + y sin(alpha)), (x, y) = antPos[antgroup1[c]],
// wavelength 0.125 m, every angle converted with the engine's pi. A cell is 24 doubles, the
// 12 real parts and then the 12 imaginary parts, so that the spectrum's dot products vectorise.
//
// Which cells are stored. All 3.24 million cells would take 622 MB, paid by every process of
// an installation, yet one estimate reads few of them: the 480 coarse cells and the 240 of the
// whole-degree window all lie on whole degrees, and only the tenth-degree window (400 cells
// around each candidate's maximum, usually the same window for both) and the one cell of the
// consistency check lie between them. So the table stores the 32 400 whole-degree cells
// (6.2 MB, built in about a millisecond) and computes any other cell on demand (in practice
// only the batches of the window that the search's bounds cannot rule out), by the very
// arithmetic that fills the stored ones: sin(eps) per angle and k dp cos(alpha), k dp
// sin(alpha) per azimuth are kept (37 KB), leaving two phasors per cell. Every cell therefore
// holds exactly the values a table of all cells would, bit for bit, and estimates do not
// change. (A factorised form of the phases would need no trigonometry per cell but would round
// differently.) Storage::everyCell keeps the table of all cells, for comparisons only.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <vector>

namespace dfe {

// Up to 8 cells side by side, the layout the spectrum kernels read: component c (0-11 real,
// then imaginary parts) of cell p at re[c][p] / im[c][p].
struct CellBatch {
    static constexpr int kCells = 8;
    alignas(64) double re[12][kCells];  // a cache line per component, one AVX-512 register
    alignas(64) double im[12][kCells];

    // Cell p from its 24 doubles.
    void set(int p, const double* cell) {
        for (int c = 0; c < 12; ++c) {
            re[c][p] = cell[c];
            im[c][p] = cell[12 + c];
        }
    }
    // Lanes count .. 7 repeat cell count - 1, so that every lane holds finite numbers (and a
    // batch of fewer cells is evaluated as the gathered one would be).
    void pad(int count) {
        for (int p = count; p < kCells; ++p)
            for (int c = 0; c < 12; ++c) {
                re[c][p] = re[c][count - 1];
                im[c][p] = im[c][count - 1];
            }
    }
    // The `count` cells (1-8) at cells[0..count), padded.
    void gather(const double* const* cells, int count) {
        for (int p = 0; p < count; ++p) set(p, cells[p]);
        pad(count);
    }
};

class PlaneTable {
  public:
    using cd = std::complex<double>;
    static constexpr int kAzimuths = 3600;  // l: azimuth l/10 degrees
    static constexpr int kAngles = 900;     // n: angle from the normal n/10 degrees
    static constexpr int kSlots = 12;       // ports antgroup1[0..11]
    static constexpr int kCellDoubles = 2 * kSlots;

    enum class Storage {
        wholeDegrees,  // cells with l and n multiples of 10; the default
        everyCell,     // all cells (622 MB), for comparisons
    };

    // Builds the table; `threads` worker threads fill an everyCell table (0: one per core, at
    // most 8). Throws std::bad_alloc when the memory cannot be had.
    explicit PlaneTable(Storage storage = Storage::wholeDegrees, unsigned threads = 0);
    ~PlaneTable();
    PlaneTable(const PlaneTable&) = delete;
    PlaneTable& operator=(const PlaneTable&) = delete;

    Storage storage() const { return storage_; }
    // Bytes of steering data held.
    std::size_t bytes() const;

    // Whether cell (l, n) is stored.
    bool stores(int l, int n) const {
        return storage_ == Storage::everyCell || (l % 10 == 0 && n % 10 == 0);
    }
    // The 24 doubles of a stored cell (stores(l, n)); 0 <= l < kAzimuths, 0 <= n < kAngles.
    const double* cell(int l, int n) const {
        if (storage_ == Storage::everyCell)
            return values_ + (static_cast<std::size_t>(l) * kAngles + static_cast<std::size_t>(n)) *
                                 kCellDoubles;
        return values_ + (static_cast<std::size_t>(l / 10) * kDegreeAngles +
                          static_cast<std::size_t>(n / 10)) *
                             kCellDoubles;
    }
    // The 24 doubles of any cell: the stored ones, else computed into `scratch` (24 doubles).
    const double* cell(int l, int n, double* scratch) const {
        if (stores(l, n)) return cell(l, n);
        compute(l, n, scratch);
        return scratch;
    }
    // Computes cell (l, n) into out[0..24), whether stored or not.
    void compute(int l, int n, double* out) const;
    // Computes the cells (l, n0) .. (l, n0 + count - 1) into cells first .. first + count - 1
    // of `batches` (cell i in batch i / 8, lane i % 8).
    void computeRun(int l, int n0, int count, CellBatch* batches, int first) const;
    // The arguments U, W of cell (l, n)'s two phasors: slot c holds e^(j (gx U + gy W)), gx and
    // gy the grid offsets of port antgroup1[c] in units of dp. Exactly the arguments compute()
    // takes the sine and cosine of.
    struct Phases {
        double u;
        double w;
    };
    Phases phases(int l, int n) const {
        const std::array<double, 2>& k = rowK_[static_cast<std::size_t>(l)];
        const double s = sinEps_[static_cast<std::size_t>(n)];
        return {s * k[0], s * k[1]};
    }
    // min over phi of |a - e^(j phi) b|^2 (Euclidean norm over the 12 slots) for cells with
    // exact phasors is at most separationScale() (dU^2 + dW^2), (dU, dW) the difference of their
    // phases: each slot's phase differs by gx dU + gy dW, |e^(jx) - e^(jy)| <= |x - y|, and the
    // best phi removes the mean of those differences; the sub-array is symmetric enough that
    // the sum of their squares has no cross term and equal weights. The stored and computed
    // cells differ from exact phasors by a few units in the last place of each slot.
    static double separationScale();

    // The 480 coarse cells (azimuths 0, 12, ..., 348 by angles 0, 5, ..., 75, angle-major
    // within each azimuth), eight to a batch in that order.
    const std::vector<CellBatch>& coarseBatches() const { return coarse_; }

    // Slot c of cell (l, n) as a complex number.
    cd value(int l, int n, int c) const {
        double scratch[kCellDoubles];
        const double* v = cell(l, n, scratch);
        return {v[c], v[kSlots + c]};
    }

  private:
    static constexpr int kDegreeAzimuths = kAzimuths / 10;
    static constexpr int kDegreeAngles = kAngles / 10;

    void fillEveryCell(unsigned threads);
    void fillRows(int first, int last);

    Storage storage_;
    std::array<double, kAngles> sinEps_;       // sin(n/10 degrees)
    std::vector<std::array<double, 2>> rowK_;  // k dp cos(alpha), k dp sin(alpha) of row l
    std::vector<double> degreeValues_;         // wholeDegrees storage
    std::vector<CellBatch> coarse_;
    double* values_ = nullptr;
    void* mapping_ = nullptr;  // everyCell storage
    std::size_t mappingBytes_ = 0;
};

}  // namespace dfe
