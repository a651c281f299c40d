// Strength extraction: calcRssi and the CalcFuncs calculations on designed reports.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include "Failure.h"
#include "core/Algorithm.h"
#include "report/CalcFuncs.h"
#include "simulation/ReportGenerator.h"

namespace dfe {
namespace {

using test_support::failureOf;

using synth::CircularSpec;
using synth::Report;
using synth::ReportGenerator;

// Eight samples of modulus exactly 1000 whose phase advances by 163.74 / 7 = 23.39 degrees per
// sample on average (phase steps of -23.39, inside every window).
const cd kAdvancing[8] = {{1000, 0},   {800, 600},  {600, 800},  {280, 960},
                          {-352, 936}, {-600, 800}, {-800, 600}, {-960, 280}};

// The report whose sample s of group g is f(g, s).
Report designed(const std::function<cd(int, int)>& f) {
    Report r{};
    for (int g = 0; g < 32; ++g)
        for (int s = 0; s < 8; ++s) ReportGenerator::putGroupSample(r, g, s, f(g, s));
    return r;
}

cd advancing(int s, double scale = 1) {
    return kAdvancing[s] * scale;
}
cd receding(int s, double scale = 1) {
    return std::conj(kAdvancing[s]) * scale;
}

const Algorithm& engine() {
    static const Algorithm e({Gateway("gw", "map", 0, 0, 3)}, 1.2f);
    return e;
}

TEST(CalcRssi, MagnitudesOf1000) {
    const Report r = designed([](int, int s) { return advancing(s); });
    EXPECT_NEAR(engine().calcRssi(r.data()), -62, 1e-12);
    EXPECT_NEAR(CalcFuncs().calcRssiFromRssi(r.data()), 1000, 1e-9);
    EXPECT_NEAR(CalcFuncs().calcRssiFromAoa(r.data()), 1000 * std::sqrt(2.0), 1e-9);
    // Its steps alternate between 16 and 37 degrees: too scattered for the third kind.
    EXPECT_EQ(failureOf([&] { CalcFuncs().calcRssiFromAoaKite(r.data()); }), "freq error");
}

TEST(CalcRssi, UnequalHalvesAverageTheirLevels) {
    // Even groups at 1000, odd groups at 2000: the odd half is the stronger and is tested.
    const Report r = designed([](int g, int s) { return advancing(s, g % 2 ? 2 : 1); });
    const double m = (20 * std::log10(1000.0) - 120 + 20 * std::log10(2000.0) - 120) / 2;
    EXPECT_NEAR(engine().calcRssi(r.data()), m - 2, 1e-12);
    EXPECT_NEAR(CalcFuncs().calcRssiFromRssi(r.data()), std::sqrt(1000.0 * 2000.0), 1e-9);
    // The circular amplitude ignores every odd group.
    EXPECT_NEAR(CalcFuncs().calcRssiFromAoa(r.data()), 1000 * std::sqrt(2.0), 1e-9);
}

TEST(CalcRssi, FloorOfMinus78) {
    ReportGenerator gen(3);
    const Report r = gen.circular(CircularSpec::uniform(10, 20, 100, 0));
    EXPECT_EQ(engine().calcRssi(r.data()), -78);
    EXPECT_NEAR(CalcFuncs().calcRssiFromRssi(r.data()), std::pow(10.0, 42.0 / 20), 1e-12);
}

TEST(CalcRssi, RssiAShiftsOnlyCalcRssi) {
    Algorithm e({Gateway("gw", "map", 0, 0, 3)}, 1.2f);
    e.setRssiA(-100);
    const Report r = designed([](int, int s) { return advancing(s); });
    EXPECT_NEAR(e.calcRssi(r.data()), -42, 1e-12);
    EXPECT_NEAR(CalcFuncs().calcRssiFromRssi(r.data()), 1000, 1e-9);
}

TEST(CalcRssi, ATieTestsTheEvenGroups) {
    const Report evenGood =
        designed([](int g, int s) { return g % 2 ? receding(s) : advancing(s); });
    const Report oddGood =
        designed([](int g, int s) { return g % 2 ? advancing(s) : receding(s); });
    EXPECT_NEAR(engine().calcRssi(evenGood.data()), -62, 1e-12);
    EXPECT_EQ(failureOf([&] { engine().calcRssi(oddGood.data()); }), "freq error");
    // Once the odd groups are the stronger, they are the ones tested.
    const Report oddStronger =
        designed([](int g, int s) { return g % 2 ? receding(s, 2) : advancing(s); });
    EXPECT_EQ(failureOf([&] { engine().calcRssi(oddStronger.data()); }), "freq error");
}

// ---- refusals shared by the operations

using Operation = std::function<double(const unsigned char*)>;

struct NamedOperation {
    const char* name;
    Operation op;
};

std::vector<NamedOperation> operations() {
    return {
        {"calcRssi", [](const unsigned char* r) { return engine().calcRssi(r); }},
        {"calcRssiFromRssi",
         [](const unsigned char* r) { return CalcFuncs().calcRssiFromRssi(r); }},
        {"calcRssiFromAoa", [](const unsigned char* r) { return CalcFuncs().calcRssiFromAoa(r); }},
        {"calcRssiFromAoaKite",
         [](const unsigned char* r) { return CalcFuncs().calcRssiFromAoaKite(r); }}};
}

struct RefusalRow {
    const char* what;
    Report report;
    // Expected message per operation in the order of operations(); "" = a value.
    std::vector<std::string> messages;
};

std::vector<RefusalRow> refusalRows() {
    ReportGenerator gen(8);
    CircularSpec scattered = CircularSpec::uniform(10, 20, 1000, 0);
    for (auto& sw : scattered.sweeps) sw.phaseNoise = 30;
    CircularSpec secondScattered = CircularSpec::uniform(10, 20, 1000, 0);
    secondScattered.sweeps[1].phaseNoise = 30;
    return {
        {"all zero", Report{}, {"zero rssi!", "zero rssi!", "zero rssi!", "zero rssi!"}},
        {"constant carrier",
         designed([](int, int) { return cd(700, 700); }),
         {"freq error", "freq error", "freq error", ""}},
        {"carrier advancing 22.5 degrees",
         gen.circular(CircularSpec::uniform(10, 20, 1000, 0)),
         {"", "", "", ""}},
        {"carrier advancing 30 degrees",
         gen.circular(CircularSpec::uniform(10, 20, 1000, 0, 30)),
         {"freq error", "freq error", "freq error", ""}},
        {"odd groups silent",
         designed([](int g, int s) { return g % 2 ? cd(0) : advancing(s); }),
         {"zero rssi!", "zero rssi!", "freq error", "freq error"}},
        // The mean step stays near -22.5: only the scatter limit refuses it.
        {"both halves scattered", gen.circular(scattered), {"", "", "", "freq error"}},
        {"second half scattered", gen.circular(secondScattered), {"", "", "", ""}},
    };
}

TEST(RssiRefusals, MessagesPerOperation) {
    const std::vector<NamedOperation> ops = operations();
    for (const RefusalRow& row : refusalRows())
        for (std::size_t i = 0; i < ops.size(); ++i)
            EXPECT_EQ(failureOf([&] { ops[i].op(row.report.data()); }), row.messages[i])
                << row.what << ": " << ops[i].name;
}

TEST(RssiRefusals, CircularAmplitudeIgnoresUnusedGroups) {
    // Groups 18, 19, 26 and 27 enter neither the amplitude nor the phase tests.
    ReportGenerator gen(9);
    const Report clean = gen.circular(CircularSpec::uniform(10, 20, 1000, 3));
    Report noisy = clean;
    for (int g : {18, 19, 26, 27})
        for (int s = 0; s < 8; ++s)
            ReportGenerator::putGroupSample(noisy, g, s, cd(30000 * gen.uniform(), -9000.0 * s));
    const CalcFuncs c;
    EXPECT_EQ(c.calcRssiFromAoa(noisy.data()), c.calcRssiFromAoa(clean.data()));
    EXPECT_EQ(c.calcRssiFromAoaKite(noisy.data()), c.calcRssiFromAoaKite(clean.data()));
}

TEST(RssiRefusals, OneHalfInTheWindowSuffices) {
    // A report is refused only when neither sweep's phase steps are in the window; with one in
    // it, the amplitude is the samples' own (1000, times the square root of 2 as above, within
    // the rounding of the samples to integers).
    ReportGenerator gen(10);
    const CalcFuncs c;
    for (int off : {0, 1}) {
        CircularSpec spec = CircularSpec::uniform(10, 20, 1000, 0);
        spec.sweeps[static_cast<std::size_t>(off)].sources[0].carrierStep = 5;
        const Report r = gen.circular(spec);
        EXPECT_NEAR(c.calcRssiFromAoa(r.data()), 1000 * std::sqrt(2.0), 1.0)
            << "off-window sweep " << off;
    }
    CircularSpec bothOff = CircularSpec::uniform(10, 20, 1000, 0);
    for (auto& sweep : bothOff.sweeps) sweep.sources[0].carrierStep = 5;
    const Report r = gen.circular(bothOff);
    EXPECT_EQ(failureOf([&] { c.calcRssiFromAoa(r.data()); }), "freq error");
}

TEST(RssiRefusals, BytesAfterTheSamplesAreNeverRead) {
    ReportGenerator gen(11);
    Report a = gen.circular(CircularSpec::uniform(10, 20, 1000, 3));
    Report b = a;
    b[1024] = 0xAA;
    b[1025] = 0x01;
    for (const NamedOperation& op : operations())
        EXPECT_EQ(op.op(a.data()), op.op(b.data())) << op.name;
}

}  // namespace
}  // namespace dfe
