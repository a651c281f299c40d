// Estimations from several threads on one engine while other threads change its settings,
// rewrite the shared circular tables and construct further engines. Every result must be one
// of the answers the report has under one consistent state; run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "ReportFixtures.h"
#include "ScopedCircleTables.h"
#include "angles/Manifold.h"
#include "core/Algorithm.h"

namespace dfe {
namespace {

using namespace test_support;

// Antenna records placing the circle's elements at angles 2 pi m / 8 + `turn` degrees, scaled so
// that the measured wavelength gives the built-in phases; references at the origin.
std::vector<std::vector<double>> circleRecords(double turn) {
    const int first[8] = {12, 14, 0, 2, 7, 8, 10, 11};
    const int second[8] = {15, 14, 1, 3, 6, 8, 9, 13};
    std::vector<std::vector<double>> rec(16, std::vector<double>{0, 0, 0, 0});
    const double scale = kMeasuredWavelength / kBuiltInWavelength;
    for (int m = 0; m < 8; ++m) {
        const double angle = 2 * pi * m * 0.125 + turn / 180 * pi;
        const std::vector<double> r{0.065 * scale * std::cos(angle),
                                    0.065 * scale * std::sin(angle), 0, 0};
        rec[static_cast<std::size_t>(first[m])] = r;
        rec[static_cast<std::size_t>(second[m])] = r;
    }
    return rec;
}

// The answers of the estimators for one table state.
struct Answers {
    ThetaPhiRssi circle, kite;
    std::tuple<double, double, double, std::string> log;
    double rssi = 0;
};

Answers answersOf(const Algorithm& e, const unsigned char* report) {
    return {e.calcAoaCircle(report), e.calcAoaKite(report), e.calcAoaWithLog(report),
            e.calcRssi(report)};
}

TEST(Concurrency, EstimationsWhileSettingsAndTablesChange) {
    const test_support::ScopedCircleTables keepTables;
    Algorithm engine({gatewayOf("")}, 1.2f);
    ReportGenerator gen(1);
    const auto report = gen.circular(CircularSpec::uniform(100, 30, 1000, 2));
    const auto straight = circleRecords(0), turned = circleRecords(90);

    engine.setAntennaPos(turned);
    const Answers a = answersOf(engine, report.data());
    engine.setAntennaPos(straight);
    const Answers b = answersOf(engine, report.data());
    ASSERT_NE(std::get<0>(a.circle), std::get<0>(b.circle));  // the two states differ

    std::atomic<int> running{4};
    std::atomic<int> estimates{0}, wrong{0}, errors{0}, mutations{0};
    // Each estimator runs until the tables have been rewritten several times meanwhile.
    auto estimator = [&](int id) {
        for (int i = 0; i < 120 || mutations < 6; ++i) {
            try {
                switch ((i + id) % 5) {
                    case 0: {
                        const ThetaPhiRssi r = engine.calcAoaCircle(report.data());
                        wrong += r != a.circle && r != b.circle;
                        break;
                    }
                    case 1: {
                        const ThetaPhiRssi r = engine.calcAoa(report.data());
                        wrong += r != a.circle && r != b.circle;
                        break;
                    }
                    case 2: {
                        const ThetaPhiRssi r = engine.calcAoaKite(report.data());
                        wrong += r != a.kite && r != b.kite;
                        break;
                    }
                    case 3: {
                        const auto r = engine.calcAoaWithLog(report.data());
                        wrong += r != a.log && r != b.log;
                        break;
                    }
                    default: {
                        const double r = engine.calcRssi(report.data());
                        wrong += r != a.rssi && r != a.rssi + 20;
                    }
                }
                ++estimates;
            } catch (const std::exception&) {
                ++errors;
            }
        }
        --running;
    };
    auto mutator = [&] {
        for (int i = 0; running > 0; ++i) {
            engine.setAntennaPos(i % 2 ? straight : turned);
            engine.setSignalFilterParams(i % 2);  // clean reports keep their answers
            engine.setRssiA(i % 2 ? -120 : -100);
            engine.setParams(i % 2 ? "3 0.2" : "");
            engine.setBeaconParams("aa:bb", 1.5f, "4");
            engine.setSmoothLevel(i % 10 + 1);
            ++mutations;
        }
    };
    auto builder = [&] {
        for (int i = 0; running > 0; ++i) {
            const Algorithm other({gatewayOf(i % 2 ? "RV-WREN-X" : "RV-TERN-X", "x")}, 1.0f);
            if (other.circleManifold) other.calcAoaKite(report.data());
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < 4; ++id) threads.emplace_back(estimator, id);
    threads.emplace_back(mutator);
    threads.emplace_back(builder);
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(estimates.load(), 4 * 120);
    EXPECT_GE(mutations.load(), 6);
}

TEST(Concurrency, ASnapshotOutlivesItsReplacement) {
    // An estimation holds the tables it started with; replacing them meanwhile frees nothing it
    // still reads.
    const test_support::ScopedCircleTables keepTables;
    Algorithm engine({gatewayOf("")}, 1.2f);
    ReportGenerator gen(2);
    const auto report = gen.circular(CircularSpec::uniform(200, 40, 1000, 2));
    const ThetaPhiRssi before = engine.calcAoaCircle(report.data());
    std::atomic<bool> stop{false};
    std::thread replacer([&] {
        for (int i = 0; !stop; ++i) engine.setAntennaPos(circleRecords(i % 2 ? 0 : 180));
    });
    for (int i = 0; i < 200; ++i) engine.calcAoaCircle(report.data());
    stop = true;
    replacer.join();
    Algorithm::mani->replaceCircleTables(keepTables.tables());
    EXPECT_EQ(engine.calcAoaCircle(report.data()), before);
}

}  // namespace
}  // namespace dfe
