// Beacon record, setters, per-gateway update, rate-driven tuning and motion-sensor state.
#include "tracking/Beacon.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

namespace dfe {

namespace {

constexpr int kCountCap = 100000;  // cap of the still / moving counters
// Requests closer than this to the first of a transmission belong to it when the tag's rate
// is not known, seconds: reports of one transmission reach the host within tens of
// milliseconds of each other.
constexpr double kUnknownRateWindow = 0.05;
// Longest gap between transmissions that the report period takes in, seconds: a tag silent
// for longer has paused rather than slowed down.
constexpr double kLongestPeriod = 60;

}  // namespace

Beacon::Beacon(std::string tag, double tagHeight, double rate, int window, double a, int maxTracks,
               std::shared_ptr<const ZoneSet> zones, int sensorHistorySize, double sensorThreshold)
    : mac(std::move(tag)),
      hz(rate),
      filterWindow(window),
      alpha(a),
      gsensorHistorySize(sensorHistorySize),
      gsensorThreshold(sensorThreshold),
      maxGateways(maxTracks),
      height(tagHeight),
      zoneSet(zones ? std::move(zones) : emptyZoneSet()) {}

const std::shared_ptr<const ZoneSet>& Beacon::emptyZoneSet() {
    static const std::shared_ptr<const ZoneSet> empty = std::make_shared<const ZoneSet>();
    return empty;
}

void Beacon::setBeaconDelay(double seconds) {
    beaconDelay = seconds;
    if (seconds < 1) freshTimeout = seconds * 5000000;
}

void Beacon::setGsensorParams(int mode, float scale, float staticF, float movingF) {
    gsensorMode = mode;
    gsensorScale = scale;
    staticFactor = staticF;
    movingFactor = movingF;
}

void Beacon::setJumpParams(int mode, float threshold) {
    jumpMode = mode;
    if (mode == 1) jumpThreshold = threshold;
}

bool Beacon::countTransmission(SystemTime now) {
    const double window = hz > 0 ? 0.5 / hz : kUnknownRateWindow;
    if (heardTransmission) {
        const double elapsed =
            static_cast<double>(detail::microsBetween(transmissionStart, now)) / 1e6;
        if (elapsed < window) {
            transmissionRequests = std::min(transmissionRequests + 1, kCountCap);
            return false;
        }
        const double gap = std::min(elapsed, kLongestPeriod);
        transmissionGap = transmissionGap > 0 ? 0.8 * transmissionGap + 0.2 * gap : gap;
        const double n = transmissionRequests;
        requestsPerTransmission =
            requestsPerTransmission > 0 ? 0.8 * requestsPerTransmission + 0.2 * n : n;
    }
    heardTransmission = true;
    transmissionStart = now;
    transmissionRequests = 1;
    return true;
}

double Beacon::reportPeriod() const {
    if (hz > 0) return std::min(1 / hz, kLongestPeriod);
    return transmissionGap;
}

double Beacon::periodFreshLimit() const {
    return std::max(freshTimeout, tracking.freshnessPeriods * reportPeriod() * 1e6);
}

void Beacon::autoBeaconFilterParams(const std::string& /*gatewayMac*/,
                                    const std::string& gatewayType, SystemTime now) {
    // Compared as a view, so that a kind of another length is told without reading it.
    const std::string_view type = gatewayType;
    if (type == "aoa" || type == "AOA") aoaCount += 1;
    if (type == "rssi" || type == "RSSI") rssiCount += 1;
    const double seconds = detail::countInInterval(rateCount, rateStart, now);
    if (seconds == 0) return;
    const double r = (std::max(aoaCount, rssiCount) - 1) / seconds;
    measuredRate = r;
    rateCount = 0;
    aoaCount = 0;
    rssiCount = 0;
    const int window = detail::truncToInt(r * 0.4 * beaconDelay);
    filterWindow = window < 4 ? 3 : window;
    const auto f = static_cast<float>(detail::truncToInt(r * 0.5 * beaconDelay));
    alpha = std::min(1.0 - std::pow(0.1, 1.0 / std::max(static_cast<double>(f), 1.0)), 1.0);
    gwDelay = 0.4 * beaconDelay;
}

void Beacon::updateStatus(const int16_t* g, const std::string& /*gatewayMac*/, SystemTime now) {
    if (g == nullptr) {
        gsensorCount = 0;
        staticStatus = 0;
        return;
    }
    if (g[0] == 0 && g[1] == 0 && g[2] == 0) return;
    measureSensorRate(now);
    const std::array<int, 3> reading = signedReading(g);
    countStillOrMoving(looksStill(reading));
    updateStillState();
    appendSensorSample(reading);
}

void Beacon::measureSensorRate(SystemTime now) {
    // Measured over intervals of at least one second.
    const double seconds = detail::countInInterval(gsensorCount, gsensorStart, now);
    if (seconds > 0) {
        gsensorRate = (gsensorCount - 1) / seconds;
        gsensorCount = 0;
    }
}

std::array<int, 3> Beacon::signedReading(const int16_t* g) {
    // The sensor reports signed bytes carried in 16-bit values.
    std::array<int, 3> reading{};
    for (int i = 0; i < 3; ++i) reading[i] = g[i] > 127 ? g[i] - 256 : g[i];
    return reading;
}

bool Beacon::looksStill(const std::array<int, 3>& reading) {
    const double m = std::sqrt(static_cast<double>(reading[0]) * reading[0] +
                               static_cast<double>(reading[1]) * reading[1] +
                               static_cast<double>(reading[2]) * reading[2]);

    // Compare against about the last three seconds of samples.
    int k = detail::truncToInt(3 * gsensorRate);
    if (k < 4) k = 2;
    // Counted back from the history's capacity, a history not yet full compared nothing and
    // every early reading looked still; read once per transmission, from the readings held.
    const auto held = static_cast<long long>(tracking.motionPerTransmission ? gsensorHistory.size()
                                                                            : gsensorHistorySize);
    const long long from = std::max(0LL, held - k);

    double t = gsensorThreshold;
    double small = 3;
    double large = 8;
    if (gsensorMode == 2) {
        t = gsensorScale * 64.0;
        gsensorThreshold = t;
        small = 0.5 * t;
        large = t;
    }
    // Gravity alone, at accelerometer scales of 64, 32, 128 or 16 counts per g.
    const bool gravity = std::fabs(m - 64) <= t || std::fabs(m - 32) <= 3 ||
                         std::fabs(m - 128) <= t || std::fabs(m - 16) <= 1;

    bool moved = false;
    for (auto i = static_cast<std::size_t>(from); i < gsensorHistory.size() && !moved; ++i) {
        int overSmall = 0;
        bool overLarge = false;
        for (int a = 0; a < 3; ++a) {
            const double d = std::abs(gsensorHistory[i][a] - reading[a]);
            if (d > small) ++overSmall;
            if (d > large) overLarge = true;
        }
        moved = gravity ? overLarge : (overLarge || overSmall > 1);
    }
    return gravity ? !moved : (!moved && updateCount >= 50);
}

void Beacon::countStillOrMoving(bool still) {
    if (still) {
        staticCount = std::min(staticCount + 1, kCountCap);
        movingCount = 0;
    } else {
        staticCount = 0;
        movingCount = std::min(movingCount + 1, kCountCap);
    }
}

void Beacon::updateStillState() {
    const double r = gsensorRate;
    // Read once per transmission, the counts are in transmissions: the least counts then only
    // keep a reading or two from deciding (a tag reporting once a second stands still after
    // nine seconds, not twenty).
    const double leastStill = tracking.motionPerTransmission ? 3.0 : 20.0;
    if (staticStatus == 0) {
        const double fs = gsensorMode == 2 ? staticFactor : 9.0;
        if (staticCount >= std::max(leastStill, fs * r)) {
            if (gsensorMode != 1) staticStatus = 1;
            movingCount = 0;
        }
    }
    if (staticStatus == 1) {
        const double fm = gsensorMode == 2 ? movingFactor : 1.5;
        if (movingCount >= std::max(3.0, fm * r)) {
            staticStatus = 0;
            staticCount = 0;
        }
    }
}

void Beacon::appendSensorSample(const std::array<int, 3>& reading) {
    // Keeps at most gsensorHistorySize samples (at least the one just read is appended and
    // then dropped when the size is 0 or less). The oldest goes first, so a full history keeps
    // its storage.
    const auto capacity = static_cast<std::size_t>(std::max(gsensorHistorySize, 0));
    if (gsensorHistory.empty()) gsensorHistory.reserve(std::min<std::size_t>(capacity, 1024));
    while (!gsensorHistory.empty() && gsensorHistory.size() >= capacity)
        gsensorHistory.erase(gsensorHistory.begin());
    if (capacity > 0) gsensorHistory.push_back(reading);
}

GatewayData* Beacon::moveToFront(const std::string& gatewayMac) {
    // The identifiers of one installation mostly differ in their last characters (numbered
    // addresses): those settle most comparisons before the whole texts are compared.
    const std::size_t size = gatewayMac.size();
    const char last = size > 0 ? gatewayMac[size - 1] : '\0';
    const auto found = std::find_if(tracks.begin(), tracks.end(), [&](const GatewayData& track) {
        const std::string& id = track.gateway().mac;
        return id.size() == size && (size == 0 || id[size - 1] == last) &&
               detail::sameText(id, gatewayMac);
    });
    if (found == tracks.end()) return nullptr;
    tracks.splice(tracks.begin(), tracks, found);
    return &tracks.front();
}

GatewayData& Beacon::addTrack(std::shared_ptr<const Gateway> gateway) {
    if (!trackMac || *trackMac != mac) trackMac = std::make_shared<const std::string>(mac);
    tracks.emplace_front(std::move(gateway), trackMac, height, filterWindow, alpha);
    // The new track always stays, whatever the limit.
    const std::size_t limit = static_cast<std::size_t>(std::max(maxGateways, 1));
    if (tracks.size() > limit) tracks.pop_back();
    return tracks.front();
}

void Beacon::feedTrack(GatewayData& track, bool aoa, Direction measured, double strength,
                       double weight, SystemTime now) {
    if (!beaconParamsFlag) {
        track.setGWDelay(aoa ? gwDelay : 5 * gwDelay);
        track.autoGWFilterParams(hz, now);
    }
    track.setGWBeaconHeight(height);
    if (aoa) {
        track.updatePosition(track.calibrate(measured), strength, weight, now);
        track.averageSmooth(*logSink);
    } else {
        track.updateDistance(strength, now);
        track.medianDistance();
    }
}

void Beacon::updateGWData(const Gateway& gateway, Direction measured, double strength,
                          double weight, SystemTime now) {
    updateGWData(gateway, measured, strength, weight, now,
                 [&] { return std::make_shared<const Gateway>(gateway); });
}

void Beacon::updateGWData(const std::shared_ptr<const Gateway>& gateway, Direction measured,
                          double strength, double weight, SystemTime now) {
    const std::shared_ptr<const Gateway>& g = gateway ? gateway : detail::defaultGateway();
    updateGWData(*g, measured, strength, weight, now, [&] { return g; });
}

}  // namespace dfe
