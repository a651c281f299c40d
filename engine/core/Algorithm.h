// The engine object: one configured installation.
//
// Built from the host's gateway list and a default tag height, it owns every registry
// (gateways, tags, zones, reference beacons, beacon groups, per-tag settings), the
// trigonometric tables and spectrum grids of the angle estimators, and all tuning values.
// Angle estimation and strength extraction are const members; positioning members mutate the
// registries. Settings handed to tag tracks are copied when a track is created.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "angles/Estimation.h"
#include "angles/Manifold.h"
#include "angles/planar/PlanarArray.h"
#include "core/BeaconsGroup.h"
#include "core/Gateway.h"
#include "core/Location.h"
#include "core/LogSink.h"
#include "core/StaticBeacon.h"
#include "core/TagLifetime.h"
#include "report/IqReport.h"
#include "report/Package.h"
#include "tracking/Beacon.h"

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
// std::runtime_error("stoi") / ("stod") on a word that does not convert; values assigned
// before that word stay assigned. Throws std::invalid_argument naming the field, its range and
// the word for a value the tags cannot run with: a window or history size below 1, an alpha
// not above 0 and at most 1, a threshold below 0 or not finite (the unused fourth word may be
// any number, infinity and not-a-number included).
bool applyParamString(const std::string& text, FilterParams& params);

// How the planar-array estimator counts the sources of each polarisation (an option of the
// constructor, fixed for the engine object's life).
enum class PlanarSourceCount {
    // The Gerschgorin-disc count averaged over 24 accumulated rotations of the channel order:
    // the default.
    accumulated,
    // The count of the first rotation alone. The accumulated rotations push most reports'
    // counts to 3, so the two polarisations' counts often differ and their spectra disagree;
    // counted from the first rotation, fewer good reports are refused by the consistency check
    // and far fewer answers are wrong, for a somewhat larger median error of the rest.
    firstPass,
};

// The setting named `name` ("accumulated", "firstPass"); refuses any other name with
// std::invalid_argument("planarSourceCount must be \"accumulated\" or \"firstPass\"").
PlanarSourceCount planarSourceCountNamed(const std::string& name);

// The guard of the estimator settings: a lock that orders their setters, and a count of the
// changes that the estimators read instead of taking the lock (even while none is under way,
// odd during one), so that threads estimating at once write no shared line. Copies as a fresh
// guard, so that the engine object stays copyable.
struct SettingsLock {
    SettingsLock() = default;
    SettingsLock(const SettingsLock&) {}
    SettingsLock& operator=(const SettingsLock&) { return *this; }
    mutable std::mutex mutex;
    std::atomic<unsigned> changes{0};
};

// The trigonometric tables of the circular family are a base, so that the estimators hand the
// engine's tables to the kernels as they are (filled for installations with circular kinds only).
class Algorithm : public TrigTables {
  public:
    // ---- gateways and heights
    int modelFlags = 0;  // kind bits (angles/Estimation.h): kCircularKind | kPlanarKind | kKiteKind
    std::vector<Gateway> gatewayList;         // host's order, duplicates kept
    std::map<std::string, Gateway> gateways;  // by mac; a later duplicate replaces an earlier one
    float beaconHeight = 0;                   // height of tags without one of their own, metres
    double minGatewayHeight = 100.0;          // smallest positive gateway z

    // ---- smoothing and per-tag filter defaults (copied into new tag tracks)
    int smoothLevel = 5;  // 1-10, selects beaconDelayTable[smoothLevel - 1]
    std::array<double, 10> beaconDelayTable{1.0, 1.6, 2.0, 2.8, 3.0, 4.0, 6.0, 8.0, 12.0, 20.0};
    bool beaconParamsFlag = false;  // setParams gave explicit filter parameters
    int filterWindow = 5;
    double alpha = 0.1;
    int gsensorHistorySize = 50;
    double gsensorThreshold = 8.0;
    int maxGateways = 40;
    // Seconds a gateway stays fresh for tags on fixed parameters, from setFreshnessLimit; 0:
    // none given (such tags keep the 5 s default).
    double freshnessLimit = 0;

    // ---- angle-estimator state
    double minPeak2Mean = 2.0;
    double rssiA = -120.0;  // reference strength of the strength extraction

    // ---- steering tables, shared by every engine object of the process
    // The process-wide Manifold: built by the first engine object, extended by later ones
    // whose array kinds need more tables, never released.
    static Manifold* mani;
    // The shared Manifold when this installation has circular-kind gateways (bit 1 or 4); the
    // circular tables are read through it. Null otherwise.
    Manifold* circleManifold = nullptr;
    // The planar-array table of the shared Manifold when this installation has an
    // "RV-TERN-X" gateway (bit 2); null otherwise.
    const PlaneTable* planeTable = nullptr;

    // ---- registries
    std::map<std::string, Beacon> beacons;            // tag tracks by tag identifier
    std::map<std::string, float> beaconHeights;       // per-tag heights, key without ':'
    std::map<std::string, std::string> beaconParams;  // per-tag parameter strings, key without ':'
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

    // ---- diagnostic lines of the positioning, zone, reference-beacon and group members, of
    // the tag tracks and of calibrators made for this engine; never null. The estimators write
    // none (they may run on any thread).
    std::shared_ptr<LogSink> logSink;

    // Refuses (std::invalid_argument naming the field) a gateway record with a number that is
    // not finite and a height that is not (see core/StoredValues.h), and a lifetime
    // requireTagLifetime refuses.
    // `sourceCount` chooses the planar estimator's source count for the object's life.
    Algorithm(const std::vector<Gateway>& gateways, float beaconHeight,
              std::shared_ptr<LogSink> logSink = standardOutputLog(),
              const TagLifetime& lifetime = {},
              PlanarSourceCount sourceCount = PlanarSourceCount::accumulated);
    // The same with the log on standard output.
    Algorithm(const std::vector<Gateway>& list, float height, const TagLifetime& tags,
              PlanarSourceCount sourceCount = PlanarSourceCount::accumulated)
        : Algorithm(list, height, standardOutputLog(), tags, sourceCount) {}

    // Opt-in tracking behaviour handed to new tags (see tracking/TrackingOptions.h).
    TrackingOptions tracking;

    // ---- setters
    // Refuses options out of range (requireTrackingOptions), nothing changed; tags made
    // before keep theirs.
    void setTrackingOptions(const TrackingOptions& options);
    void setSmoothLevel(int level);
    void setRssiA(double value);
    void setGsensorParams(int mode, float scale, float staticFactor, float movingFactor);
    void setJumpParams(int mode, float threshold);
    void setSmoothParams(int mode);
    void setSignalFilterParams(int mode);
    void setMapSwitchParams(int mode);
    // Assigns the string's values (see applyParamString) and keeps the text in paramsText. A
    // word that does not convert keeps the text and the values before it; a value out of range
    // changes nothing.
    void setParams(const std::string& text);
    // A gateway unheard for longer than `seconds` no longer counts as fresh for new tags on
    // fixed parameters (nearest choice, solvers, zone voting). Refuses (std::invalid_argument,
    // nothing changed) a value that is not finite, not above 0 or above kMaxFreshnessLimit.
    void setFreshnessLimit(double seconds);
    static constexpr double kMaxFreshnessLimit = 3600;
    // Stores a height and a parameter string for the tag `mac` with ':' removed. Every setter
    // that stores a number refuses one that is not finite, with nothing changed; a string with
    // a value out of range is refused the same way (std::invalid_argument, see
    // applyParamString). A string with a word that does not convert is stored: the requests
    // that would create the tag's track refuse it.
    void setBeaconParams(const std::string& mac, float height, const std::string& text);

    // The filter values handed to new tags, as one record.
    FilterParams filterParams() const;

    // ---- angle estimation and strength extraction
    //
    // Every estimator takes a pointer to the first byte of one IQ report, which must hold at
    // least kReportBytes bytes (kKiteReportBytes for calcAoaKite), and returns (theta, phi,
    // rssi, weight): theta the azimuth of arrival in degrees 0-359, phi the angle from the
    // array normal in degrees, rssi a linear amplitude, weight the quality in (0, 1]. A report
    // that is refused raises std::runtime_error with a fixed message.
    //
    // Thread safety: the estimators are const and may run at the same time on one engine from
    // any number of threads. Each works on spectrum grids of its own, copies the settings
    // it reads at its start (estimatorSettings), and reads the circular tables through a
    // snapshot that setAntennaPos never changes in place. The setters that change estimator
    // settings (setSignalFilterParams, setRssiA) mark their change so that a copy taken
    // meanwhile is taken again; writing the fields directly while estimations run is not safe.

    // General angle estimator: the circular pipeline when every gateway is of the default
    // kind (modelFlags == 1), the planar pipeline when every gateway is "RV-TERN-X"
    // (modelFlags == 2); (0, 0, 0, 0) without reading the report for any other value.
    ThetaPhiRssi calcAoa(const unsigned char* report) const;

    // Circular-array pipeline: both sweeps as candidates, subspace search over the circular
    // tables, the better candidate chosen. theta and phi are whole degrees.
    ThetaPhiRssi calcAoaCircle(const unsigned char* report) const;
    // The same, writing the coarse spectrum into `grids` (spectrumA: first sweep, spectrumB:
    // second sweep; a grid of a candidate that was not computed is left untouched) and taking
    // the noise subspace by `method`.
    ThetaPhiRssi calcAoaCircle(const unsigned char* report, SpectrumGrids& grids,
                               SubspaceMethod method = SubspaceMethod::hermitian) const;

    // ---- planar array ("RV-TERN-X")

    // Writes every entry of R: array samples in the even rows (columns 0-3 the odd ports,
    // 4-7 the even ports), and in each odd row the reference sample estimated for the slot of
    // the array sample above it.
    void insertRef2Matrix(const iq::ArrayGroups& a, const iq::ReferenceGroups& b,
                          RefMatrix& r) const;
    // The 12 x 12 covariance of N with forward smoothing over antgroup1-antgroup4.
    PlanarCovariance makeR(const SnapshotMatrix& n) const;
    // Number of sources (1-23; 1-4 with PlanarSourceCount::firstPass) among the 24 normalised
    // channels of one polarisation, counted as the engine's planar estimator counts them.
    // Throws "[calcSourceNum]zero IQ in UDP packet!" when N holds values that are not finite.
    int calcSourceNum(SnapshotMatrix n) const;
    // The planar source count chosen at construction. Never changes, so estimations on any
    // thread read it without a lock.
    PlanarSourceCount planarSourceCount() const { return sourceCountChoice; }

    // Planar-array pipeline: both polarisations as candidates, three-stage search over the
    // planar table to 0.1 degree, the better candidate chosen and checked against the other.
    // theta and phi are multiples of 0.1 degree (phi possibly half of one). Throws
    // std::runtime_error when the installation has no planar table or the report is refused.
    ThetaPhiRssi calcAoaPlane(const unsigned char* report) const;
    // The same, writing the coarse spectrum into `grids` (spectrumA: odd ports, spectrumB: even
    // ports) and taking the noise subspace by `method`.
    ThetaPhiRssi calcAoaPlane(const unsigned char* report, SpectrumGrids& grids,
                              SubspaceMethod method = SubspaceMethod::hermitian) const;

    // Pipeline of the third array kind ("RV-WREN-X"): the report's two halves as passes over
    // the circular tables, each skipped when its phase steps scatter beyond
    // kiteSignalFilter[2]; rssi = 10^((120 - b) / 20) * amp / m0 with b the strength byte 1025
    // and m0 the mean magnitude of group 0. The report must hold kKiteReportBytes bytes.
    ThetaPhiRssi calcAoaKite(const unsigned char* report) const;
    ThetaPhiRssi calcAoaKite(const unsigned char* report, SpectrumGrids& grids,
                             SubspaceMethod method = SubspaceMethod::hermitian) const;

    // Angle estimation with a diagnostic log: (theta, phi, rssi, log). The halves are chosen
    // by magnitude, held to a phase window of -25 to -20 degrees and searched on a grid of 5 x 3
    // degrees below 66 degrees from the normal; the log lists sixteen slot levels and the
    // report's mean phase step. Writes nothing and reads no setting.
    std::tuple<double, double, double, std::string> calcAoaWithLog(
        const unsigned char* report, SubspaceMethod method = SubspaceMethod::hermitian) const;

    // Signal strength in dB: the mean of the even and odd groups' levels shifted by rssiA,
    // minus 2, never below -78. Throws "zero rssi!" / "freq error".
    double calcRssi(const unsigned char* report) const;

    // Rebuilds both circular tables from measured antenna records (x, y, z metres, phase
    // offset degrees; records 0-15, numbers 0-3 read; wavelength 0.1208 m), for every engine of
    // the process. Refuses, with nothing changed, an installation without circular tables
    // (std::runtime_error), fewer than 16 records, one of records 0-15 with fewer than 4
    // numbers or with a number that is not finite (std::invalid_argument).
    void setAntennaPos(std::vector<std::vector<double>> records);

    // The estimator settings as one consistent copy (any thread; never waits for a lock).
    EstimatorSettings estimatorSettings() const;

    // ---- zones
    // The registered zones in registration order, and the set they belong to (first zone by
    // id). New tag tracks share this set; it is never changed while a track holds it.
    const std::vector<Zone>& zones() const { return zoneSet->zones; }
    const ZoneSet& registeredZones() const { return *zoneSet; }
    // Registers the polygon `points` as zone `id` on map `mapId`. Angle gateways of that map
    // inside the polygon are tagged with the zone; strength-only gateways inside are tagged
    // with the zone and its locate mode (0: one inside, 1: two, or three or more nearly on one
    // line, 2: otherwise). A repeated id is appended to `zones()` but keeps the first zone as
    // the one of its id (and says so in a log line). Vertices with a number that is not finite
    // (coordinates: outside the float range) are refused, nothing registered.
    void addZone(const std::string& id, const std::string& mapId,
                 const std::vector<ZonePoint>& points);

    // ---- positioning
    // Feeds the request's first gateway report into the tag's track (created on the tag's
    // first request with the settings for new tags) and returns the tag's fused position as
    // the one element of the list. Strengths of angle gateways are amplitudes, those of other
    // gateways dBm. Everything the request does reads one time: its event time
    // (package.timestamp) when given, else Clock::now() read once; the result's timestamp is
    // that time. Throws std::invalid_argument when the request carries no gateway or no
    // measurement, when theta, phi, rssi, weight or m_Hz is not finite, when the strength gives
    // no finite amplitude, when the timestamp is out of range or older than the tag's newest
    // request (nothing changes then), the errors of Beacon::locate2D, and "stoi"/"stod" for a
    // malformed per-tag parameter string (the tag is then not created).
    std::vector<Location> locate(const Package& package);
    // The amplitude a locate request feeds into the track of `gateway` for strength `rssi`:
    // angle gateways report amplitudes, others dBm; then the height correction (left out where
    // it is undefined) and the built-in gain of `gatewayMac`.
    double amplitudeOf(const Gateway& gateway, const std::string& gatewayMac, double rssi) const;
    // Identifier of the configured gateway on the location's map nearest to it; empty when
    // that map has no gateway.
    std::string getNearestGateway(const Location& location) const;
    // How many tags are kept, and dropped so far (see TagLifetime).
    TagCounts tagCounts() const;
    const TagLifetime& tagLifetime() const { return lifetime; }
    // Height of the known tag `mac`, metres; an unknown tag is left alone.
    void setBeaconHeight(const std::string& mac, float height);
    // Writes the direction under which `gateway` would see `location` as a line to `log`.
    static void printThetaPhi(const Location& location, const std::string& beaconMac,
                              const Gateway& gateway, LogSink& log = *standardOutputLog());

    // ---- reference beacons
    // Registers a reference beacon; a repeated identifier is ignored (and said so in a log
    // line).
    void addStaticBeacon(const StaticBeacon& beacon);
    // One scan result: tag `tagMac` hears reference beacon `staticMac` at `level` dBm. Arms the
    // tag's snap (see Beacon::updateLatestStaticBeacon) when both are known; a tag that has not
    // been located yet is left alone.
    void updateStaticBeaconScanRes(const std::string& tagMac, const std::string& staticMac,
                                   double level);

    // ---- beacon groups
    // Registers a group; a repeated group identifier is ignored (and said so in a log line). A
    // member already in a group stays in its first group.
    void addBeaconsGroup(const BeaconsGroup& group);
    // The position of the group of tag `tagMac`: the mean of the last positions of its located
    // members, with the amplitude-averaged level, on the map and in the zone of `tagMac`; the
    // group identifier is written to `groupMac`. A tag in no group gets its own last location
    // (a default one when it has none) and `groupMac` is left as it is. A group none of whose
    // members has been located has not-a-number position and level. The group's timestamp is
    // that of its newest member result (the epoch when none).
    Location locate_beacons_group(const std::string& tagMac, std::string& groupMac) const;

  private:
    friend struct SnapshotAccess;
    // The circular tables of this installation for one estimation on the calling thread
    // (Manifold::circleTablesOfThread); throws when it has none.
    const CircleTables& requireCircleTables() const;

    SettingsLock settingsLock;  // guards the estimator settings against their setters
    // Replaces the estimator settings with `next` (the setters, holding settingsLock.mutex).
    void publishEstimatorSettings(const EstimatorSettings& next);

    PlanarSourceCount sourceCountChoice =
        PlanarSourceCount::accumulated;  // set by the constructor only

    // ---- tag lifetime: the tags in the order of their latest request, least recent first
    // (by Beacon::seenOrder), and the time they are aged at, with the gateways as its sources
    // (the configured ones make up its quorum).
    TagLifetime lifetime;
    RecencyOrder tagsBySeen;
    SharedEventTime agingTime{TagLifetime{}.maxLeadMs};
    TagCounts dropped;  // expired and evicted; `tags` unused

    // Records a request of gateway `source` (`configured`: one of `gateways`) at `now` and
    // drops the tags unseen for more than tagTimeoutMs (see SharedEventTime::outlived), least
    // recently seen first, stopping at the first that is not.
    void dropUnseenTags(const std::string& source, bool configured, SystemTime now);
    // Marks `tag` (kept under `key`) as the most recently seen and drops the least recently
    // seen tags beyond maxTags (never `tag` itself).
    void markSeen(const std::string& key, Beacon& tag);

    // The zone set; copied on write when a zone is added while tag tracks share it.
    std::shared_ptr<ZoneSet> zoneSet = std::make_shared<ZoneSet>();

    // Copies of configured gateways that the tracks of all tags keep, by key of `gateways`.
    std::map<std::string, std::shared_ptr<const Gateway>> trackGateways;

    // The copy of `gateways` entry `key` (holding `record`) for new tracks: the one made
    // before while it still equals the record, else a new one.
    const std::shared_ptr<const Gateway>& trackGateway(const std::string& key,
                                                       const Gateway& record);
};

}  // namespace dfe
