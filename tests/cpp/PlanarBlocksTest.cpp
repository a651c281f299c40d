// Building blocks of the planar estimators that need no steering table: reference insertion,
// smoothed covariance, source number, noise subspace, result mapping and the planar strength.
#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "LiteralSourceNumber.h"
#include "angles/planar/PlanarDetail.h"
#include "core/Algorithm.h"
#include "report/CalcFuncs.h"
#include "simulation/PlanarCases.h"
#include "simulation/ReportGenerator.h"

namespace dfe {
namespace {

using synth::PlanarSpec;
using synth::ReportGenerator;

// An engine without gateways: the building blocks touch no engine field.
const Algorithm& blocks() {
    static const Algorithm engine({}, 1.2f);
    return engine;
}

// Reference groups whose sample s is `first`(s) turned by `turnDeg` once per group.
iq::ReferenceGroups turningReferences(double turnDeg) {
    iq::ReferenceGroups b;
    for (int m = 0; m < 16; ++m)
        for (int s = 0; s < 4; ++s)
            b(m, s) = std::polar(100.0 + 10 * s, 0.3 * s + turnDeg / 180 * M_PI * (m % 8));
    return b;
}

iq::ArrayGroups numberedArray() {
    iq::ArrayGroups a;
    for (int i = 0; i < 48; ++i)
        for (int s = 0; s < 4; ++s) a(i, s) = cd(i, s);
    return a;
}

TEST(InsertRef2Matrix, ConstantReferencesGiveAlternatingSignsAndArrayRowsInEvenRows) {
    iq::ReferenceGroups b;
    for (int m = 0; m < 16; ++m)
        for (int s = 0; s < 4; ++s) b(m, s) = cd(70 + m, -3 * s);
    // Every reference group equal to the first one of its polarisation: zero phase rate.
    for (int m = 0; m < 16; ++m) b.row(m) = b.row(m < 8 ? 0 : 8);
    const iq::ArrayGroups a = numberedArray();
    RefMatrix r;
    blocks().insertRef2Matrix(a, b, r);
    for (int i = 0; i < 24; ++i)
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(r(2 * i, c), a(i, c));
            EXPECT_EQ(r(2 * i, 4 + c), a(24 + i, c));
        }
    for (int p = 0; p < 2; ++p)
        for (int k = 0; k < 8; ++k)
            for (int s = 0; s < 4; ++s) {
                const cd ref = b(8 * p + k, s);
                EXPECT_EQ(r(6 * k + 5, 4 * p + s), -ref);
                EXPECT_EQ(r(6 * k + 3, 4 * p + s), ref);
                EXPECT_EQ(r(6 * k + 1, 4 * p + s), -ref);
            }
}

TEST(InsertRef2Matrix, AMinus90DegreeTurnPerGroupGivesARateOfPiOver8) {
    const iq::ReferenceGroups b = turningReferences(-90);
    RefMatrix r;
    blocks().insertRef2Matrix(numberedArray(), b, r);
    const cd phi = std::polar(1.0, M_PI / 8);
    for (int p = 0; p < 2; ++p)
        for (int k = 0; k < 8; ++k)  // k = 0 takes the mean of the seven measured rates
            for (int s = 0; s < 4; ++s) {
                const cd ref = b(8 * p + k, s);
                EXPECT_LT(std::abs(r(6 * k + 5, 4 * p + s) - (-ref * phi)), 1e-9);
                EXPECT_LT(std::abs(r(6 * k + 3, 4 * p + s) - ref * phi * phi), 1e-9);
                EXPECT_LT(std::abs(r(6 * k + 1, 4 * p + s) - (-ref * phi * phi * phi)), 1e-9);
            }
}

TEST(InsertRef2Matrix, RateStaysWithinAQuarterTurnForAnyInput) {
    ReportGenerator gen(11);
    for (int trial = 0; trial < 200; ++trial) {
        iq::ReferenceGroups b;
        for (int m = 0; m < 16; ++m)
            for (int s = 0; s < 4; ++s) b(m, s) = cd(gen.gaussian(), gen.gaussian());
        RefMatrix r;
        blocks().insertRef2Matrix(numberedArray(), b, r);
        for (int p = 0; p < 2; ++p)
            for (int k = 0; k < 8; ++k) {
                const double theta = std::arg(r(6 * k + 5, 4 * p) / -b(8 * p + k, 0));
                EXPECT_LE(std::abs(theta), M_PI / 4 + 1e-12);
            }
    }
}

TEST(InsertRef2Matrix, ZeroReferencesGiveZeroEstimates) {
    RefMatrix r;
    blocks().insertRef2Matrix(numberedArray(), iq::ReferenceGroups::Zero(), r);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(r.row(2 * i + 1).norm(), 0.0);
}

// The library's complex division, on operands the compiler cannot see.
cd libraryQuotient(cd x, cd y) {
    volatile double parts[4] = {x.real(), x.imag(), y.real(), y.imag()};
    return cd(parts[0], parts[1]) / cd(parts[2], parts[3]);
}

bool sameBits(cd x, cd y) {
    return std::memcmp(&x, &y, sizeof x) == 0;
}

TEST(NormalisedSnapshots, QuotientIsTheLibrarysDivisionBitForBit) {
    // Parts at the edges of every branch: zeros, subnormals, the thresholds of the scalings,
    // the largest doubles, infinities and NaN, with either sign.
    const double inf = HUGE_VAL, nan = std::nan("");
    std::vector<double> edges = {0.0,
                                 1.0,
                                 3.0,
                                 1e-300,
                                 4.9e-324,
                                 2.2250738585072014e-308,
                                 2.220446049250313e-16,
                                 1.1e-16,
                                 8.98846567431158e307,
                                 4e307,
                                 1.7976931348623157e308,
                                 1e-160,
                                 1e160,
                                 inf,
                                 nan};
    const std::size_t n = edges.size();
    for (std::size_t i = 0; i < n; ++i) edges.push_back(-edges[i]);
    for (double a : edges)
        for (double b : edges)
            for (double c : edges)
                for (double d : edges) {
                    const cd x(a, b), y(c, d);
                    const cd mine = detail::quotient(x, y);
                    const cd theirs = libraryQuotient(x, y);
                    // NaN results are compared as NaN: the library's own sign bits of a NaN
                    // are not part of any result.
                    if (std::isnan(theirs.real()) || std::isnan(theirs.imag())) {
                        EXPECT_EQ(std::isnan(mine.real()), std::isnan(theirs.real()));
                        EXPECT_EQ(std::isnan(mine.imag()), std::isnan(theirs.imag()));
                    } else if (!sameBits(mine, theirs)) {
                        ADD_FAILURE() << "(" << a << ", " << b << ") / (" << c << ", " << d << ")";
                    }
                }
    // Random operands over the whole range of exponents, and over the magnitudes of samples.
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> mantissa(-1, 1);
    std::uniform_int_distribution<int> exponent(-1074, 1023), sampleExponent(-20, 20);
    for (int k = 0; k < 400000; ++k) {
        auto& e = k % 2 == 0 ? exponent : sampleExponent;
        cd x(std::ldexp(mantissa(rng), e(rng)), std::ldexp(mantissa(rng), e(rng)));
        cd y(std::ldexp(mantissa(rng), e(rng)), std::ldexp(mantissa(rng), e(rng)));
        if (k % 7 == 0) y = cd(y.real(), std::copysign(std::abs(y.real()), y.imag()));
        const cd mine = detail::quotient(x, y);
        const cd theirs = libraryQuotient(x, y);
        if (!sameBits(mine, theirs))
            ADD_FAILURE() << std::hexfloat << x << " / " << y << ": " << mine << " vs " << theirs;
    }
}

// Rows whose neighbouring samples turn by stepDeg(row, pair) degrees (the engine's pi).
template <typename Step>
RefMatrix turningRows(Step stepDeg) {
    RefMatrix r;
    for (int i = 0; i < 48; ++i)
        for (int c0 : {0, 4}) {
            double phase = 0.1 * i;
            for (int s = 0; s < 4; ++s) {
                r(i, c0 + s) = std::polar(50.0 + i, phase);
                phase -= stepDeg(i, s) * pi / 180;
            }
        }
    return r;
}

TEST(PlanarCarrier, WindowIsTheExactMeanStepsWindow) {
    std::vector<RefMatrix> cases;
    // Tones at and around both edges, within the margin, across it and far outside.
    for (double edge : {iq::kCarrierStepLow, iq::kCarrierStepHigh})
        for (double d : {0.0, 1e-13, 1e-10, 1e-7, 9e-7, 2e-6, 1e-3, 0.5})
            for (double sign : {-1.0, 1.0})
                cases.push_back(turningRows([&](int, int) { return edge + sign * d; }));
    // Steps scattered around random means, wrapping past 180 degrees too; silence.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> mean(-200, 200), spread(0, 60), unit(-1, 1);
    for (int k = 0; k < 4000; ++k) {
        const double m = k % 2 == 0 ? mean(rng) : -22.5 + 5 * unit(rng);
        const double w = spread(rng);
        cases.push_back(turningRows([&](int, int) { return m + w * unit(rng); }));
    }
    cases.push_back(RefMatrix::Zero());
    int inWindow = 0;
    for (const RefMatrix& r : cases)
        for (int c0 : {0, 4}) {
            const bool exact = iq::inCarrierWindow(detail::planarStepDeg(r, c0));
            inWindow += exact;
            for (const InstructionSet set : availableInstructionSets()) {
                const ScopedInstructionSet use(set);
                EXPECT_EQ(detail::planarCarrierInWindow(r, c0), exact) << instructionSetName(set);
            }
        }
    // Both outcomes are well represented.
    EXPECT_GT(inWindow, 1000);
    EXPECT_LT(inWindow, 7000);
}

TEST(MakeR, IdenticalRowsGiveAQuarterOfTheRowsSquaredNormEverywhere) {
    SnapshotMatrix n;
    const cd v[4] = {cd(1, 2), cd(-3, 0.5), cd(0, -1), cd(2, 2)};
    for (int i = 0; i < 24; ++i)
        for (int s = 0; s < 4; ++s) n(i, s) = v[s];
    double norm2 = 0;
    for (const cd& z : v) norm2 += std::norm(z);
    const PlanarCovariance rs = blocks().makeR(n);
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 12; ++j) EXPECT_LT(std::abs(rs(i, j) - norm2 / 4), 1e-12);
}

TEST(MakeR, AChannelEntersThroughEverySubArrayThatHoldsItsPort) {
    // Only port 35's row (switchOrder 0) carries signal. Port 35 is entry 10 of antgroup1 and
    // entry 9 of antgroup2 and belongs to neither antgroup3 nor antgroup4.
    SnapshotMatrix n = SnapshotMatrix::Zero();
    n.row(switchOrder[35]) << cd(1, 1), cd(2, 0), cd(0, -1), cd(1, 0);
    const double norm2 = n.row(switchOrder[35]).squaredNorm();
    const PlanarCovariance rs = blocks().makeR(n);
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 12; ++j) {
            const double want = (i == j && (i == 10 || i == 9)) ? norm2 / 16 : 0.0;
            EXPECT_NEAR(std::abs(rs(i, j)), want, 1e-12) << i << "," << j;
        }
}

// The covariance as the matrix products of the smoothing write it, which the engine's loops
// must reproduce bit for bit.
PlanarCovariance covarianceByProducts(const SnapshotMatrix& n) {
    PlanarCovariance rs = PlanarCovariance::Zero();
    for (const auto* group : {&antgroup1, &antgroup2, &antgroup3, &antgroup4}) {
        Eigen::Matrix<cd, 12, 4> sg;
        for (int i = 0; i < 12; ++i) sg.row(i) = n.row(switchOrder[(*group)[i]]);
        rs.noalias() += (0.25 * sg) * sg.adjoint();
    }
    return 0.25 * rs;
}

TEST(MakeR, IsTheMatrixProductsBitForBit) {
    // Random entries over a wide range of exponents, with exact zeros of both signs.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::uniform_int_distribution<int> exponent(-40, 40), pick(0, 9);
    auto entry = [&](int kind) {
        double x = unit(rng);
        if (kind == 1) x = std::ldexp(x, exponent(rng));
        if (kind == 2 && pick(rng) < 3) x = pick(rng) < 5 ? 0.0 : -0.0;
        return x;
    };
    int differing = 0;
    for (int t = 0; t < 3000; ++t) {
        SnapshotMatrix n;
        for (int i = 0; i < 24; ++i)
            for (int s = 0; s < 4; ++s) n(i, s) = cd(entry(t % 3), entry(t % 3));
        const PlanarCovariance want = covarianceByProducts(n);
        const PlanarCovariance got = blocks().makeR(n);
        differing += std::memcmp(want.data(), got.data(), sizeof want) != 0;
    }
    EXPECT_EQ(differing, 0);
}

// Normalised snapshots of the odd ports of a generated report.
SnapshotMatrix snapshotsOf(const synth::Report& report, int c0 = 0) {
    const iq::PlanarView y = iq::planarView(report.data());
    RefMatrix r;
    detail::insertReferences(iq::arrayGroups(y), iq::referenceGroups(y), r);
    return detail::normalisedSnapshots(r, c0);
}

TEST(CalcSourceNum, CleanPlaneWaveNormalisesToItsSteeringVector) {
    ReportGenerator gen(3);
    const SnapshotMatrix n = snapshotsOf(gen.planar(PlanarSpec::uniform(33.3, 41.2, 2000)));
    for (int i = 0; i < 24; ++i) {
        const int port = antSwitchTab[static_cast<std::size_t>(i + (i / 3))];
        for (int s = 0; s < 4; ++s)
            EXPECT_LT(std::abs(n(i, s) - ReportGenerator::planarSteering(port, 33.3, 41.2)), 2e-3)
                << "row " << i;
    }
}

TEST(CalcSourceNum, StaysWithinOneTo23) {
    ReportGenerator gen(5);
    for (int trial = 0; trial < 300; ++trial) {
        SnapshotMatrix n;
        const double scale = std::pow(10.0, 4 * gen.uniform() - 2);
        for (int i = 0; i < 24; ++i)
            for (int s = 0; s < 4; ++s)
                n(i, s) = scale * cd(gen.gaussian(), gen.gaussian()) *
                          (trial % 3 == 0 ? 1.0 : gen.uniform());
        const int sources = blocks().calcSourceNum(n);
        EXPECT_GE(sources, 1);
        EXPECT_LE(sources, 23);
        if (trial % 10 == 0) {
            const int literal = test_support::literalSourceNumber(n);
            EXPECT_GE(literal, 1);
            EXPECT_LE(literal, 23);
        }
    }
}

TEST(CalcSourceNum, ZeroSnapshotsCountOneSourceAndUndefinedOnesAreRefused) {
    EXPECT_EQ(blocks().calcSourceNum(SnapshotMatrix::Zero()), 1);
    EXPECT_EQ(test_support::literalSourceNumber(SnapshotMatrix::Zero()), 1);
    SnapshotMatrix n = SnapshotMatrix::Ones();
    n(4, 2) = cd(std::nan(""), 0);
    try {
        blocks().calcSourceNum(n);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[calcSourceNum]zero IQ in UDP packet!");
    }
}

TEST(CalcSourceNum, DoesNotDependOnTheLastBitsOfTheSnapshots) {
    // The count follows a fixed eigenvector convention, so a perturbation at the level of
    // rounding changes it only where a disc sits on its threshold.
    ReportGenerator gen(17);
    int same = 0;
    const int trials = 300;
    for (int t = 0; t < trials; ++t) {
        const double az = 360 * gen.uniform(), el = 70 * gen.uniform();
        const SnapshotMatrix n = snapshotsOf(gen.planar(PlanarSpec::uniform(az, el, 800, 40)));
        SnapshotMatrix m = n;
        for (int i = 0; i < 24; ++i)
            for (int s = 0; s < 4; ++s) m(i, s) *= 1 + 1e-15 * gen.gaussian();
        same += blocks().calcSourceNum(n) == blocks().calcSourceNum(m);
    }
    EXPECT_GE(same, trials - 3);
}

// The engine's eigenvectors of the leading 23 x 23 block, built the long way: the null space
// as the last 19 columns of the Householder QR of N's first 23 rows, then the range
// eigenvectors in ascending order, each with its largest-modulus entry real and positive.
test_support::LiteralMatrix23 engineEigenvectors(const SnapshotMatrix& n) {
    const Eigen::Matrix<cd, 23, 4> lead = n.topRows<23>();
    const Eigen::HouseholderQR<Eigen::Matrix<cd, 23, 4>> qr(lead);
    const test_support::LiteralMatrix23 q = qr.householderQ();
    const Eigen::Matrix4cd r1 = qr.matrixQR().topRows<4>().triangularView<Eigen::Upper>();
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4cd> range(0.25 * r1 * r1.adjoint());
    test_support::LiteralMatrix23 u;
    u.leftCols<19>() = q.rightCols<19>();
    u.rightCols<4>() = q.leftCols<4>() * range.eigenvectors();
    for (int k = 19; k < 23; ++k) {
        Eigen::Index top = 0;
        u.col(k).cwiseAbs2().maxCoeff(&top);
        const double m = std::abs(u(top, k));
        if (m > 0) u.col(k) *= std::conj(u(top, k)) / m;
    }
    return u;
}

// Calls `check` with the finite snapshots of both polarisations of 150 random reports drawn
// from `seed`; returns how many it was called with.
template <typename Check>
int forRandomSnapshots(uint64_t seed, Check&& check) {
    ReportGenerator gen(seed);
    int sets = 0;
    for (int t = 0; t < 150; ++t) {
        const synth::Report r = synth::randomPlanarReport(gen);
        for (int c0 : {0, 4}) {
            const SnapshotMatrix n = snapshotsOf(r, c0);
            if (!n.allFinite()) continue;
            ++sets;
            check(n);
        }
    }
    return sets;
}

TEST(CalcSourceNum, IsTheWrittenPassesInTheEngineEigenvectors) {
    // The engine runs the 24 passes in factored form on N; multiplied out as written with the
    // same eigenvectors they give the same count, except where a disc sits on its threshold.
    int same = 0;
    const int sets = forRandomSnapshots(41, [&](const SnapshotMatrix& n) {
        same += detail::sourceNumber(n) == test_support::literalPasses(n, engineEigenvectors(n));
    });
    EXPECT_GE(same, sets - 2);
    EXPECT_GT(sets, 250);
}

TEST(CalcSourceNum, TheFirstPassIsTheWrittenFirstPassInAnyEigenvectors) {
    // The engine reads the first pass off the factored leading block; multiplied out as
    // written with the general eigen-solver's eigenvectors it gives the same count, 1-4, and
    // an engine built for it counts so.
    const Algorithm firstPass({}, 1.2f, TagLifetime{}, PlanarSourceCount::firstPass);
    int same = 0;
    const int sets = forRandomSnapshots(43, [&](const SnapshotMatrix& n) {
        const int count = detail::firstPassSourceNumber(n);
        EXPECT_GE(count, 1);
        EXPECT_LE(count, 4);
        EXPECT_EQ(firstPass.calcSourceNum(n), count);
        same += count == test_support::firstPassSourceNumber(n);
    });
    EXPECT_GE(same, sets - 1);
    EXPECT_GT(sets, 250);
    EXPECT_EQ(detail::firstPassSourceNumber(SnapshotMatrix::Zero()), 1);
    SnapshotMatrix broken = SnapshotMatrix::Ones();
    broken(23, 1) = cd(0, std::nan(""));
    try {
        firstPass.calcSourceNum(broken);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[calcSourceNum]zero IQ in UDP packet!");
    }
}

// The Hermitian subspace holds Eigen's SelfAdjointEigenSolver eigenvectors bit for bit, in
// ascending order of |eigenvalue| (ties in their order): on covariances of reports, on matrices
// whose entries share one modulus (where the scale is decided among equals), on scales outside
// the quick range, on zero and diagonal ones, and on random ones whose scale is a hypot.
TEST(NoiseSubspace, HermitianVectorsAreTheSelfAdjointSolversBitForBit) {
    std::vector<PlanarCovariance> cases{PlanarCovariance::Zero(), PlanarCovariance::Identity()};
    ReportGenerator gen(47);
    for (int t = 0; t < 300; ++t) {
        const synth::Report r = synth::randomPlanarReport(gen);
        const SnapshotMatrix n = snapshotsOf(r, 4 * (t % 2));
        if (n.allFinite()) cases.push_back(blocks().makeR(n));
    }
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> sign(0, 1);
    for (int t = 0; t < 100; ++t) {
        PlanarCovariance m;
        for (int j = 0; j < 12; ++j)
            for (int i = j; i < 12; ++i) {
                const double re = sign(rng) ? 1.0 : -1.0, im = i == j      ? 0.0
                                                               : sign(rng) ? 1.0
                                                                           : -1.0;
                m(i, j) = cd(re, im);
                m(j, i) = std::conj(m(i, j));
            }
        cases.push_back(m);
        cases.push_back(m * 1e150);
        cases.push_back(m * 1e-150);
    }
    // Random ones whose largest entry lies off the diagonal, where the modulus is a hypot.
    std::uniform_real_distribution<double> unit(-1, 1);
    for (int t = 0; t < 300; ++t) {
        PlanarCovariance m;
        for (int j = 0; j < 12; ++j)
            for (int i = j; i < 12; ++i) {
                m(i, j) = i == j ? cd(0.1 * unit(rng), 0) : cd(unit(rng), unit(rng));
                m(j, i) = std::conj(m(i, j));
            }
        cases.push_back(m);
    }
    int differing = 0;
    for (std::size_t t = 0; t < cases.size(); ++t) {
        const PlanarCovariance& rs = cases[t];
        const int sources = 1 + static_cast<int>(t % 10);
        const Eigen::SelfAdjointEigenSolver<PlanarCovariance> es(rs);
        std::array<int, 12> order;
        for (int i = 0; i < 12; ++i) order[static_cast<std::size_t>(i)] = i;
        std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
            return std::abs(es.eigenvalues()(x)) < std::abs(es.eigenvalues()(y));
        });
        const auto sub = detail::noiseSubspace(rs, sources, SubspaceMethod::hermitian);
        const int first = sub.residual ? sub.noiseCount : 0;
        for (int k = 0; k < sub.count; ++k)
            for (int c = 0; c < 12; ++c) {
                const cd want = es.eigenvectors()(c, order[static_cast<std::size_t>(first + k)]);
                const double got[2] = {
                    sub.re[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)],
                    sub.im[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)]};
                differing += std::memcmp(&want, got, sizeof got) != 0;
            }
    }
    EXPECT_EQ(differing, 0);
}

TEST(NoiseSubspace, TwelveSourcesOrMoreLeaveNoNoiseVectorAndDiscardThePacket) {
    const PlanarCovariance rs = PlanarCovariance::Identity();
    for (int sources : {12, 13, 23}) {
        for (auto method : {SubspaceMethod::hermitian, SubspaceMethod::general}) {
            try {
                detail::noiseSubspace(rs, sources, method);
                FAIL() << "no throw for " << sources;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "packet discard");
            }
        }
    }
    EXPECT_EQ(detail::noiseSubspace(rs, 11, SubspaceMethod::hermitian).noiseCount, 1);
}

TEST(NoiseSubspace, BothMethodsGiveTheSameSpectrum) {
    ReportGenerator gen(23);
    for (int t = 0; t < 50; ++t) {
        const SnapshotMatrix n = snapshotsOf(
            gen.planar(PlanarSpec::uniform(360 * gen.uniform(), 60 * gen.uniform(), 1000, 30)));
        const PlanarCovariance rs = blocks().makeR(n);
        const int sources = 1 + t % 11;
        const auto fast = detail::noiseSubspace(rs, sources, SubspaceMethod::hermitian);
        const auto ref = detail::noiseSubspace(rs, sources, SubspaceMethod::general);
        for (int k = 0; k < 20; ++k) {
            // A table cell: real parts, then imaginary parts.
            double v[24];
            const double az = 360 * gen.uniform(), el = 80 * gen.uniform();
            for (int c = 0; c < 12; ++c) {
                const cd z =
                    ReportGenerator::planarSteering(antgroup1[static_cast<std::size_t>(c)], az, el);
                v[c] = z.real();
                v[12 + c] = z.imag();
            }
            const double want = ref.value(v);
            EXPECT_NEAR(fast.value(v), want, 1e-9 * want);
        }
    }
}

struct ResultCase {
    double az, el, p2m, alpha;
    double theta, phi, weight;
};

class PlanarResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(PlanarResult, MapsDirectionAndWeight) {
    const ResultCase& c = GetParam();
    const ThetaPhiRssi r = detail::planarResult(c.az, c.el, c.p2m, c.alpha, 2.0, 77.0);
    EXPECT_NEAR(std::get<0>(r), c.theta, 1e-9);
    EXPECT_NEAR(std::get<1>(r), c.phi, 1e-12);
    EXPECT_EQ(std::get<2>(r), 77.0);
    EXPECT_NEAR(std::get<3>(r), c.weight, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanarResult,
    ::testing::Values(ResultCase{180, 30, 6, 0.5, 0, 30, 1},          // Az 180 -> theta 0
                      ResultCase{180.1, 30, 6, 0.5, 359.9, 30, 1},    // just past 180 wraps
                      ResultCase{0, 30, 6, 0.5, 180, 30, 1},          //
                      ResultCase{359.9, 30, 6, 0.5, 180.1, 30, 1},    //
                      ResultCase{90, 62, 6, 0.5, 90, 61, 1},          // phi capped at 61
                      ResultCase{90, 61, 6, 0.5, 90, 61, 1},          //
                      ResultCase{90, 6.4, 6, 0.5, 90, 3.2, 1},        // halved at 7 or below
                      ResultCase{90, 7, 6, 0.5, 90, 3.5, 1},          //
                      ResultCase{90, 7.1, 6, 0.5, 90, 7.1, 1},        //
                      ResultCase{90, 30, 5, 0.5, 90, 30, 1},          // p2m 5: full by formula
                      ResultCase{90, 30, 2.5, 0.9, 90, 30, 0.15},     // alpha scales below 3
                      ResultCase{90, 30, 3, 0.9, 90, 30, 1.0 / 3}));  // but not at 3

TEST(PlanarResult, RatioEqualToTheMinimumIsRefused) {
    try {
        detail::planarResult(10, 10, 2.0, 1, 2.0, 1);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "packet discard  --finnal_peak2mean too small");
    }
}

// ---- calcRssiFromAoaPlane

std::string rssiError(const synth::Report& report) {
    try {
        CalcFuncs().calcRssiFromAoaPlane(report.data());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(CalcRssiFromAoaPlane, IsTheAmplitudeOfBothPolarisations) {
    ReportGenerator gen(1);
    // A clean tone: every array sample has modulus 1000 up to rounding to integers.
    const synth::Report r = gen.planar(PlanarSpec::uniform(120, 35, 1000));
    EXPECT_NEAR(CalcFuncs().calcRssiFromAoaPlane(r.data()), 1000 * std::sqrt(2.0), 1.0);
    PlanarSpec weakEven = PlanarSpec::uniform(120, 35, 1000);
    weakEven.polarisations[1].arrayGain = 0.5;
    EXPECT_NEAR(CalcFuncs().calcRssiFromAoaPlane(gen.planar(weakEven).data()),
                std::sqrt(1000.0 * 1000 + 500 * 500), 1.0);
}

TEST(CalcRssiFromAoaPlane, RefusesSilenceAndAWrongCarrier) {
    ReportGenerator gen(2);
    EXPECT_EQ(rssiError(synth::Report{}), "zero rssi!");
    EXPECT_EQ(rssiError(gen.planar(PlanarSpec::uniform(10, 20, 1000, 0, 0))), "freq error");
    EXPECT_EQ(rssiError(gen.planar(PlanarSpec::uniform(10, 20, 1000, 0, 30))), "freq error");
    // One polarisation in the window is enough; the other may be off.
    PlanarSpec mixed = PlanarSpec::uniform(10, 20, 1000);
    mixed.polarisations[1].sources[0].carrierStep = 30;
    EXPECT_EQ(rssiError(gen.planar(mixed)), "");
    // Silent array ports of one polarisation still leave an amplitude.
    PlanarSpec silentOdd = PlanarSpec::uniform(10, 20, 1000);
    silentOdd.polarisations[0].arrayGain = 0;
    EXPECT_NEAR(CalcFuncs().calcRssiFromAoaPlane(gen.planar(silentOdd).data()), 1000, 1.0);
}

TEST(CalcRssiFromAoaPlane, ReadsNothingBeyondTheSamples) {
    ReportGenerator gen(4);
    synth::Report r = gen.planar(PlanarSpec::uniform(200, 10, 900, 20));
    const double before = CalcFuncs().calcRssiFromAoaPlane(r.data());
    r[1024] = 0xAB;
    r[1025] = 0xCD;
    EXPECT_EQ(CalcFuncs().calcRssiFromAoaPlane(r.data()), before);
}

}  // namespace
}  // namespace dfe

namespace dfe {
namespace {

// Eight steering cells: four from the source direction (az, el) on, `step` degrees of azimuth
// apart (near the peak), and four at random directions.
struct TestCells {
    std::array<std::array<double, 24>, 8> cells;
    std::array<const double*, 8> ptr;

    TestCells(ReportGenerator& gen, double az, double el, double step) {
        for (std::size_t i = 0; i < 8; ++i) {
            const double a = i < 4 ? az + step * static_cast<double>(i) : 360 * gen.uniform();
            const double e = i < 4 ? el : 80 * gen.uniform();
            for (std::size_t c = 0; c < 12; ++c) {
                const cd z = ReportGenerator::planarSteering(antgroup1[c], a, e);
                cells[i][c] = z.real();
                cells[i][12 + c] = z.imag();
            }
            ptr[i] = cells[i].data();
        }
    }
};

// The vectorised kernels against the portable code that runs on processors without AVX2.
TEST(PlanarKernels, VectorisedAndPortableSpectrumAgree) {
    if (supportedInstructionSet() == InstructionSet::portable)
        GTEST_SKIP() << "this processor runs the portable kernel only";
    ReportGenerator gen(31);
    double worst = 0;
    for (int t = 0; t < 200; ++t) {
        const double az = 360 * gen.uniform(), el = 70 * gen.uniform();
        const SnapshotMatrix n = snapshotsOf(gen.planar(PlanarSpec::uniform(az, el, 900, 25)));
        const auto sub =
            detail::noiseSubspace(blocks().makeR(n), 1 + t % 11, SubspaceMethod::hermitian);
        const TestCells cells(gen, az, el, 0.3);
        const auto& ptr = cells.ptr;
        std::array<double, 8> fast, portable;
        const int count = 1 + t % 8;
        sub.values(ptr.data(), count, fast.data());
        {
            const ScopedInstructionSet use(InstructionSet::portable);
            sub.values(ptr.data(), count, portable.data());
        }
        for (int i = 0; i < count; ++i)
            worst = std::max(worst, std::abs(fast[static_cast<std::size_t>(i)] -
                                             portable[static_cast<std::size_t>(i)]) /
                                        portable[static_cast<std::size_t>(i)]);
    }
    EXPECT_LT(worst, 1e-11);
}

// The eight-lane kernel runs each lane as the four-lane one does: the same bits, for spectrum
// values and noise norms, through the signal or the noise eigenvectors, near a peak (where the
// residual is recomputed) and away from it, for every count of cells.
TEST(PlanarKernels, EightLaneAndFourLaneSpectrumGiveTheSameBits) {
    if (supportedInstructionSet() != InstructionSet::avx512)
        GTEST_SKIP() << "this processor has no AVX-512";
    ReportGenerator gen(41);
    int differing = 0;
    for (int t = 0; t < 2000; ++t) {
        const double az = 360 * gen.uniform(), el = 70 * gen.uniform();
        const SnapshotMatrix n = snapshotsOf(gen.planar(
            PlanarSpec::uniform(az, el, 100 + 2000 * gen.uniform(), 40 * gen.uniform())));
        const auto sub =
            detail::noiseSubspace(blocks().makeR(n), 1 + t % 11, SubspaceMethod::hermitian);
        const TestCells cells(gen, az, el, 0.01);
        const auto& ptr = cells.ptr;
        const int count = 1 + t % 8;
        for (bool spectrum : {true, false}) {
            std::array<double, 8> eight{}, four{};
            const ScopedInstructionSet wide(InstructionSet::avx512);
            if (spectrum)
                sub.values(ptr.data(), count, eight.data());
            else
                sub.noiseNorms(ptr.data(), count, eight.data());
            const ScopedInstructionSet use(InstructionSet::avx2);
            if (spectrum)
                sub.values(ptr.data(), count, four.data());
            else
                sub.noiseNorms(ptr.data(), count, four.data());
            differing += std::memcmp(eight.data(), four.data(), sizeof eight) != 0;
        }
    }
    EXPECT_EQ(differing, 0);
}

// Both polarisations counted together (in one AVX-512 register, or side by side with AVX2)
// give each one's own count, and refuse as the single count does.
TEST(CalcSourceNum, BothPolarisationsTogetherCountAsEachAlone) {
    ReportGenerator gen(43);
    int differing = 0;
    for (int t = 0; t < 1500; ++t) {
        const synth::Report r = synth::randomPlanarReport(gen);
        const SnapshotMatrix a = snapshotsOf(r, 0);
        const SnapshotMatrix b = snapshotsOf(t % 3 == 0 ? synth::randomPlanarReport(gen) : r, 4);
        if (!a.allFinite() || !b.allFinite()) continue;
        const std::array<int, 2> both = detail::sourceNumbers(a, b);
        differing += both[0] != detail::sourceNumber(a) || both[1] != detail::sourceNumber(b);
    }
    EXPECT_EQ(differing, 0);
    SnapshotMatrix undefined = SnapshotMatrix::Zero();
    undefined(3, 1) = cd(std::nan(""), 0);
    for (const auto& [a, b] : {std::pair{undefined, SnapshotMatrix::Zero().eval()},
                               std::pair{SnapshotMatrix::Zero().eval(), undefined}})
        EXPECT_THROW(detail::sourceNumbers(a, b), std::runtime_error);
}

TEST(PlanarKernels, VectorisedAndPortableSourceCountsAgree) {
    if (supportedInstructionSet() == InstructionSet::portable)
        GTEST_SKIP() << "this processor runs the portable kernel only";
    ReportGenerator gen(37);
    int same = 0;
    const int trials = 1000;
    for (int t = 0; t < trials; ++t) {
        const SnapshotMatrix n = snapshotsOf(
            gen.planar(PlanarSpec::uniform(360 * gen.uniform(), 80 * gen.uniform(),
                                           50 + 2000 * gen.uniform(), 300 * gen.uniform())));
        const int fast = detail::sourceNumber(n);
        const ScopedInstructionSet use(InstructionSet::portable);
        same += fast == detail::sourceNumber(n);
    }
    EXPECT_GE(same, trials - 2);
    RecordProperty("same", same);
}

}  // namespace
}  // namespace dfe
