// Merges angle-based and strength-based positions of a tag into the one to report, by the
// kind of gateways in the tag's zone and by a confidence per result.
#pragma once

#include <vector>

#include "Gateway.h"

namespace dfe {

class AoaRssiCombiner {
public:
    std::vector<Gateway> gatewayList;  // host's order
    float beaconHeight = 0;            // stored, not used

    AoaRssiCombiner(const std::vector<Gateway>& gateways, float beaconHeight);
};

}  // namespace dfe
