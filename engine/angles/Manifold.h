// Steering tables of the antenna arrays: for every candidate direction, the phase pattern a
// plane wave from that direction produces across an array's elements.
//
// One Manifold serves the whole process. The first engine object builds it from its gateway
// list; a later engine whose gateways need a table the Manifold lacks has that table built into
// it (Manifold::acquire). It is never released. The circular tables can be replaced at run time
// from measured antenna positions (Manifold::replaceCircleTables); readers hold a snapshot of
// them, so a replacement never changes a table under a running estimation.
#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "angles/Estimation.h"
#include "angles/planar/PlaneTable.h"
#include "core/Gateway.h"

namespace dfe {

using cd = std::complex<double>;

// Allocates on 64-byte (cache-line) boundaries.
template <typename T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlignment{64};
    CacheLineAllocator() = default;
    template <typename U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new(n * sizeof(T), kAlignment));
    }
    void deallocate(T* p, std::size_t) { ::operator delete(p, kAlignment); }
    template <typename U>
    bool operator==(const CacheLineAllocator<U>&) const {
        return true;
    }
    template <typename U>
    bool operator!=(const CacheLineAllocator<U>&) const {
        return false;
    }
};

// A grid of steering vectors: `rows` azimuths × `cols` elevations, `elements` complex values
// per direction. Stored row by row; within a row element by element, first the real parts of
// element m for every column (contiguous, padded), then likewise the imaginary parts. A scan along
// the elevations of one row therefore streams through memory, and the spectrum of several
// directions is evaluated side by side in vector registers.
class SteeringTable {
  public:
    SteeringTable() = default;
    // A zero-filled table with `padding` readable doubles after the last column of each run.
    SteeringTable(int rows, int cols, int elements, int padding = kScanPadding);

    bool empty() const { return data.empty(); }
    int rows() const { return nRows; }
    int cols() const { return nCols; }
    int elements() const { return nElements; }

    // The cols() real parts (re) or imaginary parts (im) of element m along row `row`. At
    // least the padding more doubles after the last column are readable (zero), so a scan
    // may run over the end of a row. Every run starts on a 64-byte boundary.
    const double* re(int row, int m) const { return data.data() + offset(row, m); }
    const double* im(int row, int m) const { return re(row, m) + rowImag(); }

    // Element m at (row, col) as a complex number.
    cd value(int row, int col, int m) const { return {re(row, m)[col], im(row, m)[col]}; }
    void set(int row, int col, int m, cd v) {
        double* p = data.data() + offset(row, m) + col;
        p[0] = v.real();
        p[rowImag()] = v.imag();
    }

    // The table at rows 0, rowStep, ... (rowCount of them) and columns 0, colStep, ...
    // (colCount): a compact copy for coarse scans, which read whole rows and nothing past them
    // (no padding beyond the rounding of a run to 64 bytes).
    SteeringTable subsample(int rowStep, int rowCount, int colStep, int colCount) const;

    static constexpr int kScanPadding = 16;

  private:
    std::size_t rowImag() const {
        return static_cast<std::size_t>(nElements) * static_cast<std::size_t>(stride);
    }
    std::size_t offset(int row, int m) const {
        return static_cast<std::size_t>(row) * 2u * rowImag() +
               static_cast<std::size_t>(m) * static_cast<std::size_t>(stride);
    }

    int nRows = 0;
    int nCols = 0;
    int nElements = 0;
    int stride = 0;  // doubles from one element's run to the next: cols plus padding
    // 64-byte aligned, so that a run read from its start does not straddle cache lines.
    std::vector<double, CacheLineAllocator<double>> data;
};

// Steering value of one element at (x, y, z) metres with phase offset `phaseDeg` degrees, for
// wavelength `lambda` metres, azimuth `azimuthDeg` and angle from the array normal
// `elevationDeg`: cos psi + j sin psi with
//   psi = (2 pi / lambda)(z cos e + sin e (x cos a + y sin a)) + pi * phase / 180,
// every trigonometric function of degrees taken at (angle / 180) * pi with the engine's pi.
cd steeringValue(double x, double y, double z, double phaseDeg, double lambda, double azimuthDeg,
                 double elevationDeg);

// One antenna element of the circular array: position in metres and phase offset in degrees.
struct CircleElement {
    double x = 0;
    double y = 0;
    double z = 0;
    double phase = 0;
};

// The two circular-array tables, always replaced together, with compact copies of their
// coarse search grid (azimuths 0, 12, ..., 348 × elevations 0, 5, ..., 75).
struct CircleTables {
    // circleTable: 360 azimuths × 90 elevations × elements 0-7 of the first sweep.
    SteeringTable circleTable;
    // circleSubTable: the same grid × the second sweep's elements 0, 2, 3, 4, 6, 7 (in order).
    SteeringTable circleSubTable;
    // 30 × 16 cells: row i is azimuth 12 i, column j elevation 5 j.
    SteeringTable coarseTable;
    SteeringTable coarseSubTable;
};

// Geometry of the built-in circular array and the grid of its tables: whole degrees of
// azimuth 0-359 by angle from the normal 0-89.
constexpr int kCircleElements = 8;
constexpr double kCircleRadius = 0.065;  // metres
constexpr int kCircleAzimuths = 360;
constexpr int kCircleAngles = 90;

// Element indices of the circular array that the second sweep's table holds.
constexpr std::array<int, 6> kCircleSubset{0, 2, 3, 4, 6, 7};

// Wavelengths, metres: of the built-in tables and of tables from measured antenna positions.
constexpr double kBuiltInWavelength = 0.125;
constexpr double kMeasuredWavelength = 0.1208;

// The built-in circular array: 8 elements on a circle of radius 0.065 m, element m at the
// angle 2 pi m / 8, in the plane of the array (z = 0), without phase offsets.
std::array<CircleElement, 8> builtInCircle();

// Fills both circular tables: circleTable from `first` (elements 0-7), circleSubTable from
// `second` (elements 0, 2, 3, 4, 6, 7 of it), with wavelength `lambda`. Cost: 454 000 steering
// values (a few milliseconds).
CircleTables makeCircleTables(const std::array<CircleElement, 8>& first,
                              const std::array<CircleElement, 8>& second, double lambda);

// Both circular tables from measured antenna records (x, y, z metres, phase offset degrees;
// records 0-15, numbers 0-3 read; wavelength kMeasuredWavelength): each sweep's elements
// relative to its reference antenna. Throws std::invalid_argument for fewer than 16 records,
// one of records 0-15 with fewer than 4 numbers or with a number that is not finite, and for
// records so large that a steering value would not be finite.
CircleTables measuredCircleTables(const std::vector<std::vector<double>>& records);

class Manifold {
  public:
    // Bit set of the array kinds whose tables this Manifold holds.
    int modelFlags = 0;

    // Builds the tables of the array kinds present in `gateways` (an empty list builds none).
    explicit Manifold(const std::vector<Gateway>& gateways);
    Manifold(const Manifold&) = delete;
    Manifold& operator=(const Manifold&) = delete;

    // The process-wide Manifold, made ready for an engine with array kinds `flags`: created on
    // the first call, then extended with every table a later caller needs and the Manifold
    // lacks. Safe to call from several threads at once (engines constructed on worker threads):
    // building is serialised by one mutex, and a table is published before any engine that
    // needs it can see the Manifold.
    static Manifold* acquire(Manifold*& slot, const std::vector<Gateway>& gateways);
    // The same for the kind bits `flags` of an installation (modelFlagsOf).
    static Manifold* acquire(Manifold*& slot, int flags);

    // The current circular tables, or null when they were never built. The snapshot stays
    // valid and unchanged for as long as the caller holds it, even when the tables are replaced
    // meanwhile.
    std::shared_ptr<const CircleTables> circleTables() const;
    // The same snapshot for one estimation on the calling thread, without a shared count to
    // change: the thread keeps the last tables it asked for (of any Manifold) and takes a new
    // snapshot only after a replacement. So threads estimating at once read one word that only
    // replacements write, where circleTables() makes each of them write the snapshot's count
    // (a cache line passed from core to core for every estimate). The tables stay valid until
    // the calling thread asks again or ends; a thread that stops estimating keeps at most one
    // replaced set alive.
    const CircleTables* circleTablesOfThread() const;
    // Publishes new circular tables; estimations that already hold a snapshot finish on it.
    void replaceCircleTables(std::shared_ptr<const CircleTables> tables);

    // The planar-array table ("RV-TERN-X", bit 2), or null when no engine of the process
    // needed it yet. Once built it never changes.
    const PlaneTable* planeTable() const { return plane.load(std::memory_order_acquire); }

  private:
    // Builds the tables of the kinds in `flags` that are not built yet.
    void buildMissing(int flags);

    // Read and written only through std::atomic_load / std::atomic_store.
    std::shared_ptr<const CircleTables> circle;
    // The publication `circle` holds, numbered across every Manifold of the process (0: none
    // yet), so that a thread's kept snapshot is current exactly when its number is this one.
    std::atomic<std::uint64_t> circleNumber{0};
    // Orders replacements, so that the last number written is that of the last tables.
    std::mutex replaceMutex;
    // Owner of the planar table; `plane` publishes it to readers outside the build lock.
    std::unique_ptr<const PlaneTable> planeStorage;
    std::atomic<const PlaneTable*> plane{nullptr};

    static std::mutex buildMutex;
};

}  // namespace dfe
