// The engine object: one configured installation.
//
// Built from the host's gateway list and a default tag height, it owns every registry
// (gateways, tags, zones, reference beacons, beacon groups, per-tag settings), the
// trigonometric tables and spectrum grids of the angle estimators, and all tuning values.
// Angle estimation and strength extraction are const members; positioning members mutate the
// registries. Settings handed to tag tracks are copied when a track is created.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "BeaconsGroup.h"
#include "Gateway.h"
#include "Location.h"
#include "Manifold.h"
#include "Package.h"
#include "StaticBeacon.h"

namespace dfe {

// The values a parameter string assigns, in their positional order.
struct FilterParams {
    int filterWindow = 5;
    double alpha = 0.1;
    int gsensorHistorySize = 50;
    double gsensorThreshold = 8.0;
};

// Splits `text` at white space, drops every word containing "--", and assigns the remaining
// words positionally onto `params` (window, alpha, history size, an unused double, threshold).
// Returns true when 1 to 5 words remained (the caller then runs on fixed parameters). Throws
// std::runtime_error("stoi") / ("stod") on a word that does not convert; values assigned before
// that word stay assigned.
bool applyParamString(const std::string& text, FilterParams& params);

class Algorithm {
public:
    // ---- gateways and heights
    int modelFlags = 0;                     // bit 1: circular, bit 2: "RV-TERN-X", bit 4: "RV-WREN-X"
    std::vector<Gateway> gatewayList;       // host's order, duplicates kept
    std::map<std::string, Gateway> gateways;  // by mac; a later duplicate replaces an earlier one
    float beaconHeight = 0;                 // height of tags without one of their own, metres
    double minGatewayHeight = 100.0;        // smallest positive gateway z

    // ---- smoothing and per-tag filter defaults (copied into new tag tracks)
    int smoothLevel = 5;  // 1-10, selects beaconDelayTable[smoothLevel - 1]
    std::array<double, 10> beaconDelayTable{1.0, 1.6, 2.0, 2.8, 3.0, 4.0, 6.0, 8.0, 12.0, 20.0};
    bool beaconParamsFlag = false;  // setParams gave explicit filter parameters
    int filterWindow = 5;
    double alpha = 0.1;
    int gsensorHistorySize = 50;
    double gsensorThreshold = 8.0;
    int maxGateways = 40;

    // ---- angle-estimator state
    double minPeak2Mean = 2.0;
    std::array<double, 90> tanTable{};   // tan(i pi/180), i = 0..89 (circular kinds only)
    std::array<double, 361> cosTable{};  // cos(j pi/180), j = 0..360 (circular kinds only)
    std::array<double, 361> sinTable{};  // sin(j pi/180), j = 0..360 (circular kinds only)
    double rssiA = -120.0;               // reference strength of the strength extraction

    // ---- steering tables, shared by every engine object of the process
    // The process-wide Manifold: built by the first engine object, extended by later ones
    // whose array kinds need more tables, never released.
    static Manifold* mani;
    // The shared Manifold when this installation has circular-kind gateways (bit 1 or 4); the
    // circular tables are read through it. Null otherwise.
    Manifold* circleManifold = nullptr;

    // ---- registries
    std::vector<Zone> zones;                            // registration order
    std::map<std::string, Zone> zoneMap;                // by zone id
    std::map<std::string, float> beaconHeights;         // per-tag heights, key without ':'
    std::map<std::string, std::string> beaconParams;    // per-tag parameter strings, key without ':'
    std::map<std::string, BeaconsGroup> beaconsGroups;  // by group_mac
    std::map<std::string, std::string> beaconGroupOf;   // member tag -> group_mac
    std::map<std::string, StaticBeacon> staticBeacons;  // by static_beacon_mac

    // ---- mode blocks
    int gsensorMode = 0;
    float gsensorScale = 0.125f;
    float staticFactor = 9.0f;
    float movingFactor = 1.5f;
    int jumpMode = 0;
    float jumpThreshold = 1000000.0f;
    int smoothMode = 0;
    int signalFilterMode = 0;
    std::array<float, 4> circleSignalFilter{50.0f, 0.3f, -25.5f, -19.5f};
    std::array<float, 3> kiteSignalFilter{50.0f, 0.4f, 25.0f};
    int mapSwitchMode = 0;
    std::string paramsText;

    Algorithm(const std::vector<Gateway>& gateways, float beaconHeight);

    // ---- setters
    void setSmoothLevel(int level);
    void setRssiA(double value);
    void setGsensorParams(int mode, float scale, float staticFactor, float movingFactor);
    void setJumpParams(int mode, float threshold);
    void setSmoothParams(int mode);
    void setSignalFilterParams(int mode);
    void setMapSwitchParams(int mode);
    // Replaces paramsText, then assigns the string's values (see applyParamString).
    void setParams(const std::string& text);
    // Stores a height and an unparsed parameter string for the tag `mac` with ':' removed.
    void setBeaconParams(const std::string& mac, float height, const std::string& text);

    // The filter values handed to new tags, as one record.
    FilterParams filterParams() const;
};

}  // namespace dfe
