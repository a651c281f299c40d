#include "positioning/AoaRssiCombiner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "core/Clock.h"
#include "core/StoredValues.h"

namespace dfe {

namespace {

bool isAoaType(const std::string& t) {
    return t == "aoa" || t == "AOA";
}

// Horizontal distance from (x, y) to the gateway, in single precision.
float horizontalDistance(float x, float y, const Gateway& g) {
    const float dx = x - g.x;
    const float dy = y - g.y;
    return std::sqrt(dx * dx + dy * dy);
}

// |b - a| in whole microseconds (nanoseconds divided by 1000, truncated).
long long microsApart(SystemTime a, SystemTime b) {
    const long long us = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count() / 1000;
    return us < 0 ? -us : us;
}

}  // namespace

AoaRssiCombiner::AoaRssiCombiner(const std::vector<Gateway>& gateways, float height,
                                 std::shared_ptr<LogSink> log, const TagLifetime& tags)
    : gatewayList(gateways),
      beaconHeight(height),
      logSink(log ? std::move(log) : standardOutputLog()) {
    requireFiniteGateways(gatewayList);
    requireFinite(beaconHeight, "beaconHeight");
    requireTagLifetime(tags);
    lifetime = tags;
    agingTime = SharedEventTime(tags.maxLeadMs);
}

void AoaRssiCombiner::addZone(const std::string& id, const std::string& mapId,
                              const std::vector<ZonePoint>& points) {
    requireFiniteZonePoints(points);
    Zone zone;
    zone.id = id;
    zone.mapId = mapId;
    zone.points = points;
    zone.zoneMode = 0;
    zones.push_back(std::move(zone));
    aoaCounts[id] = 0;
    rssiCounts[id] = 0;
}

void AoaRssiCombiner::updateZoneLocatorType() {
    for (const Zone& z : zones) {
        int& aoa = aoaCounts[z.id];
        int& rssi = rssiCounts[z.id];
        for (const Gateway& g : gatewayList) {
            if (!PointInZone({g.x, g.y}, z)) continue;
            if (g.isAoa())
                ++aoa;
            else
                ++rssi;
        }
        if (aoa == 0 && rssi == 0)
            zoneLocatorType[z.id] = "EMPTY";
        else if (aoa < rssi)
            zoneLocatorType[z.id] = "RSSI";
        else
            zoneLocatorType[z.id] = "AOA";
    }
}

std::string AoaRssiCombiner::getPointInZoneId(double x, double y) {
    for (const Zone& z : zones)
        if (PointInZone({x, y}, z)) return z.id;
    return "others";
}

Location AoaRssiCombiner::calcConfidence(Location& l) {
    double d = 100.0;
    if (isAoaType(l.locate_type)) {
        for (const Gateway& g : gatewayList) {
            if (g.type != l.locate_type) continue;
            const float dz = l.z - g.z;
            const double r =
                dz == 0 ? 5.0 : horizontalDistance(l.x, l.y, g) / static_cast<double>(std::abs(dz));
            d = std::min(d, r);
        }
        if (d <= 1.5)
            l.confidence = 1.0;
        else if (d <= 2.0)
            l.confidence = 1.0 - 2.0 * (d - 1.5);
        else
            l.confidence = 0.0;
    } else {
        for (const Gateway& g : gatewayList) {
            if (g.type != l.locate_type) continue;
            d = std::min(d, static_cast<double>(horizontalDistance(l.x, l.y, g)));
        }
        l.confidence = 1.0 - d / 10.0;
    }
    return l;
}

std::string AoaRssiCombiner::expectedKind(const Location& l) {
    const std::string zone = getPointInZoneId(l.x, l.y);
    if (zone == "others") return l.locate_type;
    // A zone added after the kinds were computed has none: the empty string.
    const auto kind = zoneLocatorType.find(zone);
    return kind == zoneLocatorType.end() ? std::string() : kind->second;
}

ResultHistory::ResultHistory(const std::vector<Location>& newestFirst) {
    for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) pushFront(*it);
}

void ResultHistory::pushFront(const Location& l) {
    const bool sameType = !entries.empty() && entries.front().locate_type == l.locate_type;
    leadingRun = sameType ? leadingRun + 1 : 1;
    entries.push_front(l);
}

void ResultHistory::popBack() {
    entries.pop_back();
    leadingRun = std::min(leadingRun, entries.size());
}

Location AoaRssiCombiner::beaconCombiner(ResultHistory& history) {
    const std::string e = expectedKind(history.front());

    // Drop what is more than two seconds older than the newest result. The distance is taken
    // either way, so that entries stamped before a step back of the clock go as well instead
    // of piling up until the clock catches up.
    while (history.size() > 1 &&
           microsApart(history.back().timestamp, history.front().timestamp) > historySpanMicros)
        history.popBack();

    const Location& newest = history.front();
    const Location* found = history.newestOfOtherType();
    const bool otherFound = found != nullptr;
    const Location* other = otherFound ? found : &newest;
    const std::string eOther = otherFound ? expectedKind(*other) : e;
    const bool otherWins = otherFound && other->confidence > newest.confidence;

    if (e != eOther) return otherWins ? *other : newest;
    return newest.locate_type == e ? newest : *other;
}

Location AoaRssiCombiner::locateCombiner(std::string mac, Location& location,
                                         const std::optional<double>& timestampMs) {
    const SystemTime now = requestTime(timestampMs, "locateCombiner");
    if (timestampMs) {
        const auto known = histories.find(mac);
        if (known != histories.end() && !known->second.empty())
            requireNotOlder(now, known->second.front().timestamp, mac, "locateCombiner");
    }
    if (!zoneTypesReady) {
        zoneTypesReady = true;
        updateZoneLocatorType();
    }
    calcConfidence(location);
    location.timestamp = now;

    // Tags unseen for too long go first (this tag too: it then starts afresh), then the least
    // recently seen beyond the cap.
    agingTime.advance(mac, now);
    const std::chrono::duration<double, std::milli> timeout(lifetime.tagTimeoutMs);
    dropped.expired += tagsBySeen.dropStale(histories, [&](const ResultHistory& h) {
        return h.empty() || agingTime.outlived(h.front().timestamp, timeout);
    });
    const auto entry = histories.try_emplace(std::move(mac)).first;
    ResultHistory& history = entry->second;
    tagsBySeen.touch(entry->first, history);
    dropped.evicted += tagsBySeen.dropBeyond(histories, lifetime.maxTags);

    history.pushFront(location);
    Location chosen = beaconCombiner(history);
    chosen.timestamp = now;
    return chosen;
}

}  // namespace dfe
