#include "AoaRssiCombiner.h"

namespace dfe {

AoaRssiCombiner::AoaRssiCombiner(const std::vector<Gateway>& gateways, float height)
    : gatewayList(gateways), beaconHeight(height) {}

}  // namespace dfe
