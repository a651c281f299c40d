// The planar-array ("RV-TERN-X") angle pipeline: unpacking, frequency test, subspaces of both
// polarisations, the spectrum search, acceptance, the choice and the consistency check.
#include <cmath>
#include <stdexcept>

#include "angles/CircularDetail.h"
#include "angles/planar/CellSearch.h"
#include "angles/planar/PlanarDetail.h"

namespace dfe {
namespace detail {

namespace {

constexpr double kMinMagnitude = 30.0;
constexpr double kMinPeak = 0.2;
constexpr double kMinConsistency = 0.3;
constexpr double kMinAlpha = 0.2;
constexpr double kFullWeightPeak2Mean = 5.0;
constexpr double kAlphaWeightPeak2Mean = 3.0;
constexpr double kMaxPhi = 61.0;

}  // namespace

ThetaPhiRssi planarResult(double az, double el, double p2m, double alpha, double minPeak2Mean,
                          double amp) {
    const double phi = el > kMaxPhi ? kMaxPhi : el <= 7 ? el * 0.5 : el;
    const double base = peakWeight(p2m, minPeak2Mean, kFullWeightPeak2Mean);
    const double weight = p2m < kAlphaWeightPeak2Mean ? base * alpha : base;
    return ThetaPhiRssi(thetaOf(az), phi, amp, weight);
}

ThetaPhiRssi planarEstimate(const unsigned char* report, const PlaneTable& table,
                            double minPeak2Mean, SpectrumGrids& grids, SubspaceMethod method,
                            SourceCounter count, SearchBounds bounds) {
    // 1. Unpacking.
    const iq::PlanarView y = iq::planarView(report);
    const iq::ArrayGroups a = iq::arrayGroups(y);
    const iq::ReferenceGroups b = iq::referenceGroups(y);
    RefMatrix r;
    insertReferences(a, b, r);

    // 2. Amplitude.
    std::array<PlanarCandidate, 2> cand;
    PlanarCandidate& ca = cand[0];
    PlanarCandidate& cb = cand[1];
    ca.magnitude = iq::meanMagnitude(a.topRows<24>());
    cb.magnitude = iq::meanMagnitude(a.bottomRows<24>());
    const double amp = std::sqrt(ca.magnitude * ca.magnitude + cb.magnitude * cb.magnitude);
    if (amp == 0) throw std::runtime_error("zero rssi!");
    ca.reference = iq::meanMagnitude(b.topRows<8>());
    cb.reference = iq::meanMagnitude(b.bottomRows<8>());

    // 3. Frequency test.
    ca.carrier = planarCarrierInWindow(r, 0);
    cb.carrier = planarCarrierInWindow(r, 4);
    if (!ca.carrier && !cb.carrier) throw std::runtime_error("freq error");

    // 4-5. Normalised snapshots, source number and noise subspace, A before B. When both
    // snapshots are finite, neither count can throw, so both are counted together before A's
    // subspace: the same refusal comes first either way.
    const std::array<SnapshotMatrix, 2> n{normalisedSnapshots(r, 0), normalisedSnapshots(r, 4)};
    if (count == nullptr && n[0].allFinite() && n[1].allFinite()) {
        const std::array<int, 2> sources = sourceNumbers(n[0], n[1]);
        for (std::size_t k = 0; k < 2; ++k)
            cand[k].subspace = noiseSubspace(smoothedCovariance(n[k]), sources[k], method);
    } else {
        for (std::size_t k = 0; k < 2; ++k) {
            const int sources = count != nullptr ? count(n[k]) : sourceNumber(n[k]);
            cand[k].subspace = noiseSubspace(smoothedCovariance(n[k]), sources, method);
        }
    }

    // 6. Spectrum search.
    coarseSearch(table, ca, cb, grids);
    TenthWindow window;
    for (std::size_t k = 0; k < 2; ++k) {
        PlanarCandidate& c = cand[k];
        refine(c, table, k == 0 ? grids.spectrumA : grids.spectrumB, window,
               bounds == SearchBounds::used);
        c.p2m = c.max / (c.sum / CoarseGrid::kCells);
    }

    // 7. Acceptance.
    auto good = [&](const PlanarCandidate& c) {
        return !(kMinMagnitude >= c.magnitude || kMinMagnitude >= c.reference ||
                 kMinPeak >= c.max || !c.carrier || c.p2m < minPeak2Mean);
    };
    const bool goodA = good(ca);
    const bool goodB = good(cb);
    if (!goodA && !goodB) throw std::runtime_error("packet discard");

    // 8. Selection, by the rule of the circular family.
    const bool chooseA = !chooseSecond(goodA, goodB, Strengths{ca.magnitude, ca.reference, ca.p2m},
                                       Strengths{cb.magnitude, cb.reference, cb.p2m});
    const PlanarCandidate& chosen = chooseA ? ca : cb;

    // 9. Consistency: the spectrum at A's best direction, with B's subspace when A is chosen
    // and with A's own when B is, which is max_A.
    double scratch[PlaneTable::kCellDoubles];
    const double q = chooseA ? cb.subspace.value(table.cell(ca.l, ca.n, scratch)) : ca.max;
    const double alpha = 1 - std::abs(chosen.max - q) / chosen.max;
    if (q < kMinConsistency || alpha < kMinAlpha)
        throw std::runtime_error("packet discard --alpha too small");

    // 10. Result.
    return planarResult(chosen.l / 10.0, chosen.n / 10.0, chosen.p2m, alpha, minPeak2Mean, amp);
}

}  // namespace detail
}  // namespace dfe
