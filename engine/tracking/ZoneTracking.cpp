// Zone tracking of a tag: the zone of the solver point is put to a vote over the last reports,
// a point that seems to have changed zones without crossing a passage is pulled back onto the
// voted zone's edge, and the reported zone follows the previous output position, drawn
// through the middle of a passage when it changes zones there.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "tracking/Beacon.h"

namespace dfe {

namespace {

constexpr double kFar = 1000000;  // distance standing for "no such edge or vertex"
const std::string kOthers = "others";

struct EdgeHit {
    int edge = 0;  // edge from vertex edge to vertex edge + 1
    double distance = kFar;
    PlanePoint closest;
};

PlanePoint vertex(const Zone& z, std::size_t i) {
    return {z.points[i].x, z.points[i].y};
}

// Edge i -> i+1 is a passage when both of its vertices are gates.
bool isPassage(const Zone& z, int e) {
    const auto i = static_cast<std::size_t>(e);
    return e >= 0 && i + 1 < z.points.size() && z.points[i].gate && z.points[i + 1].gate;
}

float leaveDistance(const Zone& z, int e) {
    return e >= 0 && static_cast<std::size_t>(e) < z.points.size() ? z.points[e].leaveDistance : 0;
}

float enterDistance(const Zone& z, int e) {
    return e >= 0 && static_cast<std::size_t>(e) < z.points.size() ? z.points[e].enterDistance : 0;
}

// The edge of `z` nearest to p (the first on ties), optionally among passage edges only.
EdgeHit nearestEdge(const Zone& z, PlanePoint p, bool passagesOnly = false) {
    EdgeHit hit;
    bool found = false;
    for (std::size_t i = 0; i + 1 < z.points.size(); ++i) {
        if (passagesOnly && !isPassage(z, static_cast<int>(i))) continue;
        const SegmentDistance d = Point2Segmentline(p, vertex(z, i), vertex(z, i + 1));
        if (!found || d.distance < hit.distance) {
            hit = {static_cast<int>(i), d.distance, d.closest};
            found = true;
        }
    }
    if (passagesOnly && !found) hit.edge = -1;
    return hit;
}

// Smallest distance from p to a gate vertex 0 .. n-2 of `z`.
double gateVertexDistance(const Zone& z, PlanePoint p) {
    double best = kFar;
    for (std::size_t i = 0; i + 1 < z.points.size(); ++i)
        if (z.points[i].gate)
            best = std::min(best, std::hypot(p.x - z.points[i].x, p.y - z.points[i].y));
    return best;
}

PlanePoint edgeMidpoint(const Zone& z, int e) {
    const auto i = static_cast<std::size_t>(e);
    return {(z.points[i].x + z.points[i + 1].x) / 2, (z.points[i].y + z.points[i + 1].y) / 2};
}

int firstZoneNamed(const ZoneSet& set, const std::string& id) {
    const auto found = set.firstById.find(id);
    return found == set.firstById.end() ? -1 : static_cast<int>(found->second);
}

bool isRssiKind(const std::string& type) {
    return type == "rssi" || type == "RSSI";
}

}  // namespace

Beacon::ZoneCandidate Beacon::voteZone(const std::string& map) {
    ZoneCandidate c;
    const PlanePoint p{solverX, solverY};
    for (std::size_t j = 0; j < zones().size(); ++j) {
        if (zones()[j].mapId == map && PointInZone(p, zones()[j])) {
            c.index = static_cast<int>(j);
            c.id = zones()[j].id;
            break;
        }
    }
    // Counters are never erased, so this one stays valid through the vote.
    const auto counted = zoneCounts.try_emplace(c.id).first;
    ++counted->second;

    // About half a second of reports, at least three. The oldest entries beyond the window
    // go before the new one is appended, so the history never outgrows the window.
    zoneWindow = std::max(3, detail::truncToInt(std::trunc(measuredRate) * 0.5));
    const auto window = static_cast<std::size_t>(zoneWindow);
    if (zoneHistory.size() >= window) {
        const auto drop = static_cast<std::ptrdiff_t>(zoneHistory.size() + 1 - window);
        for (auto it = zoneHistory.begin(); it != zoneHistory.begin() + drop; ++it)
            --zoneCounts[*it < 0 ? kOthers : zones()[static_cast<std::size_t>(*it)].id];
        zoneHistory.erase(zoneHistory.begin(), zoneHistory.begin() + drop);
    }
    if (zoneHistory.capacity() < window) zoneHistory.reserve(window);
    zoneHistory.push_back(c.index);
    if (zoneHistory.size() < window && !zoneReady) return c;
    zoneReady = true;

    int most = 0;
    const std::string* leader = &kOthers;
    bool first = true;
    for (const auto& [id, count] : zoneCounts) {
        if (first || count >= most) {
            most = count;
            leader = &id;
            first = false;
        }
    }
    detail::assignText(prevZoneId, zoneId);
    detail::assignText(zoneId, counted->second == most ? c.id : *leader);
    if (zoneId == c.id) return c;
    const std::string voted = zoneId;
    if (voted != kOthers && c.id != kOthers && c.index >= 0) {
        const int v = firstZoneNamed(*zoneSet, voted);
        if (v >= 0 && zones()[static_cast<std::size_t>(v)].mapId !=
                          zones()[static_cast<std::size_t>(c.index)].mapId)
            return c;
    }
    applyPassageRule(map, voted, c);
    return c;
}

// The facts the passage rule decides on, gathered stage by stage.
struct Beacon::PassageCase {
    const Zone* zone = nullptr;  // the target zone: the voted one, else the candidate
    int zoneIndex = -1;          // its index in zones
    bool votedReal = false;      // the vote names a zone
    bool candidateReal = false;  // the candidate names a zone
    bool targetIsCandidate = false;
    int edge = 0;  // nearest edge of the target zone, its distance and closest point
    double edgeDistance = kFar;
    PlanePoint closest;
    bool passage = false;  // that edge is a passage
    float leave = 0;       // its leave band
    bool inLeave = false;  // within the band of a passage not yet crossed
    bool inEnter = false;
    bool beyondEdge = false;     // farther beyond an ordinary edge than its leave band
    bool nearestStrong = false;  // the nearest gateway, in the candidate zone, outshines the rest
    bool closer = false;         // the point is nearer the nearest gateway than the edge is
    double gateTarget = kFar;    // distances from the edge point to a gate vertex of each zone
    double gateCandidate = kFar;
    int modeCandidate = 4;  // locate mode of the candidate zone (4: none)
};

void Beacon::applyPassageRule(const std::string& map, const std::string& voted, ZoneCandidate& c) {
    const bool votedReal = voted != kOthers;
    const int t = firstZoneNamed(*zoneSet, votedReal ? voted : c.id);
    if (t < 0) return;
    PassageCase k;
    k.zone = &zones()[static_cast<std::size_t>(t)];
    k.zoneIndex = t;
    k.votedReal = votedReal;
    k.candidateReal = c.id != kOthers;
    k.targetIsCandidate = (votedReal ? voted : c.id) == c.id;
    findPassageBands(c, k);                             // 1-2
    if (k.passage && !k.inEnter && !k.inLeave) return;  // 3: crossed outside its bands
    weighZoneChange(map, voted, c, k);                  // 4-5
    moveOntoZoneEdge(c, k);                             // 6-7
    if (keepsCandidate(k)) return;                      // 8
    revertToVoted(voted, c, k);                         // 9
}

void Beacon::findPassageBands(const ZoneCandidate& c, PassageCase& k) const {
    const Zone& zone = *k.zone;
    const PlanePoint p{solverX, solverY};
    const EdgeHit b = nearestEdge(zone, p);
    k.edge = b.edge;
    k.edgeDistance = b.distance;
    k.closest = b.closest;
    k.passage = isPassage(zone, b.edge);
    k.leave = leaveDistance(zone, b.edge);
    if (k.votedReal) {
        k.inLeave = k.passage && 0 < k.leave && b.distance < k.leave;
        if (k.candidateReal) {
            if (const Zone* found = zoneSet->firstNamed(c.id)) {
                const EdgeHit e = nearestEdge(*found, p);
                const float enter = enterDistance(*found, e.edge);
                k.inEnter = isPassage(*found, e.edge) && 0 < enter && e.distance < enter;
            }
        }
    } else {
        const float enter = enterDistance(zone, b.edge);
        k.inEnter = k.passage && 0 < enter && b.distance < enter;
    }
    const GatewayData& nearest = *std::next(tracks.begin(), nearestIndex);
    if (k.passage && k.votedReal && !k.candidateReal && nearest.gateway().zoneId != kOthers)
        k.inLeave = true;
}

void Beacon::weighZoneChange(const std::string& map, const std::string& voted,
                             const ZoneCandidate& c, PassageCase& k) const {
    k.beyondEdge = !k.passage && k.edgeDistance != kFar && 0 < k.leave && k.leave < k.edgeDistance;
    if (!(k.votedReal && k.candidateReal)) return;
    const GatewayData& nearest = *std::next(tracks.begin(), nearestIndex);
    double strongestOther = 0;
    for (const GatewayData& o : tracks) {
        if (&o == &nearest || !o.gateway().isAoa() || o.gateway().mapId != map ||
            o.gateway().zoneId != voted || !(ageOf(o) <= freshLimit()) ||
            atMostFifthOfMeasuredBest(o))
            continue;
        strongestOther = std::max(strongestOther, o.rssiSmooth);
    }
    k.nearestStrong = nearest.gateway().isAoa() && nearest.gateway().zoneId == c.id &&
                      nearest.rssiSmooth >= 2.5 * strongestOther;
    const double gx = nearest.gateway().x, gy = nearest.gateway().y;
    const double toPoint = (gx - solverX) * (gx - solverX) + (gy - solverY) * (gy - solverY);
    const double toEdge =
        (gx - k.closest.x) * (gx - k.closest.x) + (gy - k.closest.y) * (gy - k.closest.y);
    k.closer = toPoint < toEdge - 1;
}

void Beacon::moveOntoZoneEdge(const ZoneCandidate& c, PassageCase& k) {
    solverX = k.closest.x;
    solverY = k.closest.y;
    k.gateTarget = gateVertexDistance(*k.zone, k.closest);
    const Zone* candidateZone =
        k.candidateReal && c.index >= 0 ? &zones()[static_cast<std::size_t>(c.index)] : nullptr;
    if (candidateZone) {
        k.gateCandidate = gateVertexDistance(*candidateZone, k.closest);
        k.modeCandidate = candidateZone->zoneMode;
    }
}

bool Beacon::keepsCandidate(const PassageCase& k) const {
    const GatewayData& nearest = *std::next(tracks.begin(), nearestIndex);
    const bool rssiNearest = isRssiKind(nearest.gateway().type);
    const bool moving = staticStatus == 0;
    const double gt = k.gateTarget, gc = k.gateCandidate, d = k.edgeDistance;
    const int mc = k.modeCandidate;
    if (k.zone->zoneMode >= 2) {
        if (!(k.votedReal || k.inEnter || gt < 0.3)) return true;
        if (moving && !k.inEnter && !k.inLeave && k.candidateReal && !(gt > 0.02) && !(gc > 0.02))
            return true;
        if (moving && k.candidateReal && !k.targetIsCandidate && k.nearestStrong && k.closer &&
            d >= 1 && !k.inLeave)
            return true;
        if (!moving) return false;
        if (mc <= 1 && rssiNearest && (gt <= 3 || d >= 4)) return true;
        return k.beyondEdge && k.candidateReal;
    }
    if ((moving && gt <= 10) || !k.votedReal) return true;
    if (!moving) return false;
    return (k.candidateReal && d >= 2) || (mc == 2 && d >= 4);
}

void Beacon::revertToVoted(const std::string& voted, ZoneCandidate& c, const PassageCase& k) {
    --zoneCounts[c.id];
    ++zoneCounts[voted];
    zoneHistory.back() = k.votedReal ? k.zoneIndex : -1;
    c.id = voted;
}

void Beacon::trackOutputZone(const std::string& map, const ZoneCandidate& c, double motion) {
    const double a = alpha * motion;
    const PlanePoint last{lastX, lastY};
    const auto drawTowards = [&](PlanePoint m) {
        smoothX = a * m.x + (1 - a) * lastX;
        smoothY = a * m.y + (1 - a) * lastY;
    };

    if (gateHold) {
        const Zone& z = zones()[static_cast<std::size_t>(gateZoneIndex)];
        const auto e = static_cast<std::size_t>(gateEdgeIndex);
        const double d = Point2Segmentline(last, vertex(z, e), vertex(z, e + 1)).distance;
        if (d <= 0.1) {
            outputPrevZoneId = outputZoneId;
            gateHold = false;
        } else {
            drawTowards(edgeMidpoint(z, gateEdgeIndex));
        }
        return;
    }

    detail::assignText(outputZoneId, kOthers);
    outputZoneIndex = 0;
    int j = -1;
    for (std::size_t i = 0; i < zones().size(); ++i) {
        if (zones()[i].mapId == map && PointInZone(last, zones()[i])) {
            j = static_cast<int>(i);
            break;
        }
    }
    if (j < 0) return;
    const Zone& zone = zones()[static_cast<std::size_t>(j)];
    detail::assignText(outputZoneId, zone.id);
    outputZoneIndex = j;
    gateDistance = kFar;
    for (std::size_t i = 0; i + 1 < zone.points.size(); ++i) {
        if (!zone.points[i].gate) continue;
        const double dx = lastX - zone.points[i].x, dy = lastY - zone.points[i].y;
        gateDistance = std::min(gateDistance, dx * dx + dy * dy);
    }

    // Passage hold: the output is about to change zones through a passage of zone j.
    bool ordinaryVertex = false;
    for (std::size_t i = 0; i + 1 < zone.points.size(); ++i)
        if (!zone.points[i].gate) ordinaryVertex = true;
    if (!ordinaryVertex) return;
    if (c.id == kOthers || outputZoneId == kOthers || c.id == outputZoneId) return;
    if (outputZoneId == outputPrevZoneId) return;
    const Zone* candidateZone =
        c.index >= 0 ? &zones()[static_cast<std::size_t>(c.index)] : nullptr;
    const int candidateMode = candidateZone ? candidateZone->zoneMode : 4;
    if (candidateMode > 1 && zone.zoneMode > 1) return;

    PlanePoint target{solverX, solverY};
    if (candidateZone) {
        const EdgeHit into = nearestEdge(*candidateZone, target, true);
        if (into.edge >= 0) target = edgeMidpoint(*candidateZone, into.edge);
    }
    const EdgeHit out = nearestEdge(zone, target, true);
    if (out.edge < 0) return;
    const auto e = static_cast<std::size_t>(out.edge);
    const double d = Point2Segmentline(last, vertex(zone, e), vertex(zone, e + 1)).distance;
    if (d > 0.1) {
        drawTowards(edgeMidpoint(zone, out.edge));
        gateHold = true;
        gateZoneIndex = j;
        gateEdgeIndex = out.edge;
    } else {
        outputPrevZoneId = outputZoneId;
        gateHold = false;
    }
}

}  // namespace dfe
