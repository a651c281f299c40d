// Building blocks of the planar-array estimators (the angle pipeline and the strength
// extraction): reference insertion, smoothed covariance, source number, noise subspace and the
// spatial spectrum over the planar table.
#pragma once

#include <array>

#include "IqReport.h"
#include "Package.h"
#include "PlanarArray.h"
#include "PlaneTable.h"

namespace dfe {
namespace detail {

// ---- reference insertion and normalisation

// Writes every entry of R: even rows 2i hold the array samples (columns 0-3 odd ports A row
// i, columns 4-7 even ports A row 24 + i); odd rows 2i + 1 the reference each array sample's
// slot would have received, rotated back from the reference group that follows it by the
// phase rate measured between reference groups.
void insertReferences(const iq::ArrayGroups& a, const iq::ReferenceGroups& b, RefMatrix& r);

// Mean phase step in degrees over R columns c0..c0+3 (144 steps: 3 per row, 48 rows).
double planarStepDeg(const RefMatrix& r, int c0);

// The normalised snapshots of one polarisation (c0 = 0: odd ports, 4: even ports): each
// array sample divided by the estimated reference of its slot.
SnapshotMatrix normalisedSnapshots(const RefMatrix& r, int c0);

// ---- covariance and source number

// (1/16) sum over the four sub-arrays g of S_g S_g^H, S_g the rows of N of antgroup g.
PlanarCovariance smoothedCovariance(const SnapshotMatrix& n);

// Number of dominant sources among the 24 channels of one polarisation (1-23) by the
// Gerschgorin-disc count over 24 accumulated rotations of the channel order. The leading
// 23 x 23 block of C = N N^H / 4 has rank 4 at most; its eigenvectors are taken as the
// orthogonal complement of its range (from a Householder QR of N's first 23 rows) followed by
// the eigenvectors of the range in ascending order, each with its largest-modulus component
// real and positive. Throws "[calcSourceNum]zero IQ in UDP packet!" when N is not finite.
int sourceNumber(const SnapshotMatrix& n);

// The same count with the eigenvectors exactly as the general complex eigen-solver delivers
// them and every pass multiplied out as written (24 x 24 products); for comparisons only.
// The count depends on the solver's choice of basis for the 19-fold zero eigenvalue, which
// the last bits of C decide.
int literalSourceNumber(const SnapshotMatrix& n);

// ---- noise subspace and spatial spectrum

// How the noise subspace is taken and the spectrum evaluated.
enum class PlanarMethod {
    // Hermitian eigen-solver; P from the smaller of the signal and the noise eigenvectors
    // (sum over the noise vectors of |u^H v|^2 = |v|^2 - sum over the signal vectors), falling
    // back to the noise vectors where the difference would lose precision.
    hermitian,
    // General complex eigen-solver and P = 1 / |U^H v| multiplied out over the noise
    // eigenvectors: the reference the default is checked against.
    general,
};

// The noise subspace of the 12 x 12 covariance for `sources` sources, in the layout the
// spectrum scan reads (conjugated eigenvectors, real and imaginary parts split).
struct PlanarSubspace {
    int noiseCount = 0;   // 12 - sources
    int signalCount = 0;  // sources
    bool useSignal = false;
    // Rows 0..noiseCount-1: noise eigenvectors; rows noiseCount..11: signal eigenvectors.
    std::array<std::array<double, 12>, 12> re{};
    std::array<std::array<double, 12>, 12> im{};

    // Spectrum value 1 / sqrt(sum over the noise eigenvectors u of |u^H v|^2) for the 12
    // steering values v.
    double value(const cd* v) const;
};

// Throws "zero IQ in UDP packet!" when the decomposition fails and "packet discard" when
// `sources` >= 12 leaves no noise eigenvector.
PlanarSubspace noiseSubspace(const PlanarCovariance& rs, int sources, PlanarMethod method);

// ---- the pipeline

// Spectrum grid of 360 azimuths x 90 angles from the normal (whole degrees).
using PlanarGrid = std::array<std::array<double, 90>, 360>;

// The result of the chosen candidate: best direction (az, el) in degrees, its peak-to-mean
// ratio and the consistency value alpha, amp the amplitude. phi is capped at 61 and halved at
// 7 or below; weight is 1 above a ratio of 5, scaled down to 0 at minPeak2Mean, and scaled by
// alpha below a ratio of 3; theta = (180 - az) mod 360. Throws "packet discard
// --finnal_peak2mean too small" (two blanks) when the ratio does not exceed minPeak2Mean.
ThetaPhiRssi planarResult(double az, double el, double p2m, double alpha, double minPeak2Mean,
                          double amp);

// The planar pipeline on one report: (theta, phi, rssi, weight). Writes the coarse spectrum
// into gridA (odd ports) and gridB (even ports) where they are not null.
ThetaPhiRssi planarEstimate(const unsigned char* report, const PlaneTable& table,
                            double minPeak2Mean, PlanarGrid* gridA, PlanarGrid* gridB,
                            PlanarMethod method);

}  // namespace detail
}  // namespace dfe
