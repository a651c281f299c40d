// The circular-array pipeline: directions recovered from generated reports, each refusal, the
// choice between the two sweeps, the result mapping, and the dispatcher.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "Failure.h"
#include "ReportFixtures.h"
#include "angles/CircularDetail.h"
#include "core/Algorithm.h"
#include "report/CalcFuncs.h"

namespace dfe {
namespace {

using namespace test_support;

// (theta, phi, weight) the mapping gives for a clean estimate at grid cell (A, E).
struct Expected {
    double theta, phi, weight;
};
// A ratio of 100 is far above 4, where the ratio part of the weight has reached 1, so the expected
// weight depends on the elevation cell alone. The amplitude argument 1 is a filler, because rssi
// is dropped here.
Expected expectedAt(int a, int e) {
    const ThetaPhiRssi r = detail::circleResult(candidateAt(a, e, 100), 1, 2.0);
    return {theta(r), phi(r), weight(r)};
}

// ---- direction recovery

struct Direction {
    // Both are grid degrees in the array frame, not the reported angles: azimuth 37 is reported as
    // theta 143, and elevation 51 as phi 58.
    int azimuth;
    int elevation;
};

class DirectionRecovery : public ::testing::TestWithParam<Direction> {};

// The expected values pass through the same circleResult mapping as the estimate, so this test
// pins the cell that the search finds. The mapping formula itself is pinned by the ResultMapping
// cases.
TEST_P(DirectionRecovery, HighSnrLandsOnTheGeneratingCell) {
    const Direction d = GetParam();
    for (uint64_t seed = 1; seed <= 3; ++seed) {
        // The seed is fixed by the direction and the repetition, so a failure can be reproduced:
        // azimuth 37, elevation 30 and seed 1 give 1000 + 3730 = 4730.
        ReportGenerator gen(seed * 1000 + static_cast<uint64_t>(d.azimuth * 100 + d.elevation));
        const Report report = gen.circular(CircularSpec::uniform(d.azimuth, d.elevation, 1000, 2));
        const ThetaPhiRssi r = circularEngine().calcAoaCircle(report.data());
        const Expected want = expectedAt(d.azimuth, d.elevation);
        EXPECT_EQ(theta(r), want.theta) << "seed " << seed;
        EXPECT_EQ(phi(r), want.phi) << "seed " << seed;
        EXPECT_DOUBLE_EQ(weight(r), want.weight) << "seed " << seed;
        // rssi is the circular amplitude, the very value calcRssiFromAoa reports.
        EXPECT_EQ(rssi(r), CalcFuncs().calcRssiFromAoa(report.data()));
        // The expected value is about 1414.21; the tolerance of 2 leaves room for the noise in the
        // report.
        EXPECT_NEAR(rssi(r), 1000 * std::sqrt(2.0), 2);
    }
}

// The set spans the azimuth wrap (180 gives theta 0, 181 gives 359) and each elevation range of
// the mapping: halved at 5, unchanged from 8 to 45, stretched at 51, and held at phi 72 for 70.
INSTANTIATE_TEST_SUITE_P(
    Grid, DirectionRecovery,
    ::testing::Values(Direction{0, 30}, Direction{180, 30}, Direction{181, 30}, Direction{90, 5},
                      Direction{37, 30}, Direction{300, 51}, Direction{200, 64}, Direction{11, 45},
                      Direction{350, 20}, Direction{123, 8}, Direction{270, 70}, Direction{0, 5},
                      Direction{181, 64}, Direction{45, 51}),
    [](const ::testing::TestParamInfo<Direction>& p) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name and requires
        // the names to be unique within the suite, so both angles go in, as in az37_el30.
        return "az" + std::to_string(p.param.azimuth) + "_el" + std::to_string(p.param.elevation);
    });

// ---- the fine azimuth window across 0/360

// Noiseless reports from array-frame azimuths around 0/360 (theta 175-190) come out on their
// own cell in every search of the circular family: the fine windows reach across 0/360 from a
// coarse maximum at 0 (theta 180) or just below 360.
class FineWindowWrap : public ::testing::TestWithParam<int> {};

TEST_P(FineWindowWrap, EveryCircularSearchFindsTheCellAcrossZero) {
    const int azimuth = GetParam();
    // The engine is a function-local static, so it is built once and shared by all parameter
    // values. It is const, so no case can change its settings for the next.
    static const Algorithm engine({gatewayOf(""), gatewayOf("RV-WREN-X", "kite")}, 1.2f);
    ReportGenerator gen(static_cast<uint64_t>(azimuth) + 1);
    const Report report = gen.circular(CircularSpec::uniform(azimuth, 30, 1000, 0));
    // The reported angle is 180 minus the azimuth, modulo 360: 355 gives -175, hence 185, while 0
    // gives 180 and 10 gives 170.
    const double want = detail::thetaOf(azimuth);
    const ThetaPhiRssi circle = engine.calcAoaCircle(report.data());
    EXPECT_EQ(theta(circle), want);
    EXPECT_EQ(phi(circle), 30);
    const ThetaPhiRssi kite = engine.calcAoaKite(report.data());
    EXPECT_EQ(theta(kite), want);
    EXPECT_EQ(phi(kite), 30);
    // This result carries a different tuple type from the other two searches, so its angles are
    // read by position: theta first, phi second.
    const auto logged = engine.calcAoaWithLog(report.data());
    EXPECT_EQ(std::get<0>(logged), want);
    EXPECT_EQ(std::get<1>(logged), 30);
}

// With coarse columns 12 degrees apart, 355 to 359 lie nearest column 0 and need a fine window
// that steps back across 0/360. 349 to 353 lie nearest 348, 354 is halfway between the two, and 7
// and 10 lie nearest 12.
INSTANTIATE_TEST_SUITE_P(NearZero, FineWindowWrap,
                         ::testing::Values(349, 350, 352, 353, 354, 355, 356, 357, 358, 359, 0, 1,
                                           2, 4, 5, 7, 10),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return "az" + std::to_string(p.param);
                         });

// ---- result mapping (step by step, on candidates built by hand)

struct MappingCase {
    // The grid cell and its peak-to-mean ratio are the input; the last three fields are the mapped
    // result expected for them.
    int a, e;
    double p2m;
    double theta, phi, weight;
};

class ResultMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(ResultMapping, ThetaPhiAndWeight) {
    const MappingCase m = GetParam();
    // The amplitude 123.5 has no part in the angles or the weight and must come back unchanged.
    // The 2.0 is the minimum peak-to-mean ratio, the lower end of the weight ramp.
    const ThetaPhiRssi r = detail::circleResult(candidateAt(m.a, m.e, m.p2m), 123.5, 2.0);
    EXPECT_EQ(theta(r), m.theta);
    EXPECT_EQ(phi(r), m.phi);
    EXPECT_NEAR(weight(r), m.weight, 1e-12);
    EXPECT_EQ(rssi(r), 123.5);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResultMapping,
    ::testing::Values(
        // theta = (180 - A) mod 360
        MappingCase{180, 30, 9, 0, 30, 1}, MappingCase{181, 30, 9, 359, 30, 1},
        MappingCase{0, 30, 9, 180, 30, 1}, MappingCase{359, 30, 9, 181, 30, 1},
        // phi: halved up to 7 (weight x 0.3 at phi <= 3), x 1.15 from 51, edge factors
        MappingCase{10, 0, 9, 170, 0, 0.3}, MappingCase{10, 7, 9, 170, 3, 0.3},
        MappingCase{10, 8, 9, 170, 8, 1}, MappingCase{10, 50, 9, 170, 50, 1},
        MappingCase{10, 51, 9, 170, 58, 1}, MappingCase{10, 55, 9, 170, 63, 1},
        MappingCase{10, 56, 9, 170, 64, 0.3 - 0.2 / 9},
        MappingCase{10, 62, 9, 170, 71, 0.3 - 0.2 * 8 / 9}, MappingCase{10, 63, 9, 170, 72, 0.1},
        MappingCase{10, 64, 9, 170, 72, 0.01}, MappingCase{10, 79, 9, 170, 72, 0.01},
        // weight from the peak-to-mean ratio: 1 above 4, (p2m - 2) / 2 up to 4
        MappingCase{10, 30, 4, 170, 30, 1}, MappingCase{10, 30, 4.0000001, 170, 30, 1},
        MappingCase{10, 30, 3, 170, 30, 0.5}, MappingCase{10, 30, 2.2, 170, 30, 0.1},
        MappingCase{10, 2, 3, 170, 1, 0.15}));

TEST(ResultMapping, PeakToMeanAtOrBelowTheMinimumIsRefused) {
    detail::Candidate c;
    c.computed = true;
    c.E = 30;
    // The first value equals the minimum, which pins the comparison as inclusive: a ratio must be
    // strictly above the minimum to be accepted.
    for (double p2m : {2.0, 1.5, 0.0}) {
        c.p2m = p2m;
        EXPECT_EQ(failureOf([&] { detail::circleResult(c, 1, 2.0); }),
                  "packet discard  --finnal_peak2mean too small");
    }
    c.p2m = 1.6;  // above a lowered minimum
    // The ramp runs from the given minimum to a fixed 4, so lowering the minimum also widens the
    // divisor: (1.6 - 1.5) / (4 - 1.5) = 0.04. The tolerance absorbs the rounding of 1.6 - 1.5.
    EXPECT_NEAR(weight(detail::circleResult(c, 1, 1.5)), 0.1 / 2.5, 1e-12);
}

// ---- choice between the candidates

struct ChoiceCase {
    const char* rule;
    bool good1, good2;
    // Each holds two magnitudes followed by the peak-to-mean ratio, so {200, 199, 3} is a strong
    // sweep with a poor ratio.
    detail::Strengths s1, s2;
    bool second;
};

class CandidateChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CandidateChoice, FirstApplicableRuleDecides) {
    const ChoiceCase c = GetParam();
    EXPECT_EQ(detail::chooseSecond(c.good1, c.good2, c.s1, c.s2), c.second) << c.rule;
}

// The order of the rules matters. At {200, 200, 3} against {100, 100, 9} the ratios alone would
// favour the second, yet the magnitudes decide first. With 199 in place of one 200, that magnitude
// misses the doubling, the choice falls through to the ratios, and 9 against 3 takes the second.
INSTANTIATE_TEST_SUITE_P(
    Rules, CandidateChoice,
    ::testing::Values(
        ChoiceCase{"only first good", true, false, {1, 1, 1}, {9, 9, 9}, false},
        ChoiceCase{"only second good", false, true, {9, 9, 9}, {1, 1, 1}, true},
        // rule 1 beats a much better second peak-to-mean ratio
        ChoiceCase{"1: first twice as strong", true, true, {200, 200, 3}, {100, 100, 9}, false},
        ChoiceCase{"1 needs both magnitudes", true, true, {200, 199, 3}, {100, 100, 9}, true},
        ChoiceCase{"2: second twice as strong", true, true, {100, 100, 9}, {200, 200, 3}, true},
        ChoiceCase{"3: ratio 1.2 times", true, true, {100, 100, 6}, {150, 150, 5}, false},
        ChoiceCase{"3: ratio 0.45 above", true, true, {100, 100, 2.5}, {150, 150, 2.04}, false},
        ChoiceCase{"4: ratio 1.2 times", true, true, {150, 150, 5}, {100, 100, 6}, true},
        ChoiceCase{"4: ratio 0.45 above", true, true, {150, 150, 2.04}, {100, 100, 2.5}, true},
        ChoiceCase{"5: larger product", true, true, {100, 100, 5}, {110, 100, 5}, true},
        ChoiceCase{"5: tie keeps first", true, true, {100, 100, 5}, {100, 100, 5}, false},
        ChoiceCase{"5: smaller product", true, true, {120, 100, 5.1}, {110, 100, 5}, false}),
    [](const ::testing::TestParamInfo<ChoiceCase>& p) { return "case" + std::to_string(p.index); });

// End to end: the two sweeps come from different directions, so the result shows which
// candidate was taken.
constexpr int kAz1 = 60, kEl1 = 30, kAz2 = 240, kEl2 = 40;

// The first direction is reported as theta 120, phi 30 and the second as theta 300, phi 40, so
// both angles tell which sweep was used. The step of 22.5 is the middle of the default carrier
// window, so amplitude and noise are what set the sweeps apart.
CircularSpec twoDirections(double amp1, double noise1, double amp2, double noise2) {
    CircularSpec spec;
    spec.sweeps[0].sources = {Source{kAz1, kEl1, amp1, 22.5}};
    spec.sweeps[0].noise = noise1;
    spec.sweeps[1].sources = {Source{kAz2, kEl2, amp2, 22.5}};
    spec.sweeps[1].noise = noise2;
    return spec;
}

struct SweepCase {
    const char* what;
    CircularSpec spec;
    bool second;
};

class SweepChoice : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SweepChoice, TakesTheExpectedSweep) {
    const SweepCase c = GetParam();
    ReportGenerator gen(42);
    const Report report = gen.circular(c.spec);
    const ThetaPhiRssi r = circularEngine().calcAoaCircle(report.data());
    const Expected want = c.second ? expectedAt(kAz2, kEl2) : expectedAt(kAz1, kEl1);
    EXPECT_EQ(theta(r), want.theta) << c.what;
    EXPECT_EQ(phi(r), want.phi) << c.what;
}

// A step of 10 is below the window's lower edge of 19.5. With one sweep outside, the estimate goes
// on with the other; the refusal "freq error" appears when both are outside.
CircularSpec secondSweepOffCarrier() {
    CircularSpec s = twoDirections(1000, 2, 1000, 2);
    s.sweeps[1].sources[0].carrierStep = 10;
    return s;
}
// A step of 30 lies beyond the upper edge of 25.5, so together with the 10 used for the second
// sweep both sides of the window are covered.
CircularSpec firstSweepOffCarrier() {
    CircularSpec s = twoDirections(1000, 2, 1000, 2);
    s.sweeps[0].sources[0].carrierStep = 30;
    return s;
}
CircularSpec firstSweepTwoPeaks() {
    // Two equally strong sources 150 degrees apart in the first sweep: a second peak.
    CircularSpec s = twoDirections(1000, 2, 1000, 2);
    // Both steps, 22.5 and 21, lie inside the carrier window, so the sweep is meant to lose
    // through its second peak and not through the frequency check.
    s.sweeps[0].sources = {Source{kAz1, kEl1, 1000, 22.5}, Source{kAz1 + 150, 50, 1000, 21.0}};
    return s;
}
CircularSpec weakReferences() {
    // Strong element slots but reference slots at 40: the first sweep fails oA > 50.
    CircularSpec s = twoDirections(1000, 2, 1000, 2);
    // The gain scales the reference slots alone: 1000 x 0.04 = 40, while the element slots stay at
    // 1000.
    s.sweeps[0].referenceGain = 0.04;
    return s;
}

// In the two noisy cases the amplitudes are equal, so neither sweep is twice as strong and the
// peak-to-mean ratio has to decide. In the weak cases 1000 against 400 is a factor of 2.5, enough
// for the magnitude rules.
INSTANTIATE_TEST_SUITE_P(
    Sweeps, SweepChoice,
    ::testing::Values(
        SweepCase{"second sweep weak (rule 1)", twoDirections(1000, 2, 400, 1), false},
        SweepCase{"first sweep weak (rule 2)", twoDirections(400, 1, 1000, 2), true},
        SweepCase{"second sweep noisy (rule 3)", twoDirections(1000, 2, 1000, 250), false},
        SweepCase{"first sweep noisy (rule 4)", twoDirections(1000, 250, 1000, 2), true},
        SweepCase{"first sweep below the amplitude floor", twoDirections(45, 0, 45000, 2), true},
        SweepCase{"first sweep's references below the floor", weakReferences(), true},
        SweepCase{"second sweep fails the carrier window", secondSweepOffCarrier(), false},
        SweepCase{"first sweep fails the carrier window", firstSweepOffCarrier(), true},
        SweepCase{"first sweep has a second peak", firstSweepTwoPeaks(), true}),
    [](const ::testing::TestParamInfo<SweepCase>& p) { return "case" + std::to_string(p.index); });

TEST(CircularPipeline, OnlyComputedCandidatesWriteTheirGrid) {
    ReportGenerator gen(5);
    const Report report = gen.circular(secondSweepOffCarrier());
    SpectrumGrids grids;
    // Prefill both grids with -1, a value the positive spectrum cannot produce, so that an
    // untouched cell can be told from a written one.
    for (int a = 0; a < 360; a += 12)
        for (int e = 0; e <= 75; e += 5) grids.spectrumA.at(a, e) = grids.spectrumB.at(a, e) = -1;
    circularEngine().calcAoaCircle(report.data(), grids);
    int written = 0;
    for (int a = 0; a < 360; a += 12)
        for (int e = 0; e <= 75; e += 5) {
            EXPECT_EQ(grids.spectrumB.at(a, e), -1);
            written += grids.spectrumA.at(a, e) > 0;
        }
    // The coarse grid has 360 / 12 = 30 azimuths and 16 elevations (0 to 75 in steps of 5), so 480
    // means that the first sweep filled every cell.
    EXPECT_EQ(written, 480);
}

TEST(CircularPipeline, CoarseGridHoldsTheSpectrumOfTheGeneralMethod) {
    ReportGenerator gen(6);
    const Report report = gen.circular(CircularSpec::uniform(100, 40, 1000, 30));
    SpectrumGrids fast, reference;
    const ThetaPhiRssi r1 = circularEngine().calcAoaCircle(report.data(), fast);
    const ThetaPhiRssi r2 =
        circularEngine().calcAoaCircle(report.data(), reference, SubspaceMethod::general);
    EXPECT_EQ(r1, r2);
    double peak = 0;
    int atPeak = 0;
    for (int a = 0; a < 360; a += 12)
        for (int e = 0; e <= 75; e += 5) {
            // The comparison is a ratio, which makes the tolerance relative, so large and small
            // spectrum values are held to the same precision.
            EXPECT_NEAR(fast.spectrumA.at(a, e) / reference.spectrumA.at(a, e), 1, 1e-9);
            EXPECT_NEAR(fast.spectrumB.at(a, e) / reference.spectrumB.at(a, e), 1, 1e-9);
            if (fast.spectrumA.at(a, e) > peak) {
                peak = fast.spectrumA.at(a, e);
                // Azimuth and elevation are packed into one number. Elevations stay below 100, so
                // the code is unique: 96 and 40 give 9640.
                atPeak = a * 100 + e;
            }
        }
    EXPECT_EQ(atPeak, 96 * 100 + 40);  // the coarse cell nearest the source
}

// ---- refusals, each on a fixture built to reach it, in the order they are tested

Report withSilentGroup(Report r, int group) {
    for (int s = 0; s < 8; ++s) ReportGenerator::putGroupSample(r, group, s, 0);
    return r;
}

struct RefusalCase {
    const char* name;
    Report report;
    std::string message;
};

std::vector<RefusalCase> refusalCases() {
    // All fixtures draw from this one generator in sequence, so adding or moving a call can change
    // the noise in the reports built after it.
    ReportGenerator gen(11);
    const Report clean = gen.circular(CircularSpec::uniform(120, 30, 1000, 2));
    std::vector<RefusalCase> cases;
    cases.push_back({"AllZero", Report{}, "zero rssi!"});
    cases.push_back({"CarrierOffWindow", gen.circular(CircularSpec::uniform(120, 30, 1000, 2, 10)),
                     "freq error"});
    // The step of 26 is just 0.5 past the edge, so the report is noiseless: noise could otherwise
    // move the mean step back into the window.
    cases.push_back({"CarrierJustOutsideWindow",
                     gen.circular(CircularSpec::uniform(120, 30, 1000, 0, 26)), "freq error"});
    // A silent reference slot makes the first sweep's ratios infinite; its steps still keep
    // the mean phase step in the window.
    cases.push_back(
        {"FirstSweepZeroReference", withSilentGroup(clean, 1), "zero IQ in UDP packet!"});
    // Group 17 belongs to the second sweep. Its silent reference ends in a different message from
    // the one in group 1, which tells the two checks apart.
    cases.push_back(
        {"SecondSweepZeroReference", withSilentGroup(clean, 17), "Division by zero condition!"});
    // An amplitude of 45 is under the default floor of 50 in both sweeps, so no candidate is left
    // to choose.
    cases.push_back({"BothBelowAmplitudeFloor", gen.circular(CircularSpec::uniform(120, 30, 45, 0)),
                     "packet discard"});
    // Both sweeps get the second source here. With it in the first sweep alone, the estimate would
    // fall back on the second sweep instead of refusing.
    CircularSpec twoPeaks = CircularSpec::uniform(120, 30, 1000, 2);
    for (auto& sw : twoPeaks.sweeps)
        sw.sources = {Source{120, 30, 1000, 22.5}, Source{300, 50, 1000, 21}};
    cases.push_back({"BothTwoPeaks", gen.circular(twoPeaks), "packet discard"});
    return cases;
}

TEST(CircularRefusals, EachMessageOnItsFixture) {
    for (const RefusalCase& c : refusalCases()) {
        EXPECT_EQ(failureOf([&] { circularEngine().calcAoaCircle(c.report.data()); }), c.message)
            << c.name;
        SpectrumGrids grids;
        // The refusal must not depend on the subspace method, so the same fixture runs again with
        // the general solver and has to give the same text.
        EXPECT_EQ(failureOf([&] {
                      circularEngine().calcAoaCircle(c.report.data(), grids,
                                                     SubspaceMethod::general);
                  }),
                  c.message)
            << c.name << " (general method)";
    }
}

TEST(CircularRefusals, PeakToMeanEqualToTheMinimumIsRefused) {
    // A noisy report whose weight shows its peak-to-mean ratio; raising the minimum to that
    // ratio refuses the same report with the final message.
    Algorithm engine({gatewayOf("")}, 1.2f);
    // Heavy noise brings the ratio down but does not fix its value, so seeds are tried until one
    // report is accepted with a usable weight; refused reports are skipped.
    for (uint64_t seed = 1; seed < 200; ++seed) {
        ReportGenerator gen(seed);
        const Report report = gen.circular(CircularSpec::uniform(150, 35, 1000, 400));
        ThetaPhiRssi r;
        try {
            r = engine.calcAoaCircle(report.data());
        } catch (const std::runtime_error&) {
            continue;
        }
        // The weight can be turned back into the ratio only on the sloping part of the ramp and
        // where no edge factor applies, which means weight below 1 and phi from 4 to 63.
        if (weight(r) >= 1 || phi(r) <= 3 || phi(r) >= 64) continue;
        // This inverts weight = (p2m - 2) / 2 for the default minimum of 2: a weight of 0.3 stands
        // for a ratio of 2.6.
        const double p2m = 2 + 2 * weight(r);
        // The tiny factor covers rounding in the inversion. Without it the new minimum could land
        // a hair below the true ratio and the report would still be accepted.
        engine.minPeak2Mean = p2m * (1 + 1e-12);
        EXPECT_EQ(failureOf([&] { engine.calcAoaCircle(report.data()); }),
                  "packet discard  --finnal_peak2mean too small");
        return;
    }
    // Reaching this point means that no seed gave a usable report, so the test fails instead of
    // passing without having checked anything.
    FAIL() << "no report with a peak-to-mean ratio between 2 and 4";
}

TEST(CircularRefusals, SignalFilterSettingsMoveTheLimits) {
    // A carrier step of -26.5 degrees fails the default window (-25.5 .. -19.5) but passes the
    // mode-1 window (-27 .. -18); an amplitude of 40 passes the mode-1 floor of 30.
    ReportGenerator gen(12);
    const Report offWindow = gen.circular(CircularSpec::uniform(120, 30, 1000, 1, 26.5));
    const Report weak = gen.circular(CircularSpec::uniform(120, 30, 40, 0.2));
    Algorithm engine({gatewayOf("")}, 1.2f);
    EXPECT_EQ(failureOf([&] { engine.calcAoaCircle(offWindow.data()); }), "freq error");
    EXPECT_EQ(failureOf([&] { engine.calcAoaCircle(weak.data()); }), "packet discard");
    // The mode stays set on the engine, so the two refusals under the default limits have to be
    // checked before this call.
    engine.setSignalFilterParams(1);
    // Azimuth 120 is reported as 180 - 120 = 60, so the relaxed limits must yield the right
    // direction and not merely an accepted report.
    EXPECT_EQ(theta(engine.calcAoaCircle(offWindow.data())), 60);
    EXPECT_EQ(theta(engine.calcAoaCircle(weak.data())), 60);
}

TEST(CircularRefusals, EngineWithoutCircularTables) {
    const Algorithm planar({gatewayOf("RV-TERN-X")}, 1.2f);
    ReportGenerator gen(13);
    // The report itself is clean, so the refusal can only come from the engine's lack of tables.
    const Report report = gen.circular(CircularSpec::uniform(120, 30, 1000, 2));
    EXPECT_EQ(failureOf([&] { planar.calcAoaCircle(report.data()); }),
              "no circular-array tables for this installation");
}

// ---- dispatcher

TEST(Dispatcher, CircularOnlyInstallationsUseTheCircularPipeline) {
    ReportGenerator gen(14);
    const Report report = gen.circular(CircularSpec::uniform(77, 33, 1000, 2));
    const Algorithm two({gatewayOf("", "a"), gatewayOf("X-1", "b")}, 1.2f);
    EXPECT_EQ(two.modelFlags, 1);
    EXPECT_EQ(two.calcAoa(report.data()), two.calcAoaCircle(report.data()));
    // The dispatcher passes the pipeline's exception on to the caller. The temporary report lives
    // until the end of the full expression, so its pointer stays valid during the call.
    EXPECT_EQ(failureOf([&] { two.calcAoa(Report{}.data()); }), "zero rssi!");
}

class DispatcherZeros : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(DispatcherZeros, OtherInstallationsGiveZerosWithoutReadingTheReport) {
    std::vector<Gateway> list;
    int i = 0;
    for (const std::string& m : GetParam()) list.push_back(gatewayOf(m, std::to_string(i++)));
    const Algorithm engine(list, 1.2f);
    // These are fatal assertions on purpose: with a flag of 1 or 2 the test must stop here, before
    // the null pointer is handed to calcAoa.
    ASSERT_NE(engine.modelFlags, 1);
    ASSERT_NE(engine.modelFlags, 2);
    // A null report: reading it would crash.
    EXPECT_EQ(engine.calcAoa(nullptr), ThetaPhiRssi(0, 0, 0, 0));
}

// The kinds include an empty list and lists that mix a circular model with another one: a single
// model of another kind is enough to turn the circular dispatch off.
INSTANTIATE_TEST_SUITE_P(Kinds, DispatcherZeros,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"", "RV-TERN-X"},
                                           std::vector<std::string>{"RV-WREN-X"},
                                           std::vector<std::string>{"", "RV-WREN-X"},
                                           std::vector<std::string>{"RV-TERN-X", "RV-WREN-X"}));

}  // namespace
}  // namespace dfe
