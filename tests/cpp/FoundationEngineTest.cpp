#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/Algorithm.h"
#include "core/Constants.h"

using namespace dfe;

namespace {

Gateway gw(const std::string& mac, float z, const std::string& model = "") {
    Gateway g(mac, "map", 0, 0, z);
    g.modelName = model;
    return g;
}

}  // namespace

struct HeightCase {
    std::vector<float> heights;
    double expected;
};

class MinGatewayHeight : public testing::TestWithParam<HeightCase> {};

TEST_P(MinGatewayHeight, IsSmallestPositiveHeightBelowHundred) {
    std::vector<Gateway> list;
    for (size_t i = 0; i < GetParam().heights.size(); ++i)
        list.push_back(gw("g" + std::to_string(i), GetParam().heights[i]));
    Algorithm a(list, 1.2f);
    EXPECT_DOUBLE_EQ(a.minGatewayHeight, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MinGatewayHeight,
                         testing::Values(HeightCase{{3.0f, -1.0f, 0.0f}, 3.0},
                                         HeightCase{{0.0f, -2.0f}, 100.0},
                                         HeightCase{{100.0f, 150.0f}, 100.0}, HeightCase{{}, 100.0},
                                         HeightCase{{4.5f, 2.5f, 7.0f}, 2.5}));

struct ModelCase {
    std::vector<std::string> models;
    int flags;
};

class ModelFlags : public testing::TestWithParam<ModelCase> {};

TEST_P(ModelFlags, HasOneBitPerArrayKind) {
    std::vector<Gateway> list;
    for (size_t i = 0; i < GetParam().models.size(); ++i)
        list.push_back(gw("g" + std::to_string(i), 3, GetParam().models[i]));
    EXPECT_EQ(Algorithm(list, 1).modelFlags, GetParam().flags);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModelFlags,
                         testing::Values(ModelCase{{}, 0}, ModelCase{{""}, 1},
                                         ModelCase{{"RV-TERN-X", "other"}, 3},
                                         ModelCase{{"RV-TERN-X"}, 2}, ModelCase{{"RV-WREN-X"}, 4},
                                         ModelCase{{"rv-tern-x"}, 1},
                                         ModelCase{{"RV-WREN-X", "RV-TERN-X", ""}, 7}));

TEST(EngineConstruction, RegistryKeepsLastDuplicateAndListKeepsAll) {
    Gateway first = gw("dup", 3);
    first.x = 1;
    first.zoneMode = 0;
    Gateway second = gw("dup", 3);
    second.x = 2;
    Algorithm a({first, second, gw("other", 3)}, 1.5f);
    EXPECT_EQ(a.gatewayList.size(), 3u);
    ASSERT_EQ(a.gateways.size(), 2u);
    EXPECT_EQ(a.gateways.at("dup").x, 2.0f);
    EXPECT_EQ(a.gateways.at("dup").zoneMode, 2);
    EXPECT_EQ(a.beaconHeight, 1.5f);
}

TEST(EngineConstruction, TrigonometricTablesOnlyForCircularKinds) {
    Algorithm circular({gw("a", 3)}, 1);
    EXPECT_EQ(circular.cosTable[0], 1.0);
    EXPECT_DOUBLE_EQ(circular.tanTable[45], std::tan(45 / 180.0 * pi));
    EXPECT_DOUBLE_EQ(circular.sinTable[90], std::sin(90 / 180.0 * pi));
    EXPECT_DOUBLE_EQ(circular.cosTable[360], std::cos(360 / 180.0 * pi));
    // The engine's pi is not the full-precision value, and the tables follow it.
    EXPECT_NE(circular.sinTable[180], std::sin(M_PI));

    Algorithm planar({gw("p", 3, "RV-TERN-X")}, 1);
    EXPECT_EQ(planar.cosTable[0], 0.0);
    Algorithm none({}, 1);
    EXPECT_EQ(none.modelFlags, 0);
    EXPECT_EQ(none.tanTable[10], 0.0);
}

TEST(EngineSetters, ModeSettersChangeOnlyWhatTheirModeSays) {
    Algorithm a({}, 1);
    a.setJumpParams(2, 5);
    EXPECT_EQ(a.jumpMode, 2);
    EXPECT_EQ(a.jumpThreshold, 1000000.0f);
    a.setJumpParams(1, 5);
    EXPECT_EQ(a.jumpThreshold, 5.0f);

    a.setSmoothParams(1);
    a.setSmoothParams(0);
    EXPECT_EQ(a.smoothMode, 0);
    EXPECT_EQ(a.beaconDelayTable[0], 0.25);
    EXPECT_EQ(a.beaconDelayTable[9], 5.0);

    a.setSignalFilterParams(2);
    EXPECT_EQ(a.minPeak2Mean, 2.0);
    a.setSignalFilterParams(1);
    EXPECT_EQ(a.minPeak2Mean, 1.5);
    EXPECT_EQ(a.circleSignalFilter[2], -27.0f);
    EXPECT_EQ(a.kiteSignalFilter[2], 36.0f);

    a.setGsensorParams(2, 0.5f, 4, 2);
    EXPECT_EQ(a.gsensorMode, 2);
    EXPECT_EQ(a.gsensorScale, 0.5f);
    a.setMapSwitchParams(1);
    EXPECT_EQ(a.mapSwitchMode, 1);
    a.setSmoothLevel(3);
    EXPECT_EQ(a.smoothLevel, 3);
}

// ---- parameter strings

struct ParamCase {
    std::string text;
    int window;
    double alpha;
    int history;
    double threshold;
    bool flag;
    std::string error;  // empty: no error
};

class ParamStrings : public testing::TestWithParam<ParamCase> {};

TEST_P(ParamStrings, AssignPositionallyAndSetTheFlag) {
    const ParamCase& c = GetParam();
    Algorithm a({}, 1);
    a.beaconParamsFlag = true;  // an error must leave the old flag in place
    if (c.error.empty()) {
        a.setParams(c.text);
        EXPECT_EQ(a.beaconParamsFlag, c.flag);
    } else {
        try {
            a.setParams(c.text);
            FAIL() << "no error for " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_TRUE(a.beaconParamsFlag);
    }
    EXPECT_EQ(a.paramsText, c.text);
    EXPECT_EQ(a.filterWindow, c.window);
    EXPECT_DOUBLE_EQ(a.alpha, c.alpha);
    EXPECT_EQ(a.gsensorHistorySize, c.history);
    EXPECT_DOUBLE_EQ(a.gsensorThreshold, c.threshold);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParamStrings,
    testing::Values(ParamCase{"--window 3 --alpha 0.2", 3, 0.2, 50, 8.0, true, ""},
                    ParamCase{"", 5, 0.1, 50, 8.0, false, ""},
                    ParamCase{" \t\n ", 5, 0.1, 50, 8.0, false, ""},
                    ParamCase{"7 0.3 20 1.0 4.5", 7, 0.3, 20, 4.5, true, ""},
                    ParamCase{"7 0.3 20 1.0 4.5 9", 7, 0.3, 20, 4.5, false, ""},
                    ParamCase{"5.7", 5, 0.1, 50, 8.0, true, ""},
                    ParamCase{"12abc 1e-2", 12, 0.01, 50, 8.0, true, ""},
                    ParamCase{"4\t0.5\n30", 4, 0.5, 30, 8.0, true, ""},
                    ParamCase{"a--b 6 x--", 6, 0.1, 50, 8.0, true, ""},
                    ParamCase{"x", 5, 0.1, 50, 8.0, true, "stoi"},
                    ParamCase{"3 x", 3, 0.1, 50, 8.0, true, "stod"},
                    ParamCase{"3 0.2 9999999999", 3, 0.2, 50, 8.0, true, "stoi"},
                    ParamCase{"3 0.2 4 1e999", 3, 0.2, 4, 8.0, true, "stod"},
                    ParamCase{"3 0.2 4 1e-999", 3, 0.2, 4, 8.0, true, "stod"},
                    ParamCase{"3 0.2 4 1 y", 3, 0.2, 4, 8.0, true, "stod"},
                    // The fourth value is not used: not-a-number or infinity there harm nothing.
                    ParamCase{"3 0.2 4 nan", 3, 0.2, 4, 8.0, true, ""},
                    ParamCase{"3 0.2 4 -inf 6", 3, 0.2, 4, 6.0, true, ""}));

// Values the tags cannot run with: a window of 0 or less left every later request of the tags
// failing, an alpha or threshold that is not finite made their positions not finite. Each is
// refused before anything changes, by setParams and setBeaconParams alike.
struct RefusedCase {
    std::string text;
    const char* range;  // the message up to the quoted word
    std::string word;
};

class RefusedParamStrings : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedParamStrings, ChangeNothingAndNameTheValue) {
    const RefusedCase& c = GetParam();
    Algorithm a({}, 1);
    a.setParams("7 0.3 20 1 4.5");
    const auto refusal = [&](auto&& call) {
        try {
            call();
            return std::string("accepted");
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
    };
    const std::string error = c.range + ("\"" + c.word + "\"");
    EXPECT_EQ(refusal([&] { a.setParams(c.text); }), error);
    EXPECT_EQ(a.paramsText, "7 0.3 20 1 4.5");
    EXPECT_TRUE(a.beaconParamsFlag);
    EXPECT_EQ(a.filterWindow, 7);
    EXPECT_EQ(a.alpha, 0.3);
    EXPECT_EQ(a.gsensorHistorySize, 20);
    EXPECT_EQ(a.gsensorThreshold, 4.5);
    EXPECT_EQ(refusal([&] { a.setBeaconParams("aa:bb", 1.5f, c.text); }), error);
    EXPECT_TRUE(a.beaconParams.empty() && a.beaconHeights.empty());
}

const char* const kWindowRange =
    "filterWindow (value 1 of the parameter string) must be a whole number of at least 1, got ";
const char* const kAlphaRange =
    "alpha (value 2 of the parameter string) must be a number above 0 and at most 1, got ";
const char* const kHistoryRange =
    "gsensorHistorySize (value 3 of the parameter string) must be a whole number of at least 1, "
    "got ";
const char* const kThresholdRange =
    "gsensorThreshold (value 5 of the parameter string) must be a finite number of at least 0, "
    "got ";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedParamStrings,
    testing::Values(
        RefusedCase{"-1 0.5", kWindowRange, "-1"}, RefusedCase{"0 0", kWindowRange, "0"},
        RefusedCase{"0x10 0.5", kWindowRange, "0x10"}, RefusedCase{"0.9", kWindowRange, "0.9"},
        // A refused value ahead of a word that does not convert: still nothing set.
        RefusedCase{"--window -3 x", kWindowRange, "-3"}, RefusedCase{"3 0", kAlphaRange, "0"},
        RefusedCase{"3 -0.1", kAlphaRange, "-0.1"},
        RefusedCase{"3 1.0000001", kAlphaRange, "1.0000001"},
        RefusedCase{"3 inf", kAlphaRange, "inf"}, RefusedCase{"3 NAN", kAlphaRange, "NAN"},
        RefusedCase{"3 0x1p3", kAlphaRange, "0x1p3"}, RefusedCase{"3 0.2 0", kHistoryRange, "0"},
        RefusedCase{"3 0.2 -2147483648", kHistoryRange, "-2147483648"},
        RefusedCase{"3 0.2 4 1 -0.5", kThresholdRange, "-0.5"},
        RefusedCase{"3 0.2 4 1 -infinity", kThresholdRange, "-infinity"},
        RefusedCase{"3 0.2 4 1 nan", kThresholdRange, "nan"},
        // Six or more words: the first five are still assigned, so checked.
        RefusedCase{"1 2 3 4 5 6 7", kAlphaRange, "2"},
        RefusedCase{"-7" + std::string(50, 'a'), kWindowRange,
                    "-7" + std::string(35, 'a') + "..."}));

TEST(ParamStringValues, TheEdgesOfEachRangeAreAccepted) {
    Algorithm a({}, 1);
    a.setParams("1 1 1 -inf 0");
    EXPECT_EQ(a.filterWindow, 1);
    EXPECT_EQ(a.alpha, 1);
    EXPECT_EQ(a.gsensorHistorySize, 1);
    EXPECT_EQ(a.gsensorThreshold, 0);
    a.setParams("2147483647 1e-300 2147483647 0 1e308");
    EXPECT_EQ(a.filterWindow, 2147483647);
    EXPECT_EQ(a.gsensorThreshold, 1e308);
}

TEST(PerTagSettings, StoredUnderTheIdentifierWithoutColons) {
    Algorithm a({}, 1);
    a.setBeaconParams("aa:bb:cc", 2.5f, "x y");  // not parsed when stored
    a.setBeaconParams("aabbcc", 3.5f, "7");      // the same key: replaces
    ASSERT_EQ(a.beaconHeights.size(), 1u);
    EXPECT_EQ(a.beaconHeights.at("aabbcc"), 3.5f);
    EXPECT_EQ(a.beaconParams.at("aabbcc"), "7");
    EXPECT_EQ(a.beaconParams.count("aa:bb:cc"), 0u);
}

TEST(PerTagSettings, ParamStringStartsFromGivenValues) {
    FilterParams p{9, 0.5, 10, 2.0};
    EXPECT_TRUE(applyParamString("--w 4", p));
    EXPECT_EQ(p.filterWindow, 4);
    EXPECT_EQ(p.alpha, 0.5);
    EXPECT_FALSE(applyParamString("1 0.2 3 4 5 6 7", p));
    EXPECT_FALSE(applyParamString("", p));
}
