// A fixed receiver as configured by the host: where it hangs, how its array is oriented,
// what kind it is, and which zone registration found it in.
#pragma once

#include <string>
#include <string_view>

namespace dfe {

struct Gateway {
    std::string mac;    // identifier; key of the gateway registry and of per-gateway tracks
    std::string mapId;  // map (floor) the gateway is mounted on
    float x = 0;        // position on the map, metres
    float y = 0;
    float z = 0;            // mounting height, metres
    float elevation = 0;    // tilt of the array, degrees
    float azimuth = 0;      // horizontal orientation of the array on the map, degrees
    float rotation = 0;     // rotation of the array about its own axis, degrees
    std::string type;       // "aoa"/"AOA": angle gateway; "rssi"/"RSSI": strength-only
    std::string modelName;  // "RV-TERN-X", "RV-WREN-X" or anything else (default kind)
    int zoneMode = 0;       // locate mode of the zone holding this gateway (0, 1, 2)
    std::string zoneId;     // zone holding this gateway, "others" for none

    Gateway() = default;
    // Orientation zero, type and model empty, zoneMode 2, zoneId "others".
    Gateway(std::string mac, std::string mapId, float x, float y, float z);

    // Compared as views, so that a kind of another length is told without reading it (these
    // run for every track of every request).
    bool isAoa() const {
        const std::string_view t = type;
        return t == "aoa" || t == "AOA";
    }
    bool isRssi() const {
        const std::string_view t = type;
        return t == "rssi" || t == "RSSI";
    }
};

// Whether two records hold the same values in every field; numbers are compared by their bits,
// so that -0 differs from 0 and a not-a-number equals its copy.
bool sameRecord(const Gateway& a, const Gateway& b);

}  // namespace dfe
