// Building blocks shared by the estimators that read the circular array's group layout (the
// circular pipeline, the third array kind's pipeline and the logged estimation): magnitudes
// and phase steps of the two sweeps, the normalised snapshots, the noise subspace and the
// coarse-then-fine spectrum search of one candidate.
#pragma once

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <tuple>

#include "angles/Estimation.h"
#include "angles/Manifold.h"
#include "core/Constants.h"
#include "report/IqReport.h"
#include "report/Package.h"

namespace dfe {
namespace detail {

// ---- magnitudes and phase steps of the group view

// |z| of a report sample. Its parts are whole numbers below 2^15, so re^2 + im^2 is exact and
// its square root is |z| correctly rounded.
inline double modulus(cd z) {
    return std::sqrt(z.real() * z.real() + z.imag() * z.imag());
}

// modulus(z[i]) for i < n (n a multiple of 4) into out: the same values, four at a time where
// the processor has AVX2.
void sampleModuli(const cd* z, int n, double* out);

// |z| of every sample of a group view, and sums of them over the rows of its even (parity 0)
// or odd (parity 1) half: row r of a half is group 2 r + parity.
struct GroupModuli {
    explicit GroupModuli(const iq::GroupView& x) { sampleModuli(x.data(), 256, m); }
    // Sum of |z| over rows first .. first + count - 1 of a half, row by row.
    double sum(int parity, int first, int count) const {
        double total = 0;
        for (int r = first; r < first + count; ++r)
            for (int s = 0; s < 8; ++s) total += m[8 * (2 * r + parity) + s];
        return total;
    }
    // Mean magnitude of rows 0-7 of a half: the first sweep's slots.
    double firstSweep(int parity) const { return sum(parity, 0, 8) * 0.015625; }
    // Mean magnitude of rows 8, 10-12 and 14-15 of a half: the second sweep's six used slots,
    // as the mean of the 48 moduli written in three weighted terms.
    double secondSweep(int parity) const {
        return sum(parity, 8, 1) * 0.125 / 6 + sum(parity, 10, 3) / 24 * 0.5 +
               sum(parity, 14, 2) * 0.0625 / 3;
    }

    double m[256];
};

// The phase steps (radians, in (-pi, pi]) of the 7 neighbour pairs of each of `rows` slots of
// 8 samples (at most 32), slot r starting at first[stride * r], slot by slot, into
// out[7 * rows]. Equal to the principal argument of z(s) conj(z(s + 1)) to
// within a few units in the last place (exactly the standard arc tangent on processors
// without AVX2), and exactly it, signed zeros included, when a product is zero.
void phaseSteps(const cd* first, int rows, double* out, int stride = 8);

// The 224 phase steps (radians) of a group view, slot by slot: steps[7 g + s] is the step from
// sample s to s + 1 of group g. Computed once per report and shared by every test on it.
struct ReportSteps {
    explicit ReportSteps(const iq::GroupView& x) { phaseSteps(x.data(), 32, steps); }

    // Sum of the steps of groups first..last, in slot and sample order.
    double sum(int first, int last) const {
        double total = 0;
        for (int i = 7 * first; i < 7 * (last + 1); ++i) total += steps[i];
        return total;
    }
    // Sum of the squared differences, in degrees squared, of the steps of groups first..last
    // (each converted to degrees) from `meanDeg`.
    double spread(int first, int last, double meanDeg) const {
        double total = 0;
        for (int i = 7 * first; i < 7 * (last + 1); ++i) {
            const double d = steps[i] * 180.0 / pi - meanDeg;
            total += d * d;
        }
        return total;
    }

    double steps[7 * 32];
};

// The mean phase step in degrees of the 112 steps of the even (parity 0) or odd (parity 1)
// groups of a group view.
inline double halfStepDeg(const iq::GroupView& x, int parity) {
    double steps[7 * 16];
    phaseSteps(x.data() + 8 * parity, 16, steps, 16);
    double sum = 0;
    for (double d : steps) sum += d;
    return sum / 112 * 180.0 / pi;
}

// Mean phase step in degrees of groups 0-15 (112 steps).
inline double firstHalfStepDeg(const ReportSteps& st) {
    return st.sum(0, 15) / 112 * 180.0 / pi;
}

// Mean phase step in degrees of groups 16, 17, 20-25, 28-31 (84 steps; groups 18, 19, 26 and
// 27 take no part), written in three weighted terms.
inline double secondHalfStepDeg(const ReportSteps& st) {
    return (st.sum(16, 17) / 14 / 6 + st.sum(20, 25) / 42 * 0.5 + st.sum(28, 31) / 28 / 3) * 180.0 /
           pi;
}

// Variance in degrees squared of the 112 phase steps of groups 0-15 about their mean.
inline double firstHalfSpread(const ReportSteps& st) {
    return st.spread(0, 15, firstHalfStepDeg(st)) / 112;
}

// Variance of the 84 phase steps of groups 16, 17, 20-25 and 28-31 about their mean.
inline double secondHalfSpread(const ReportSteps& st) {
    const double mu = secondHalfStepDeg(st);
    return (st.spread(16, 17, mu) + st.spread(20, 25, mu) + st.spread(28, 31, mu)) / 84;
}

// The magnitudes of both sweeps: element slots (a, b), reference slots (oA, oB) and
// amp = sqrt(a^2 + b^2).
struct SweepMagnitudes {
    double a = 0, b = 0, oA = 0, oB = 0, amp = 0;
};

inline SweepMagnitudes sweepMagnitudes(const iq::GroupView& x) {
    const GroupModuli moduli(x);
    SweepMagnitudes m;
    m.a = moduli.firstSweep(0);
    m.b = moduli.secondSweep(0);
    m.oA = moduli.firstSweep(1);
    m.oB = moduli.secondSweep(1);
    m.amp = std::sqrt(m.a * m.a + m.b * m.b);
    return m;
}

// Mean magnitudes of the even and odd groups (128 samples each), checked: throws "zero rssi!"
// when either is zero and "freq error" when the mean phase step in degrees of the stronger
// half (the even groups on a tie) lies outside -26 to -19. Defined with calcRssi.
struct HalfLevels {
    double pe = 0;
    double po = 0;
};
HalfLevels halfLevels(const unsigned char* report);

// ---- normalised snapshots

// Slots of the two sweeps: all eight elements of the first, elements 0, 2, 3, 4, 6, 7 of the
// second.
constexpr std::array<int, 8> kFirstSweepSlots{0, 1, 2, 3, 4, 5, 6, 7};
constexpr std::array<int, 6> kSecondSweepSlots = kCircleSubset;

template <int N>
using Snapshots = Eigen::Matrix<cd, N, 8>;

// a / b for report samples. With whole-number parts a conj(b) and |b|^2 are exact, so the
// quotient is correctly rounded; a zero divisor goes to the standard complex division, which
// gives the infinite or undefined values the subspace step then refuses.
inline cd sampleRatio(cd a, cd b) {
    const double n = b.real() * b.real() + b.imag() * b.imag();
    if (n == 0) return a / b;
    return cd((a.real() * b.real() + a.imag() * b.imag()) / n,
              (a.imag() * b.real() - a.real() * b.imag()) / n);
}

// sampleRatio(a[s], b[s]) for the 8 samples of a slot into out: the same values, four at a time
// where the processor has AVX2.
void slotRatios(const cd* a, const cd* b, cd* out);

// M(i, s) = X(16r + 2k, s) / X(16r + 2k + 1, s) for k = slots[i]: each element slot divided,
// sample by sample, by the reference slot that follows it.
template <int N>
Snapshots<N> snapshots(const iq::GroupView& x, int sweep, const std::array<int, N>& slots) {
    Snapshots<N> m;
    cd row[8];
    for (int i = 0; i < N; ++i) {
        const int g = 16 * sweep + 2 * slots[static_cast<std::size_t>(i)];
        slotRatios(&x(g, 0), &x(g + 1, 0), row);
        for (int s = 0; s < 8; ++s) m(i, s) = row[s];
    }
    return m;
}

// ---- noise subspace and spectrum value
//
// One source is assumed: the noise subspace is every eigenvector of R = 0.125 M M^H but the
// one of the largest eigenvalue, and the spectrum value of a steering vector v is
// P = 1 / sqrt(sum over the noise eigenvectors u of |u^H v|^2).

// Longest run of neighbouring columns one scan call evaluates.
constexpr int kMaxRun = 16;

// For the steering vectors v in columns first .. first + count - 1 (count <= kMaxRun) of row
// `row` of `table` and the unit principal eigenvector e = er + j ei (N = table.elements()
// entries, 6 or 8): the noise part d = |v|^2 - |e^H v|^2, or with `spectrum` the spectrum
// value 1 / sqrt(d), written to out. Vectorised across the columns; uses AVX2 and FMA when the
// processor has them.
void principalScan(const double* er, const double* ei, const SteeringTable& table, int row,
                   int first, int count, double* out, bool spectrum);

// principalScan of the same columns of two rows, rowA into outA and rowB into outB, with the
// same values to the last bit. Where the processor has AVX-512 the two rows run side by side,
// so that the chains of multiply-adds of one row no longer wait for each other.
void principalScanPair(const double* er, const double* ei, const SteeringTable& table, int rowA,
                       int rowB, int first, int count, double* outA, double* outB, bool spectrum);

// Default method. R is Hermitian, so its eigenvectors are orthonormal and the noise part of v
// is what remains after removing its component along the principal eigenvector e:
// sum |u^H v|^2 = |v|^2 - |e^H v|^2. One dot product per direction instead of N - 1.
//
// e is found by power iteration from R's strongest column, which converges in a few steps
// when the signal stands out of the noise; when it does not converge to full precision
// quickly, the Hermitian eigen-solver gives e instead.
template <int N>
class PrincipalSubspace {
  public:
    // False when the decomposition fails (R holds values that are not finite).
    bool compute(const Eigen::Matrix<cd, N, N>& r) {
        if (!r.allFinite()) return false;
        Vec e;
        if (!powerIteration(r, e)) {
            Eigen::SelfAdjointEigenSolver<Eigen::Matrix<cd, N, N>> es(r,
                                                                      Eigen::ComputeEigenvectors);
            if (es.info() != Eigen::Success) return false;
            e = es.eigenvectors().col(N - 1);  // eigenvalues ascend
        }
        for (int m = 0; m < N; ++m) {
            er[m] = e(m).real();
            ei[m] = e(m).imag();
        }
        return true;
    }

    // Noise parts (spectrum false) or spectrum values (true) of a run of columns of one row.
    void scan(const SteeringTable& t, int row, int first, int count, double* out,
              bool spectrum) const {
        principalScan(er, ei, t, row, first, count, out, spectrum);
    }
    void scanPair(const SteeringTable& t, int rowA, int rowB, int first, int count, double* outA,
                  double* outB, bool spectrum) const {
        principalScanPair(er, ei, t, rowA, rowB, first, count, outA, outB, spectrum);
    }

  private:
    using Vec = Eigen::Matrix<cd, N, 1>;

    // Unit principal eigenvector of r into e; false when the iteration has not settled to
    // rounding level within its step budget (eigenvalues too close) or r is zero.
    static bool powerIteration(const Eigen::Matrix<cd, N, N>& r, Vec& e) {
        int best = 0;
        for (int m = 1; m < N; ++m)
            if (r(m, m).real() > r(best, best).real()) best = m;
        if (!(r(best, best).real() > 0)) return false;
        Vec x = r.col(best).normalized();
        for (int step = 0; step < 64; ++step) {
            Vec y = r * x;
            const double norm = y.norm();
            if (!(norm > 0)) return false;
            y /= norm;
            const cd c = x.dot(y);  // x^H y
            const double ac = std::abs(c);
            if (!(ac > 0)) return false;
            const double change = (y - x * (c / ac)).squaredNorm();
            x = y;
            if (change < 1e-30) {
                e = x;
                return true;
            }
        }
        return false;
    }

    double er[N] = {};
    double ei[N] = {};
};

// Reference method: the general complex eigen-solver (eigenvalues by ascending modulus) and the
// N - 1 noise eigenvectors multiplied out.
template <int N>
class GeneralSubspace {
  public:
    bool compute(const Eigen::Matrix<cd, N, N>& r) {
        Eigen::ComplexEigenSolver<Eigen::Matrix<cd, N, N>> es(r, true);
        if (es.info() != Eigen::Success) return false;
        u = es.eigenvectors().template leftCols<N - 1>();
        return true;
    }

    void scan(const SteeringTable& t, int row, int first, int count, double* out,
              bool spectrum) const {
        for (int j = 0; j < count; ++j) {
            Eigen::Matrix<cd, N, 1> v;
            for (int m = 0; m < N; ++m) v(m) = t.value(row, first + j, m);
            const double d = (u.adjoint() * v).squaredNorm();
            out[j] = spectrum ? 1.0 / std::sqrt(d) : d;
        }
    }
    void scanPair(const SteeringTable& t, int rowA, int rowB, int first, int count, double* outA,
                  double* outB, bool spectrum) const {
        scan(t, rowA, first, count, outA, spectrum);
        scan(t, rowB, first, count, outB, spectrum);
    }

  private:
    Eigen::Matrix<cd, N, N - 1> u;
};

// ---- spectrum search of one candidate

// One candidate estimate: spectrum maximum, its grid direction (azimuth A, angle from the
// normal E, whole degrees), peak-to-mean ratio and peak count. A candidate that was not
// computed keeps these values.
struct Candidate {
    bool computed = false;
    double max = 0;
    int A = 0;
    int E = 0;
    double p2m = 0;
    int count = 1;
};

// The first of the coarse cells from..479 holding at least `level` (not a number never does), or
// 480 when none does. Four cells a compare where the processor has AVX2.
int nextCellAtLeast(const double* cells, int from, double level);

// Number of peaks: 2 when a coarse cell holds at least 0.85 of the maximum and lies more than
// 50 degrees away from the best direction (A, E); 1 otherwise.
inline int peakCount(const CoarseGrid& grid, const Candidate& c, const TrigTables& t) {
    const auto& tanT = t.tanTable;
    const auto& cosT = t.cosTable;
    const auto& sinT = t.sinTable;
    const double ux = tanT[static_cast<std::size_t>(c.E)] * cosT[static_cast<std::size_t>(c.A)];
    const double uy = tanT[static_cast<std::size_t>(c.E)] * sinT[static_cast<std::size_t>(c.A)];
    const double un = std::sqrt(ux * ux + uy * uy + 1.0);
    const double level = 0.85 * c.max;
    // The count only tells whether some cell qualifies, so the cells are visited in storage
    // order (azimuth-major, as the scan wrote them).
    const double* cells = grid.data();
    for (int i = nextCellAtLeast(cells, 0, level); i < CoarseGrid::kCells;
         i = nextCellAtLeast(cells, i + 1, level)) {
        const auto a =
            static_cast<std::size_t>(i / CoarseGrid::kElevations * CoarseGrid::kAzimuthStep);
        const auto e =
            static_cast<std::size_t>(i % CoarseGrid::kElevations * CoarseGrid::kElevationStep);
        const double wx = tanT[e] * cosT[a];
        const double wy = tanT[e] * sinT[a];
        const double wn = std::sqrt(wx * wx + wy * wy + 1.0);
        if ((ux * wx + uy * wy + 1.0) / (un * wn) < cosT[50]) return 2;
    }
    return 1;
}

// R = 0.125 M M^H, formed entry by entry (Hermitian: the lower triangle mirrors the upper).
template <int N>
Eigen::Matrix<cd, N, N> covariance(const Snapshots<N>& m) {
    Eigen::Matrix<cd, N, N> r;
    for (int i = 0; i < N; ++i)
        for (int k = i; k < N; ++k) {
            double re = 0, im = 0;
            for (int s = 0; s < 8; ++s) {
                const cd a = m(i, s), b = m(k, s);  // a * conj(b)
                re += a.real() * b.real() + a.imag() * b.imag();
                im += a.imag() * b.real() - a.real() * b.imag();
            }
            r(i, k) = cd(0.125 * re, 0.125 * im);
            r(k, i) = cd(0.125 * re, -0.125 * im);
        }
    return r;
}

// The best direction a search has found so far: spectrum value and grid cell (azimuth row,
// angle column, whole degrees).
struct Peak {
    double max = 0;
    int az = 0;
    int el = 0;
};

// Refines `peak` over the whole-degree window of azimuths az - before .. az + after - 1 (rows
// taken modulo 360, visited in that order) and angles e0 .. e1 - 1: a cell replaces the peak
// only when its value is strictly greater (the first maximum in scan order wins). The spectrum
// value 1 / sqrt(d) never grows with the noise part d, so a direction can only beat the maximum
// when its d is below the best one's: only those get the square root. (The bound is widened by
// far more than its rounding so it never skips a direction that could win; the winner itself
// is decided on the spectrum value as always.)
template <typename Subspace>
void fineSearch(const Subspace& sub, const SteeringTable& table, int before, int after, int e0,
                int e1, Peak& peak) {
    double p[2][kMaxRun];
    double dBest = peak.max > 0 ? 1.0 / (peak.max * peak.max) * (1 + 1e-9) : HUGE_VAL;
    const int first = peak.az - before, last = peak.az + after;
    // Rows are scanned two at a time (the last one alone when their number is odd) and visited
    // one after the other.
    for (int a = first; a < last; a += 2) {
        const int rows = std::min(2, last - a);
        const int rowA = (a + kCircleAzimuths) % kCircleAzimuths;
        const int rowB = (a + 1 + kCircleAzimuths) % kCircleAzimuths;
        if (rows == 2)
            sub.scanPair(table, rowA, rowB, e0, e1 - e0, p[0], p[1], false);
        else
            sub.scan(table, rowA, e0, e1 - e0, p[0], false);
        for (int k = 0; k < rows; ++k) {
            const int row = k == 0 ? rowA : rowB;
            for (int e = e0; e < e1; ++e) {
                const double d = p[k][e - e0];
                if (!(d < dBest)) continue;
                const double value = 1.0 / std::sqrt(d);
                if (value > peak.max) {
                    peak.max = value;
                    peak.az = row;
                    peak.el = e;
                    dBest = d;
                }
            }
        }
    }
}

// Subspace, spectrum search, peak-to-mean and peak count of one candidate from its snapshots
// M (N elements × 8 samples) over `table` (360 × 90 directions) and its coarse copy `coarse`
// (30 × 16). Writes the 480 coarse values into `grid`; throws std::runtime_error(`failure`)
// when the decomposition fails.
template <int N, typename Subspace>
Candidate searchCandidate(const Snapshots<N>& m, const SteeringTable& table,
                          const SteeringTable& coarse, CoarseGrid& grid, const TrigTables& trig,
                          const char* failure) {
    Subspace sub;
    if (!sub.compute(covariance<N>(m))) throw std::runtime_error(failure);

    Peak peak;
    double sum = 0;
    double p[2][kMaxRun];
    // Coarse grid: azimuths 0, 12, ..., 348 (outer), elevations 0, 5, ..., 75 (inner); rows
    // scanned two at a time, visited one after the other.
    static_assert(CoarseGrid::kAzimuths % 2 == 0, "coarse rows go in pairs");
    for (int i = 0; i < CoarseGrid::kAzimuths; i += 2) {
        sub.scanPair(coarse, i, i + 1, 0, CoarseGrid::kElevations, p[0], p[1], true);
        for (int k = 0; k < 2; ++k) {
            const int a = CoarseGrid::kAzimuthStep * (i + k);
            for (int j = 0; j < CoarseGrid::kElevations; ++j) {
                const int e = CoarseGrid::kElevationStep * j;
                const double v = p[k][j];
                grid.at(a, e) = v;
                if (e >= 20) sum += v;
                if (v > peak.max) {  // strictly greater: the first maximum in scan order wins
                    peak.max = v;
                    peak.az = a;
                    peak.el = e;
                }
            }
        }
    }
    // Fine grid around the coarse maximum, whole degrees, not stored; the azimuth window wraps
    // around 0/360, so that directions just below 360 degrees are found when the coarse
    // maximum lies at 0.
    fineSearch(sub, table, 12, 12, std::max(0, peak.el - 5), std::min(80, peak.el + 5), peak);
    Candidate c;
    c.computed = true;
    c.max = peak.max;
    c.A = peak.az;
    c.E = peak.el;
    c.p2m = c.max / (sum / CoarseGrid::kCells);
    c.count = peakCount(grid, c, trig);
    return c;
}

// searchCandidate with the subspace method chosen at run time.
template <int N>
Candidate searchCandidate(const Snapshots<N>& m, const SteeringTable& table,
                          const SteeringTable& coarse, CoarseGrid& grid, const TrigTables& trig,
                          SubspaceMethod method, const char* failure) {
    if (method == SubspaceMethod::general)
        return searchCandidate<N, GeneralSubspace<N>>(m, table, coarse, grid, trig, failure);
    return searchCandidate<N, PrincipalSubspace<N>>(m, table, coarse, grid, trig, failure);
}

// The two candidates of the circular family, one per sweep; a sweep is searched only when its
// flag is set (the other keeps a candidate that was not computed). The first sweep's coarse
// spectrum goes to grids.spectrumA, the second's to grids.spectrumB.
struct SweepCandidates {
    Candidate first;
    Candidate second;
};
SweepCandidates searchSweeps(const iq::GroupView& x, const CircleTables& tables,
                             const TrigTables& trig, SpectrumGrids& grids, SubspaceMethod method,
                             bool searchFirst, bool searchSecond);

// What the choice between two candidates compares: the mean magnitude of the element slots and
// of the reference slots, and the peak-to-mean ratio.
struct Strengths {
    double element = 0;
    double reference = 0;
    double p2m = 0;
};

// True when the second candidate is taken: the only good one, or, when both are good, by the
// first rule that applies (clearly stronger in both magnitudes; clearly higher peak-to-mean
// ratio; the larger product of the three).
bool chooseSecond(bool good1, bool good2, const Strengths& first, const Strengths& second);

// The weight of a peak-to-mean ratio: 1 above `full`, falling linearly to 0 at minPeak2Mean;
// throws "packet discard  --finnal_peak2mean too small" (two blanks) at or below minPeak2Mean.
double peakWeight(double p2m, double minPeak2Mean, double full);

// (theta, phi, rssi = amp, weight) of the chosen candidate: phi from E (halved up to 7, x 1.15
// from 51), weight from the peak-to-mean ratio (1 above 4; refused with "packet discard
// --finnal_peak2mean too small" at or below minPeak2Mean), reduced at the edges of the field of
// view (phi capped at 72), theta = (180 - A) mod 360.
ThetaPhiRssi circleResult(const Candidate& c, double amp, double minPeak2Mean);

// (theta, phi, 0, weight) of the third kind's chosen pass: weight as circleResult, angle from
// the normal halved (truncated) below 8 and capped at 61 with the weight x 0.3 beyond it;
// the strength is filled in by the caller.
ThetaPhiRssi kiteResult(const Candidate& c, double minPeak2Mean);

// theta of an array-frame azimuth (degrees, 0 to below 360): (180 - azimuth) mod 360.
inline double thetaOf(double azimuth) {
    return azimuth <= 180 ? 180.0 - azimuth : 540.0 - azimuth;
}

// ---- the pipelines of the circular family (see Algorithm for what they return and refuse)

ThetaPhiRssi circularEstimate(const unsigned char* report, const CircleTables& tables,
                              const TrigTables& trig, const EstimatorSettings& settings,
                              SpectrumGrids& grids, SubspaceMethod method);
ThetaPhiRssi kiteEstimate(const unsigned char* report, const CircleTables& tables,
                          const TrigTables& trig, const EstimatorSettings& settings,
                          SpectrumGrids& grids, SubspaceMethod method);
// (theta, phi, rssi, log) of the logged estimation.
std::tuple<double, double, double, std::string> loggedEstimate(const unsigned char* report,
                                                               const CircleTables& tables,
                                                               SubspaceMethod method);
// Signal strength in dB with reference strength rssiA (Algorithm::calcRssi).
double signalStrength(const unsigned char* report, double rssiA);

}  // namespace detail
}  // namespace dfe
