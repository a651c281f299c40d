// The default subspace method (Hermitian, principal eigenvector only) against the reference
// method (general eigen-solver, every noise eigenvector) over a large randomised set of
// generated reports: the same refusals, identical theta and phi, rssi and weight within 1e-9.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "angles/CircularDetail.h"
#include "core/Algorithm.h"
#include "simulation/ReportGenerator.h"

namespace dfe {
namespace {

using synth::CircularSpec;
using synth::ReportGenerator;
using synth::Source;

struct Outcome {
    std::string failure;
    ThetaPhiRssi result{};
};

Outcome run(const Algorithm& engine, const unsigned char* report, SubspaceMethod method) {
    Outcome o;
    SpectrumGrids grids;
    try {
        o.result = engine.calcAoaCircle(report, grids, method);
    } catch (const std::runtime_error& e) {
        o.failure = e.what();
    }
    return o;
}

// A random report: one or two sources per sweep, amplitudes from near the floor to near
// clipping, noise from none to overwhelming, carrier steps around the window, sometimes weak
// references or scattered phases.
CircularSpec randomSpec(ReportGenerator& gen) {
    CircularSpec spec;
    const double step = 17 + 11 * gen.uniform();
    const double amp = 30 * std::pow(10.0, 2.8 * gen.uniform());
    const double noiseLevels[] = {0, 1, 5, 20, 60, 150, 400};
    for (auto& sw : spec.sweeps) {
        Source s{360 * gen.uniform(), 80 * gen.uniform(), amp * (0.5 + gen.uniform()),
                 step + (gen.uniform() < 0.2 ? 6 * gen.uniform() - 3 : 0)};
        sw.sources = {s};
        if (gen.uniform() < 0.15)
            sw.sources.push_back(Source{360 * gen.uniform(), 80 * gen.uniform(),
                                        amp * gen.uniform(), step - 2 * gen.uniform()});
        sw.noise = noiseLevels[static_cast<int>(gen.uniform() * 7)];
        if (gen.uniform() < 0.1) sw.referenceGain = 0.2 + gen.uniform();
        if (gen.uniform() < 0.05) sw.phaseNoise = 10 * gen.uniform();
    }
    // The same source in both sweeps most of the time, as a real capture would be.
    if (gen.uniform() < 0.7) spec.sweeps[1].sources = spec.sweeps[0].sources;
    return spec;
}

// How far the general solver's noise eigenvectors of one sweep are from orthonormal:
// max |U^H U - I|. Back-substitution makes eigenvectors of nearly equal, tiny eigenvalues lean
// towards each other; the spectrum it gives is then off by about that much.
template <int N>
double noiseBasisDefect(const detail::Snapshots<N>& m) {
    Eigen::ComplexEigenSolver<Eigen::Matrix<cd, N, N>> es(detail::covariance<N>(m), true);
    const Eigen::Matrix<cd, N, N - 1> u = es.eigenvectors().template leftCols<N - 1>();
    return (u.adjoint() * u - Eigen::Matrix<cd, N - 1, N - 1>::Identity()).cwiseAbs().maxCoeff();
}

double referenceDefect(const unsigned char* report) {
    const iq::GroupView x = iq::groupView(report);
    return std::max(noiseBasisDefect<8>(detail::snapshots<8>(x, 0, detail::kFirstSweepSlots)),
                    noiseBasisDefect<6>(detail::snapshots<6>(x, 1, detail::kSecondSweepSlots)));
}

TEST(SubspaceEquivalence, SameEstimatesOverRandomReports) {
    const Algorithm engine({Gateway("gw", "map", 0, 0, 3)}, 1.2f);
    ReportGenerator gen(20240611);
    int accepted = 0;
    int inexactReference = 0;
    const int total = 4000;
    for (int i = 0; i < total; ++i) {
        const auto report = gen.circular(randomSpec(gen));
        const Outcome fast = run(engine, report.data(), SubspaceMethod::hermitian);
        const Outcome ref = run(engine, report.data(), SubspaceMethod::general);
        ASSERT_EQ(fast.failure, ref.failure) << "report " << i;
        if (!fast.failure.empty()) continue;
        ++accepted;
        EXPECT_EQ(std::get<0>(fast.result), std::get<0>(ref.result)) << "theta, report " << i;
        EXPECT_EQ(std::get<1>(fast.result), std::get<1>(ref.result)) << "phi, report " << i;
        EXPECT_EQ(std::get<2>(fast.result), std::get<2>(ref.result)) << "rssi, report " << i;
        const double dw = std::abs(std::get<3>(fast.result) - std::get<3>(ref.result));
        if (dw <= 1e-9) continue;
        // Beyond 1e-9 only where the reference itself is that inexact (its noise eigenvectors
        // not orthonormal); the weights then still agree to far better than the defect allows.
        const double defect = referenceDefect(report.data());
        EXPECT_GT(defect, 1e-9) << "weight, report " << i;
        EXPECT_LE(dw, 1e-6) << "weight, report " << i;
        ++inexactReference;
    }
    // The set must exercise the comparison, not only the refusals.
    EXPECT_GT(accepted, total / 3);
    EXPECT_LT(inexactReference, total / 200);
}

// Two rows scanned side by side give the values of each row scanned alone, to the last bit,
// for coarse and fine tables, noise parts and spectrum values, near and far from the signal.
TEST(SubspaceEquivalence, RowPairScanEqualsRowScan) {
    const auto circle = builtInCircle();
    const CircleTables tables = makeCircleTables(circle, circle, kBuiltInWavelength);
    ReportGenerator gen(7);
    for (const SteeringTable* t : {&tables.circleTable, &tables.circleSubTable, &tables.coarseTable,
                                   &tables.coarseSubTable}) {
        const int n = t->elements();
        const bool coarse = t->cols() == CoarseGrid::kElevations;
        for (int trial = 0; trial < 20; ++trial) {
            // A unit vector: a steering vector of the table (the residual path) or a random one.
            double er[8], ei[8], norm = 0;
            const int row0 = static_cast<int>(gen.uniform() * t->rows());
            for (int m = 0; m < n; ++m) {
                const cd v =
                    trial % 2 ? t->value(row0, 3, m) : cd(gen.uniform() - 0.5, gen.uniform() - 0.5);
                er[m] = v.real();
                ei[m] = v.imag();
                norm += std::norm(v);
            }
            for (int m = 0; m < n; ++m) er[m] /= std::sqrt(norm), ei[m] /= std::sqrt(norm);
            const int first = coarse ? 0 : static_cast<int>(gen.uniform() * 70);
            const int count = coarse ? CoarseGrid::kElevations : 10;
            const bool spectrum = trial % 4 < 2;
            for (int row = 0; row + 1 < t->rows(); row += coarse ? 1 : 17) {
                double a[detail::kMaxRun], b[detail::kMaxRun], pa[detail::kMaxRun],
                    pb[detail::kMaxRun];
                detail::principalScan(er, ei, *t, row, first, count, a, spectrum);
                detail::principalScan(er, ei, *t, row + 1, first, count, b, spectrum);
                detail::principalScanPair(er, ei, *t, row, row + 1, first, count, pa, pb, spectrum);
                for (int j = 0; j < count; ++j) {
                    ASSERT_EQ(pa[j], a[j]) << row << " " << j;
                    ASSERT_EQ(pb[j], b[j]) << row + 1 << " " << j;
                }
            }
        }
    }
}

}  // namespace
}  // namespace dfe
