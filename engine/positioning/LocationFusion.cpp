// One position per request: nearest gateway and map decision, solver, reference-beacon snap,
// median and jump filter, zone tracking and output smoothing.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tracking/Beacon.h"

namespace dfe {

namespace {

// Maps on which a result needs a nearest level above -60 dBm.
bool isStrictFloor(std::string_view map) {
    return map == "rfRT3NddI" || map == "4nN-QIV4H" || map == "NNHRvCYcj";
}

// The words that stand for "no zone" and "no map yet". Compared as views, so that a text of
// another length is told without reading it (they run on every request).
bool isNoZone(std::string_view id) {
    return id == "others";
}

bool isNoMap(std::string_view id) {
    return id == "empty";
}

// Still readings in a row after which the motion filter takes a tag for standing.
constexpr int kStillReadings = 3;

bool finite(double v) {
    return std::isfinite(v);
}

// Whether `v` survives the narrowing to the single-precision coordinates of a Location: a
// finite double beyond the float range (a nearly singular strength solution) would become
// infinite there.
bool reportable(double v) {
    return std::abs(v) <= std::numeric_limits<float>::max();
}

}  // namespace

void Beacon::writeResult(Location& r, const std::string& map, double x, double y) const {
    // Every field, in place: the strings keep their storage from one request to the next.
    r.x = static_cast<float>(x);
    r.y = static_cast<float>(y);
    r.z = static_cast<float>(height);
    r.rssi = nearestLevel;
    detail::assignText(r.mapId, map);
    detail::assignText(r.zoneId, outputZoneId);
    if (std::string_view(r.locate_type) != "AOA") r.locate_type = "AOA";
    r.timestamp = tracks.front().lastTime;
    r.confidence = 0;
}

void Beacon::applyReferenceSnap() {
    if (!snapPending) return;
    solverX = snapX;
    solverY = snapY;
    // The reference beacon is where the tag is: the motion filter starts there.
    if (tracking.motionFilter.enabled)
        outputFilter.reset(snapX, snapY, tracks.front().lastTime, tracking.motionFilter.minNoise);
    logSink->write(logLine("---- moving to static beacon --- x:", solverX, ", y: ", solverY));
}

void Beacon::filterSolverPoint() {
    if (finite(solverX) && finite(solverY) &&
        std::hypot(solverX - lastX, solverY - lastY) > jumpThreshold) {
        xSolverHistory.clear();
        ySolverHistory.clear();
    }
    // A snapped point fills the median window so that it decides the output.
    const int copies = snapPending ? 7 : 1;
    if (finite(solverX))
        for (int i = 0; i < copies; ++i) xSolverHistory.pushFront(solverX);
    solverX = detail::windowMedian(xSolverHistory.data(), xSolverHistory.size(), filterWindow);
    if (finite(solverY))
        for (int i = 0; i < copies; ++i) ySolverHistory.pushFront(solverY);
    solverY = detail::windowMedian(ySolverHistory.data(), ySolverHistory.size(), filterWindow);
    snapPending = false;
}

int Beacon::votedZoneMode() const {
    if (isNoZone(zoneId)) return -1;
    for (const Zone& z : zones())
        if (z.id == zoneId) return z.zoneMode;
    return -1;
}

void Beacon::updateMaxGatewayRate() {
    maxGatewayRate = 0;
    for (const GatewayData& t : tracks)
        if (ageOf(t) <= freshLimit()) maxGatewayRate = std::max(maxGatewayRate, t.measuredRate);
}

bool Beacon::chooseNearest(int currentMode) {
    nearestIndex = 0;
    nearestRssi = 0;
    double best = 0;
    double newestScaled = -1;  // scaled strength of the track that just reported, if it counts
    int index = 0;
    // The tag's own state, the same for every track.
    const bool inZone = !isNoZone(zoneId);
    const bool onMap = !isNoMap(mapId);
    const bool outsideZones = isNoZone(outputZoneId) || gateDistance >= 3;
    const std::string* floor = tracking.floorVote.enabled ? votedMap() : nullptr;
    for (auto it = tracks.begin(); it != tracks.end(); ++it, ++index) {
        const GatewayData& t = *it;
        if (floor != nullptr ? !votes(t) || !detail::sameText(t.gateway().mapId, *floor)
                             : !(ageOf(t) <= freshLimit()) || atMostFifthOfMeasuredBest(t))
            continue;
        double s = t.rssiSmooth;
        if (t.gateway().isRssi()) {
            if (currentMode == -1 || (inZone && t.gateway().zoneId != zoneId)) s *= 0.25;
        }
        if (floor == nullptr && onMap && !detail::sameText(t.gateway().mapId, mapId)) {
            s *= 0.5;
            if (outsideZones) s /= 1.5;
        }
        if (index == 0) newestScaled = s;
        if (s >= best) {
            best = s;
            nearestIndex = index;
            nearestRssi = t.rssiSmooth;
        }
    }
    // The reporting gateway wins a tie outright: two gateways that hear the tag equally
    // strongly must not keep each other from ever providing the map evidence, and the
    // evidence the reporting one provides must count for its own map, not the other's.
    if (newestScaled == best) {
        nearestIndex = 0;
        nearestRssi = tracks.front().rssiSmooth;
    }
    return nearestIndex == 0;
}

const std::string* Beacon::votedMap() const {
    const double currentGain = std::pow(10.0, tracking.floorVote.margin / 10);
    const std::string* best = nullptr;
    double bestPower = -1;
    for (auto it = tracks.begin(); it != tracks.end(); ++it) {
        if (!votes(*it)) continue;
        const std::string& map = it->gateway().mapId;
        // Each map is summed once, from its first voting track on.
        const auto sameMap = [&](const GatewayData& t) {
            return votes(t) && detail::sameText(t.gateway().mapId, map);
        };
        if (std::any_of(tracks.begin(), it, sameMap)) continue;
        double power = 0;
        for (auto t = it; t != tracks.end(); ++t)
            if (sameMap(*t)) power += t->rssiSmooth * t->rssiSmooth;
        if (detail::sameText(map, mapId)) power *= currentGain;
        if (power > bestPower) {
            bestPower = power;
            best = &map;
        }
    }
    return best;
}

double Beacon::nearestLevelOrThrow() {
    nearestRssi = std::max(nearestRssi, 1.0);
    if (nearestRssi <= 1) throw std::runtime_error("rssi too low");
    const double level = 20 * std::log10(nearestRssi) - 120;
    if (level > peakLevel) peakLevel = 0.2 * level + 0.8 * peakLevel;
    return level;
}

void Beacon::decideMap(const GatewayData& nearest, double level, bool nearestIsNewest) {
    const std::string& map = nearest.gateway().mapId;
    if (isNoMap(mapId)) {
        if (level > -80 && nearestIsNewest) ++initialLockCount;
        if (initialLockCount <= 4 && mapSwitchMode == 0)
            throw std::runtime_error("dst floor rssi too low");
    } else if (map != mapId) {
        if (nearestIsNewest) {
            const double dx = nearest.gateway().x - smoothX, dy = nearest.gateway().y - smoothY;
            const double d2 = dx * dx + dy * dy;
            bool evidence;
            if (d2 < 25 && gateDistance >= 5)
                evidence = level >= -76 && level >= nearestLevel + 6;
            else
                evidence = (level >= -76 && level > nearestLevel) || (d2 > 400 && level >= -78);
            if (evidence) ++mapSwitchCount;
        }
        const double h = hz < 1 ? 2 : hz;
        // The floor vote's margin is the evidence of its change.
        if (!(mapSwitchCount > 3 * std::trunc(h) || mapSwitchMode != 0 ||
              tracking.floorVote.enabled))
            throw std::runtime_error("dst floor rssi too low");
    }
    nearestLevel = level;
    mapSwitchCount = 0;
    detail::assignText(locateMapId, map);
    detail::assignText(nearestMac, nearest.gateway().mac);
    if (isStrictFloor(map) && nearestLevel <= -60) throw std::runtime_error("low rssi in floor");
}

Location Beacon::holdPosition(const std::string& map) {
    snapPending = false;
    solverX = lastX;
    solverY = lastY;
    return lastResultOn(map);
}

Location Beacon::lastResultOn(const std::string& map) {
    writeResult(lastLocation, map, lastX, lastY);
    detail::assignText(mapId, map);
    return lastLocation;
}

void Beacon::solve(const GatewayData& nearest) {
    if (nearest.gateway().isAoa()) {
        locate2D_AOA();
    } else {
        locate2D_RSSI();
        solverNoise = tracking.motionFilter.strengthNoise;
        solverAge = 0;
    }
    applyReferenceSnap();
    filterSolverPoint();
}

double Beacon::motionFactor() const {
    if (staticStatus == 0) return 1;
    return gsensorRate > 0 && staticCount > 30 * gsensorRate ? 0.00001 : 0.001;
}

void Beacon::smoothOutput(const std::string& map, const ZoneCandidate& candidate, double motion) {
    const bool filtered = tracking.motionFilter.enabled;
    if (firstOutput) {
        if (finite(solverX) && finite(solverY)) {
            smoothX = solverX;
            smoothY = solverY;
            firstOutput = false;
            if (filtered)
                outputFilter.reset(solverX, solverY, tracks.front().lastTime, filterNoise());
        }
        return;
    }
    if (!finite(solverX) || !finite(solverY)) {
        solverX = lastX;
        solverY = lastY;
    }
    if (updateCount >= 10 && mapId == map &&
        std::hypot(solverX - lastX, solverY - lastY) <= jumpThreshold) {
        if (filtered) {
            filterOutput();
            trackOutputZone(map, candidate, motion);
            return;
        }
        // Smooth harder the flatter the nearest angle gateway sees the tag and the slower it
        // reports.
        // updateMinDisToGatewayHeight and updateMinDisToGatewayHeightGatewayIndex at once.
        const Steepest steepest = steepestGateways(solverX, solverY);
        const double g = steepest.ratio;
        const double w = std::min(1.0, std::max(0.1, 1 + (g - 1.2) * (-0.9) / 1.3));
        const int k = steepest.index;
        // A gateway heard at under half the tag's rate slows the output down; one that has
        // not measured its rate yet (never, for tags on fixed parameters) does not stop it.
        double f = 1;
        const double rate = std::next(tracks.begin(), k)->measuredRate;
        if (hz > 0 && rate > 0) {
            const double q = rate / hz;
            if (q < 0.5) f = 1.3 * q;
        }
        const double a = w * alpha * motion * f;
        smoothX = a * solverX + (1 - a) * lastX;
        smoothY = a * solverY + (1 - a) * lastY;
        trackOutputZone(map, candidate, motion);
    } else {
        if (mapId != map) updateCount = 0;
        smoothX = solverX;
        smoothY = solverY;
        if (filtered) outputFilter.reset(solverX, solverY, tracks.front().lastTime, filterNoise());
        xSolverHistory.clear();
        ySolverHistory.clear();
    }
}

double Beacon::filterNoise() const {
    // Every request of a transmission solves again from nearly the same bearings: the filter
    // takes the points of one transmission together as about one measurement.
    return solverNoise * std::sqrt(std::max(1.0, requestsPerTransmission));
}

void Beacon::filterOutput() {
    const MotionFilterSettings& m = tracking.motionFilter;
    // The motion sensor chooses the acceleration the filter allows: a tag stands after a few
    // still readings in a row and moves from its first moving one (the still state waits
    // about nine seconds before it holds the output and 1.5 s before it lets go; the filter
    // need not).
    const bool standing = staticCount >= kStillReadings;
    const double accel = standing ? m.stillAccel : m.movingAccel;
    // A standing tag has no velocity: one the filter took from noise would carry it away.
    if (standing) outputFilter.stand();
    outputFilter.update(solverX, solverY, filterNoise(), accel, tracks.front().lastTime, m,
                        solverAge);
    if (outputFilter.started()) {
        smoothX = outputFilter.x();
        smoothY = outputFilter.y();
    } else {
        smoothX = solverX;
        smoothY = solverY;
    }
}

void Beacon::checkOutput(double motion) {
    const bool bad = !reportable(smoothX) || !reportable(smoothY);
    if (bad || smoothX * smoothY == 0) {
        logSink->write(logLine("++++++++error+++++++ alpha: ", alpha, ", ratio: ", motion,
                               ", x: ", smoothX, ", y: ", smoothY));
        if (bad) {
            smoothX = lastX;
            smoothY = lastY;
        }
    }
}

Location Beacon::commitOutput(const std::string& map) {
    outputHeight = height;
    lastX = smoothX;
    lastY = smoothY;
    return lastResultOn(map);
}

Location Beacon::locate2D() {
    if (tracks.empty()) throw std::runtime_error("rssi too low");
    rssiRatio = 0.5;
    const int currentMode = votedZoneMode();                  // 1-2
    updateMaxGatewayRate();                                   // 3
    const bool nearestIsNewest = chooseNearest(currentMode);  // 4
    const double level = nearestLevelOrThrow();               // 5-6
    const GatewayData& nearest = *std::next(tracks.begin(), nearestIndex);
    decideMap(nearest, level, nearestIsNewest);  // 7
    const std::string& map = nearest.gateway().mapId;
    // 8: a report of the other kind than the nearest gateway's moves nothing.
    if (tracks.front().gateway().type != nearest.gateway().type) return holdPosition(map);
    solve(nearest);                                 // 9-11
    const ZoneCandidate candidate = voteZone(map);  // 12
    const double motion = motionFactor();           // 13
    smoothOutput(map, candidate, motion);
    checkOutput(motion);       // 14
    return commitOutput(map);  // 15
}

}  // namespace dfe
