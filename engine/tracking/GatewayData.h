// One tag as seen by one gateway: the recent raw measurements, the filtered values derived
// from them, the filter parameters tuned to the observed report rate, and a copy of the
// gateway's configuration.
//
// An angle gateway's track turns each calibrated angle pair into the floor point under the
// bearing and keeps a history of such points; a strength-only gateway's track keeps the
// gateway's own position and a strength-derived distance. Histories are newest first.
// Strengths are linear amplitudes A (level in dBm = 20 log10(A) - 120); angles are degrees.
#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Clock.h"
#include "core/Gateway.h"
#include "core/LogSink.h"

namespace dfe {

struct SnapshotAccess;  // snapshot/Snapshot.cpp: writes and reads every field

// A direction as an azimuth theta (degrees from +x towards +y, 0-360) and an angle phi from the
// vertical (degrees).
struct Direction {
    double theta = 0;
    double phi = 0;
};

// Turns a direction measured in an array's own frame into the site frame: the array is turned
// by `rotation` about its own axis, tilted by `elevation` about the x axis, then turned by
// `azimuth` on the map (all degrees). phi is returned as computed, without any limit.
Direction arrayToSite(Direction measured, double rotation, double elevation, double azimuth);

// Direction of the vector (x, y, z): phi = acos(z / |v|), theta = the azimuth of (x, y), 0 when
// (x, y) is the zero vector. Degrees.
Direction xyz2tp(double x, double y, double z);

namespace detail {

// The newest `N` values of a measurement, newest first, stored inline (no allocation).
template <typename T, std::size_t N>
class Recent {
  public:
    // Inserts `v` at the front and keeps at most `limit` (at most N) entries.
    void pushFront(const T& v, std::size_t limit = N) {
        if (limit > N) limit = N;
        std::size_t keep = count < limit ? count + 1 : limit;
        if (keep == 0) {
            count = 0;
            return;
        }
        for (std::size_t i = keep - 1; i > 0; --i) values[i] = values[i - 1];
        values[0] = v;
        count = keep;
    }
    void clear() { count = 0; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const T& operator[](std::size_t i) const { return values[i]; }
    const T& front() const { return values[0]; }
    const T* data() const { return values.data(); }
    const T* begin() const { return values.data(); }
    const T* end() const { return values.data() + count; }

  private:
    friend struct dfe::SnapshotAccess;
    std::array<T, N> values{};
    std::size_t count = 0;
};

// At most one T on the heap, copied with its owner (a unique pointer with value semantics),
// for parts of a record that most records never need.
template <typename T>
class Boxed {
  public:
    Boxed() = default;
    Boxed(const Boxed& other) : held(other.held ? std::make_unique<T>(*other.held) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& other) {
        if (this != &other) held = other.held ? std::make_unique<T>(*other.held) : nullptr;
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    ~Boxed() = default;

    const T* get() const { return held.get(); }
    // The held value, made (value-initialised) on first use.
    T& make() {
        if (!held) held = std::make_unique<T>();
        return *held;
    }

  private:
    std::unique_ptr<T> held;
};

// The histories only angle reports write: calibrated angles and report weights, newest first.
struct AngleHistories {
    static constexpr std::size_t size = 15;
    Recent<double, size> theta;
    Recent<double, size> phi;
    Recent<double, size> weight;
};

// The default gateway record (empty identifier, at the origin, of no known kind), one copy for
// the whole process.
const std::shared_ptr<const Gateway>& defaultGateway();

// Whether two texts are equal. Those of 4 to 24 characters (map and zone names and MAC addresses
// mostly are) are compared as overlapping words from their two ends, without a call: the
// tracks' maps are compared with the tag's several times per track and request.
inline bool sameText(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    if (n >= 8 && n <= 24) {
        std::uint64_t p0, q0, p1, q1, p2 = 0, q2 = 0;
        std::memcpy(&p0, p, 8);
        std::memcpy(&q0, q, 8);
        std::memcpy(&p1, p + n - 8, 8);
        std::memcpy(&q1, q + n - 8, 8);
        if (n > 16) {
            std::memcpy(&p2, p + 8, 8);
            std::memcpy(&q2, q + 8, 8);
        }
        return ((p0 ^ q0) | (p1 ^ q1) | (p2 ^ q2)) == 0;
    }
    if (n >= 4 && n < 8) {
        std::uint32_t p0, q0, p1, q1;
        std::memcpy(&p0, p, 4);
        std::memcpy(&q0, q, 4);
        std::memcpy(&p1, p + n - 4, 4);
        std::memcpy(&q1, q + n - 4, 4);
        return ((p0 ^ q0) | (p1 ^ q1)) == 0;
    }
    return a == b;
}

// Gives `to` the text of `from`, leaving a text that is already the same alone: the position
// pipeline writes the same short texts on nearly every request, and comparing them costs less
// than copying them.
inline void assignText(std::string& to, const std::string& from) {
    if (!sameText(to, from)) to = from;
}

// Throws the std::out_of_range of a bounds-checked element access at `index` of `size`.
[[noreturn]] void throwRangeError(std::size_t index, std::size_t size);

// Ascending order in which not-a-number values come last, so that sorting stays well defined.
// Inline, so that the selections of the medians can inline it too.
inline bool lessNanLast(double a, double b) {
    return a < b || (!std::isnan(a) && std::isnan(b));
}

// Median of the first min(window, size) values: the entry at index n/2 of those n values in
// ascending order (the upper middle for even n). Not-a-number values sort last. Throws
// std::out_of_range, in the form of a bounds-checked element access, when n <= 0.
double windowMedian(const double* values, std::size_t size, long window);

// Weighted mean of the first min(size, window) values with the largest and the smallest
// removed when more than two remain; not a number when none remain. Lengths must match.
double trimmedWeightedMean(const double* values, const double* weights, std::size_t size,
                           long window);

// Truncates towards zero into the int range: not-a-number gives 0, values beyond the range
// give its ends.
int truncToInt(double v);

// Whole nanoseconds from `from` to `to`.
inline long long nanosBetween(SystemTime from, SystemTime to) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

// Whole microseconds from `from` to `to` (nanoseconds divided by 1000, truncated).
inline long long microsBetween(SystemTime from, SystemTime to) {
    return nanosBetween(from, to) / 1000;
}

// Counts one event of a rate measured over intervals of at least one second. The first event
// after a reset (count 0) starts the interval. Returns the interval's length in seconds (whole
// microseconds) when this event closes it, else 0; the caller then takes its rate from `count`
// (which includes this event) and resets `count` to 0.
double countInInterval(double& count, SystemTime& start, SystemTime now);

}  // namespace detail

class GatewayData {
  public:
    static constexpr int historySize = 15;  // capacity of the histories
    static constexpr double maxPhi = 65.0;  // steepest bearing the calibration gives, degrees

    double beaconHeight = 0;  // tag height above the floor, metres; set before every update
    // Calibrated theta, calibrated phi and report weights of accepted angle reports: see
    // thetaHistory(), phiHistory(), weightHistory().
    detail::Recent<SystemTime, historySize> timeHistory;  // arrival times, accepted reports
    detail::Recent<double, historySize> rssiHistory;      // strengths (amplitude)
    detail::Recent<double, historySize> xHistory;         // floor point or gateway position
    detail::Recent<double, historySize> yHistory;
    // Strength-derived distances, metres: at most historySize entries on the angle path, at
    // most filterWindow on the strength-only path.
    std::vector<double> distanceHistory;
    int filterWindow = 5;     // newest history entries each filter looks at
    double alpha = 0.1;       // smoothing factor tuned to the report rate (no filter reads it)
    double rateCount = 0;     // reports counted in the current rate interval
    SystemTime rateStart{};   // start of the current rate interval
    double gwDelay = 1.5;     // seconds the filters should cover; set by the owning beacon
    double measuredRate = 0;  // last measured report rate, reports per second
    // The owning tag's identifier and the gateway's configuration as it was when the track was
    // made: see beaconMac() and gateway().
    SystemTime lastTime{};  // arrival of the latest report, accepted or not
    double theta = 0;       // latest calibrated angles, degrees, and latest strength
    double phi = 0;
    double rssi = 0;
    double thetaSmooth = 0;  // filtered angle pair, strength and distance
    double phiSmooth = 0;
    double rssiSmooth = 0;
    double distanceSmooth = 0;
    double x = 0;  // latest per-report position (floor point, or the gateway position)
    double y = 0;
    double positionHeight = 0;  // beaconHeight at the latest report
    double smoothX = 0;         // filtered position; reference point of the speed gate
    double smoothY = 0;
    double smoothHeight = 0;  // beaconHeight at the latest filtering
    double thetaError = 0;    // angular uncertainty of the filtered bearing, degrees
    double phiError = 0;
    double errorArea = 0;  // floor area of that uncertainty per squared height
    // tan(phiTangentOf pi / 180), kept by updateBearingError so that the angle solver need not
    // take the tangent of every bearing again on every request; see phiSmoothTangent().
    double phiTangent = 0;
    double phiTangentOf = 0;

    // tan(phiSmooth pi / 180): the kept tangent while phiSmooth is still (bit for bit) the angle
    // it was taken of, else computed afresh.
    double phiSmoothTangent() const {
        if (std::memcmp(&phiTangentOf, &phiSmooth, sizeof phiSmooth) == 0) return phiTangent;
        return freshPhiTangent();
    }

    // Calibrated theta, calibrated phi and report weights of accepted angle reports, newest
    // first. A track holds them only from its first accepted angle report on, so tracks of
    // strength-only gateways carry none (the lists are empty).
    const detail::Recent<double, historySize>& thetaHistory() const;
    const detail::Recent<double, historySize>& phiHistory() const;
    const detail::Recent<double, historySize>& weightHistory() const;

    // The owning tag's identifier.
    const std::string& beaconMac() const { return *tagMac; }
    // The gateway's configuration as it was when the track was made (a copy that never
    // changes; tracks may share it).
    const Gateway& gateway() const { return *config; }

    // A track of a default gateway (empty identifier, at the origin) for no tag.
    GatewayData();
    GatewayData(const Gateway& gateway, std::string beaconMac, double beaconHeight,
                int filterWindow, double alpha);
    // The same with a gateway configuration and a tag identifier that other tracks share
    // instead of copies of their own (a null pointer stands for the default gateway, or the
    // empty identifier).
    GatewayData(std::shared_ptr<const Gateway> gateway,
                std::shared_ptr<const std::string> beaconMac, double beaconHeight, int filterWindow,
                double alpha);

    // The measured direction turned into the site frame with this gateway's rotation,
    // elevation and azimuth; phi is limited to 65 degrees.
    Direction calibrate(Direction measured) const;

    void setGWDelay(double seconds) { gwDelay = seconds; }
    void setGWBeaconHeight(double height) { beaconHeight = height; }

    // Counts one report received at `now`; once a second measures the report rate and
    // retunes filterWindow and alpha. `hz` is the tag's nominal report rate (<= 0 when
    // unknown).
    void autoGWFilterParams(double hz, SystemTime now = Clock::now());

    // Records one calibrated angle report of amplitude `strength` and quality `weight`
    // received at `now`. A report implying a speed above 50 m/s against the filtered position
    // leaves the histories unchanged.
    void updatePosition(Direction calibrated, double strength, double weight,
                        SystemTime now = Clock::now());
    // Records one strength-only report of amplitude `strength` received at `now`.
    void updateDistance(double strength, SystemTime now = Clock::now());

    // ---- kept for the interface, never called by the engine (tracking/InterfacePlaceholders)
    // Median of the first min(filterWindow, size) values (see detail::windowMedian).
    double medianFilter(const std::vector<double>& values) const;
    // Trimmed weighted mean of the first min(filterWindow, size) values. On a length mismatch
    // writes a line to `log` and returns the first value.
    double weighedAverageFilter(const std::vector<double>& values,
                                const std::vector<double>& weights,
                                LogSink& log = *standardOutputLog()) const;

    // Filters after an angle report: trimmed weighted means of position, angles and distance,
    // median strength, and the uncertainty of the bearing. A length mismatch of a history and
    // its weights is written to `log`.
    void averageSmooth(LogSink& log = *standardOutputLog());
    // Filters after a strength-only report: window medians.
    void medianDistance();

  private:
    friend struct SnapshotAccess;
    static_assert(detail::AngleHistories::size == historySize, "angle histories hold historySize");
    detail::Boxed<detail::AngleHistories> angleHistories;
    std::shared_ptr<const std::string> tagMac;  // never null
    std::shared_ptr<const Gateway> config;      // never null

    double median(const double* values, std::size_t size) const;
    // Trimmed weighted mean; on a length mismatch writes a line to `log` and returns the first
    // value.
    double weightedMean(const double* values, std::size_t size, const double* weights,
                        std::size_t weightCount, LogSink& log) const;
    // The same with weightHistory as the weights.
    double weightedMean(const double* values, std::size_t size, LogSink& log) const;
    void updateBearingError();
    // tan(phiSmooth pi / 180), computed.
    double freshPhiTangent() const;
};

}  // namespace dfe
