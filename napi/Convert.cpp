#include "napi/Convert.h"

#include <algorithm>
#include <cmath>

#include "core/ErrorCodes.h"
#include "napi/ResultObjects.h"

namespace dfe_napi {

namespace {

// Raises the Napi::Error of a failed call; a pending JavaScript exception becomes JsError.
// A getter or proxy trap that throws makes the read fail with a generic status and leaves its
// exception pending, so the pending exception is what tells the two apart, not the status.
void check(napi_env env, napi_status status) {
    if (status == napi_ok) return;
    // The failed call's message first: asking whether an exception is pending resets it.
    const napi_extended_error_info* info = nullptr;
    std::string message = "Node-API call failed";
    if (napi_get_last_error_info(env, &info) == napi_ok && info && info->error_message)
        message = info->error_message;
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending)
        throw JsError{Napi::Error::New(env)};
    throw withCode(Napi::Error::New(env, message), false);
}

}  // namespace

Napi::Value getProperty(const Napi::Value& object, const char* key) {
    napi_value result = nullptr;
    check(object.Env(), napi_get_named_property(object.Env(), object, key, &result));
    return Napi::Value(object.Env(), result);
}

Napi::Value getElement(const Napi::Value& array, uint32_t index) {
    napi_value result = nullptr;
    check(array.Env(), napi_get_element(array.Env(), array, index, &result));
    return Napi::Value(array.Env(), result);
}

uint32_t arrayLength(const Napi::Value& value) {
    uint32_t length = 0;
    check(value.Env(), napi_get_array_length(value.Env(), value, &length));
    return length;
}

uint32_t boundedLength(const Napi::Value& value, uint32_t limit, const std::string& what) {
    const uint32_t n = arrayLength(value);
    if (n > limit)
        throwTypeError(value.Env(), what + ": " + std::to_string(n) + " entries, at most " +
                                        std::to_string(limit));
    return n;
}

std::string toString(const Napi::Value& v) {
    return v.As<Napi::String>().Utf8Value();
}

double toDouble(const Napi::Value& v) {
    return v.As<Napi::Number>().DoubleValue();
}

float toFloat(const Napi::Value& v) {
    return static_cast<float>(toDouble(v));
}

int32_t toInt(const Napi::Value& v) {
    return v.As<Napi::Number>().Int32Value();
}

GatewaysAndHeight toGatewaysAndHeight(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    requireAtLeast(info, 2);
    if (!info[0].IsArray()) throwTypeError(env, "You need pass gateways");
    if (!info[1].IsNumber()) throwTypeError(env, "You need pass a beaconHeight");
    std::vector<dfe::Gateway> gateways = toGateways(info[0]);
    return {std::move(gateways), toFloat(info[1])};
}

std::vector<dfe::Gateway> toGateways(const Napi::Value& list) {
    std::vector<dfe::Gateway> gateways;
    const uint32_t n = boundedLength(list, kMaxGateways, "gateways");
    for (uint32_t i = 0; i < n; ++i) {
        const Napi::Value g = getElement(list, i);
        std::string mac = toString(getProperty(g, "mac"));
        std::string mapId = toString(getProperty(g, "mapId"));
        const float x = toFloat(getProperty(g, "x"));
        const float y = toFloat(getProperty(g, "y"));
        const float z = toFloat(getProperty(g, "z"));
        dfe::Gateway gw(std::move(mac), std::move(mapId), x, y, z);
        gw.elevation = toFloat(getProperty(g, "elevation"));
        gw.azimuth = toFloat(getProperty(g, "azimuth"));
        gw.rotation = toFloat(getProperty(g, "rotation"));
        gw.type = toString(getProperty(g, "type"));
        gw.modelName = toString(getProperty(g, "modelName"));
        gateways.push_back(std::move(gw));
    }
    return gateways;
}

const char* const kBufferRefusal = "You need to pass a buffer";

namespace {

// Bytes per element of a typed array; 0 for a kind this build does not know.
size_t elementBytes(napi_typedarray_type type) {
    switch (type) {
        case napi_int8_array:
        case napi_uint8_array:
        case napi_uint8_clamped_array:
            return 1;
        case napi_int16_array:
        case napi_uint16_array:
#ifdef NODE_API_HAS_FLOAT16_ARRAY
        case napi_float16_array:
#endif
            return 2;
        case napi_int32_array:
        case napi_uint32_array:
        case napi_float32_array:
            return 4;
        case napi_float64_array:
        case napi_bigint64_array:
        case napi_biguint64_array:
            return 8;
    }
    return 0;
}

}  // namespace

ReportBytes reportArgument(const Napi::Env& env, const Napi::Value& v) {
    void* data = nullptr;
    size_t length = 0;
    if (v.IsArrayBuffer()) {
        check(env, napi_get_arraybuffer_info(env, v, &data, &length));
        if (data == nullptr) throwTypeError(env, "You need to pass a valid buffer");
        return ReportBytes{static_cast<const uint8_t*>(data), length};
    }
    if (v.IsTypedArray()) {
        // Node-API hands out the start of the view (the buffer's storage plus byteOffset) and
        // its length in elements.
        napi_typedarray_type type = napi_uint8_array;
        size_t elements = 0;
        check(env, napi_get_typedarray_info(env, v, &type, &elements, &data, nullptr, nullptr));
        const size_t size = elementBytes(type);
        if (size == 0) throwTypeError(env, kBufferRefusal);
        length = elements * size;
    } else if (v.IsDataView()) {
        check(env, napi_get_dataview_info(env, v, &length, &data, nullptr, nullptr));
    } else {
        throwTypeError(env, kBufferRefusal);
    }
    // An empty or detached view may have no storage: it is refused as too short.
    if (data == nullptr) length = 0;
    return ReportBytes{static_cast<const uint8_t*>(data), length};
}

void requireReportLength(const Napi::Env& env, const ReportBytes& report, size_t needed) {
    if (report.length >= needed) return;
    const std::string message = "The report is too short: " + std::to_string(report.length) +
                                " bytes, at least " + std::to_string(needed) + " needed";
    throwTypeError(env, message);
}

void requireAtLeast(const Napi::CallbackInfo& info, size_t n) {
    if (info.Length() < n) throwTypeError(info.Env(), "Wrong number of arguments");
}

void requireExactly(const Napi::CallbackInfo& info, size_t n) {
    if (info.Length() != n) throwTypeError(info.Env(), "Wrong number of arguments");
}

void throwTypeError(const Napi::Env& env, const std::string& message) {
    throw typeError(env, message);
}

Napi::TypeError typeError(const Napi::Env& env, const std::string& message) {
    Napi::TypeError error = Napi::TypeError::New(env, message);
    withCode(error, true);
    return error;
}

namespace {

// The codes of the binding's own argument refusals.
const char* bindingCodeOf(const std::string& message) {
    if (message == "Wrong number of arguments") return "DFE_ARGUMENT_COUNT";
    if (message == kBufferRefusal || message == "You need to pass a valid buffer")
        return "DFE_NOT_A_BUFFER";
    if (message.rfind("The report is too short: ", 0) == 0) return "DFE_REPORT_TOO_SHORT";
    return nullptr;
}

}  // namespace

Napi::Error withCode(Napi::Error error, bool argument) {
    const std::string message = error.Message();
    const char* code = dfe::errorCodeOf(message);
    if (code == nullptr) code = bindingCodeOf(message);
    if (code == nullptr) code = argument ? "DFE_INVALID_ARGUMENT" : "DFE_ERROR";
    error.Set("code", Napi::String::New(error.Env(), code));
    return error;
}

namespace {

// A number, or 0 for undefined, null or a missing element.
float optionalFloat(const Napi::Value& v) {
    return v.IsUndefined() || v.IsNull() ? 0.0f : toFloat(v);
}

}  // namespace

std::optional<double> toOptionalDouble(const Napi::Value& v) {
    if (v.IsUndefined()) return std::nullopt;
    return toDouble(v);
}

dfe::TagLifetime toTagLifetime(const Napi::Env& env, const Napi::Value& options) {
    dfe::TagLifetime lifetime;
    // A third argument that is no object was ignored before options existed, and still is.
    if (options.Type() != napi_object) return lifetime;
    const Napi::Value timeout = getProperty(options, "tagTimeoutMs");
    if (!timeout.IsUndefined()) lifetime.tagTimeoutMs = toDouble(timeout);
    const Napi::Value lead = getProperty(options, "maxLeadMs");
    if (!lead.IsUndefined()) lifetime.maxLeadMs = toDouble(lead);
    const Napi::Value cap = getProperty(options, "maxTags");
    if (!cap.IsUndefined()) {
        const double n = toDouble(cap);
        if (!(n >= 1 && n <= 4294967295.0) || n != std::floor(n))
            throwTypeError(env, "maxTags must be a whole number from 1 to 4294967295");
        lifetime.maxTags = static_cast<std::size_t>(n);
    }
    return lifetime;
}

dfe::PlanarSourceCount toPlanarSourceCount(const Napi::Env& env, const Napi::Value& options) {
    if (options.Type() != napi_object) return dfe::PlanarSourceCount::accumulated;
    const Napi::Value value = getProperty(options, "planarSourceCount");
    if (value.IsUndefined()) return dfe::PlanarSourceCount::accumulated;
    try {
        // A value of another type gets the same message as a misspelt name.
        return dfe::planarSourceCountNamed(value.IsString() ? toString(value) : std::string());
    } catch (const std::invalid_argument& e) {
        throwTypeError(env, e.what());
    }
}

std::optional<ReportBytes> toSnapshotBytes(const Napi::Env& env, const Napi::Value& options) {
    if (options.Type() != napi_object) return std::nullopt;
    const Napi::Value value = getProperty(options, "snapshot");
    if (value.IsUndefined()) return std::nullopt;
    return reportArgument(env, value);
}

Napi::Symbol snapshotKey(const Napi::Env& env) {
    return Napi::Symbol::For(env, "dfe-locate.snapshot");
}

Napi::Value snapshotBuffer(const Napi::Env& env, std::vector<std::uint8_t> bytes) {
    auto* held = new std::vector<std::uint8_t>(std::move(bytes));
    return Napi::Buffer<std::uint8_t>::NewOrCopy(
        env, held->data(), held->size(),
        [](Napi::Env, std::uint8_t*, std::vector<std::uint8_t>* h) { delete h; }, held);
}

namespace {

// A number of the settings object, NaN (refused by the range check with the setting's name)
// when it is of another type; `fallback` when missing or undefined.
double settingNumber(const Napi::Value& object, const char* key, double fallback) {
    const Napi::Value v = getProperty(object, key);
    if (v.IsUndefined()) return fallback;
    return v.IsNumber() ? v.As<Napi::Number>().DoubleValue() : std::nan("");
}

// Whether the part `name` is on, and its settings object when one was given (else undefined).
// Anything but true, false, undefined or an object is refused.
bool settingsPart(const Napi::Env& env, const Napi::Value& options, const char* name,
                  const std::vector<std::string>& fields, Napi::Value& object) {
    const Napi::Value v = getProperty(options, name);
    object = env.Undefined();
    if (v.IsUndefined() || (v.IsBoolean() && !v.As<Napi::Boolean>().Value())) return false;
    if (v.IsBoolean()) return true;
    if (v.Type() != napi_object || v.IsArray()) {
        const std::string message = std::string(name) + " must be true, false or an object";
        throw Napi::TypeError::New(env, message);
    }
    const Napi::Array keys = v.As<Napi::Object>().GetPropertyNames();
    for (uint32_t i = 0; i < keys.Length(); ++i) {
        const std::string key = keys.Get(i).ToString().Utf8Value();
        if (std::find(fields.begin(), fields.end(), key) == fields.end()) {
            const std::string message =
                std::string(name) + " has no setting \"" + key.substr(0, 64) + "\"";
            throw Napi::TypeError::New(env, message);
        }
    }
    object = v;
    return true;
}

}  // namespace

dfe::TrackingOptions toTrackingOptions(const Napi::Env& env, const Napi::Value& options) {
    dfe::TrackingOptions t;
    if (options.Type() != napi_object) return t;
    Napi::Value o;
    dfe::MotionFilterSettings& m = t.motionFilter;
    m.enabled = settingsPart(env, options, "motionFilter",
                             {"movingAccel", "stillAccel", "angleError", "minNoise",
                              "strengthNoise", "gate", "gateSeconds", "window"},
                             o);
    if (!o.IsUndefined()) {
        m.movingAccel = settingNumber(o, "movingAccel", m.movingAccel);
        m.stillAccel = settingNumber(o, "stillAccel", m.stillAccel);
        m.angleError = settingNumber(o, "angleError", m.angleError);
        m.minNoise = settingNumber(o, "minNoise", m.minNoise);
        m.strengthNoise = settingNumber(o, "strengthNoise", m.strengthNoise);
        m.gate = settingNumber(o, "gate", m.gate);
        m.gateSeconds = settingNumber(o, "gateSeconds", m.gateSeconds);
        const double window = settingNumber(o, "window", m.window);
        if (!(window >= 1 && window <= dfe::GatewayData::historySize) ||
            window != std::floor(window))
            throwTypeError(env, "motionFilter.window must be a whole number from 1 to 15");
        m.window = static_cast<int>(window);
    }
    dfe::BearingCheckSettings& b = t.bearingCheck;
    b.enabled = settingsPart(env, options, "bearingCheck", {"maxAngle", "minBearings"}, o);
    if (!o.IsUndefined()) {
        b.maxAngle = settingNumber(o, "maxAngle", b.maxAngle);
        const double n = settingNumber(o, "minBearings", b.minBearings);
        if (!(n >= 3 && n <= 64) || n != std::floor(n))
            throwTypeError(env, "bearingCheck.minBearings must be a whole number from 3 to 64");
        b.minBearings = static_cast<int>(n);
    }
    dfe::FloorVoteSettings& f = t.floorVote;
    f.enabled = settingsPart(env, options, "floorVote", {"margin", "silentPeriods"}, o);
    if (!o.IsUndefined()) {
        f.margin = settingNumber(o, "margin", f.margin);
        f.silentPeriods = settingNumber(o, "silentPeriods", f.silentPeriods);
    }
    const Napi::Value perTransmission = getProperty(options, "motionPerTransmission");
    if (!perTransmission.IsUndefined()) {
        if (!perTransmission.IsBoolean())
            throwTypeError(env, "motionPerTransmission must be true or false");
        t.motionPerTransmission = perTransmission.As<Napi::Boolean>().Value();
    }
    t.freshnessPeriods = settingNumber(options, "freshnessPeriods", 0);
    try {
        dfe::requireTrackingOptions(t);
    } catch (const std::invalid_argument& e) {
        throwTypeError(env, e.what());
    }
    return t;
}

std::optional<double> toFreshness(const Napi::Env& env, const Napi::Value& options) {
    if (options.Type() != napi_object) return std::nullopt;
    const Napi::Value value = getProperty(options, "freshness");
    if (value.IsUndefined()) return std::nullopt;
    if (!value.IsNumber())
        throwTypeError(env, "freshness must be a number of seconds above 0 and at most 3600");
    return toDouble(value);
}

dfe::ZonePoint toZonePoint(const Napi::Value& element, bool withDistances) {
    dfe::ZonePoint p;
    p.x = toDouble(getElement(element, 0));
    p.y = toDouble(getElement(element, 1));
    p.z = toDouble(getElement(element, 2));
    p.gate = getElement(element, 3).ToBoolean().Value();
    if (withDistances) {
        p.enterDistance = optionalFloat(getElement(element, 4));
        p.leaveDistance = optionalFloat(getElement(element, 5));
    }
    return p;
}

Napi::Object fromLocation(const Napi::Env& env, const dfe::Location& l,
                          const std::string& locateType, const std::string& mac) {
    const napi_value values[] = {
        Napi::Number::New(env, l.x),
        Napi::Number::New(env, l.y),
        Napi::Number::New(env, l.z),
        Napi::Number::New(env, l.rssi),
        Napi::String::New(env, l.mapId),
        Napi::String::New(env, l.zoneId),
        Napi::String::New(env, locateType),
        Napi::String::New(env, mac),
        Napi::Number::New(env, dfe::toEpochMillis(l.timestamp)),
    };
    return makeResult(env, ResultKind::position, values);
}

}  // namespace dfe_napi
