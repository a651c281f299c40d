// The engine object's angle estimators and strength extraction: each copies the settings it
// reads, takes the tables of this installation and hands them to the pipeline of its array kind
// (angles/).
#include <stdexcept>

#include "angles/CircularDetail.h"
#include "angles/planar/PlanarDetail.h"
#include "core/Algorithm.h"

namespace dfe {

const CircleTables& Algorithm::requireCircleTables() const {
    const CircleTables* tables =
        circleManifold != nullptr ? circleManifold->circleTablesOfThread() : nullptr;
    if (tables == nullptr)
        throw std::runtime_error("no circular-array tables for this installation");
    return *tables;
}

ThetaPhiRssi Algorithm::calcAoa(const unsigned char* report) const {
    // Equality, not a bit test: mixed installations, the third kind alone and an empty
    // gateway list all give zeros.
    switch (modelFlags) {
        case kCircularKind:
            return calcAoaCircle(report);
        case kPlanarKind:
            return calcAoaPlane(report);
        default:
            return ThetaPhiRssi{0.0, 0.0, 0.0, 0.0};
    }
}

ThetaPhiRssi Algorithm::calcAoaCircle(const unsigned char* report) const {
    SpectrumGrids grids;
    return calcAoaCircle(report, grids);
}

ThetaPhiRssi Algorithm::calcAoaCircle(const unsigned char* report, SpectrumGrids& grids,
                                      SubspaceMethod method) const {
    return detail::circularEstimate(report, requireCircleTables(), *this, estimatorSettings(),
                                    grids, method);
}

ThetaPhiRssi Algorithm::calcAoaKite(const unsigned char* report) const {
    SpectrumGrids grids;
    return calcAoaKite(report, grids);
}

ThetaPhiRssi Algorithm::calcAoaKite(const unsigned char* report, SpectrumGrids& grids,
                                    SubspaceMethod method) const {
    return detail::kiteEstimate(report, requireCircleTables(), *this, estimatorSettings(), grids,
                                method);
}

std::tuple<double, double, double, std::string> Algorithm::calcAoaWithLog(
    const unsigned char* report, SubspaceMethod method) const {
    return detail::loggedEstimate(report, requireCircleTables(), method);
}

void Algorithm::insertRef2Matrix(const iq::ArrayGroups& a, const iq::ReferenceGroups& b,
                                 RefMatrix& r) const {
    detail::insertReferences(a, b, r);
}

PlanarCovariance Algorithm::makeR(const SnapshotMatrix& n) const {
    return detail::smoothedCovariance(n);
}

namespace {

// The planar pipeline's counter for `count`: null for the pipeline's own (accumulated) count.
detail::SourceCounter planarCounter(PlanarSourceCount count) {
    return count == PlanarSourceCount::firstPass ? detail::firstPassSourceNumber : nullptr;
}

}  // namespace

int Algorithm::calcSourceNum(SnapshotMatrix n) const {
    const detail::SourceCounter count = planarCounter(sourceCountChoice);
    return count != nullptr ? count(n) : detail::sourceNumber(n);
}

ThetaPhiRssi Algorithm::calcAoaPlane(const unsigned char* report) const {
    SpectrumGrids grids;
    return calcAoaPlane(report, grids);
}

ThetaPhiRssi Algorithm::calcAoaPlane(const unsigned char* report, SpectrumGrids& grids,
                                     SubspaceMethod method) const {
    if (planeTable == nullptr)
        throw std::runtime_error("no planar-array table for this installation");
    return detail::planarEstimate(report, *planeTable, estimatorSettings().minPeak2Mean, grids,
                                  method, planarCounter(sourceCountChoice));
}

double Algorithm::calcRssi(const unsigned char* report) const {
    return detail::signalStrength(report, estimatorSettings().rssiA);
}

void Algorithm::setAntennaPos(std::vector<std::vector<double>> records) {
    requireCircleTables();
    // Built aside, then published in one step: estimations running meanwhile finish on the
    // tables they started with, later ones see both new tables together.
    circleManifold->replaceCircleTables(
        std::make_shared<const CircleTables>(measuredCircleTables(records)));
}

}  // namespace dfe
