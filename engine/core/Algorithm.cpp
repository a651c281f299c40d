#include "core/Algorithm.h"

#include <cctype>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/Constants.h"
#include "core/StoredValues.h"

namespace dfe {

Manifold* Algorithm::mani = nullptr;

namespace {

int toInt(const std::string& word) {
    try {
        return std::stoi(word);
    } catch (const std::exception&) {
        throw std::runtime_error("stoi");
    }
}

// A word that reads as no number, or as one outside the double range, fails with "stod".
double parseDouble(const std::string& word) {
    try {
        return std::stod(word);
    } catch (const std::exception&) {
        throw std::runtime_error("stod");
    }
}

// A value the tags use: a word spelling infinity or not-a-number fails too, since such a
// smoothing factor or threshold would make every later position of the tags not finite.
double toDouble(const std::string& word) {
    const double v = parseDouble(word);
    if (!std::isfinite(v)) throw std::runtime_error("stod");
    return v;
}

std::vector<std::string> valueWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        if (w.find("--") == std::string::npos) words.push_back(w);
    return words;
}

// Reads and writes of one estimator setting, atomic so that an estimator's copy may run
// while a setter writes (the copy is then taken again, see estimatorSettings). Relaxed: the
// change count orders them.
template <typename T>
T loadSetting(const T& field) {
    T value;
    __atomic_load(&field, &value, __ATOMIC_RELAXED);
    return value;
}
template <typename T>
void storeSetting(T& field, T value) {
    __atomic_store(&field, &value, __ATOMIC_RELAXED);
}
template <typename T, std::size_t N>
std::array<T, N> loadSetting(const std::array<T, N>& field) {
    std::array<T, N> value;
    for (std::size_t i = 0; i < N; ++i) value[i] = loadSetting(field[i]);
    return value;
}
template <typename T, std::size_t N>
void storeSetting(std::array<T, N>& field, const std::array<T, N>& value) {
    for (std::size_t i = 0; i < N; ++i) storeSetting(field[i], value[i]);
}

const std::vector<Gateway>& checkedGateways(const std::vector<Gateway>& list) {
    requireFiniteGateways(list);
    return list;
}

float checkedHeight(float height, const char* field) {
    requireFinite(height, field);
    return height;
}

}  // namespace

bool applyParamString(const std::string& text, FilterParams& p) {
    const std::vector<std::string> words = valueWords(text);
    const size_t n = words.size();
    if (n > 0) p.filterWindow = toInt(words[0]);
    if (n > 1) p.alpha = toDouble(words[1]);
    if (n > 2) p.gsensorHistorySize = toInt(words[2]);
    // Converted for validation only: the value is not used, so infinity and not-a-number
    // do no harm there.
    if (n > 3) parseDouble(words[3]);
    if (n > 4) p.gsensorThreshold = toDouble(words[4]);
    return n >= 1 && n <= 5;
}

PlanarSourceCount planarSourceCountNamed(const std::string& name) {
    if (name == "accumulated") return PlanarSourceCount::accumulated;
    if (name == "firstPass") return PlanarSourceCount::firstPass;
    throw std::invalid_argument("planarSourceCount must be \"accumulated\" or \"firstPass\"");
}

Algorithm::Algorithm(const std::vector<Gateway>& list, float height, std::shared_ptr<LogSink> log,
                     const TagLifetime& tags, PlanarSourceCount count)
    : gatewayList(checkedGateways(list)),
      beaconHeight(checkedHeight(height, "beaconHeight")),
      logSink(log ? std::move(log) : standardOutputLog()),
      sourceCountChoice(count) {
    requireTagLifetime(tags);
    lifetime = tags;
    agingTime = SharedEventTime(tags.maxLeadMs);
    for (const Gateway& g : list) {
        Gateway& stored = gateways[g.mac];
        stored = g;
        stored.zoneMode = 2;
        if (g.z > 0 && minGatewayHeight > g.z) minGatewayHeight = g.z;
    }
    modelFlags = modelFlagsOf(list);
    Manifold* shared = Manifold::acquire(mani, modelFlags);
    if (modelFlags & (kCircularKind | kKiteKind)) {
        circleManifold = shared;
        fill();
    }
    if (modelFlags & kPlanarKind) planeTable = shared->planeTable();
}

void Algorithm::setTrackingOptions(const TrackingOptions& options) {
    requireTrackingOptions(options);
    tracking = options;
}

void Algorithm::setSmoothLevel(int level) {
    smoothLevel = level;
}

void Algorithm::setRssiA(double value) {
    requireFinite(value, "rssiA");
    std::lock_guard<std::mutex> lock(settingsLock.mutex);
    EstimatorSettings next = estimatorSettings();
    next.rssiA = value;
    publishEstimatorSettings(next);
}

void Algorithm::setGsensorParams(int mode, float scale, float staticF, float movingF) {
    requireFinite(scale, "scale");
    requireFinite(staticF, "staticFactor");
    requireFinite(movingF, "movingFactor");
    gsensorMode = mode;
    gsensorScale = scale;
    staticFactor = staticF;
    movingFactor = movingF;
}

void Algorithm::setJumpParams(int mode, float threshold) {
    if (mode == 1) requireFinite(threshold, "threshold");
    jumpMode = mode;
    if (mode == 1) jumpThreshold = threshold;
}

void Algorithm::setSmoothParams(int mode) {
    smoothMode = mode;
    if (mode == 1) beaconDelayTable = {0.25, 0.4, 0.5, 0.7, 0.75, 1.0, 1.5, 2.0, 3.0, 5.0};
}

void Algorithm::setSignalFilterParams(int mode) {
    std::lock_guard<std::mutex> lock(settingsLock.mutex);
    signalFilterMode = mode;
    if (mode == 1) {
        EstimatorSettings next = estimatorSettings();
        next.minPeak2Mean = 1.5;
        next.circleSignalFilter = {30.0f, 0.3f, -27.0f, -18.0f};
        next.kiteSignalFilter = {20.0f, 0.3f, 36.0f};
        publishEstimatorSettings(next);
    }
}

void Algorithm::setMapSwitchParams(int mode) {
    mapSwitchMode = mode;
}

void Algorithm::publishEstimatorSettings(const EstimatorSettings& next) {
    // Odd while the fields change: a copy that starts or ends meanwhile is taken again.
    const unsigned before = settingsLock.changes.load(std::memory_order_relaxed);
    settingsLock.changes.store(before + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    storeSetting(minPeak2Mean, next.minPeak2Mean);
    storeSetting(circleSignalFilter, next.circleSignalFilter);
    storeSetting(kiteSignalFilter, next.kiteSignalFilter);
    storeSetting(rssiA, next.rssiA);
    settingsLock.changes.store(before + 2, std::memory_order_release);
}

EstimatorSettings Algorithm::estimatorSettings() const {
    // Copied without the setters' lock: estimating threads only read the change count, so the
    // line it is on stays in every core's cache instead of passing between them as a lock's
    // would. A copy that overlapped a change is taken again.
    for (;;) {
        const unsigned before = settingsLock.changes.load(std::memory_order_acquire);
        if ((before & 1u) == 0) {
            const EstimatorSettings copy{loadSetting(minPeak2Mean), loadSetting(circleSignalFilter),
                                         loadSetting(kiteSignalFilter), loadSetting(rssiA)};
            std::atomic_thread_fence(std::memory_order_acquire);
            if (settingsLock.changes.load(std::memory_order_relaxed) == before) return copy;
        }
        std::this_thread::yield();
    }
}

FilterParams Algorithm::filterParams() const {
    return FilterParams{filterWindow, alpha, gsensorHistorySize, gsensorThreshold};
}

void Algorithm::setFreshnessLimit(double seconds) {
    if (!(seconds > 0 && seconds <= kMaxFreshnessLimit))
        throw std::invalid_argument(
            "freshness must be a number of seconds above 0 and at most 3600");
    freshnessLimit = seconds;
}

void Algorithm::setParams(const std::string& text) {
    paramsText = text;
    // Assign straight into the engine's fields so that values converted before a failing
    // word keep their new values.
    struct Writer {
        Algorithm& a;
        FilterParams p;
        ~Writer() {
            a.filterWindow = p.filterWindow;
            a.alpha = p.alpha;
            a.gsensorHistorySize = p.gsensorHistorySize;
            a.gsensorThreshold = p.gsensorThreshold;
        }
    } w{*this, filterParams()};
    beaconParamsFlag = applyParamString(text, w.p);
}

void Algorithm::setBeaconParams(const std::string& mac, float height, const std::string& text) {
    requireFinite(height, "beaconHeight");
    std::string key;
    for (char c : mac)
        if (c != ':') key.push_back(c);
    beaconHeights[key] = height;
    beaconParams[key] = text;
}

}  // namespace dfe
