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
double toDouble(const std::string& word) {
    try {
        return std::stod(word);
    } catch (const std::exception&) {
        throw std::runtime_error("stod");
    }
}

// Refuses a value the tags cannot run with: "<field> (value <position> of the parameter string)
// must be <range>, got "<word>"". The word is quoted as given (a hexadecimal word such as
// 0x10 reads as the whole number 0), shortened when long.
[[noreturn]] void refuseValue(const char* field, std::size_t position, const char* range,
                              const std::string& word) {
    constexpr std::size_t kQuoted = 40;
    const std::string shown = word.size() > kQuoted ? word.substr(0, kQuoted - 3) + "..." : word;
    throw std::invalid_argument(std::string(field) + " (value " + std::to_string(position) +
                                " of the parameter string) must be " + range + ", got \"" + shown +
                                "\"");
}

// A window or history size: a median over no values, or a history that keeps none, leaves
// the tags without positions or without a motion state.
int sizeValue(const std::string& word, const char* field, std::size_t position) {
    const int v = toInt(word);
    if (v < 1) refuseValue(field, position, "a whole number of at least 1", word);
    return v;
}

// The smoothing factor: the share of a new position in the output. 0 freezes the output,
// beyond 1 it overshoots and swings ever wider, infinity or not-a-number makes every later
// position not finite.
double alphaValue(const std::string& word) {
    const double v = toDouble(word);
    if (!(v > 0 && v <= 1)) refuseValue("alpha", 2, "a number above 0 and at most 1", word);
    return v;
}

// The motion threshold: a tolerance in sensor counts.
double thresholdValue(const std::string& word) {
    const double v = toDouble(word);
    if (!(v >= 0 && std::isfinite(v)))
        refuseValue("gsensorThreshold", 5, "a finite number of at least 0", word);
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
    if (n > 0) p.filterWindow = sizeValue(words[0], "filterWindow", 1);
    if (n > 1) p.alpha = alphaValue(words[1]);
    if (n > 2) p.gsensorHistorySize = sizeValue(words[2], "gsensorHistorySize", 3);
    // Converted for validation only: the value is not used, so any number does.
    if (n > 3) toDouble(words[3]);
    if (n > 4) p.gsensorThreshold = thresholdValue(words[4]);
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
    FilterParams p = filterParams();
    const auto assign = [&] {
        paramsText = text;
        filterWindow = p.filterWindow;
        alpha = p.alpha;
        gsensorHistorySize = p.gsensorHistorySize;
        gsensorThreshold = p.gsensorThreshold;
    };
    bool flag = false;
    try {
        flag = applyParamString(text, p);
    } catch (const std::runtime_error&) {
        // A word that does not convert: the text and the values before it are kept. A value
        // out of range (std::invalid_argument) changes nothing.
        assign();
        throw;
    }
    assign();
    beaconParamsFlag = flag;
}

void Algorithm::setBeaconParams(const std::string& mac, float height, const std::string& text) {
    requireFinite(height, "beaconHeight");
    FilterParams scratch;
    try {
        applyParamString(text, scratch);
    } catch (const std::runtime_error&) {
        // A word that does not convert is stored all the same: the tag's requests refuse it.
    }
    std::string key;
    for (char c : mac)
        if (c != ':') key.push_back(c);
    beaconHeights[key] = height;
    beaconParams[key] = text;
}

}  // namespace dfe
