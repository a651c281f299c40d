#include "angles/planar/PlaneTable.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <thread>
#include <vector>

#include "angles/planar/PlanarArray.h"
#include "core/Constants.h"

namespace dfe {

namespace {

constexpr double kWaveNumber = 2 * pi * 8;   // 2 pi / lambda with lambda = 0.125 m
constexpr std::size_t kHugePage = 2u << 20;  // transparent huge page size on x86-64

// Every port of antgroup1 sits at x = gx dp, y = gy dp with small integer grid offsets
// gx, gy in -1..2, so its phase is gx U + gy W with U = k dp sin(eps) cos(alpha) and
// W = k dp sin(eps) sin(alpha): one cell needs two phasors and their integer powers instead of
// one sine and cosine per slot.
struct GridOffset {
    int gx;
    int gy;
};

constexpr std::array<GridOffset, 12> makeOffsets() {
    std::array<GridOffset, 12> offsets{};
    for (int c = 0; c < 12; ++c) {
        const int e = (antgroup1[c] + 1) / 2;
        offsets[c] = GridOffset{2 - (e - 1) / 5, 2 - (e - 1) % 5};
    }
    return offsets;
}
constexpr std::array<GridOffset, 12> kOffsets = makeOffsets();

// The offsets cover -1..2; powers are looked up at index offset + 1.
constexpr int kMinOffset = -1;
constexpr int kMaxOffset = 2;
static_assert(
    [] {
        for (const GridOffset& o : kOffsets)
            if (o.gx < kMinOffset || o.gx > kMaxOffset || o.gy < kMinOffset || o.gy > kMaxOffset)
                return false;
        return true;
    }(),
    "antgroup1 lies outside the offsets the table builder covers");

// The sum over the slots of ((gx - mean gx) dU + (gy - mean gy) dW)^2 is
// xx dU^2 + 2 xy dU dW + yy dW^2, with these coefficients.
struct SeparationForm {
    double xx, xy, yy;
};

constexpr SeparationForm makeSeparationForm() {
    double mx = 0, my = 0;
    for (const GridOffset& o : kOffsets) {
        mx += o.gx;
        my += o.gy;
    }
    mx /= 12;
    my /= 12;
    SeparationForm f{0, 0, 0};
    for (const GridOffset& o : kOffsets) {
        f.xx += (o.gx - mx) * (o.gx - mx);
        f.xy += (o.gx - mx) * (o.gy - my);
        f.yy += (o.gy - my) * (o.gy - my);
    }
    return f;
}
constexpr SeparationForm kSeparation = makeSeparationForm();
static_assert(kSeparation.xy == 0 && kSeparation.xx == kSeparation.yy,
              "PlaneTable::separationScale needs a form without cross term");

double radians(double degrees) {
    return degrees / 180.0 * pi;
}

using cd = std::complex<double>;

// Plain complex product (no special handling of infinities: the factors are unit phasors).
cd times(cd a, cd b) {
    return cd(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

// z^-1, z^0, z^1, z^2 of the unit phasor e^(j x).
std::array<cd, 4> powers(double x) {
    const cd z(std::cos(x), std::sin(x));
    return {std::conj(z), cd(1.0, 0.0), z, times(z, z)};
}

unsigned workerCount(unsigned requested) {
    if (requested > 0) return requested;
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, 8u);
}

// The 24 values of the cell with sin(eps) = s and row factors (kdpCos, kdpSin): put(c, re, im)
// for slot c.
template <typename Put>
inline void writeCell(double s, double kdpCos, double kdpSin, Put put) {
    const auto pu = powers(s * kdpCos);
    const auto pw = powers(s * kdpSin);
    for (std::size_t c = 0; c < PlaneTable::kSlots; ++c) {
        const GridOffset& o = kOffsets[c];
        const cd& u = pu[static_cast<std::size_t>(o.gx - kMinOffset)];
        const cd& w = pw[static_cast<std::size_t>(o.gy - kMinOffset)];
        const cd z = o.gx == 0 ? w : o.gy == 0 ? u : times(u, w);
        put(c, z.real(), z.imag());
    }
}

}  // namespace

PlaneTable::PlaneTable(Storage storage, unsigned threads) : storage_(storage), rowK_(kAzimuths) {
    for (int n = 0; n < kAngles; ++n)
        sinEps_[static_cast<std::size_t>(n)] = std::sin(radians(n / 10.0));
    for (int l = 0; l < kAzimuths; ++l) {
        const double alpha = radians(l / 10.0);
        rowK_[static_cast<std::size_t>(l)] = {kWaveNumber * dp * std::cos(alpha),
                                              kWaveNumber * dp * std::sin(alpha)};
    }
    if (storage == Storage::everyCell) {
        fillEveryCell(threads);
    } else {
        degreeValues_.resize(static_cast<std::size_t>(kDegreeAzimuths) * kDegreeAngles *
                             kCellDoubles);
        values_ = degreeValues_.data();
        double* out = values_;
        for (int a = 0; a < kDegreeAzimuths; ++a)
            for (int e = 0; e < kDegreeAngles; ++e, out += kCellDoubles)
                compute(10 * a, 10 * e, out);
    }
    int i = 0;
    coarse_.resize(480 / CellBatch::kCells);
    for (int az = 0; az < 360; az += 12)
        for (int el = 0; el < 80; el += 5, ++i)
            coarse_[static_cast<std::size_t>(i / CellBatch::kCells)].set(i % CellBatch::kCells,
                                                                         cell(10 * az, 10 * el));
}

std::size_t PlaneTable::bytes() const {
    const std::size_t factors = sizeof(sinEps_) + rowK_.size() * sizeof(std::array<double, 2>);
    if (storage_ == Storage::everyCell)
        return factors +
               static_cast<std::size_t>(kAzimuths) * kAngles * kCellDoubles * sizeof(double);
    return factors + degreeValues_.size() * sizeof(double);
}

double PlaneTable::separationScale() {
    return kSeparation.xx;
}

void PlaneTable::compute(int l, int n, double* out) const {
    const std::array<double, 2>& k = rowK_[static_cast<std::size_t>(l)];
    writeCell(sinEps_[static_cast<std::size_t>(n)], k[0], k[1],
              [out](std::size_t c, double re, double im) {
                  out[c] = re;
                  out[kSlots + c] = im;
              });
}

void PlaneTable::computeRun(int l, int n0, int count, CellBatch* batches, int first) const {
    const std::array<double, 2>& k = rowK_[static_cast<std::size_t>(l)];
    for (int i = 0; i < count; ++i) {
        CellBatch& b = batches[(first + i) / CellBatch::kCells];
        const int p = (first + i) % CellBatch::kCells;
        writeCell(sinEps_[static_cast<std::size_t>(n0 + i)], k[0], k[1],
                  [&b, p](std::size_t c, double re, double im) {
                      b.re[c][p] = re;
                      b.im[c][p] = im;
                  });
    }
}

void PlaneTable::fillEveryCell(unsigned threads) {
    // One anonymous mapping, aligned to a huge page and marked for transparent huge pages:
    // faulting in 622 MB with 4 KB pages costs several times what the arithmetic does.
    const std::size_t bytes =
        static_cast<std::size_t>(kAzimuths) * kAngles * kCellDoubles * sizeof(double);
    mappingBytes_ = bytes + kHugePage;
    void* mapping = mmap(nullptr, mappingBytes_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    mapping_ = mapping;
    const auto base = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
    values_ = reinterpret_cast<double*>(aligned);
    madvise(values_, bytes, MADV_HUGEPAGE);  // a hint: without huge pages the table still works

    // Rows are split into contiguous blocks, one per worker, so that each worker faults in
    // (and the kernel zeroes) its own pages in parallel.
    const unsigned workers = workerCount(threads);
    const int perWorker = (kAzimuths + static_cast<int>(workers) - 1) / static_cast<int>(workers);
    std::vector<std::thread> pool;
    int next = 0;
    try {
        for (unsigned w = 1; w < workers && next + perWorker < kAzimuths; ++w) {
            const int first = next;
            pool.emplace_back([this, first, perWorker] { fillRows(first, first + perWorker); });
            next += perWorker;
        }
    } catch (...) {
        // No further thread could be started: the calling thread does the rest.
    }
    fillRows(next, kAzimuths);
    for (std::thread& t : pool) t.join();
}

PlaneTable::~PlaneTable() {
    if (mapping_) munmap(mapping_, mappingBytes_);
}

// Not instrumented by the thread sanitizer: its shadow of 622 MB of stores would take several
// gigabytes. The rows are written once, each by one worker, before the table is published.
[[gnu::no_sanitize("thread")]] void PlaneTable::fillRows(int first, int last) {
    for (int l = first; l < last; ++l) {
        double* out = values_ + static_cast<std::size_t>(l) * kAngles * kCellDoubles;
        for (int n = 0; n < kAngles; ++n, out += kCellDoubles) compute(l, n, out);
    }
}

}  // namespace dfe
