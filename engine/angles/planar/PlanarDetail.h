// Building blocks of the planar-array estimators (the angle pipeline and the strength
// extraction): reference insertion, smoothed covariance, source number, noise subspace and the
// spatial spectrum over the planar table.
#pragma once

#include <array>
#include <cmath>

#include "angles/Estimation.h"
#include "angles/planar/PlanarArray.h"
#include "angles/planar/PlaneTable.h"
#include "core/CpuFeatures.h"
#include "report/IqReport.h"
#include "report/Package.h"

namespace dfe {
namespace detail {

// The vectorised kernels below run where core/CpuFeatures.h's instruction set allows them;
// their portable twins do the same arithmetic without fused multiply-adds.

// ---- reference insertion and normalisation

// Writes every entry of R: even rows 2i hold the array samples (columns 0-3 odd ports A row
// i, columns 4-7 even ports A row 24 + i); odd rows 2i + 1 the reference each array sample's
// slot would have received, rotated back from the reference group that follows it by the
// phase rate measured between reference groups.
void insertReferences(const iq::ArrayGroups& a, const iq::ReferenceGroups& b, RefMatrix& r);

// Mean phase step in degrees over R columns c0..c0+3 (144 steps: 3 per row, 48 rows).
double planarStepDeg(const RefMatrix& r, int c0);

// x / y with the very arithmetic of the compiler's complex division (libgcc's __divdc3:
// Smith's method, with scalings for parts near the ends of the range of doubles), written out
// for operands whose parts lie well inside it, where no scaling applies, so that it is inlined;
// any other operand (zeros, subnormals, infinities, NaN, the largest parts) is left to the
// library's division. Where the build could fuse its multiply-adds, or another runtime's
// division might round differently, it is the library's division throughout.
inline cd quotient(cd x, cd y) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__FMA__)
    constexpr double kMin = 2.2250738585072014e-308;  // DBL_MIN
    constexpr double kEps = 2.220446049250313e-16;    // DBL_EPSILON
    constexpr double kBig = 8.98846567431158e307;     // DBL_MAX / 2
    constexpr double kMax = 1.7976931348623157e308;   // DBL_MAX
    const double a = x.real(), b = x.imag(), c = y.real(), d = y.imag();
    const double aa = std::abs(a), ab = std::abs(b), ac = std::abs(c), ad = std::abs(d);
    if (aa >= kMin && ab >= kMin && aa <= kMax && ab <= kMax) {
        if (ac < ad) {
            if (ad >= kEps && ad < kBig) {
                const double ratio = c / d;
                if (std::abs(ratio) > kMin) {
                    const double denom = c * ratio + d;
                    return {(a * ratio + b) / denom, (b * ratio - a) / denom};
                }
            }
        } else if (ac >= kEps && ac < kBig) {
            const double ratio = d / c;
            if (std::abs(ratio) > kMin) {
                const double denom = d * ratio + c;
                return {(b * ratio + a) / denom, (b - a * ratio) / denom};
            }
        }
    }
#endif
    return x / y;
}

// iq::inCarrierWindow(planarStepDeg(r, c0)), in most reports without the library's
// arctangents: with AVX2 in use the mean step is first formed from the estimators'
// vectorised arc tangent, and only a step within 1e-6 degrees of the window's edges, where
// that could decide otherwise, is formed again exactly (the portable code: the exact step only).
bool planarCarrierInWindow(const RefMatrix& r, int c0);

// The normalised snapshots of one polarisation (c0 = 0: odd ports, 4: even ports): each
// array sample divided by the estimated reference of its slot.
SnapshotMatrix normalisedSnapshots(const RefMatrix& r, int c0);

// ---- covariance and source number

// (1/16) sum over the four sub-arrays g of S_g S_g^H, S_g the rows of N of antgroup g.
PlanarCovariance smoothedCovariance(const SnapshotMatrix& n);

// Number of dominant sources among the 24 channels of one polarisation (1-23) by the
// Gerschgorin-disc count over 24 accumulated rotations of the channel order. The leading
// 23 x 23 block of C = N N^H / 4 has rank 4 at most, so its eigenvectors are not unique: the
// 19 for the eigenvalue 0 can be any orthonormal basis of its null space. They are taken from
// a Householder QR of N's first 23 rows (the last 19 columns of Q, as the reflectors give
// them), followed by the 4 eigenvectors of the range in ascending order of eigenvalue, each
// with its largest-modulus entry real and positive. Throws
// "[calcSourceNum]zero IQ in UDP packet!" when N is not finite.
int sourceNumber(const SnapshotMatrix& n);

// sourceNumber of both polarisations, {a, b}: where the processor has AVX-512, in one run of
// the passes with both in one register (the same counts, in less time). Throws as sourceNumber
// does when either is not finite.
std::array<int, 2> sourceNumbers(const SnapshotMatrix& a, const SnapshotMatrix& b);

// The same count from the first rotation alone (1-4): the pass that reads C's last column in
// the eigenvector basis as it is, before any rotation mixes the channels. Its disc radii are
// the moduli of that column's coordinates, which no choice of null-space basis or eigenvector
// phase changes. Throws as sourceNumber does.
int firstPassSourceNumber(const SnapshotMatrix& n);

// ---- noise subspace and spatial spectrum

// The eigenvectors one spectrum evaluation needs, laid out for the scan.
struct PlanarSubspace {
    int noiseCount = 0;     // 12 - sources
    bool residual = false;  // evaluate through the signal eigenvectors (see noiseSubspace)
    int count = 0;          // eigenvectors held: the signal ones when residual, else the noise ones
    bool orthonormal = false;  // eigenvectors orthonormal to rounding (the Hermitian solver's),
                               // which the searches' bounds on unevaluated cells rely on
    // Component c of eigenvector k (k < count), real and imaginary parts.
    std::array<std::array<double, 12>, 12> re{}, im{};

    // Spectrum value 1 / sqrt(sum over the noise eigenvectors u of |u^H v|^2) for the 12
    // steering values of a table cell (real parts, then imaginary parts).
    double value(const double* cell) const;
    // The same for `n` cells at once (1 <= n <= kSpectrumBatch): out[i] for cells[i].
    void values(const double* const* cells, int n, double* out) const;
    // The noise norms whose spectrum values values() gives (value = 1 / sqrt(norm)), for
    // searches that need the value of their winner only.
    void noiseNorms(const double* const* cells, int n, double* out) const;
    // The values (spectrum true) or noise norms of the first n cells of a batch.
    void batchValues(const CellBatch& v, int n, double* out, bool spectrum) const;
};

// Cells one call of PlanarSubspace::values evaluates at most.
constexpr int kSpectrumBatch = CellBatch::kCells;

// Throws "zero IQ in UDP packet!" when the decomposition fails and "packet discard" when
// `sources` >= 12 leaves no noise eigenvector.
//
// SubspaceMethod::hermitian takes the Hermitian eigen-solver; with few sources (sources + 1
// below the number of noise eigenvectors) the spectrum then goes through the signal
// eigenvectors Us: |v|^2 - |Us^H v|^2, or where that cancels to below 2^-10 |v|^2 (near a
// peak) the residual |v - Us Us^H v|^2, which keeps its precision. SubspaceMethod::general
// takes the general complex eigen-solver and multiplies out the noise eigenvectors: the
// reference the default is checked against.
PlanarSubspace noiseSubspace(const PlanarCovariance& rs, int sources, SubspaceMethod method);

// ---- the pipeline

// The result of the chosen candidate: best direction (az, el) in degrees, its peak-to-mean
// ratio and the consistency value alpha, amp the amplitude. phi is capped at 61 and halved at
// 7 or below; weight is 1 above a ratio of 5, scaled down to 0 at minPeak2Mean, and scaled by
// alpha below a ratio of 3; theta = (180 - az) mod 360. Throws "packet discard
// --finnal_peak2mean too small" (two blanks) when the ratio does not exceed minPeak2Mean.
ThetaPhiRssi planarResult(double az, double el, double p2m, double alpha, double minPeak2Mean,
                          double amp);

// A replacement for sourceNumber, for measurements against other ways of counting.
using SourceCounter = int (*)(const SnapshotMatrix&);

// Whether the whole-degree and tenth-degree searches leave out the cells that provably cannot
// win (NormBounds, angles/planar/CellSearch.h), or evaluate every cell, for checks that the
// results are the same.
enum class SearchBounds { used, none };

// The planar pipeline on one report: (theta, phi, rssi, weight). Writes the coarse spectrum
// into grids.spectrumA (odd ports) and grids.spectrumB (even ports). The source counts come
// from sourceNumber, or from `count` where given.
ThetaPhiRssi planarEstimate(const unsigned char* report, const PlaneTable& table,
                            double minPeak2Mean, SpectrumGrids& grids, SubspaceMethod method,
                            SourceCounter count = nullptr,
                            SearchBounds bounds = SearchBounds::used);

}  // namespace detail
}  // namespace dfe
