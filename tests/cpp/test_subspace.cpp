// The principal-eigenvector subspace: power iteration with its fallback against the Hermitian
// eigen-solver, on covariances with a known spread of eigenvalues.
#include <gtest/gtest.h>

#include <cmath>

#include "Algorithm.h"
#include "CircularDetail.h"
#include "ReportGenerator.h"

namespace dfe {
namespace {

using Mat = Eigen::Matrix<cd, 8, 8>;

// A Hermitian matrix Q diag(values) Q^H with a random unitary Q.
Mat withEigenvalues(const std::array<double, 8>& values, uint64_t seed) {
    synth::ReportGenerator gen(seed);
    Mat a;
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 8; ++k) a(i, k) = cd(gen.gaussian(), gen.gaussian());
    const Eigen::HouseholderQR<Mat> qr(a);
    const Mat q = qr.householderQ();
    Eigen::Matrix<double, 8, 1> d;
    for (int i = 0; i < 8; ++i) d(i) = values[static_cast<std::size_t>(i)];
    return q * d.asDiagonal() * q.adjoint();
}

class PrincipalSubspaceSpread : public ::testing::TestWithParam<double> {};

TEST_P(PrincipalSubspaceSpread, SpectrumMatchesTheHermitianSolver) {
    // Largest eigenvalue 1, the second `ratio`, the rest spread below it.
    const double ratio = GetParam();
    const std::array<double, 8> values{1e-6, 1e-5, 1e-4, 1e-3, 0.01 * ratio, 0.1 * ratio,
                                       ratio, 1.0};
    const Mat r = withEigenvalues(values, 77);
    detail::PrincipalSubspace<8> fast;
    ASSERT_TRUE(fast.compute(r));

    const Eigen::SelfAdjointEigenSolver<Mat> es(r);
    const Eigen::Matrix<cd, 8, 7> noise = es.eigenvectors().leftCols<7>();
    const Algorithm engine({Gateway("gw", "map", 0, 0, 3)}, 1.0f);
    const SteeringTable& t = engine.circleManifold->circleTables()->circleTable;
    double got[detail::kMaxRun];
    for (int a = 0; a < 360; a += 7) {
        fast.scan(t, a, 0, 16, got, true);
        for (int e = 0; e < 16; ++e) {
            Eigen::Matrix<cd, 8, 1> v;
            for (int m = 0; m < 8; ++m) v(m) = t.value(a, e, m);
            const double want = 1.0 / (noise.adjoint() * v).norm();
            EXPECT_NEAR(got[e] / want, 1, 1e-10) << "a " << a << " e " << e;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SecondEigenvalue, PrincipalSubspaceSpread,
                         ::testing::Values(1e-8, 0.1, 0.5, 0.9, 0.999));

TEST(PrincipalSubspace, RefusesValuesThatAreNotFinite) {
    Mat r = Mat::Identity();
    r(2, 3) = cd(std::nan(""), 0);
    detail::PrincipalSubspace<8> s;
    EXPECT_FALSE(s.compute(r));
    r(2, 3) = cd(HUGE_VAL, 0);
    EXPECT_FALSE(s.compute(r));
}

TEST(PrincipalSubspace, ZeroCovarianceGivesTheGeneralSolversSpectrum) {
    // Every eigenvalue 0: both methods leave the last basis vector out of the noise subspace.
    const Algorithm engine({Gateway("gw", "map", 0, 0, 3)}, 1.0f);
    const SteeringTable& t = engine.circleManifold->circleTables()->circleTable;
    detail::PrincipalSubspace<8> fast;
    detail::GeneralSubspace<8> ref;
    ASSERT_TRUE(fast.compute(Mat::Zero()));
    ASSERT_TRUE(ref.compute(Mat::Zero()));
    double a[detail::kMaxRun], b[detail::kMaxRun];
    fast.scan(t, 40, 0, 16, a, true);
    ref.scan(t, 40, 0, 16, b, true);
    for (int e = 0; e < 16; ++e) EXPECT_NEAR(a[e], b[e], 1e-12);
}

}  // namespace
}  // namespace dfe
