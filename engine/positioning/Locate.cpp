// The locate request of the engine object and the small positioning queries around it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "core/Algorithm.h"
#include "core/Constants.h"
#include "core/StoredValues.h"

namespace dfe {

namespace {

// Strength gains of gateways whose receivers are known to read low.
double builtInGain(const std::string& mac) {
    // Compared as views: a length that differs settles it without reading the characters.
    const std::string_view id = mac;
    if (id == "02:00:00:00:00:01" || id == "02:00:00:00:00:02") return 6;
    if (id == "02:00:00:00:00:06") return 1.4;
    return 1;
}

}  // namespace

std::vector<Location> Algorithm::locate(const Package& package) {
    if (package.gMacs.empty() || package.thetaPhiRssis.empty())
        throw std::invalid_argument(
            "locate needs at least one gateway identifier and one measurement");

    const std::string& gatewayMac = package.gMacs.front();
    const auto& [theta, phi, rssi, weight] = package.thetaPhiRssis.front();
    // A measurement that is not finite would stay in the gateway track's filters and spoil
    // every later position of the tag: such a request is refused before anything changes.
    if (!std::isfinite(theta) || !std::isfinite(phi) || !std::isfinite(rssi) ||
        !std::isfinite(weight) || !std::isfinite(package.m_Hz))
        throw std::invalid_argument("locate needs finite theta, phi, rssi, weight and m_Hz");
    // An unknown identifier is taken for the default gateway (no known kind, at the origin).
    // It is not registered: identifiers that were never configured must not make the
    // registries grow. Nothing below changes the registry, so the record found here serves
    // the whole request.
    const auto known = gateways.find(gatewayMac);
    const Gateway& gateway = known != gateways.end() ? known->second : *detail::defaultGateway();
    const double amplitude = amplitudeOf(gateway, gatewayMac, rssi);
    if (!std::isfinite(amplitude))
        throw std::invalid_argument("locate: the strength is out of range");

    // The one time of this request, which everything below reads. Per tag, event time may
    // stand still but not run backwards; requests on the clock are taken as they come.
    const SystemTime now = requestTime(package.timestamp, "locate");
    auto found = beacons.find(package.sMac);
    if (found != beacons.end() && package.timestamp)
        requireNotOlder(now, found->second.newestRequest, package.sMac, "locate");

    // Tags unseen for too long go first (this tag too: it then starts afresh). They are aged
    // at this request's time, but no further ahead of the engine's time than the lead allows,
    // the gateways being the sources of that time (a majority of the configured ones moves
    // it). Only a tag that went needs looking up
    // again (the others keep their places in the registry).
    const std::uint64_t expiredBefore = dropped.expired;
    dropUnseenTags(gatewayMac, known != gateways.end(), now);
    if (dropped.expired != expiredBefore) found = beacons.find(package.sMac);
    if (found != beacons.end()) {
        found->second.setHz(package.m_Hz);
    } else {
        const auto height = beaconHeights.find(package.sMac);
        FilterParams params = filterParams();
        bool ownFlag = false;
        const auto text = beaconParams.find(package.sMac);
        if (text != beaconParams.end()) ownFlag = applyParamString(text->second, params);
        // The motion filter replaces the rate-tuned smoothing: a tag without fixed parameters
        // of its own or of the engine's runs on fixed ones with the filter's window.
        const bool filterFixes = tracking.motionFilter.enabled && !beaconParamsFlag && !ownFlag;
        if (filterFixes) params.filterWindow = tracking.motionFilter.window;
        found = beacons
                    .emplace(package.sMac,
                             Beacon(package.sMac,
                                    height != beaconHeights.end() ? height->second : beaconHeight,
                                    package.m_Hz, params.filterWindow, params.alpha, maxGateways,
                                    zoneSet, params.gsensorHistorySize, params.gsensorThreshold))
                    .first;
        Beacon& created = found->second;
        created.setBeaconParamsFlag(beaconParamsFlag || ownFlag || filterFixes);
        if (!beaconParamsFlag && !ownFlag && !filterFixes)
            created.setBeaconDelay(
                beaconDelayTable[static_cast<std::size_t>(std::clamp(smoothLevel, 1, 10) - 1)]);
        else if (freshnessLimit > 0)
            created.setFreshnessLimit(freshnessLimit);
        created.setGsensorParams(gsensorMode, gsensorScale, staticFactor, movingFactor);
        created.setJumpParams(jumpMode, jumpThreshold);
        created.setMapSwitchParams(mapSwitchMode);
        created.setTracking(tracking);
        created.logSink = logSink;
    }
    Beacon& tag = found->second;
    markSeen(found->first, tag);

    tag.newestRequest = std::max(tag.newestRequest, now);
    if (!beaconParamsFlag && !(tag.beaconParamsFlag && tag.tracking.motionFilter.enabled))
        tag.autoBeaconFilterParams(gatewayMac, gateway.type, now);
    // The reports of one transmission carry the same motion reading: with motionPerTransmission
    // only the first of them is read.
    const bool newTransmission = tag.countTransmission(now);
    if (newTransmission || !tag.tracking.motionPerTransmission)
        tag.updateStatus(package.gSensors.get(), gatewayMac, now);
    tag.updateGWData(gateway, {theta, phi}, amplitude, weight, now, [&] {
        return known != gateways.end() ? trackGateway(known->first, gateway)
                                       : detail::defaultGateway();
    });
    // The position is moved into the list, not copied (its type is "AOA" already).
    std::vector<Location> located;
    located.push_back(tag.locate2D());
    return located;
}

double Algorithm::amplitudeOf(const Gateway& gateway, const std::string& gatewayMac,
                              double rssi) const {
    double amplitude = gateway.isAoa() ? rssi : std::pow(10.0, (rssi + 120) / 20);
    if (minGatewayHeight > 0 && minGatewayHeight != 100) {
        // Tags at the height of the lowest gateway leave the correction undefined (a division
        // by zero): it is then not applied.
        const double factor =
            ((gateway.z - beaconHeight) / (minGatewayHeight - beaconHeight) - 1) * 0.3 + 1;
        if (std::isfinite(factor)) amplitude *= factor;
    }
    return amplitude * builtInGain(gatewayMac);
}

const std::shared_ptr<const Gateway>& Algorithm::trackGateway(const std::string& key,
                                                              const Gateway& record) {
    // Tracks copy the configuration when they are made and never see later changes to it;
    // while it is unchanged, one copy serves the tracks of every tag.
    std::shared_ptr<const Gateway>& copy = trackGateways[key];
    if (!copy || !sameRecord(*copy, record)) copy = std::make_shared<const Gateway>(record);
    return copy;
}

std::string Algorithm::getNearestGateway(const Location& location) const {
    float best = 100000000.0f;
    std::string mac;
    for (const Gateway& g : gatewayList) {
        if (g.mapId != location.mapId) continue;
        const float dx = location.x - g.x, dy = location.y - g.y;
        const float d2 = dx * dx + dy * dy;
        if (d2 < best) {
            best = d2;
            mac = g.mac;
        }
    }
    return mac;
}

void Algorithm::setBeaconHeight(const std::string& mac, float height) {
    requireFinite(height, "height");
    const auto found = beacons.find(mac);
    if (found != beacons.end()) found->second.setHeight(height);
}

void Algorithm::printThetaPhi(const Location& location, const std::string& beaconMac,
                              const Gateway& gateway, LogSink& log) {
    const double dx = static_cast<double>(location.x) - gateway.x;
    const double dy = static_cast<double>(location.y) - gateway.y;
    double theta = std::atan2(dy, dx) * 180 / pi;
    double phi =
        std::atan2(std::sqrt(dx * dx + dy * dy), static_cast<double>(gateway.z) - location.z) *
        180 / pi;
    if (theta < 0) theta += 360;
    if (phi < 0) phi += 360;
    log.write(logLine("[ThetaPhi] gateway mac: ", gateway.mac, " beacon mac : ", beaconMac,
                      " theta: ", theta, " phi  : ", phi));
}

}  // namespace dfe
