#include "Gateway.h"

#include <utility>

namespace dfe {

Gateway::Gateway(std::string mac_, std::string mapId_, float x_, float y_, float z_)
    : mac(std::move(mac_)), mapId(std::move(mapId_)), x(x_), y(y_), z(z_), zoneMode(2),
      zoneId("others") {}

}  // namespace dfe
