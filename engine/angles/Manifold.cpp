#include "angles/Manifold.h"

#include <atomic>
#include <cmath>

#include "core/Constants.h"

namespace dfe {

namespace detail {

// Cosine and sine of an angle in degrees, converted with the engine's pi.
inline double cosDeg(double deg) {
    return std::cos(deg / 180.0 * pi);
}
inline double sinDeg(double deg) {
    return std::sin(deg / 180.0 * pi);
}

// Fills `table` (360 × 90 cells) with the steering values of `elements` in their order.
template <std::size_t N>
void fillCircle(SteeringTable& table, const std::array<CircleElement, N>& elements, double lambda) {
    const double k = 2.0 * pi / lambda;
    const int n = static_cast<int>(N);
    for (int a = 0; a < kCircleAzimuths; ++a) {
        const double ca = cosDeg(a);
        const double sa = sinDeg(a);
        for (int e = 0; e < kCircleAngles; ++e) {
            const double ce = cosDeg(e);
            const double se = sinDeg(e);
            for (int m = 0; m < n; ++m) {
                const CircleElement& el = elements[static_cast<std::size_t>(m)];
                const double psi =
                    k * (el.z * ce + se * (el.x * ca + el.y * sa)) + pi * el.phase / 180.0;
                table.set(a, e, m, cd(std::cos(psi), std::sin(psi)));
            }
        }
    }
}

}  // namespace detail

SteeringTable::SteeringTable(int rows, int cols, int elements, int padding)
    : nRows(rows),
      nCols(cols),
      nElements(elements),
      stride((cols + padding + 7) / 8 * 8),
      data(static_cast<std::size_t>(rows) * 2u * static_cast<std::size_t>(elements) *
               static_cast<std::size_t>(stride),
           0.0) {}

SteeringTable SteeringTable::subsample(int rowStep, int rowCount, int colStep, int colCount) const {
    SteeringTable t(rowCount, colCount, nElements, 0);
    for (int r = 0; r < rowCount; ++r)
        for (int m = 0; m < nElements; ++m)
            for (int c = 0; c < colCount; ++c) t.set(r, c, m, value(r * rowStep, c * colStep, m));
    return t;
}

cd steeringValue(double x, double y, double z, double phaseDeg, double lambda, double azimuthDeg,
                 double elevationDeg) {
    using detail::cosDeg;
    using detail::sinDeg;
    const double psi =
        2.0 * pi / lambda *
            (z * cosDeg(elevationDeg) +
             sinDeg(elevationDeg) * (x * cosDeg(azimuthDeg) + y * sinDeg(azimuthDeg))) +
        pi * phaseDeg / 180.0;
    return {std::cos(psi), std::sin(psi)};
}

std::array<CircleElement, 8> builtInCircle() {
    std::array<CircleElement, 8> elements;
    for (int m = 0; m < kCircleElements; ++m) {
        CircleElement& el = elements[static_cast<std::size_t>(m)];
        el.x = kCircleRadius * std::cos(2.0 * pi * m * 0.125);
        el.y = kCircleRadius * std::sin(2.0 * pi * m * 0.125);
    }
    return elements;
}

CircleTables makeCircleTables(const std::array<CircleElement, 8>& first,
                              const std::array<CircleElement, 8>& second, double lambda) {
    CircleTables t{
        SteeringTable(kCircleAzimuths, kCircleAngles, kCircleElements),
        SteeringTable(kCircleAzimuths, kCircleAngles, static_cast<int>(kCircleSubset.size())),
        {},
        {}};
    detail::fillCircle(t.circleTable, first, lambda);
    std::array<CircleElement, 6> subset;
    for (std::size_t i = 0; i < subset.size(); ++i)
        subset[i] = second[static_cast<std::size_t>(kCircleSubset[i])];
    detail::fillCircle(t.circleSubTable, subset, lambda);
    t.coarseTable = t.circleTable.subsample(CoarseGrid::kAzimuthStep, CoarseGrid::kAzimuths,
                                            CoarseGrid::kElevationStep, CoarseGrid::kElevations);
    t.coarseSubTable =
        t.circleSubTable.subsample(CoarseGrid::kAzimuthStep, CoarseGrid::kAzimuths,
                                   CoarseGrid::kElevationStep, CoarseGrid::kElevations);
    return t;
}

std::mutex Manifold::buildMutex;

Manifold::Manifold(const std::vector<Gateway>& gateways) {
    buildMissing(modelFlagsOf(gateways));
}

Manifold* Manifold::acquire(Manifold*& slot, const std::vector<Gateway>& gateways) {
    return acquire(slot, modelFlagsOf(gateways));
}

Manifold* Manifold::acquire(Manifold*& slot, int flags) {
    // Building and extending happen under one process-wide mutex, so two engines constructed
    // at once never build the same table twice or see a half-built Manifold. An engine reads
    // the circular tables only through circleTables() (an atomic snapshot), and the planar
    // table is written once before the engine that needs it is handed the Manifold.
    std::lock_guard<std::mutex> lock(buildMutex);
    if (slot == nullptr)
        slot =
            new Manifold(std::vector<Gateway>{});  // never released: lives until the process ends
    slot->buildMissing(flags);
    return slot;
}

void Manifold::buildMissing(int flags) {
    if ((flags & (kCircularKind | kKiteKind)) && !circleTables()) {
        const std::array<CircleElement, 8> circle8 = builtInCircle();
        replaceCircleTables(std::make_shared<const CircleTables>(
            makeCircleTables(circle8, circle8, kBuiltInWavelength)));
    }
    if ((flags & kPlanarKind) && !planeTable()) {
        planeStorage = std::make_unique<const PlaneTable>();
        plane.store(planeStorage.get(), std::memory_order_release);
    }
    modelFlags |= flags;
}

namespace {

// The number of the latest publication of circular tables in the process.
std::atomic<std::uint64_t> lastCircleNumber{0};

// The circular tables a thread last asked for, and the number of their publication.
struct ThreadCircleSnapshot {
    std::uint64_t number = 0;
    std::shared_ptr<const CircleTables> tables;
};

}  // namespace

std::shared_ptr<const CircleTables> Manifold::circleTables() const {
    return std::atomic_load(&circle);
}

const CircleTables* Manifold::circleTablesOfThread() const {
    thread_local ThreadCircleSnapshot kept;
    // The number is written after its tables (replaceCircleTables), so the snapshot taken after
    // reading it holds those tables or newer ones: never older than the number says.
    const std::uint64_t number = circleNumber.load(std::memory_order_acquire);
    if (number != kept.number) {
        kept.tables = circleTables();
        kept.number = number;
    }
    return kept.tables.get();
}

void Manifold::replaceCircleTables(std::shared_ptr<const CircleTables> tables) {
    const std::lock_guard<std::mutex> lock(replaceMutex);
    std::atomic_store(&circle, std::move(tables));
    circleNumber.store(lastCircleNumber.fetch_add(1, std::memory_order_relaxed) + 1,
                       std::memory_order_release);
}

}  // namespace dfe
