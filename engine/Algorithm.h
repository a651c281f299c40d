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
#include <memory>
#include <string>
#include <vector>

#include "Beacon.h"
#include "BeaconsGroup.h"
#include "Gateway.h"
#include "Location.h"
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

    // ---- registries
    std::map<std::string, Beacon> beacons;              // tag tracks by tag identifier
    std::vector<Zone> zones;                            // registration order
    std::map<std::string, Zone> zoneMap;                // by zone id
    std::map<std::string, float> beaconHeights;         // per-tag heights, key without ':'
    std::map<std::string, std::string> beaconParams;    // per-tag parameter strings, key without ':'
    Beacon zoneHelper;                                  // receiver of the zone-geometry helpers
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

    // ---- zones
    // Registers the polygon `points` as zone `id` on map `mapId`. Angle gateways of that map
    // inside the polygon are tagged with the zone; strength-only gateways inside are tagged
    // with the zone and its locate mode (0: one inside, 1: two, or three or more nearly on one
    // line, 2: otherwise). A repeated id is appended to `zones` but keeps the first zone in
    // `zoneMap` (and says so on standard output).
    void addZone(const std::string& id, const std::string& mapId,
                 const std::vector<ZonePoint>& points);

    // ---- positioning
    // Feeds the request's first gateway report into the tag's track (created on the tag's
    // first request with the settings for new tags) and returns the tag's fused position as
    // the one element of the list. Strengths of angle gateways are amplitudes, those of other
    // gateways dBm. Throws std::invalid_argument when the request carries no gateway or no
    // measurement (nothing changes then), the errors of Beacon::locate2D, and "stoi"/"stod"
    // for a malformed per-tag parameter string (the tag is then not created).
    std::vector<Location> locate(const Package& package);
    // Identifier of the configured gateway on the location's map nearest to it; empty when
    // that map has no gateway.
    std::string getNearestGateway(const Location& location) const;
    // Height of the known tag `mac`, metres; an unknown tag is left alone.
    void setBeaconHeight(const std::string& mac, float height);
    // Writes the direction under which `gateway` would see `location` to standard output.
    static void printThetaPhi(const Location& location, const std::string& beaconMac,
                              const Gateway& gateway);

    // ---- reference beacons
    // Registers a reference beacon; a repeated identifier is ignored (and said so on standard
    // output).
    void addStaticBeacon(const StaticBeacon& beacon);
    // One scan result: tag `tagMac` hears reference beacon `staticMac` at `level` dBm. Arms the
    // tag's snap (see Beacon::updateLatestStaticBeacon) when both are known; a tag that has not
    // been located yet is left alone.
    void updateStaticBeaconScanRes(const std::string& tagMac, const std::string& staticMac,
                                   double level);

    // ---- beacon groups
    // Registers a group; a repeated group identifier is ignored (and said so on standard
    // output). A member already in a group stays in its first group.
    void addBeaconsGroup(const BeaconsGroup& group);
    // The position of the group of tag `tagMac`: the mean of the last positions of its located
    // members, with the amplitude-averaged level, on the map and in the zone of `tagMac`; the
    // group identifier is written to `groupMac`. A tag in no group gets its own last location
    // (a default one when it has none) and `groupMac` is left as it is. A group none of whose
    // members has been located has not-a-number position and level.
    Location locate_beacons_group(const std::string& tagMac, std::string& groupMac) const;

private:
    // Copies of configured gateways that the tracks of all tags keep, by key of `gateways`.
    std::map<std::string, std::shared_ptr<const Gateway>> trackGateways;

    // The copy of `gateways` entry `key` (holding `record`) for new tracks: the one made
    // before while it still equals the record, else a new one.
    const std::shared_ptr<const Gateway>& trackGateway(const std::string& key,
                                                       const Gateway& record);
};

}  // namespace dfe
