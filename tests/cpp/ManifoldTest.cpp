// The shared steering tables: layout, the built-in geometry, and how engines share and extend
// the process-wide Manifold.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "angles/Manifold.h"
#include "core/Algorithm.h"
#include "core/Constants.h"

namespace dfe {
namespace {

Gateway gatewayOf(const std::string& model) {
    Gateway g("gw-" + model, "map", 0, 0, 3);
    g.modelName = model;
    return g;
}

TEST(CircleTables, ZeroElevationIsAllOnesAndCellsHoldTheFormula) {
    Manifold m({gatewayOf("")});
    const auto t = m.circleTables();
    ASSERT_TRUE(t);
    const std::array<CircleElement, 8> circle = builtInCircle();
    for (int a : {0, 1, 90, 181, 359}) {
        for (int k = 0; k < 8; ++k) EXPECT_EQ(t->circleTable.value(a, 0, k), cd(1, 0));
        for (int i = 0; i < 6; ++i) EXPECT_EQ(t->circleSubTable.value(a, 0, i), cd(1, 0));
        for (int e : {1, 30, 89}) {
            for (int k = 0; k < 8; ++k) {
                const CircleElement& el = circle[static_cast<std::size_t>(k)];
                const cd want = steeringValue(el.x, el.y, 0, 0, 0.125, a, e);
                EXPECT_NEAR(std::abs(t->circleTable.value(a, e, k) - want), 0, 1e-15);
            }
            // The sub-table's slot i holds element kCircleSubset[i]: slot 1 is element 2.
            EXPECT_EQ(t->circleSubTable.value(a, e, 1), t->circleTable.value(a, e, 2));
            EXPECT_EQ(t->circleSubTable.value(a, e, 5), t->circleTable.value(a, e, 7));
        }
    }
}

TEST(CircleTables, BuiltInElementsSitOnTheCircle) {
    const std::array<CircleElement, 8> c = builtInCircle();
    EXPECT_DOUBLE_EQ(c[0].x, 0.065);
    EXPECT_NEAR(c[0].y, 0, 1e-15);
    EXPECT_NEAR(c[2].x, 0, 1e-8);  // the engine's pi is not the full-precision value
    EXPECT_NEAR(c[2].y, 0.065, 1e-12);
    for (const CircleElement& el : c) EXPECT_NEAR(std::hypot(el.x, el.y), 0.065, 1e-15);
}

TEST(CircleTables, AThreadsSnapshotIsOfItsManifoldAndFollowsReplacements) {
    Manifold a({gatewayOf("")});
    Manifold b({gatewayOf("")});
    const Manifold none({});
    // Asked in turn on one thread, each Manifold gives its own tables, not the ones kept last.
    EXPECT_EQ(a.circleTablesOfThread(), a.circleTables().get());
    EXPECT_EQ(b.circleTablesOfThread(), b.circleTables().get());
    EXPECT_EQ(none.circleTablesOfThread(), nullptr);
    const CircleTables* kept = a.circleTablesOfThread();
    EXPECT_EQ(kept, a.circleTables().get());

    a.replaceCircleTables(std::make_shared<const CircleTables>(
        makeCircleTables(builtInCircle(), builtInCircle(), kMeasuredWavelength)));
    EXPECT_EQ(kept->circleTable.rows(), 360);  // still alive until this thread asks again
    const auto replaced = a.circleTables();
    EXPECT_NE(replaced.get(), kept);
    EXPECT_EQ(a.circleTablesOfThread(), replaced.get());
    EXPECT_EQ(b.circleTablesOfThread(), b.circleTables().get());
    std::thread([&] { EXPECT_EQ(a.circleTablesOfThread(), replaced.get()); }).join();
}

struct FlagsCase {
    std::vector<std::string> models;
    int flags;
    bool circle;
};

class ManifoldKinds : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(ManifoldKinds, BuildsTheCircularTablesForBits1And4Only) {
    std::vector<Gateway> list;
    for (const std::string& m : GetParam().models) list.push_back(gatewayOf(m));
    EXPECT_EQ(modelFlagsOf(list), GetParam().flags);
    Manifold m(list);
    EXPECT_EQ(m.modelFlags, GetParam().flags);
    EXPECT_EQ(static_cast<bool>(m.circleTables()), GetParam().circle);
}

INSTANTIATE_TEST_SUITE_P(Models, ManifoldKinds,
                         ::testing::Values(FlagsCase{{}, 0, false}, FlagsCase{{""}, 1, true},
                                           FlagsCase{{"rv-tern-x"}, 1, true},
                                           FlagsCase{{"RV-TERN-X"}, 2, false},
                                           FlagsCase{{"RV-WREN-X"}, 4, true},
                                           FlagsCase{{"RV-TERN-X", "RV-WREN-X"}, 6, true},
                                           FlagsCase{{"A", "RV-TERN-X", "RV-WREN-X"}, 7, true}),
                         [](const ::testing::TestParamInfo<FlagsCase>& p) {
                             return "flags" + std::to_string(p.param.flags) + "_" +
                                    std::to_string(p.index);
                         });

TEST(SharedManifold, ALaterCallerGetsTheTablesTheFirstDidNotNeed) {
    Manifold* slot = nullptr;
    Manifold* m = Manifold::acquire(slot, {gatewayOf("RV-TERN-X")});
    ASSERT_EQ(m, slot);
    EXPECT_FALSE(m->circleTables());

    EXPECT_EQ(Manifold::acquire(slot, {gatewayOf("")}), m);  // extended, not replaced
    const auto t = m->circleTables();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->circleTable.rows(), 360);

    EXPECT_EQ(Manifold::acquire(slot, {gatewayOf("RV-WREN-X")}), m);
    EXPECT_EQ(m->circleTables(), t);  // built once, shared afterwards
    EXPECT_EQ(m->modelFlags, 7);
    delete slot;  // a test's own Manifold; the process-wide one is never released
}

TEST(SharedManifold, EnginesReachTheCircularTablesOnlyWithCircularKinds) {
    const Algorithm planarOnly({gatewayOf("RV-TERN-X")}, 1.2f);
    ASSERT_NE(Algorithm::mani, nullptr);
    EXPECT_EQ(planarOnly.circleManifold, nullptr);
    const Algorithm circular({gatewayOf("")}, 1.2f);
    EXPECT_EQ(circular.circleManifold, Algorithm::mani);
    EXPECT_TRUE(Algorithm::mani->circleTables());
    const Algorithm none({}, 1.2f);
    EXPECT_EQ(none.circleManifold, nullptr);
}

TEST(SharedManifold, EnginesConstructedAtOnceShareOneManifold) {
    std::vector<std::thread> threads;
    std::vector<Manifold*> seen(8, nullptr);
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] {
            Algorithm a({gatewayOf(i % 2 ? "RV-WREN-X" : "")}, 1.0f);
            seen[i] = a.circleManifold;
        });
    for (std::thread& t : threads) t.join();
    for (Manifold* m : seen) EXPECT_EQ(m, Algorithm::mani);
    EXPECT_TRUE(Algorithm::mani->circleTables());
}

}  // namespace
}  // namespace dfe
