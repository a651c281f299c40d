// Angle estimation with a diagnostic log: the log text, the choice of halves, the phase window
// and the angles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "Failure.h"
#include "ReportFixtures.h"
#include "core/Algorithm.h"
#include "report/CalcFuncs.h"
#include "report/IqReport.h"

namespace dfe {
namespace {

using namespace test_support;

std::string fixed(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

TEST(LoggedEstimation, LogTextLineByLine) {
    // Slot g carries a tone of amplitude 100 (g + 1), so each level line names its slot.
    CircularSpec spec = CircularSpec::uniform(70, 25, 1000, 0);
    ReportGenerator gen(1);
    Report report = gen.circular(spec);
    const iq::GroupView x0 = iq::groupView(report.data());
    for (int g = 0; g < 32; ++g)
        for (int s = 0; s < 8; ++s) {
            const cd z = x0(g, s);
            ReportGenerator::putGroupSample(report, g, s, z / std::abs(z) * (100.0 * (g + 1)));
        }
    report[18 * 32] = 0;  // no effect on the levels' format
    const auto [theta, phi, rssi, log] = circularEngine().calcAoaWithLog(report.data());

    const int order[16] = {4, 20, 6, 22, 17, 1, 24, 8, 10, 28, 12, 14, 0, 30, 2, 16};
    const iq::GroupView x = iq::groupView(report.data());
    std::string want = "\n";
    double stepSum = 0;
    for (int g = 0; g < 32; ++g)
        for (int s = 0; s < 7; ++s) stepSum += std::arg(x(g, s) * std::conj(x(g, s + 1)));
    for (int i = 0; i < 16; ++i) {
        double p = 0;
        for (int s = 0; s < 8; ++s) p += std::norm(x(order[i], s));
        want += "patch[" + std::to_string(i + 1) + "]: " + fixed("%f", std::sqrt(p / 8)) + "\n";
    }
    want += "angle: " + fixed("%f", stepSum / 224 * 180 / 3.1415926) + "\n\n";
    EXPECT_EQ(log, want);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 19);
    EXPECT_EQ(log.rfind("\npatch[1]: 500.", 0), 0u) << log;  // slot 4 first
    EXPECT_NE(log.find("angle: -22.5"), std::string::npos) << log;
    EXPECT_EQ(rssi, CalcFuncs().calcRssiFromAoa(report.data()));
}

TEST(LoggedEstimation, SilentSlotLogsZero) {
    ReportGenerator gen(2);
    Report report = gen.circular(CircularSpec::uniform(70, 25, 1000, 1));
    for (int s = 0; s < 8; ++s) ReportGenerator::putGroupSample(report, 4, s, 0);
    const std::string log = std::get<3>(circularEngine().calcAoaWithLog(report.data()));
    EXPECT_EQ(log.rfind("\npatch[1]: 0.000000\npatch[2]: ", 0), 0u) << log;
}

struct WindowCase {
    double step;
    bool accepted;
};

class LoggedWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(LoggedWindow, FixedWindowOfMinus25ToMinus20) {
    ReportGenerator gen(3);
    const Report r = gen.circular(CircularSpec::uniform(70, 25, 3000, 0, GetParam().step));
    EXPECT_EQ(failureOf([&] { circularEngine().calcAoaWithLog(r.data()); }),
              GetParam().accepted ? "" : "freq error");
}

INSTANTIATE_TEST_SUITE_P(Steps, LoggedWindow,
                         ::testing::Values(WindowCase{19.7, false}, WindowCase{20.3, true},
                                           WindowCase{22.5, true}, WindowCase{24.7, true},
                                           WindowCase{25.3, false}, WindowCase{10, false}));

// The halves come from different directions, so the result shows which pass decided.
CircularSpec halves(double amp1, double noise1, double step1, double amp2, double noise2,
                    double step2) {
    CircularSpec spec;
    spec.sweeps[0].sources = {Source{60, 30, amp1, step1}};
    spec.sweeps[0].noise = noise1;
    spec.sweeps[1].sources = {Source{250, 40, amp2, step2}};
    spec.sweeps[1].noise = noise2;
    return spec;
}

TEST(LoggedEstimation, HalvesChosenByMagnitudeThenWindowThenPeakToMean) {
    ReportGenerator gen(4);
    auto angles = [&](const CircularSpec& s) {
        const auto r = circularEngine().calcAoaWithLog(gen.circular(s).data());
        return std::make_pair(std::get<0>(r), std::get<1>(r));
    };
    const std::pair<double, double> first{120, 30}, second{290, 40};
    // The stronger half in both magnitudes is the only one estimated...
    EXPECT_EQ(angles(halves(2000, 2, 22.5, 1000, 0, 22.5)), first);
    EXPECT_EQ(angles(halves(1000, 0, 22.5, 2000, 2, 22.5)), second);
    // ... and refused when it fails the window, even though the other half would pass.
    EXPECT_EQ(failureOf([&] {
                  circularEngine().calcAoaWithLog(
                      gen.circular(halves(2000, 2, 30, 1000, 0, 22.5)).data());
              }),
              "freq error");
    // Mixed magnitudes: both halves pass the window, the larger peak-to-mean ratio decides.
    // (aE >= bE but aO < bO: the second half's element slots weaker, its references stronger.)
    CircularSpec mixed = halves(1200, 1, 22.5, 1000, 150, 22.5);
    mixed.sweeps[1].referenceGain = 1.5;
    EXPECT_EQ(angles(mixed), first);
    mixed = halves(1200, 150, 22.5, 1000, 1, 22.5);
    mixed.sweeps[1].referenceGain = 1.5;
    EXPECT_EQ(angles(mixed), second);
    // Mixed, and one half off the window: the other decides alone.
    mixed = halves(1200, 1, 30, 1000, 5, 22.5);
    mixed.sweeps[1].referenceGain = 1.5;
    EXPECT_EQ(angles(mixed), second);
}

TEST(LoggedEstimation, AnglesAreTheGridCellUnclamped) {
    ReportGenerator gen(5);
    for (const auto& [az, el, theta] :
         {std::tuple<int, int, double>{0, 65, 180}, {181, 63, 359}, {90, 4, 90}, {200, 10, 340}}) {
        const auto r = circularEngine().calcAoaWithLog(
            gen.circular(CircularSpec::uniform(az, el, 1000, 1)).data());
        EXPECT_EQ(std::get<0>(r), theta) << az << "/" << el;
        EXPECT_EQ(std::get<1>(r), el) << az << "/" << el;
    }
}

TEST(LoggedEstimation, RefusalsAndTheirOrder) {
    // No signal test: silence fails the window.
    EXPECT_EQ(failureOf([&] { circularEngine().calcAoaWithLog(Report{}.data()); }), "freq error");
    ReportGenerator gen(6);
    Report r = gen.circular(halves(2000, 2, 22.5, 1000, 0, 22.5));
    for (int s = 0; s < 8; ++s) ReportGenerator::putGroupSample(r, 3, s, 0);
    EXPECT_EQ(failureOf([&] { circularEngine().calcAoaWithLog(r.data()); }),
              "zero IQ in UDP packet!");
    r = gen.circular(halves(1000, 0, 22.5, 2000, 2, 22.5));
    for (int s = 0; s < 8; ++s) ReportGenerator::putGroupSample(r, 21, s, 0);
    EXPECT_EQ(failureOf([&] { circularEngine().calcAoaWithLog(r.data()); }),
              "Division by zero condition!");
    Gateway planar("p", "map", 0, 0, 3);
    planar.modelName = "RV-TERN-X";
    const Algorithm noTables({planar}, 1.2f);
    EXPECT_EQ(failureOf([&] { noTables.calcAoaWithLog(r.data()); }),
              "no circular-array tables for this installation");
}

TEST(LoggedEstimation, SameAsTheGeneralMethodOverRandomReports) {
    ReportGenerator gen(7);
    for (int i = 0; i < 400; ++i) {
        CircularSpec spec = CircularSpec::uniform(360 * gen.uniform(), 66 * gen.uniform(),
                                                  60 + 3000 * gen.uniform(), 100 * gen.uniform(),
                                                  19 + 7 * gen.uniform());
        spec.sweeps[1].sources[0].amplitude *= 0.5 + gen.uniform();
        const Report r = gen.circular(spec);
        std::string f1, f2;
        std::tuple<double, double, double, std::string> a, b;
        try {
            a = circularEngine().calcAoaWithLog(r.data());
        } catch (const std::runtime_error& e) {
            f1 = e.what();
        }
        try {
            b = circularEngine().calcAoaWithLog(r.data(), SubspaceMethod::general);
        } catch (const std::runtime_error& e) {
            f2 = e.what();
        }
        ASSERT_EQ(f1, f2) << i;
        EXPECT_EQ(a, b) << i;
    }
}

}  // namespace
}  // namespace dfe
