// Merges angle-based and strength-based positions of a tag into the one to report, by the
// kind of gateways in the tag's zone and by a confidence per result.
//
// Every zone is classed once, on the first locateCombiner call, as "AOA", "RSSI" or "EMPTY"
// from the kinds of gateways inside it. Per tag the combiner keeps the results of about the
// last two seconds, newest first, and picks the newest result unless a result of the other
// kind is expected in the zone or is more confident. Tags unseen for the lifetime's timeout
// and the least recently seen beyond its cap are dropped, as the engine drops its tags, so that
// the histories do not grow with every identifier ever sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Gateway.h"
#include "core/Location.h"
#include "core/LogSink.h"
#include "core/TagLifetime.h"
#include "tracking/Beacon.h"

namespace dfe {

// The recent results of one tag, newest first. Recording a result and dropping the oldest
// cost the same whatever the length, and so does finding the newest result of a type other
// than the newest's: the entries are kept in a deque, and the length of the leading run of
// entries sharing the newest's type is counted as results come in.
class ResultHistory {
  public:
    ResultHistory() = default;
    // The entries of `newestFirst`, in that order.
    explicit ResultHistory(const std::vector<Location>& newestFirst);

    void pushFront(const Location& l);
    void popBack();

    const Location& front() const { return entries.front(); }
    const Location& back() const { return entries.back(); }
    const Location& operator[](std::size_t i) const { return entries[i]; }
    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }

    // The newest entry whose locate_type differs from the newest entry's; null when none.
    const Location* newestOfOtherType() const {
        return leadingRun < entries.size() ? &entries[leadingRun] : nullptr;
    }

    std::uint64_t seenOrder = 0;  // the combiner's mark of the tag's latest request (0: none)

  private:
    friend struct SnapshotAccess;
    std::deque<Location> entries;
    std::size_t leadingRun = 0;  // entries at the front of the newest's locate_type
};

class AoaRssiCombiner {
  public:
    std::vector<Gateway> gatewayList;                    // host's order
    float beaconHeight = 0;                              // stored, not used
    std::map<std::string, ResultHistory> histories;      // per tag, newest first
    std::vector<Zone> zones;                             // registration order, duplicates kept
    std::map<std::string, std::string> zoneLocatorType;  // zone id -> "AOA", "RSSI", "EMPTY"
    std::map<std::string, int> aoaCounts;                // angle gateways inside, per zone id
    std::map<std::string, int> rssiCounts;               // other gateways inside, per zone id
    bool zoneTypesReady = false;                         // zone kinds computed
    // Where the combiner's diagnostic lines go (it writes none so far); never null.
    std::shared_ptr<LogSink> logSink;

    // A result is kept while it is at most this much older than the newest one, microseconds.
    static constexpr long long historySpanMicros = 2000000;

    // Refuses (std::invalid_argument) a lifetime requireTagLifetime refuses.
    AoaRssiCombiner(const std::vector<Gateway>& gateways, float beaconHeight,
                    std::shared_ptr<LogSink> logSink = standardOutputLog(),
                    const TagLifetime& lifetime = {});

    // Appends a zone (zoneMode 0) and resets its gateway counts. Zones added after the first
    // locateCombiner call get no kind.
    void addZone(const std::string& id, const std::string& mapId,
                 const std::vector<ZonePoint>& points);

    // Scores `location` (its confidence), stamps it with the request's time (`timestampMs`,
    // milliseconds since the Unix epoch, when given; else the clock's), records it at the
    // front of the history of tag `mac` and returns the result to report: a copy of one
    // history entry with all its fields but `timestamp`, which is the request's time. Refuses
    // (std::invalid_argument, nothing changed) a timestamp out of range or older than the
    // newest entry of the tag's history (see requestTime, requireNotOlder). Drops the tags
    // unseen for the timeout first (aged at the request's time, at most the lead past the
    // combiner's time, whose sources are the tags) and the least recently seen beyond the cap.
    Location locateCombiner(std::string mac, Location& location,
                            const std::optional<double>& timestampMs = std::nullopt);

    // Writes location.confidence and returns a copy of the location. Angle results ("aoa" or
    // "AOA"): 1 when some gateway of the same type sees the position at most atan(1.5) off the
    // vertical, falling linearly to 0 at atan(2.0), 0 beyond. Other results: 1 - d/10 with d
    // the horizontal distance to the nearest gateway of the same type (100 when there is none).
    Location calcConfidence(Location& location);

    // Picks the result to report from one tag's history (newest first, not empty) after
    // dropping the entries more than two seconds older than the newest.
    Location beaconCombiner(ResultHistory& history);

    // The tags kept, and how many were dropped so far for age and for the cap.
    TagCounts tagCounts() const {
        return TagCounts{histories.size(), dropped.expired, dropped.evicted};
    }

    // Identifier of the first zone containing (x, y), else "others".
    std::string getPointInZoneId(double x, double y);

    // Counts the gateways inside every zone and classes each zone.
    void updateZoneLocatorType();

  private:
    friend struct SnapshotAccess;
    TagLifetime lifetime;
    RecencyOrder tagsBySeen;  // the histories by their latest request (ResultHistory::seenOrder)
    SharedEventTime agingTime{TagLifetime{}.maxLeadMs};
    TagCounts dropped;  // expired and evicted; `tags` unused

    // The kind of result expected at the position of `l`: its zone's kind, or its own type
    // when it lies in no zone.
    std::string expectedKind(const Location& l);
};

}  // namespace dfe
