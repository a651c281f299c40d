#include "core/ErrorCodes.h"

#include <array>

namespace dfe {
namespace {

// How an entry's text is found in a message.
enum class Match { whole, start, inside };

struct CodedMessage {
    std::string_view text;  // the whole message, its fixed start, or a fixed part inside it
    Match match;
    const char* code;
};

// Longer entries first where one message starts with another ("packet discard").
constexpr std::array<CodedMessage, 24> kCodes{{
    // angle estimation and strength extraction
    {"freq error", Match::whole, "DFE_FREQ_ERROR"},
    {"zero rssi!", Match::whole, "DFE_ZERO_RSSI"},
    {"zero rssi in group 0", Match::whole, "DFE_ZERO_RSSI"},
    {"packet discard --alpha too small", Match::whole, "DFE_ALPHA_TOO_SMALL"},
    {"packet discard  --finnal_peak2mean too small", Match::whole, "DFE_PEAK_TO_MEAN_TOO_SMALL"},
    {"packet discard", Match::whole, "DFE_PACKET_DISCARD"},
    {"zero IQ in UDP packet!", Match::whole, "DFE_ZERO_IQ"},
    {"[calcSourceNum]zero IQ in UDP packet!", Match::whole, "DFE_ZERO_IQ"},
    {"Division by zero condition!", Match::whole, "DFE_ZERO_IQ"},
    {"no planar-array table for this installation", Match::whole, "DFE_NO_ARRAY_TABLES"},
    {"no circular-array tables for this installation", Match::whole, "DFE_NO_ARRAY_TABLES"},
    // positioning
    {"rssi too low", Match::whole, "DFE_RSSI_TOO_LOW"},
    {"dst floor rssi too low", Match::whole, "DFE_NO_FLOOR_YET"},
    {"low rssi in floor", Match::whole, "DFE_LOW_RSSI_IN_FLOOR"},
    {"locate needs finite theta, phi, rssi, weight and m_Hz", Match::whole, "DFE_NOT_FINITE"},
    {"locate: the strength is out of range", Match::whole, "DFE_NOT_FINITE"},
    // event time ("<who>: timestamp ...")
    {": timestamp must be a finite number of milliseconds", Match::inside,
     "DFE_TIMESTAMP_OUT_OF_RANGE"},
    {", the newest accepted for tag ", Match::inside, "DFE_TIMESTAMP_TOO_OLD"},
    // parameter strings
    {"stoi", Match::whole, "DFE_PARAM_STRING"},
    {"stod", Match::whole, "DFE_PARAM_STRING"},
    // snapshots
    {"snapshot: ", Match::start, "DFE_SNAPSHOT"},
    {" of the parameter string) must be ", Match::inside, "DFE_PARAM_OUT_OF_RANGE"},
    // antenna records
    {"antenna record ", Match::start, "DFE_ANTENNA_RECORDS"},
    {"setAntennaPos needs 16 antenna records", Match::start, "DFE_ANTENNA_RECORDS"},
}};

}  // namespace

const char* errorCodeOf(std::string_view message) {
    for (const CodedMessage& m : kCodes) {
        const bool found = m.match == Match::whole   ? message == m.text
                           : m.match == Match::start ? message.substr(0, m.text.size()) == m.text
                                                     : message.find(m.text) != message.npos;
        if (found) return m.code;
    }
    return nullptr;
}

}  // namespace dfe
