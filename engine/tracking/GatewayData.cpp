/*
 * Tracks one tag as heard by one gateway, from raw measurements to smoothed values. A bearing is
 * turned into a site direction by calibrate, projected onto the plane at the beacon's height by
 * updatePosition and reduced by averageSmooth; a strength-only sample goes through updateDistance
 * and medianDistance. The histories run newest first, so filterWindow picks the latest samples
 * from the front. The smoothed position feeds back into updatePosition, which measures a new
 * sample's speed against it, so smoothing belongs between updates. autoGWFilterParams retunes
 * filterWindow and alpha from the measured sample rate.
 */
#include "tracking/GatewayData.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/Constants.h"

namespace dfe {

namespace {

constexpr double kRadToDeg = 57.295780490442965;  // 180 / pi with the engine's pi
// Used only for the ground projection in updatePosition. The other conversions use the engine's
// pi, which differs slightly, so swapping the constants shifts results in the last digits.
constexpr double kDegToRadExact = 0.017453292519943295;
constexpr double kMaxSpeed = 50.0;               // metres per second a tag may plausibly move
constexpr double kMaxPhi = GatewayData::maxPhi;  // steepest bearing the tracks accept

double toRad(double degrees) {
    return degrees * pi / 180.0;
}

// Azimuth of (x, y) in degrees, 0-360; 0 for the zero vector.
double azimuthOf(double x, double y) {
    const double h = std::sqrt(x * x + y * y);
    // Without this the division below would be 0/0 and give not-a-number.
    if (h == 0) return 0;
    // acos covers only 0 to 180, so the sign of y picks the half circle: (0, -1) gives 90 here and
    // 270 below.
    const double a = std::acos(x / h) * kRadToDeg;
    return y < 0 ? 360.0 - a : a;
}

// Inserts `v` at the front of `list` and keeps at most `limit` entries, dropping the oldest
// first so that a full list never grows its storage.
void pushFrontLimited(std::vector<double>& list, double v, std::size_t limit) {
    while (list.size() >= limit && !list.empty()) list.pop_back();
    // With a limit of 0 the loop above has already emptied the list, and nothing may be added.
    if (limit == 0) return;
    // Storage for exactly the limit, never more: tracks are many, and long-lived. A limit
    // beyond any sensible window (a parameter string may give 2147483647) is not reserved up
    // front; the list then grows only as far as values arrive.
    constexpr std::size_t kMostReserved = 64;
    // The loop left fewer entries than the limit, so this always makes room for at least one more.
    // With a limit of 100 the storage is 64 first, then min(100, 128) = 100.
    if (list.size() == list.capacity())
        list.reserve(std::min(limit, std::max(kMostReserved, 2 * list.size())));
    list.insert(list.begin(), v);
}

// Amplitude to dBm.
double levelOf(double amplitude) {
    // An amplitude of 1000 gives 60 - 120 = -60. Amplitude 0 gives minus infinity, which the
    // distance formulas turn into an infinite distance.
    return 20.0 * std::log10(amplitude) - 120.0;
}

}  // namespace

// Turns the bearing by rotation within the array, tilts it about the x axis by elevation, then
// adds the mounting azimuth. Straight ahead (phi 0) with elevation 30 gives y = 0.5 and z = 0.866,
// hence phi 30 and theta = azimuth + 90.
Direction arrayToSite(Direction measured, double rotation, double elevation, double azimuth) {
    double a = measured.theta + rotation;
    // One subtraction is enough only while theta and rotation add up to less than 720; negative
    // sums are left as they are.
    if (a >= 360) a -= 360;
    const double ar = toRad(a);
    const double p = toRad(measured.phi);
    const double e = toRad(elevation);
    const double ux = std::sin(p) * std::cos(ar);
    const double s = std::sin(ar) * std::sin(p);
    const double c = std::cos(p);
    // An array mounted level (the usual case) skips the tilt's sine and cosine: they are
    // exactly 0 (of the same sign) and 1 there.
    const double ce = e == 0 ? 1.0 : std::cos(e);
    const double se = e == 0 ? e : std::sin(e);
    const double uy = ce * s + se * c;
    const double uz = ce * c - se * s;
    Direction out;
    // The length is 1 apart from rounding; dividing by it keeps that drift out of acos.
    out.phi = std::acos(uz / std::sqrt(ux * ux + uy * uy + uz * uz)) * kRadToDeg;
    out.theta = azimuth + azimuthOf(ux, uy);
    if (out.theta >= 360) out.theta -= 360;
    return out;
}

// phi is the angle from the z axis, theta the azimuth in the x-y plane. The zero vector has no
// direction: phi becomes not-a-number and theta 0.
Direction xyz2tp(double x, double y, double z) {
    Direction d;
    d.phi = std::acos(z / std::sqrt(x * x + y * y + z * z)) * kRadToDeg;
    d.theta = azimuthOf(x, y);
    return d;
}

namespace detail {

// The constructors fall back to this one shared instance, so calibrate and the update methods can
// dereference config without a check.
const std::shared_ptr<const Gateway>& defaultGateway() {
    static const std::shared_ptr<const Gateway> shared = std::make_shared<const Gateway>();
    return shared;
}

void throwRangeError(std::size_t index, std::size_t size) {
    throw std::out_of_range("vector::_M_range_check: __n (which is " + std::to_string(index) +
                            ") >= this->size() (which is " + std::to_string(size) + ")");
}

// Median of the newest min(window, size) values, taken at index n/2: for an even count that is the
// upper middle one, so 1, 2, 3, 4 gives 3. Works on a copy, since selection reorders its input and
// the histories must keep their time order.
double windowMedian(const double* values, std::size_t size, long window) {
    const long n = std::min(window, static_cast<long>(std::min<std::size_t>(size, LONG_MAX)));
    // An empty series or a window of 0 or less has no median, so this throws instead of returning
    // a number.
    if (n <= 0) throwRangeError(0, 0);
    const auto count = static_cast<std::size_t>(n);
    constexpr std::size_t kInline = 32;
    double inlineBuf[kInline];
    // Values that are neither zero nor not-a-number (the ordinary case) are selected with the
    // plain order, and short windows of them sorted by insertion: among such values, equal ones
    // have equal bits, so the value at n/2 of any ascending order is the one the selection
    // below finds. Zeros (0 and -0 compare equal) and not-a-number values take that selection,
    // which decides their ties.
    if (count <= kInline) {
        // |v| > 0 fails exactly for zeros (either sign) and not-a-number values.
        unsigned special = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const double v = values[i];
            special += !(std::fabs(v) > 0);
            inlineBuf[i] = v;
        }
        // Not-a-number values would break the strict ordering that nth_element requires of `<`, so
        // the plain comparison is used only when there are none.
        if (special == 0) {
            if (count <= 8) {
                for (std::size_t i = 1; i < count; ++i) {
                    const double v = inlineBuf[i];
                    std::size_t j = i;
                    for (; j > 0 && v < inlineBuf[j - 1]; --j) inlineBuf[j] = inlineBuf[j - 1];
                    inlineBuf[j] = v;
                }
            } else {
                std::nth_element(inlineBuf, inlineBuf + count / 2, inlineBuf + count);
            }
            return inlineBuf[count / 2];
        }
    }
    std::vector<double> heapBuf;
    double* buf = inlineBuf;
    if (count > kInline) {
        // Only windows above 32 values pay for an allocation.
        heapBuf.assign(values, values + count);
        buf = heapBuf.data();
    } else {
        std::copy(values, values + count, buf);
    }
    // The comparison as a lambda, so that the selection inlines it (the same comparisons in
    // the same order as with the function itself).
    std::nth_element(buf, buf + count / 2, buf + count,
                     [](double a, double b) { return lessNanLast(a, b); });
    return buf[count / 2];
}

// Weighted mean of the newest values without the largest and the smallest. Values 1, 5, 9 with
// weights 1, 2, 1 sum to 20 over 4; taking out 9 and 1 leaves 10 over 2, so 5.
double trimmedWeightedMean(const double* v, const double* w, std::size_t size, long window) {
    const long n = std::min(window, static_cast<long>(std::min<std::size_t>(size, LONG_MAX)));
    // Unlike windowMedian, an empty window gives not-a-number here and does not throw.
    if (n <= 0) return std::numeric_limits<double>::quiet_NaN();
    double sumVW = 0;
    double sumW = 0;
    long iMax = 0;
    long iMin = 0;
    for (long i = 0; i < n; ++i) {
        sumVW += v[i] * w[i];
        sumW += w[i];
        if (v[i] > v[iMax]) iMax = i;
        if (v[i] < v[iMin]) iMin = i;
    }
    // With two values, dropping both extremes would leave nothing to divide.
    if (n > 2) {
        sumVW -= v[iMax] * w[iMax] + v[iMin] * w[iMin];
        sumW -= w[iMax] + w[iMin];
    }
    return sumVW / sumW;
}

int truncToInt(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

// Counts a call and returns 0 until at least one second has passed since the first, then the
// elapsed seconds. The caller must set count back to 0 to open a new interval. The opening call is
// counted too, so count calls span count - 1 gaps.
double countInInterval(double& count, SystemTime& start, SystemTime now) {
    const double before = count;
    count += 1;
    if (before == 0) {
        start = now;
        return 0;
    }
    if (nanosBetween(start, now) < 1000000000LL) return 0;
    return static_cast<double>(microsBetween(start, now)) / 1e6;
}

}  // namespace detail

namespace {

// The history accessors return references, so their empty result needs an object that outlives the
// call.
const detail::Recent<double, GatewayData::historySize> kNoHistory{};

const std::shared_ptr<const std::string>& noTag() {
    static const std::shared_ptr<const std::string> shared = std::make_shared<const std::string>();
    return shared;
}

}  // namespace

GatewayData::GatewayData() : tagMac(noTag()), config(detail::defaultGateway()) {}

// Makes its own copy of the gateway; the overload below lets several tracks share one.
GatewayData::GatewayData(const Gateway& gw, std::string mac, double height, int window, double a)
    : GatewayData(std::make_shared<const Gateway>(gw),
                  std::make_shared<const std::string>(std::move(mac)), height, window, a) {}

// A null gateway or tag is replaced by the shared default, so neither pointer is null after
// construction.
GatewayData::GatewayData(std::shared_ptr<const Gateway> gw, std::shared_ptr<const std::string> mac,
                         double height, int window, double a)
    : beaconHeight(height),
      filterWindow(window),
      alpha(a),
      tagMac(mac ? std::move(mac) : noTag()),
      config(gw ? std::move(gw) : detail::defaultGateway()) {}

// Reading does not create the angle storage. Fetch the reference anew after updatePosition: the
// first accepted bearing moves the track from the shared empty history to its own.
const detail::Recent<double, GatewayData::historySize>& GatewayData::thetaHistory() const {
    return angleHistories.get() ? angleHistories.get()->theta : kNoHistory;
}

const detail::Recent<double, GatewayData::historySize>& GatewayData::phiHistory() const {
    return angleHistories.get() ? angleHistories.get()->phi : kNoHistory;
}

const detail::Recent<double, GatewayData::historySize>& GatewayData::weightHistory() const {
    return angleHistories.get() ? angleHistories.get()->weight : kNoHistory;
}

Direction GatewayData::calibrate(Direction measured) const {
    Direction d = arrayToSite(measured, config->rotation, config->elevation, config->azimuth);
    // The tangent in updatePosition grows without bound towards 90 degrees, so phi is capped
    // before it gets there.
    d.phi = std::min(d.phi, kMaxPhi);
    return d;
}

// Acts about once a second, when countInInterval reports a finished interval. With 11 calls in 1
// s, r is 10; with gwDelay 1 and hz 10 the window becomes trunc(0.9 * 8 / 0.9 + 0.5) = 8, and f =
// 6 gives alpha of about 0.32.
void GatewayData::autoGWFilterParams(double hz, SystemTime now) {
    const double seconds = detail::countInInterval(rateCount, rateStart, now);
    if (seconds == 0) return;
    const double r = (rateCount - 1) / seconds;
    measuredRate = r;
    // Makes the next call the start of a fresh interval.
    rateCount = 0;
    const auto f = static_cast<float>(detail::truncToInt(0.6 * r * gwDelay));
    int n = filterWindow;
    if (hz > 0) n = detail::truncToInt((4.9 - 4 * r / hz) * (0.8 * r * gwDelay) / 0.9 + 0.5);
    // At least 3, the smallest window in which the trimmed mean still has a value left after
    // dropping both extremes.
    filterWindow = n >= 4 ? n : 3;
    // Chosen so that (1 - alpha)^f = 0.1: after f steps a tenth of the old value remains. The
    // inner max avoids dividing by 0 and caps alpha at 0.9.
    alpha = std::min(1.0 - std::pow(0.1, 1.0 / std::max(static_cast<double>(f), 1.0)), 1.0);
}

// Expects a direction from calibrate. The latest values are set for every sample, but only one
// that passes the speed check enters the histories.
void GatewayData::updatePosition(Direction calibrated, double strength, double weight,
                                 SystemTime now) {
    theta = calibrated.theta;
    phi = calibrated.phi;
    rssi = strength;
    const double dz = static_cast<double>(config->z) - beaconHeight;
    // The tag lies where the bearing meets the plane at beaconHeight: 3 of height difference at
    // phi 45 puts it 3 away from the gateway's foot.
    const double reach = dz * std::tan(phi * kDegToRadExact);
    x = config->x + reach * std::cos(theta * kDegToRadExact);
    y = config->y + reach * std::sin(theta * kDegToRadExact);
    positionHeight = beaconHeight;
    lastTime = now;

    if (!timeHistory.empty()) {
        const double dt =
            static_cast<double>(detail::microsBetween(timeHistory.front(), now)) / 1e6;
        // Speed from the last smoothed position, over the time since the last accepted sample. A
        // jump of 10 m after 0.1 s is 100 m/s and is dropped; since dropped samples leave
        // timeHistory alone, the same jump 0.5 s after the last accepted one is 20 m/s and gets
        // in.
        const double v = std::hypot(x - smoothX, y - smoothY) / dt;
        if (v > kMaxSpeed) return;
    }
    // From here on, everything is pushed together, so equal indices mean the same sample; the
    // weighted means rely on that.
    detail::AngleHistories& angles = angleHistories.make();
    angles.theta.pushFront(theta);
    angles.phi.pushFront(phi);
    angles.weight.pushFront(weight);
    timeHistory.pushFront(now);
    rssiHistory.pushFront(strength);
    xHistory.pushFront(x);
    yHistory.pushFront(y);
    // Level -62 gives distance 1 and each 20 dB less multiplies it by 10.
    pushFrontLimited(distanceHistory, std::pow(10.0, (-62.0 - levelOf(strength)) / 20.0),
                     historySize);
}

// Without a bearing the tag is placed at the gateway itself, and no angles or weights are stored.
void GatewayData::updateDistance(double strength, SystemTime now) {
    rssi = strength;
    x = config->x;
    y = config->y;
    positionHeight = beaconHeight;
    lastTime = now;
    timeHistory.pushFront(now);
    rssiHistory.pushFront(strength);
    xHistory.pushFront(x);
    yHistory.pushFront(y);
    // Here 16 dB make a factor of 10: level -56 gives 1, -72 gives 10. A negative window is turned
    // into 0, because converting it to an unsigned size would make it huge.
    pushFrontLimited(distanceHistory, std::pow(10.0, (-56.0 - levelOf(strength)) / 10.0 / 1.6),
                     filterWindow > 0 ? static_cast<std::size_t>(filterWindow) : 0);
}

double GatewayData::median(const double* values, std::size_t size) const {
    return detail::windowMedian(values, size, filterWindow);
}

double GatewayData::weightedMean(const double* values, std::size_t size, const double* weights,
                                 std::size_t weightCount, LogSink& log) const {
    if (size != weightCount) {
        log.write(logLine("[weighedAverageFilter]  numssize:", size, " weightssize:", weightCount,
                          "!!!!!!!!!!!!!!!!!!!!!!"));
        // Values and weights can't be paired by index, so the newest value stands in for the mean.
        return size > 0 ? values[0] : std::numeric_limits<double>::quiet_NaN();
    }
    return detail::trimmedWeightedMean(values, weights, size, filterWindow);
}

double GatewayData::weightedMean(const double* values, std::size_t size, LogSink& log) const {
    const detail::Recent<double, historySize>& weights = weightHistory();
    return weightedMean(values, size, weights.data(), weights.size(), log);
}

// Must run after phiSmooth is set. errorArea is the ring sector between phi and phi + phiError,
// thetaError degrees wide, on a plane at height 1.
void GatewayData::updateBearingError() {
    const double f = phiSmooth;
    phiError = 0.1 * f + 3;
    // Both branches give 3 at 35 degrees, so the error has no step there; it is smallest at that
    // angle.
    thetaError = f <= 35 ? 6.5 - 0.1 * f : 0.1 * f - 0.5;
    const double t1 = std::tan((f + phiError) * pi / 180.0);
    const double t0 = std::tan(f * pi / 180.0);
    errorArea = (t1 * t1 - t0 * t0) * thetaError / 360.0 * pi;
    // Stored along with the angle it was computed from, which tells whether it still matches
    // phiSmooth.
    phiTangent = t0;
    phiTangentOf = f;
}

// Keep this the same expression as t0 in updateBearingError, so that both yield identical bits.
double GatewayData::freshPhiTangent() const {
    return std::tan(phiSmooth * pi / 180.0);
}

namespace {

// detail::trimmedWeightedMean of each of `K` series of `size` values with the same `weights`,
// in one pass: each mean takes exactly the steps of its own call.
template <std::size_t K>
void trimmedWeightedMeans(const std::array<const double*, K>& series, const double* w,
                          std::size_t size, long window, std::array<double, K>& out) {
    const long n = std::min(window, static_cast<long>(std::min<std::size_t>(size, LONG_MAX)));
    if (n <= 0) {
        out.fill(std::numeric_limits<double>::quiet_NaN());
        return;
    }
    std::array<double, K> sumVW{};
    std::array<long, K> iMax{};
    std::array<long, K> iMin{};
    double sumW = 0;
    for (long i = 0; i < n; ++i) {
        // The weight sum is common to all series. Keep the additions in index order:
        // floating-point sums depend on it, and averageSmooth may take either route.
        sumW += w[i];
        for (std::size_t k = 0; k < K; ++k) {
            const double* v = series[k];
            sumVW[k] += v[i] * w[i];
            if (v[i] > v[iMax[k]]) iMax[k] = i;
            if (v[i] < v[iMin[k]]) iMin[k] = i;
        }
    }
    for (std::size_t k = 0; k < K; ++k) {
        const double* v = series[k];
        double vw = sumVW[k];
        // Each series has its own extremes, so each takes their weights out of its own copy of the
        // sum.
        double ws = sumW;
        if (n > 2) {
            vw -= v[iMax[k]] * w[iMax[k]] + v[iMin[k]] * w[iMin[k]];
            ws -= w[iMax[k]] + w[iMin[k]];
        }
        out[k] = vw / ws;
    }
}

}  // namespace

// Needs at least one stored sample and a positive filterWindow, since the median of the signal
// strength throws otherwise.
void GatewayData::averageSmooth(LogSink& log) {
    const detail::Recent<double, historySize>& weights = weightHistory();
    const std::size_t n = weights.size();
    // Lengths differ once updateDistance has added positions without angles or weights; the
    // separate calls below then handle each series by itself.
    if (xHistory.size() == n && yHistory.size() == n && thetaHistory().size() == n &&
        phiHistory().size() == n && distanceHistory.size() == n) {
        // The histories of an angle track grow together: the five means in one pass.
        std::array<double, 5> means{};
        trimmedWeightedMeans<5>({xHistory.data(), yHistory.data(), thetaHistory().data(),
                                 phiHistory().data(), distanceHistory.data()},
                                weights.data(), n, filterWindow, means);
        smoothX = means[0];
        smoothY = means[1];
        thetaSmooth = means[2];
        phiSmooth = means[3];
        distanceSmooth = means[4];
        rssiSmooth = median(rssiHistory.data(), rssiHistory.size());
        smoothHeight = beaconHeight;
        updateBearingError();
        return;
    }
    // A series whose length differs from the weights logs a line and yields its newest value.
    smoothX = weightedMean(xHistory.data(), xHistory.size(), log);
    smoothY = weightedMean(yHistory.data(), yHistory.size(), log);
    thetaSmooth = weightedMean(thetaHistory().data(), thetaHistory().size(), log);
    phiSmooth = weightedMean(phiHistory().data(), phiHistory().size(), log);
    distanceSmooth = weightedMean(distanceHistory.data(), distanceHistory.size(), log);
    rssiSmooth = median(rssiHistory.data(), rssiHistory.size());
    smoothHeight = beaconHeight;
    updateBearingError();
}

// Takes each median independently, so smoothX and smoothY may come from different samples. Angles
// and bearing error stay as they were, and an empty history throws.
void GatewayData::medianDistance() {
    smoothX = median(xHistory.data(), xHistory.size());
    smoothY = median(yHistory.data(), yHistory.size());
    rssiSmooth = median(rssiHistory.data(), rssiHistory.size());
    distanceSmooth = median(distanceHistory.data(), distanceHistory.size());
    smoothHeight = beaconHeight;
}

}  // namespace dfe
