// The instruction-set seam, and every vectorised kernel on every instruction set this processor
// runs against the portable code, each with the criterion its header states: the same values to
// the last bit where the vectorised code does the same arithmetic, within a stated rounding where
// it fuses multiply-adds or evaluates the arc tangent in lanes. The estimators as a whole must
// give the same angles and refusals on either side. (The bearing crossings and the planar
// spectrum, source count and carrier kernels are compared on every set in their own suites,
// against references of their own.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ReportFixtures.h"
#include "angles/CircularDetail.h"
#include "angles/planar/PlanarDetail.h"
#include "core/Algorithm.h"
#include "core/CpuFeatures.h"
#include "simulation/PlanarCases.h"
#include "simulation/ReportGenerator.h"

namespace dfe {
namespace {

using synth::CircularSpec;
using synth::ReportGenerator;

TEST(InstructionSetSeam, NamesParseBackAndUnknownNamesAreRefused) {
    for (const InstructionSet set :
         {InstructionSet::portable, InstructionSet::avx2, InstructionSet::avx512})
        EXPECT_EQ(parseInstructionSet(instructionSetName(set)), set);
    for (const char* name : {"", "AVX2", "sse", "avx512 ", "neon"})
        EXPECT_FALSE(parseInstructionSet(name).has_value()) << name;
}

TEST(InstructionSetSeam, SetsAreCappedAtTheSupportedOneAndRestored) {
    const InstructionSet before = kernelInstructionSet();
    const std::vector<InstructionSet> sets = availableInstructionSets();
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.front(), InstructionSet::portable);
    EXPECT_EQ(sets.back(), supportedInstructionSet());
    {
        const ScopedInstructionSet use(InstructionSet::avx512);
        EXPECT_EQ(kernelInstructionSet(), supportedInstructionSet());
        {
            const ScopedInstructionSet inner(InstructionSet::portable);
            EXPECT_EQ(kernelInstructionSet(), InstructionSet::portable);
            EXPECT_FALSE(detail::useAvx2());
            EXPECT_FALSE(detail::useAvx512());
        }
        EXPECT_EQ(kernelInstructionSet(), supportedInstructionSet());
    }
    EXPECT_EQ(kernelInstructionSet(), before);
}

// Distance of a from b in units in the last place of b.
double ulps(double a, double b) {
    if (a == b) return 0;
    return std::abs(a - b) / (std::nextafter(std::abs(b), HUGE_VAL) - std::abs(b));
}

// Relative difference, for values that are never near zero where the criterion applies.
double relative(double a, double b) {
    return a == b ? 0 : std::abs(a - b) / std::abs(b);
}

// Whole numbers over the int16 range, with zeros and extremes now and then, as reports hold.
cd sampleOf(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0, 1);
    auto part = [&] {
        const double x = u(rng);
        if (x < 0.05) return 0.0;
        if (x < 0.08) return -32768.0;
        return std::floor(65536 * u(rng)) - 32768;
    };
    return cd(part(), u(rng) < 0.05 ? 0.0 : part());
}

// One kernel's comparison: its outputs on `trials` random inputs with the instruction set in
// use, against the portable code; returns the worst difference by the kernel's own measure.
struct KernelCase {
    const char* name;
    double allowed;  // the worst difference the kernel's contract allows
    std::function<double(std::mt19937_64&)> worstOfOneTrial;
};

// Runs `kernel` once with the set in use and once with the portable code.
template <typename Out, typename Kernel>
std::pair<Out, Out> bothWays(Kernel kernel) {
    Out fast{}, portable{};
    kernel(fast);
    const ScopedInstructionSet use(InstructionSet::portable);
    kernel(portable);
    return {fast, portable};
}

double worstOf(const double* a, const double* b, int n, double (*measure)(double, double)) {
    double worst = 0;
    for (int i = 0; i < n; ++i) {
        if (std::isnan(a[i]) != std::isnan(b[i]) || std::signbit(a[i]) != std::signbit(b[i]))
            return HUGE_VAL;
        if (!std::isnan(a[i])) worst = std::max(worst, measure(a[i], b[i]));
    }
    return worst;
}

double bitsDiffer(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) != 0;
}

std::vector<KernelCase> kernelCases() {
    std::vector<KernelCase> cases;
    // Moduli and sample ratios: the same arithmetic four at a time, so the same bits.
    cases.push_back({"sampleModuli", 0, [](std::mt19937_64& rng) {
                         std::array<cd, 32> z;
                         for (cd& s : z) s = sampleOf(rng);
                         const auto [f, p] = bothWays<std::array<double, 32>>(
                             [&](auto& out) { detail::sampleModuli(z.data(), 32, out.data()); });
                         return worstOf(f.data(), p.data(), 32, bitsDiffer);
                     }});
    cases.push_back({"slotRatios", 0, [](std::mt19937_64& rng) {
                         std::array<cd, 8> a, b;
                         for (int s = 0; s < 8; ++s) a[s] = sampleOf(rng), b[s] = sampleOf(rng);
                         const auto [f, p] = bothWays<std::array<cd, 8>>([&](auto& out) {
                             detail::slotRatios(a.data(), b.data(), out.data());
                         });
                         return worstOf(reinterpret_cast<const double*>(f.data()),
                                        reinterpret_cast<const double*>(p.data()), 16, bitsDiffer);
                     }});
    // Phase steps: the lanes' arc tangent within 4 units in the last place, signs kept.
    cases.push_back({"phaseSteps", 4, [](std::mt19937_64& rng) {
                         std::array<cd, 32> rows;
                         for (cd& s : rows) s = sampleOf(rng);
                         const auto [f, p] = bothWays<std::array<double, 28>>(
                             [&](auto& out) { detail::phaseSteps(rows.data(), 4, out.data()); });
                         return worstOf(f.data(), p.data(), 28, ulps);
                     }});
    // The first coarse cell at a level: a comparison, so exactly the same cell.
    cases.push_back({"nextCellAtLeast", 0, [](std::mt19937_64& rng) {
                         std::uniform_real_distribution<double> u(0, 1);
                         std::vector<double> cells(CoarseGrid::kCells);
                         for (double& c : cells) c = u(rng) < 0.02 ? std::nan("") : u(rng);
                         const int from = static_cast<int>(u(rng) * CoarseGrid::kCells);
                         // Half the time a level one later cell holds exactly.
                         const int at =
                             from + static_cast<int>(u(rng) * (CoarseGrid::kCells - from));
                         const double level = u(rng) < 0.5 && at < CoarseGrid::kCells
                                                  ? cells[static_cast<std::size_t>(at)]
                                                  : 0.9 + 0.1 * u(rng);
                         const auto [f, p] = bothWays<int>([&](int& out) {
                             out = detail::nextCellAtLeast(cells.data(), from, level);
                         });
                         return f == p ? 0.0 : 1.0;
                     }});
    // The circular scan fuses multiply-adds: the noise parts within 1e-12 of the largest term.
    cases.push_back({"principalScan", 1e-12, [](std::mt19937_64& rng) {
                         static const CircleTables tables =
                             makeCircleTables(builtInCircle(), builtInCircle(), kBuiltInWavelength);
                         std::uniform_real_distribution<double> u(-0.5, 0.5);
                         const SteeringTable& t = tables.circleTable;
                         double er[8], ei[8], norm = 0;
                         for (int m = 0; m < t.elements(); ++m) {
                             er[m] = u(rng), ei[m] = u(rng);
                             norm += er[m] * er[m] + ei[m] * ei[m];
                         }
                         for (int m = 0; m < t.elements(); ++m)
                             er[m] /= std::sqrt(norm), ei[m] /= std::sqrt(norm);
                         const int row = static_cast<int>((u(rng) + 0.5) * (t.rows() - 1));
                         const auto [f, p] =
                             bothWays<std::array<double, detail::kMaxRun>>([&](auto& out) {
                                 detail::principalScan(er, ei, t, row, 0, 10, out.data(), false);
                             });
                         // |v|^2 is the scale of the terms whose difference d is.
                         double worst = 0;
                         for (int j = 0; j < 10; ++j)
                             worst = std::max(worst, std::abs(f[j] - p[j]) / t.elements());
                         return worst;
                     }});
    // The planar covariance: the same loops four entries a register without fused
    // multiply-adds, so the same bits.
    cases.push_back({"smoothedCovariance", 0, [](std::mt19937_64& rng) {
                         SnapshotMatrix n;
                         for (int i = 0; i < n.rows(); ++i)
                             for (int j = 0; j < n.cols(); ++j) n(i, j) = sampleOf(rng) / 32768.0;
                         const auto [f, p] = bothWays<PlanarCovariance>(
                             [&](auto& out) { out = detail::smoothedCovariance(n); });
                         return worstOf(reinterpret_cast<const double*>(f.data()),
                                        reinterpret_cast<const double*>(p.data()),
                                        static_cast<int>(2 * f.size()), bitsDiffer);
                     }});
    return cases;
}

class KernelOnInstructionSet : public ::testing::TestWithParam<InstructionSet> {};

TEST_P(KernelOnInstructionSet, AgreesWithThePortableCode) {
    const ScopedInstructionSet use(GetParam());
    for (const KernelCase& k : kernelCases()) {
        std::mt19937_64 rng(20270104);
        double worst = 0;
        for (int trial = 0; trial < 3000; ++trial) worst = std::max(worst, k.worstOfOneTrial(rng));
        EXPECT_LE(worst, k.allowed) << k.name;
    }
}

struct Estimate {
    std::string refusal;
    ThetaPhiRssi result{};
};

template <typename Estimator>
Estimate estimateWith(Estimator estimator) {
    Estimate e;
    try {
        e.result = estimator();
    } catch (const std::runtime_error& error) {
        e.refusal = error.what();
    }
    return e;
}

// The three estimators over random reports: the same refusals and the same angles as with the
// portable code; strength and weight within 1e-9 relative.
TEST_P(KernelOnInstructionSet, EstimatorsGiveThePortableAnglesAndRefusals) {
    const Algorithm planarEngine({test_support::gatewayOf("RV-TERN-X", "plane")}, 1.2f);
    ReportGenerator gen(5);
    int compared = 0, accepted = 0;
    for (int i = 0; i < 600; ++i) {
        const int kind = i % 3;
        std::vector<uint8_t> report;
        if (kind == 2) {
            const auto r = synth::randomPlanarReport(gen);
            report.assign(r.begin(), r.end());
        } else {
            const CircularSpec spec = CircularSpec::uniform(
                360 * gen.uniform(), 80 * gen.uniform(), 50 + 2000 * gen.uniform(),
                std::pow(10.0, 2.5 * gen.uniform()) - 1);
            const auto r = gen.circular(spec);
            report.assign(r.begin(), r.end());
        }
        auto estimate = [&] {
            return estimateWith([&] {
                if (kind == 0) return test_support::circularEngine().calcAoaCircle(report.data());
                if (kind == 1) return test_support::kiteEngine().calcAoaKite(report.data());
                return planarEngine.calcAoaPlane(report.data());
            });
        };
        Estimate fast, portable;
        {
            const ScopedInstructionSet use(GetParam());
            fast = estimate();
        }
        {
            const ScopedInstructionSet use(InstructionSet::portable);
            portable = estimate();
        }
        ++compared;
        ASSERT_EQ(fast.refusal, portable.refusal) << "report " << i;
        if (!fast.refusal.empty()) continue;
        ++accepted;
        EXPECT_EQ(std::get<0>(fast.result), std::get<0>(portable.result)) << "report " << i;
        EXPECT_EQ(std::get<1>(fast.result), std::get<1>(portable.result)) << "report " << i;
        EXPECT_LE(relative(std::get<2>(fast.result), std::get<2>(portable.result)), 1e-9) << i;
        EXPECT_LE(relative(std::get<3>(fast.result), std::get<3>(portable.result)), 1e-9) << i;
    }
    // The comparison must reach estimates, not only refusals.
    EXPECT_GT(accepted, compared / 3);
}

std::vector<InstructionSet> vectorisedSets() {
    std::vector<InstructionSet> sets = availableInstructionSets();
    sets.erase(sets.begin());  // portable, the reference itself
    return sets;
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KernelOnInstructionSet);
INSTANTIATE_TEST_SUITE_P(Sets, KernelOnInstructionSet, ::testing::ValuesIn(vectorisedSets()),
                         [](const auto& set) {
                             return std::string(instructionSetName(set.param));
                         });

}  // namespace
}  // namespace dfe
