// The engine's memory of one tag.
//
// A Beacon owns the tag's per-gateway tracks (most recently updated first), measures the tag's
// report rate to tune its filters, runs the motion-sensor state machine that decides whether
// the tag stands still, and carries all state of the position pipeline: nearest gateway and map
// decision, solver output and its filters, zone vote, reference-beacon snap and last result.
// Positions are metres on the map, angles degrees, strengths linear amplitudes.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/Gateway.h"
#include "core/Location.h"
#include "core/LogSink.h"
#include "core/StaticBeacon.h"
#include "tracking/GatewayData.h"
#include "tracking/MotionFilter.h"
#include "tracking/TrackingOptions.h"
#include "tracking/ZoneGeometry.h"

namespace dfe {

namespace detail {
struct Bearing;
}  // namespace detail

class Beacon {
  public:
    std::string mac;                // tag identifier
    double hz = 0;                  // nominal report rate from the latest request, Hz
    bool beaconParamsFlag = false;  // fixed parameters: gateway tracks are not retuned
    int filterWindow = 0;           // window of the output medians; initial window of new tracks
    double alpha = 0;               // output smoothing factor; initial alpha of new tracks
    int staticStatus = 0;           // 0 moving, 1 standing still
    std::vector<std::array<int, 3>> gsensorHistory;  // motion samples, oldest first
    int gsensorHistorySize = 0;                      // capacity of gsensorHistory
    int staticCount = 0;                             // consecutive still samples, capped at 100000
    int movingCount = 0;                             // consecutive moving samples, capped at 100000
    double gsensorThreshold = 0;                     // magnitude tolerance of the still test
    int maxGateways = 0;                             // gateway tracks kept at most
    double height = 0;                               // tag height above the floor, metres
    double solverX = 0;  // solver output, then its median-filtered value
    double solverY = 0;
    double smoothX = 0;  // smoothed output position
    double smoothY = 0;
    double outputHeight = 0;  // height reported with the last output
    double lastX = 0;         // last reported position
    double lastY = 0;
    bool firstOutput = true;
    int updateCount = 0;  // reports processed; counting stops above 1000
    static constexpr int solverHistorySize = 15;
    detail::Recent<double, solverHistorySize> xSolverHistory;  // newest first
    detail::Recent<double, solverHistorySize> ySolverHistory;
    std::list<GatewayData> tracks;          // most recently updated first
    std::map<std::string, int> zoneCounts;  // zone vote counters
    std::string zoneId = "others";          // voted zone
    std::string prevZoneId = "others";
    std::string outputPrevZoneId = "others";
    std::string outputZoneId = "others";  // zone of the reported position
    int outputZoneIndex = 0;              // index in zones of outputZoneId
    double gateDistance = 1000000;  // squared distance from the last output to a passage vertex
    bool gateHold = false;          // the output is held at a passage
    int gateZoneIndex = 0;
    int gateEdgeIndex = 0;
    // Zones of the most recent positions, oldest first, as indices into `zones` (-1: no zone).
    std::vector<int> zoneHistory;
    int zoneWindow = 60;  // length of the zone vote
    bool zoneReady = false;
    // Zones known when the beacon was made, shared with the engine and the other tags (never
    // null; an empty set when none were given).
    std::shared_ptr<const ZoneSet> zoneSet = emptyZoneSet();
    double rateCount = 0;  // reports in the current rate interval: all, angle, strength-only
    double aoaCount = 0;
    double rssiCount = 0;
    double measuredRate = 10;  // measured report rate, reports per second
    SystemTime rateStart{};
    double beaconDelay = 1.5;  // seconds the tag's filters should cover
    double gwDelay = 0.5;      // span handed to the gateway tracks
    double gsensorCount = 0;   // motion samples in the current interval
    double gsensorRate = 10;   // measured motion-sample rate per second
    SystemTime gsensorStart{};
    std::uint64_t seenOrder = 0;       // mark of the tag in the engine's recency order (0: none)
    SystemTime newestRequest{};        // time of the newest request fed in (epoch before the first)
    double pi = 3.1415926;             // the angle constant of the solvers
    int nearestIndex = 0;              // index in tracks of the nearest gateway
    std::string nearestMac = "empty";  // nearest gateway at the last map decision
    double nearestRssi = 0;            // strength of the nearest gateway (amplitude)
    double nearestLevel = -120;        // dBm of the nearest gateway at the last map decision
    double peakLevel = -85;            // slowly rising peak of the nearest level, dBm
    double rssiRatio = 0.5;            // fraction of nearestRssi a gateway needs to take part
    double freshTimeout = 5000000;     // microseconds; older tracks (against the newest) are stale
    std::string locateMapId = "empty";  // map the tag is being located on
    std::string mapId = "empty";        // map of the last result
    bool snapPending = false;           // a reference-beacon snap is waiting
    double snapX = 0;                   // the reference beacon's position
    double snapY = 0;
    double snapZ = 0;
    int gsensorMode = 0;  // 0 default thresholds, 1 never still, 2 thresholds of setGsensorParams
    float gsensorScale = 0.125f;
    float staticFactor = 9.0f;
    float movingFactor = 1.5f;
    int jumpMode = 0;
    float jumpThreshold = 1000000.0f;  // largest accepted jump of the output, metres
    int mapSwitchMode = 0;             // nonzero: map changes are taken at once
    int initialLockCount = 0;          // counters of the map decision
    int mapSwitchCount = 0;
    Location lastLocation;             // copy of the last result
    double maxGatewayRate = 0;         // highest measuredRate among fresh tracks, per request
    double minTanToGateway = 1000000;  // last result of updateMinDisToGatewayHeight
    // Where the tag's diagnostic lines go (its engine's sink; never null).
    std::shared_ptr<LogSink> logSink = standardOutputLog();
    // Opt-in tracking behaviour (its engine's, at the tag's creation) and its state.
    TrackingOptions tracking;
    MotionFilter outputFilter;           // the motion filter of the output, when enabled
    double solverNoise = 0;              // standard deviation of the latest solver point, metres
    double solverAge = 0;                // seconds the latest solver point lags behind its request
    SystemTime transmissionStart{};      // first request of the current transmission
    bool heardTransmission = false;      // a transmission has been counted
    double transmissionGap = 0;          // smoothed seconds between transmissions (0: unknown)
    int transmissionRequests = 0;        // requests of the current transmission
    double requestsPerTransmission = 0;  // smoothed requests per transmission (0: unknown)

    // An empty track (a snapshot fills it in).
    Beacon() = default;
    Beacon(std::string mac, double height, double hz, int filterWindow, double alpha,
           int maxGateways, std::shared_ptr<const ZoneSet> zones, int gsensorHistorySize,
           double gsensorThreshold);

    // The zones of zoneSet, in registration order.
    const std::vector<Zone>& zones() const { return zoneSet->zones; }
    // The one empty set that beacons without zones share.
    static const std::shared_ptr<const ZoneSet>& emptyZoneSet();

    // ---- setters
    void setHz(double value) { hz = value; }
    void setHeight(double value) { height = value; }
    void setBeaconParamsFlag(bool flag) { beaconParamsFlag = flag; }
    // Filters cover `seconds`; below one second the freshness limit shrinks to 5 * seconds.
    void setBeaconDelay(double seconds);
    // Tracks unheard for longer than `seconds` (against the newest) are stale.
    void setFreshnessLimit(double seconds) { freshTimeout = seconds * 1000000; }
    void setGsensorParams(int mode, float scale, float staticFactor, float movingFactor);
    void setJumpParams(int mode, float threshold);
    void setMapSwitchParams(int mode) { mapSwitchMode = mode; }
    void setTracking(const TrackingOptions& options) { tracking = options; }

    // Whether a request at `now` starts a new transmission of the tag: it comes more than half
    // a report period (from the nominal rate hz, else 50 ms) after the first request of the
    // current one. Measures the gap between transmissions on the way.
    bool countTransmission(SystemTime now);
    // The tag's report period, seconds: from its nominal rate, else as measured (0: unknown).
    double reportPeriod() const;
    // Microseconds a track stays fresh: freshTimeout, or with freshnessPeriods at least that
    // many report periods.
    double freshLimit() const {
        return tracking.freshnessPeriods > 0 ? periodFreshLimit() : freshTimeout;
    }
    double periodFreshLimit() const;

    // ---- per-report updates: `now` is the time of the request the report came with
    // Counts one report of the gateway `gatewayMac` of kind `gatewayType`; once a second
    // measures the tag's report rate and retunes filterWindow, alpha and gwDelay.
    void autoBeaconFilterParams(const std::string& gatewayMac, const std::string& gatewayType,
                                SystemTime now = Clock::now());
    // Feeds one motion-sensor reading (three values, or null for none) into the still/moving
    // state machine. `gatewayMac` is not used.
    void updateStatus(const int16_t* gSensors, const std::string& gatewayMac,
                      SystemTime now = Clock::now());
    // Feeds one report (measured angles in the array's frame, amplitude, weight) into the track
    // of `gateway`, creating it (and dropping the least recently updated one) when needed.
    void updateGWData(const Gateway& gateway, Direction measured, double strength, double weight,
                      SystemTime now = Clock::now());
    // The same for a gateway configuration the caller shares among tags: a new track keeps
    // `gateway` itself instead of a copy of its own (null stands for the default gateway).
    void updateGWData(const std::shared_ptr<const Gateway>& gateway, Direction measured,
                      double strength, double weight, SystemTime now = Clock::now());
    // The same with the configuration a new track keeps given by `copyOf()`, a shared copy of
    // `gateway` that is asked for only when the track is new.
    template <typename CopyOf>
    void updateGWData(const Gateway& gateway, Direction measured, double strength, double weight,
                      SystemTime now, CopyOf&& copyOf) {
        countUpdate();
        GatewayData* track = moveToFront(gateway.mac);
        if (track == nullptr) track = &addTrack(copyOf());
        feedTrack(*track, gateway.isAoa(), measured, strength, weight, now);
    }

    // ---- position pipeline
    // Turns the tag's state, right after its newest report was fed in, into one position:
    // nearest gateway and map decision, solver, reference-beacon snap, median and jump filter,
    // zone vote and passages, output smoothing. Throws std::runtime_error "rssi too low" (no
    // fresh gateway strong enough), "dst floor rssi too low" (no map yet, or a map change not
    // yet justified) or "low rssi in floor" (a strict floor heard too weakly); what changed
    // before the failure stays changed.
    Location locate2D();

    // ---- solvers: both write the raw position to solverX, solverY (not a number when nothing
    // qualifies). They read nearestIndex, nearestMac, nearestRssi and maxGatewayRate as set by
    // the position pipeline.
    // Angle gateways: weighted mean of the pairwise bearing crossings at 40 to 140 degrees,
    // else a weighted centroid of the per-gateway floor points.
    void locate2D_AOA();
    // Strength-only gateways of the nearest gateway's zone and mode: the nearest gateway's
    // position, a weighted centroid, or least-squares trilateration.
    void locate2D_RSSI();
    // Smallest horizontal distance / height above the tag from (smoothX, smoothY) to a fresh
    // angle gateway of locateMapId (1000000 when none); stored in minTanToGateway. The
    // arguments are not used.
    double updateMinDisToGatewayHeight(double x, double y);
    // Index in tracks of the fresh angle gateway of locateMapId with the smallest such ratio
    // for (x, y); 0 when none.
    int updateMinDisToGatewayHeightGatewayIndex(double x, double y) const;
    // What updateMinDisToGatewayHeight (which it stores too) and
    // updateMinDisToGatewayHeightGatewayIndex(x, y) return, exactly, at once: the exact
    // distance of a track is taken only where a rough one says it may be the smallest.
    struct Steepest {
        double ratio;
        int index;
    };
    Steepest steepestGateways(double x, double y);

    // ---- reference-beacon snap
    // Arms the snap onto the reference beacon `reference` when it is heard above -30 dBm
    // (`level`) and lies on the map the tag is being located on; the next solver result is
    // then replaced by the reference position (see locate2D). Says so in a log line.
    void updateLatestStaticBeacon(const StaticBeacon& reference, double level);

    // ---- kept for the interface, never called by the engine (tracking/InterfacePlaceholders)
    // Placeholder: returns (0, 0, 0), rssi 0, map "m1", zone "z1".
    Location locate3D() const;
    // Median of the first min(filterWindow, size) values.
    double medianFilter(const std::vector<double>& values) const;
    // Sample standard deviation; -1 for fewer than two values.
    static double getVectorStddev(const std::vector<double>& values);

  private:
    friend struct SnapshotAccess;
    // The tag identifier that the tracks share (made again should `mac` have changed).
    std::shared_ptr<const std::string> trackMac;

    // Counts one report (up to a little over 1000).
    void countUpdate() {
        if (updateCount <= 1000) ++updateCount;
    }
    // The track of the gateway `gatewayMac` moved to the front, or null when there is none.
    GatewayData* moveToFront(const std::string& gatewayMac);
    // A new track at the front keeping `gateway` (not null) as its configuration; the least
    // recently updated track goes beyond maxGateways.
    GatewayData& addTrack(std::shared_ptr<const Gateway> gateway);
    // Feeds one report into `track` (the front track) as a report of the gateway kind `aoa`.
    void feedTrack(GatewayData& track, bool aoa, Direction measured, double strength, double weight,
                   SystemTime now);

    // Zone decision of one request, shared by the vote and the output-zone step.
    struct ZoneCandidate {
        int index = -1;             // zone found at the solver point (-1: none)
        std::string id = "others";  // candidate after the passage rule
    };

    // ---- stages of updateStatus, in their order
    // The motion-sample rate, measured over intervals of at least one second.
    void measureSensorRate(SystemTime now);
    // The three axes as the signed bytes the sensor sends in 16-bit values.
    static std::array<int, 3> signedReading(const int16_t* g);
    // Whether the reading shows a still tag: gravity alone and no axis off the last three
    // seconds of samples by more than the mode's tolerance. Mode 2 stores its threshold.
    bool looksStill(const std::array<int, 3>& reading);
    // The consecutive still / moving counters.
    void countStillOrMoving(bool still);
    // staticStatus from the counters: still after about nine seconds of still samples,
    // moving again after about 1.5 seconds of moving ones (mode 2: the factors set).
    void updateStillState();
    // Appends the reading to the history, dropping the oldest beyond its size.
    void appendSensorSample(const std::array<int, 3>& reading);

    // ---- stages of locate2D, in their order
    // 1-2: the locate mode of the voted zone (-1: none).
    int votedZoneMode() const;
    // 3: maxGatewayRate, the best report rate among the fresh tracks.
    void updateMaxGatewayRate();
    // 4: nearestIndex and nearestRssi by strength scaled down for gateways outside the tag's
    // zone or map (of tied tracks the reporting one, else the later one, wins); whether the
    // reporting track is the nearest one. With the floor vote only the voted map's gateways
    // that are not silent count, and none is scaled down for its map.
    bool chooseNearest(int currentMode);
    // The floor vote: the map of the largest summed power of the voting tracks, the current
    // map's raised by the margin (null when no track votes).
    const std::string* votedMap() const;
    // A track the floor vote and the nearest gateway may take: fresh, not silent, and not slow
    // unless it has only just begun to hear the tag (the first gateways of a new floor have
    // measured no rate yet, which the slowness rule takes for slow).
    bool votes(const GatewayData& track) const {
        return ageOf(track) <= freshLimit() && !silent(track) &&
               (!atMostFifthOfMeasuredBest(track) || justBegun(track));
    }
    // No rate measured yet, and its two latest reports within the silence limit of each other.
    bool justBegun(const GatewayData& track) const {
        const auto& times = track.timeHistory;
        if (track.measuredRate > 0 || times.size() < 2) return false;
        const double gap = static_cast<double>(detail::microsBetween(times[1], times[0]));
        return gap <= tracking.floorVote.silentPeriods * reportPeriod() * 1e6;
    }
    // Unheard for more than the floor vote's silentPeriods of the tag's report periods.
    bool silent(const GatewayData& track) const {
        const double period = reportPeriod();
        return period > 0 && ageOf(track) > tracking.floorVote.silentPeriods * period * 1e6;
    }
    // 5-6: the nearest level in dBm after the strength floor ("rssi too low"); raises the
    // peak level.
    double nearestLevelOrThrow();
    // 7: the map decision: first fix and map changes on enough evidence, else
    // "dst floor rssi too low"; "low rssi in floor" on a strict floor heard weakly.
    void decideMap(const GatewayData& nearest, double level, bool nearestIsNewest);
    // 8: the result at the last output position, nothing moved.
    Location holdPosition(const std::string& map);
    // 9-11: solver, reference-beacon snap, median and jump filter.
    void solve(const GatewayData& nearest);
    // 13: how much of the solver point the output takes: 1 moving, less for still tags.
    double motionFactor() const;
    // 13: output smoothing towards the solver point, and the output zone.
    void smoothOutput(const std::string& map, const ZoneCandidate& candidate, double motion);
    // 14: an output beyond single precision falls back to the last one (and is said).
    void checkOutput(double motion);
    // 15: the output becomes the last position and the result.
    Location commitOutput(const std::string& map);
    // The result at the last position on `map`, kept as lastLocation; `map` becomes the tag's.
    Location lastResultOn(const std::string& map);

    // Replaces the solver point by an armed reference-beacon position and says so.
    void applyReferenceSnap();
    // Median and jump filter of the solver point; the snap, when armed, fills the medians.
    void filterSolverPoint();
    // Candidate zone of the solver point, the vote over the last reports and the passage rule
    // (which may move the solver point onto a zone edge).
    ZoneCandidate voteZone(const std::string& map);
    void applyPassageRule(const std::string& map, const std::string& voted, ZoneCandidate& c);
    // ---- stages of applyPassageRule, in their order, on the facts gathered in PassageCase
    struct PassageCase;
    // 1-2: the nearest edge of the target zone, and whether the solver point is still within
    // the band of a passage it has not yet crossed.
    void findPassageBands(const ZoneCandidate& c, PassageCase& k) const;
    // 4-5: the evidence for the change of zones.
    void weighZoneChange(const std::string& map, const std::string& voted, const ZoneCandidate& c,
                         PassageCase& k) const;
    // 6-7: the solver point onto that edge; gate distances and modes from there.
    void moveOntoZoneEdge(const ZoneCandidate& c, PassageCase& k);
    // 8: whether the candidate zone stands (else the vote is restored).
    bool keepsCandidate(const PassageCase& k) const;
    // 9: the newest vote goes back to the voted zone.
    void revertToVoted(const std::string& voted, ZoneCandidate& c, const PassageCase& k);
    // Output zone from the previous output position, and the passage hold that draws the
    // output towards the middle of a passage before the zone changes.
    void trackOutputZone(const std::string& map, const ZoneCandidate& c, double motionFactor);
    // Makes `r` the result of this request at (x, y) on `map`.
    void writeResult(Location& r, const std::string& map, double x, double y) const;

    // Two slowness rules on the best rate among the fresh tracks (maxGatewayRate); the nearest
    // gateway is never slow under either.
    // The nearest-gateway and zone-evidence rule: a rate of at most a fifth of the best, once
    // a best rate above 0 has been measured (tags on fixed parameters never measure one).
    bool atMostFifthOfMeasuredBest(const GatewayData& track) const {
        return maxGatewayRate > 0 && track.measuredRate <= 0.2 * maxGatewayRate &&
               track.gateway().mac != nearestMac;
    }
    // The solvers' rule: a rate strictly below a fifth of the best (so never while the best
    // is 0).
    bool belowFifthOfBest(const GatewayData& track) const {
        return track.measuredRate < 0.2 * maxGatewayRate && track.gateway().mac != nearestMac;
    }
    // Microseconds between the newest report (the first track's) and the track's latest one.
    // Inline: every stage of a request asks it of every track.
    double ageOf(const GatewayData& track) const {
        const long long us = detail::microsBetween(track.lastTime, tracks.front().lastTime);
        return static_cast<double>(us < 0 ? -us : us);
    }
    // A track of an angle gateway on locateMapId heard within freshTimeout of the newest
    // report: the tracks the steepness rules look at.
    bool freshAngleOnLocateMap(const GatewayData& t) const {
        return t.gateway().isAoa() && detail::sameText(t.gateway().mapId, locateMapId) &&
               ageOf(t) < freshLimit();
    }
    // The weighted crossing sums of `bearings`, else (no usable crossing) those of the
    // centroid of the fresh floor points.
    static void solveBearings(const std::vector<detail::Bearing>& bearings, double& wx, double& wy,
                              double& w);
    // The bearing check of the angle solver: drops contradicted bearings (len 0) from
    // `bearings` and returns the sums of the rest.
    void checkBearings(std::vector<detail::Bearing>& bearings, double& wx, double& wy,
                       double& w) const;
    // How long before the newest request the bearings that took part were heard, seconds.
    static double bearingAge(const std::vector<detail::Bearing>& bearings);
    // The measurement noise of the angle solver's point from the bearings that took part.
    double bearingNoise(const std::vector<detail::Bearing>& bearings) const;
    // 13, with the motion filter: the filtered output, and the noise of the solver point it
    // takes.
    void filterOutput();
    double filterNoise() const;
    // A track with at least rssiRatio of the nearest gateway's strength.
    bool strongEnough(const GatewayData& track) const {
        return track.rssiSmooth >= nearestRssi * rssiRatio;
    }
};

}  // namespace dfe
