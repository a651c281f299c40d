// Every fixed refusal of the engine has its stable code; variable messages by their fixed start;
// anything else has none (the binding then gives the general code of the error's kind).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/ErrorCodes.h"

namespace dfe {
namespace {

struct Case {
    const char* message;
    const char* code;  // null: none
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << '"' << c.message << '"';
}

class ErrorCodes : public ::testing::TestWithParam<Case> {};

TEST_P(ErrorCodes, MessageHasItsCode) {
    const char* got = errorCodeOf(GetParam().message);
    if (GetParam().code == nullptr)
        EXPECT_EQ(got, nullptr) << GetParam().message;
    else
        EXPECT_STREQ(got, GetParam().code) << GetParam().message;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ErrorCodes,
    ::testing::Values(
        Case{"freq error", "DFE_FREQ_ERROR"}, Case{"zero rssi!", "DFE_ZERO_RSSI"},
        Case{"zero rssi in group 0", "DFE_ZERO_RSSI"}, Case{"packet discard", "DFE_PACKET_DISCARD"},
        Case{"packet discard --alpha too small", "DFE_ALPHA_TOO_SMALL"},
        Case{"packet discard  --finnal_peak2mean too small", "DFE_PEAK_TO_MEAN_TOO_SMALL"},
        Case{"zero IQ in UDP packet!", "DFE_ZERO_IQ"},
        Case{"[calcSourceNum]zero IQ in UDP packet!", "DFE_ZERO_IQ"},
        Case{"no planar-array table for this installation", "DFE_NO_ARRAY_TABLES"},
        Case{"rssi too low", "DFE_RSSI_TOO_LOW"},
        Case{"dst floor rssi too low", "DFE_NO_FLOOR_YET"},
        Case{"low rssi in floor", "DFE_LOW_RSSI_IN_FLOOR"}, Case{"stoi", "DFE_PARAM_STRING"},
        Case{"stod", "DFE_PARAM_STRING"},
        Case{"alpha (value 2 of the parameter string) must be a number above 0 and at most 1, "
             "got \"2\"",
             "DFE_PARAM_OUT_OF_RANGE"},
        Case{"antenna record 3 needs 4 numbers", "DFE_ANTENNA_RECORDS"},
        Case{"Division by zero condition!", "DFE_ZERO_IQ"},
        Case{"locate: timestamp must be a finite number of milliseconds from 0 to "
             "9200000000000, got NaN",
             "DFE_TIMESTAMP_OUT_OF_RANGE"},
        Case{"locateCombiner: timestamp 5 is older than 9, the newest accepted for "
             "tag t",
             "DFE_TIMESTAMP_TOO_OLD"},
        // Near misses are not the refusal they resemble.
        Case{"packet discard --alpha too small!", nullptr}, Case{"rssi too low ", nullptr},
        Case{"Stoi", nullptr}, Case{"", nullptr}, Case{"antenna recor", nullptr}));

}  // namespace
}  // namespace dfe
