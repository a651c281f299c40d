// The planar-array ("RV-TERN-X") estimators: reference insertion, smoothed covariance, source
// number, the angle pipeline calcAoaPlane and the strength extraction calcRssiFromAoaPlane.
#include <Eigen/Eigenvalues>
#include <Eigen/Householder>
#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Algorithm.h"
#include "CalcFuncs.h"
#include "PlanarDetail.h"

namespace dfe {
namespace detail {

namespace {

constexpr double kWindowLow = -26.0;   // degrees per sample
constexpr double kWindowHigh = -19.0;
constexpr double kMinMagnitude = 30.0;
constexpr double kMinPeak = 0.2;
constexpr double kMinConsistency = 0.3;
constexpr double kMinAlpha = 0.2;
constexpr double kFullWeightPeak2Mean = 5.0;
constexpr double kAlphaWeightPeak2Mean = 3.0;
constexpr double kMaxPhi = 61.0;

bool inWindow(double g) { return g >= kWindowLow && g <= kWindowHigh; }

using Matrix23 = Eigen::Matrix<cd, 23, 23>;
using Matrix24 = Eigen::Matrix<cd, 24, 24>;

// Multiplies column k of `u` by the phase that makes its largest-modulus entry (the first of
// equal ones) real and positive.
template <typename Derived>
void normalisePhases(Eigen::MatrixBase<Derived>& u) {
    for (Eigen::Index k = 0; k < u.cols(); ++k) {
        Eigen::Index top = 0;
        u.col(k).cwiseAbs2().maxCoeff(&top);
        const cd pivot = u(top, k);
        const double m = std::abs(pivot);
        if (m > 0) u.col(k) *= std::conj(pivot) / m;
    }
}

// Count of one pass from the last column of the transformed covariance: r_i = |C(i, 23)|,
// t = 0.7 mean(r); 1 plus the run of indices 21, 20, ... whose r_i exceeds t.
template <typename Column>
int discCount(const Column& last) {
    std::array<double, 23> r;
    double sum = 0;
    for (int i = 0; i < 23; ++i) {
        r[static_cast<std::size_t>(i)] = std::abs(last(i));
        sum += r[static_cast<std::size_t>(i)];
    }
    const double t = 0.7 * sum / 23;
    int count = 1;
    for (int i = 21; i >= 0 && r[static_cast<std::size_t>(i)] - t > 0; --i) ++count;
    return count;
}

int roundedMean(int total) { return static_cast<int>(std::floor(total / 24.0 + 0.5)); }

// Eigenpairs of a 12 x 12 covariance in ascending order of |lambda|, as column indices.
template <typename Values>
std::array<int, 12> ascendingByModulus(const Values& lambda) {
    std::array<int, 12> order;
    for (int i = 0; i < 12; ++i) order[static_cast<std::size_t>(i)] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](int x, int y) { return std::abs(lambda(x)) < std::abs(lambda(y)); });
    return order;
}

}  // namespace

void insertReferences(const iq::ArrayGroups& a, const iq::ReferenceGroups& b, RefMatrix& r) {
    for (int i = 0; i < 24; ++i)
        for (int c = 0; c < 4; ++c) {
            r(2 * i, c) = a(i, c);
            r(2 * i, 4 + c) = a(24 + i, c);
        }
    for (int p = 0; p < 2; ++p) {
        double rateSum = 0;
        for (int k = 7; k >= 0; --k) {
            const int m = 8 * p + k;
            double theta;
            if (k >= 1) {
                double args = 0;
                for (int s = 0; s < 4; ++s) args += std::arg(b(m - 1, s) * std::conj(b(m, s)));
                theta = 0.25 * 0.25 * args;
                rateSum += theta;
            } else {
                theta = rateSum / 7;
            }
            const cd phi(std::cos(theta), std::sin(theta));
            for (int s = 0; s < 4; ++s) {
                const int col = 4 * p + s;
                r(6 * k + 5, col) = -b(m, s) * phi;
                r(6 * k + 3, col) = -r(6 * k + 5, col) * phi;
                r(6 * k + 1, col) = -r(6 * k + 3, col) * phi;
            }
        }
    }
}

double planarStepDeg(const RefMatrix& r, int c0) {
    return iq::meanPhaseStepDeg(r.middleCols<4>(c0));
}

SnapshotMatrix normalisedSnapshots(const RefMatrix& r, int c0) {
    SnapshotMatrix n;
    for (int i = 0; i < 24; ++i)
        for (int s = 0; s < 4; ++s) n(i, s) = r(2 * i, c0 + s) / r(2 * i + 1, c0 + s);
    return n;
}

PlanarCovariance smoothedCovariance(const SnapshotMatrix& n) {
    const std::array<const std::array<int, 12>*, 4> groups{&antgroup1, &antgroup2, &antgroup3,
                                                           &antgroup4};
    PlanarCovariance rs = PlanarCovariance::Zero();
    for (const std::array<int, 12>* group : groups) {
        Eigen::Matrix<cd, 12, 4> sg;
        for (std::size_t i = 0; i < 12; ++i)
            sg.row(static_cast<Eigen::Index>(i)) =
                n.row(switchOrder[static_cast<std::size_t>((*group)[i])]);
        rs.noalias() += (0.25 * sg) * sg.adjoint();
    }
    return 0.25 * rs;
}

int sourceNumber(const SnapshotMatrix& n) {
    if (!n.allFinite()) throw std::runtime_error("[calcSourceNum]zero IQ in UDP packet!");
    // The leading block is B = N' N'^H / 4 with N' = rows 0-22 of N. With N' = Q R (Q unitary,
    // R upper triangular in its first 4 rows), B = Q1 (R1 R1^H / 4) Q1^H: the last 19 columns
    // of Q span B's null space, and Q1 W (W the eigenvectors of the 4 x 4 R1 R1^H / 4) are the
    // eigenvectors of its range.
    const Eigen::Matrix<cd, 23, 4> lead = n.topRows<23>();
    const Eigen::HouseholderQR<Eigen::Matrix<cd, 23, 4>> qr(lead);
    const Matrix23 q = qr.householderQ();
    const Eigen::Matrix4cd r1 = qr.matrixQR().topRows<4>().triangularView<Eigen::Upper>();
    const Eigen::Matrix4cd gram = 0.25 * r1 * r1.adjoint();
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4cd> range(gram);
    Matrix23 u;
    u.leftCols<19>() = q.rightCols<19>();
    u.rightCols<4>() = q.leftCols<4>() * range.eigenvectors();
    normalisePhases(u);
    const Matrix23 uh = u.adjoint();

    // Pass k transforms C by T_k = P^(k-1) T_1, T_1 = diag(U, 1), P the cyclic shift of rows.
    // C stays G G^H / 4 with G (24 x 4) = T_k^H G: the row shift of P^T, then U^H on rows
    // 0-22. Only C's last column is counted, so G is all a pass needs.
    SnapshotMatrix g = n;
    SnapshotMatrix shifted;
    int total = 0;
    for (int k = 0; k < 24; ++k) {
        for (int i = 0; i < 24; ++i) shifted.row(i) = g.row((i + 24 - k) % 24);
        g.topRows<23>().noalias() = uh * shifted.topRows<23>();
        g.row(23) = shifted.row(23);
        const Eigen::Matrix<cd, 24, 1> last = 0.25 * (g * g.row(23).adjoint());
        total += discCount(last);
    }
    return roundedMean(total);
}

int literalSourceNumber(const SnapshotMatrix& n) {
    Matrix24 c = 0.25 * n * n.adjoint();
    const Eigen::ComplexEigenSolver<Matrix23> es(c.topLeftCorner<23, 23>());
    if (es.info() != Eigen::Success)
        throw std::runtime_error("[calcSourceNum]zero IQ in UDP packet!");
    std::array<int, 23> order;
    for (int i = 0; i < 23; ++i) order[static_cast<std::size_t>(i)] = i;
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
        return std::abs(es.eigenvalues()(x)) < std::abs(es.eigenvalues()(y));
    });
    Matrix24 t = Matrix24::Zero();
    for (int i = 0; i < 23; ++i)
        t.topLeftCorner<23, 23>().col(i) = es.eigenvectors().col(order[static_cast<std::size_t>(i)]);
    t(23, 23) = 1;
    int total = 0;
    for (int k = 0; k < 24; ++k) {
        if (k > 0) {
            Matrix24 next;
            for (int i = 0; i < 23; ++i) next.row(i) = t.row(i + 1);
            next.row(23) = t.row(0);
            t = next;
        }
        c = (t.adjoint() * c * t).eval();
        total += discCount(c.col(23));
    }
    return roundedMean(total);
}

double PlanarSubspace::value(const cd* v) const {
    auto projection = [&](int first, int last) {
        double sum = 0;
        for (int k = first; k < last; ++k) {
            const auto& ur = re[static_cast<std::size_t>(k)];
            const auto& ui = im[static_cast<std::size_t>(k)];
            double yr = 0, yi = 0;
            for (std::size_t c = 0; c < 12; ++c) {
                yr += ur[c] * v[c].real() - ui[c] * v[c].imag();
                yi += ur[c] * v[c].imag() + ui[c] * v[c].real();
            }
            sum += yr * yr + yi * yi;
        }
        return sum;
    };
    double noise;
    if (useSignal) {
        double norm = 0;
        for (std::size_t c = 0; c < 12; ++c) norm += std::norm(v[c]);
        noise = norm - projection(noiseCount, 12);
        // Near a peak the difference cancels: take the noise vectors themselves there.
        if (noise < norm * 0x1p-10) noise = projection(0, noiseCount);
    } else {
        noise = projection(0, noiseCount);
    }
    return 1.0 / std::sqrt(noise);
}

PlanarSubspace noiseSubspace(const PlanarCovariance& rs, int sources, PlanarMethod method) {
    PlanarCovariance vectors;
    std::array<int, 12> order;
    if (method == PlanarMethod::hermitian) {
        const Eigen::SelfAdjointEigenSolver<PlanarCovariance> es(rs);
        if (es.info() != Eigen::Success) throw std::runtime_error("zero IQ in UDP packet!");
        order = ascendingByModulus(es.eigenvalues());
        vectors = es.eigenvectors();
    } else {
        const Eigen::ComplexEigenSolver<PlanarCovariance> es(rs);
        if (es.info() != Eigen::Success) throw std::runtime_error("zero IQ in UDP packet!");
        order = ascendingByModulus(es.eigenvalues());
        vectors = es.eigenvectors();
    }
    // No noise eigenvector is left for 12 sources or more.
    if (sources >= 12) throw std::runtime_error("packet discard");
    PlanarSubspace sub;
    sub.signalCount = sources;
    sub.noiseCount = 12 - sources;
    sub.useSignal = method == PlanarMethod::hermitian && sub.signalCount < sub.noiseCount;
    for (std::size_t k = 0; k < 12; ++k) {
        const auto col = vectors.col(order[k]);
        for (std::size_t c = 0; c < 12; ++c) {
            // Stored conjugated: y = u^H v = sum conj(u_c) v_c.
            sub.re[k][c] = col(static_cast<Eigen::Index>(c)).real();
            sub.im[k][c] = -col(static_cast<Eigen::Index>(c)).imag();
        }
    }
    return sub;
}

ThetaPhiRssi planarResult(double az, double el, double p2m, double alpha, double minPeak2Mean,
                          double amp) {
    const double phi = el > kMaxPhi ? kMaxPhi : el <= 7 ? el * 0.5 : el;
    double base;
    if (p2m > kFullWeightPeak2Mean)
        base = 1;
    else if (p2m <= minPeak2Mean)
        throw std::runtime_error("packet discard  --finnal_peak2mean too small");
    else
        base = (p2m - minPeak2Mean) / (kFullWeightPeak2Mean - minPeak2Mean);
    const double weight = p2m < kAlphaWeightPeak2Mean ? base * alpha : base;
    const double theta = 180 - az >= 0 ? 180 - az : 540 - az;
    return ThetaPhiRssi(theta, phi, amp, weight);
}

namespace {

// One polarisation's state through the pipeline.
struct PlanarCandidate {
    double magnitude = 0;  // a or b: mean magnitude of its array samples
    double reference = 0;  // refA or refB: mean magnitude of its reference samples
    double step = 0;       // gA or gB, degrees per sample
    PlanarSubspace subspace;
    double max = 0;        // spectrum maximum
    int l = 0;             // best direction: azimuth l/10, angle from the normal n/10 degrees
    int n = 0;
    double sum = 0;        // coarse values with an angle from the normal of 20 degrees or more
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

// Stages 2 and 3 around the coarse maximum: whole degrees +-12 by +-5, then tenths of a degree
// +-1 by +-1, the angle from the normal kept within 0-80 degrees. The azimuth windows wrap
// around 0/360, so that directions just below 360 degrees are found when the coarse maximum
// lies at 0.
void refine(PlanarCandidate& c, const PlaneTable& table) {
    const int az = c.l / 10;
    const int el = c.n / 10;
    for (int a = az - 12; a < az + 12; ++a) {
        const int wrapped = (a + 360) % 360;
        for (int e = std::max(0, el - 5); e < std::min(80, el + 5); ++e)
            c.offer(c.subspace.value(table.cell(10 * wrapped, 10 * e)), 10 * wrapped, 10 * e);
    }
    // The tenth-degree window is indexed by whole tenths, so that every cell of it is visited
    // once and the reported direction is the cell whose value won.
    const int l0 = c.l - 10;
    const int n0 = 10 * std::max(0, c.n / 10 - 1);
    const int nEnd = 10 * std::min(80, c.n / 10 + 1);
    for (int l = l0; l < l0 + 20; ++l) {
        const int wrapped = (l + 3600) % 3600;
        for (int n = n0; n < nEnd; ++n)
            c.offer(c.subspace.value(table.cell(wrapped, n)), wrapped, n);
    }
}

}  // namespace

ThetaPhiRssi planarEstimate(const unsigned char* report, const PlaneTable& table,
                            double minPeak2Mean, PlanarGrid* gridA, PlanarGrid* gridB,
                            PlanarMethod method) {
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
    ca.step = planarStepDeg(r, 0);
    cb.step = planarStepDeg(r, 4);
    if (!inWindow(ca.step) && !inWindow(cb.step)) throw std::runtime_error("freq error");

    // 4-5. Normalised snapshots, source number and noise subspace, A before B.
    for (int k = 0; k < 2; ++k) {
        const SnapshotMatrix n = normalisedSnapshots(r, 4 * k);
        const int sources = sourceNumber(n);
        cand[static_cast<std::size_t>(k)].subspace =
            noiseSubspace(smoothedCovariance(n), sources, method);
    }

    // 6. Spectrum search. The coarse grid is shared: each steering vector is read once for
    // both candidates.
    for (int az = 0; az <= 348; az += 12)
        for (int el = 0; el <= 75; el += 5) {
            const cd* v = table.cell(10 * az, 10 * el);
            const double pa = ca.subspace.value(v);
            const double pb = cb.subspace.value(v);
            if (gridA) (*gridA)[static_cast<std::size_t>(az)][static_cast<std::size_t>(el)] = pa;
            if (gridB) (*gridB)[static_cast<std::size_t>(az)][static_cast<std::size_t>(el)] = pb;
            if (el >= 20) {
                ca.sum += pa;
                cb.sum += pb;
            }
            ca.offer(pa, 10 * az, 10 * el);
            cb.offer(pb, 10 * az, 10 * el);
        }
    for (PlanarCandidate& c : cand) {
        refine(c, table);
        c.p2m = c.max / (c.sum / 480);
    }

    // 7. Acceptance.
    auto good = [&](const PlanarCandidate& c) {
        return !(kMinMagnitude >= c.magnitude || kMinMagnitude >= c.reference ||
                 kMinPeak >= c.max || !inWindow(c.step) || c.p2m < minPeak2Mean);
    };
    const bool goodA = good(ca);
    const bool goodB = good(cb);
    if (!goodA && !goodB) throw std::runtime_error("packet discard");

    // 8. Selection.
    bool chooseA;
    if (goodA != goodB) {
        chooseA = goodA;
    } else if (ca.magnitude >= 2 * cb.magnitude && ca.reference >= 2 * cb.reference) {
        chooseA = true;
    } else if (cb.magnitude >= 2 * ca.magnitude && cb.reference >= 2 * ca.reference) {
        chooseA = false;
    } else if (ca.p2m >= 1.2 * cb.p2m || ca.p2m - cb.p2m > 0.45) {
        chooseA = true;
    } else if (cb.p2m >= 1.2 * ca.p2m || cb.p2m - ca.p2m > 0.45) {
        chooseA = false;
    } else {
        chooseA = !(ca.reference * ca.magnitude * ca.p2m < cb.reference * cb.magnitude * cb.p2m);
    }
    const PlanarCandidate& chosen = chooseA ? ca : cb;

    // 9. Consistency: the spectrum at A's best direction, with B's subspace when A is chosen
    // and with A's own (giving max_A) when B is.
    const PlanarSubspace& check = chooseA ? cb.subspace : ca.subspace;
    const double q = check.value(table.cell(ca.l, ca.n));
    const double alpha = 1 - std::abs(chosen.max - q) / chosen.max;
    if (q < kMinConsistency || alpha < kMinAlpha)
        throw std::runtime_error("packet discard --alpha too small");

    // 10. Result.
    return planarResult(chosen.l / 10.0, chosen.n / 10.0, chosen.p2m, alpha, minPeak2Mean, amp);
}

}  // namespace detail

void Algorithm::insertRef2Matrix(const iq::ArrayGroups& a, const iq::ReferenceGroups& b,
                                 RefMatrix& r) const {
    detail::insertReferences(a, b, r);
}

PlanarCovariance Algorithm::makeR(const SnapshotMatrix& n) const {
    return detail::smoothedCovariance(n);
}

int Algorithm::calcSourceNum(SnapshotMatrix n) const { return detail::sourceNumber(n); }

ThetaPhiRssi Algorithm::calcAoaPlane(const unsigned char* report) const {
    return calcAoaPlane(report, nullptr, nullptr);
}

ThetaPhiRssi Algorithm::calcAoaPlane(const unsigned char* report, detail::PlanarGrid* gridA,
                                     detail::PlanarGrid* gridB, detail::PlanarMethod method) const {
    if (planeTable == nullptr)
        throw std::runtime_error("calcAoaPlane needs an RV-TERN-X gateway");
    return detail::planarEstimate(report, *planeTable, minPeak2Mean, gridA, gridB, method);
}

double CalcFuncs::calcRssiFromAoaPlane(const unsigned char* report) const {
    const iq::PlanarView y = iq::planarView(report);
    const iq::ArrayGroups a = iq::arrayGroups(y);
    const double ma = iq::meanMagnitude(a.topRows<24>());
    const double mb = iq::meanMagnitude(a.bottomRows<24>());
    const double amp = std::sqrt(ma * ma + mb * mb);
    if (amp == 0) throw std::runtime_error("zero rssi!");
    RefMatrix r;
    detail::insertReferences(a, iq::referenceGroups(y), r);
    const double g1 = detail::planarStepDeg(r, 0);
    const double g2 = detail::planarStepDeg(r, 4);
    if (!(g1 >= -26.0 && g1 <= -19.0) && !(g2 >= -26.0 && g2 <= -19.0))
        throw std::runtime_error("freq error");
    return amp;
}

}  // namespace dfe
