#include "napi/ResultObjects.h"

#include <string>

#include "napi/AddonData.h"

namespace dfe_napi {

namespace {

constexpr std::size_t kinds = static_cast<std::size_t>(ResultKind::count);

// The source of each kind's function.
constexpr std::array<const char*, kinds> kSources{
    "(function angle(theta, phi, rssi, weight) {\n"
    "  return { theta, phi, rssi, weight };\n"
    "})",
    "(function angleWithLog(theta, phi, rssi, log) {\n"
    "  return { theta, phi, rssi, log };\n"
    "})",
    "(function position(x, y, z, rssi, mapId, zoneId, locate_type, mac, timestamp) {\n"
    "  return { x, y, z, rssi, mapId, zoneId, locate_type, mac, timestamp };\n"
    "})",
    "(function combined(x, y, z, mapId, zoneId, locate_type, timestamp) {\n"
    "  return { x, y, z, mapId, zoneId, locate_type, timestamp };\n"
    "})",
};

// Number of parameters of each kind's function.
constexpr std::array<std::size_t, kinds> kArity{4, 4, 9, 7};

// The function compiled from `source`, kept in `slot` on first use.
Napi::Function compiled(Napi::Env env, Napi::FunctionReference& slot, const char* source) {
    if (slot.IsEmpty()) {
        napi_value fn = nullptr;
        NAPI_THROW_IF_FAILED(env, napi_run_script(env, Napi::String::New(env, source), &fn),
                             Napi::Function());
        slot = Napi::Persistent(Napi::Function(env, fn));
    }
    return slot.Value();
}

// The source of the function that makes the function of a batch: it takes the Float64Array the
// batch reads and returns a function that makes kAngleBatch objects from it, in an array
// literal (whose elements, like the properties of the object literals, are defined rather than
// set).
std::string angleBatchSource() {
    std::string source = "(function angleBatch(v) {\n  return function angles() {\n    return [\n";
    for (std::size_t k = 0; k < kAngleBatch; ++k) {
        const std::string at = std::to_string(4 * k);
        source += "      { theta: v[" + at + "], phi: v[" + at + " + 1], rssi: v[" + at +
                  " + 2], weight: v[" + at + " + 3] },\n";
    }
    source += "    ];\n  };\n})";
    return source;
}

// The maker of `env`, set up on first use.
AngleBatchMaker& angleBatchMaker(Napi::Env env) {
    AngleBatchMaker& maker = addonData(env).angleBatch;
    if (!maker.make.IsEmpty()) return maker;
    void* storage = nullptr;
    napi_value buffer = nullptr;
    napi_value values = nullptr;
    NAPI_THROW_IF_FAILED(
        env, napi_create_arraybuffer(env, 4 * kAngleBatch * sizeof(double), &storage, &buffer),
        maker);
    NAPI_THROW_IF_FAILED(
        env, napi_create_typedarray(env, napi_float64_array, 4 * kAngleBatch, buffer, 0, &values),
        maker);
    napi_value outer = nullptr;
    NAPI_THROW_IF_FAILED(
        env, napi_run_script(env, Napi::String::New(env, angleBatchSource()), &outer), maker);
    const Napi::Value make = Napi::Function(env, outer).Call({values});
    maker.make = Napi::Persistent(make.As<Napi::Function>());
    maker.values = static_cast<double*>(storage);
    return maker;
}

}  // namespace

Napi::Object makeResult(Napi::Env env, ResultKind kind, const napi_value* values) {
    const auto k = static_cast<std::size_t>(kind);
    const Napi::Function make = compiled(env, addonData(env).resultFactories[k], kSources[k]);
    return make.Call(env.Undefined(), kArity[k], values).As<Napi::Object>();
}

Napi::Array makeArray(Napi::Env env, const napi_value* values, std::size_t count) {
    // Rest parameters: a fresh array, its elements defined rather than set.
    const Napi::Function make = compiled(env, addonData(env).arrayFactory,
                                         "(function list(...items) {\n"
                                         "  return items;\n"
                                         "})");
    return make.Call(env.Undefined(), count, values).As<Napi::Array>();
}

Napi::Object angleResult(Napi::Env env, const dfe::ThetaPhiRssi& r) {
    const napi_value values[] = {
        Napi::Number::New(env, std::get<0>(r)),
        Napi::Number::New(env, std::get<1>(r)),
        Napi::Number::New(env, std::get<2>(r)),
        Napi::Number::New(env, std::get<3>(r)),
    };
    return makeResult(env, ResultKind::angle, values);
}

void angleResults(Napi::Env env, const dfe::ThetaPhiRssi* r, std::size_t count, napi_value* out) {
    if (count < 4) {
        for (std::size_t k = 0; k < count; ++k) out[k] = angleResult(env, r[k]);
        return;
    }
    AngleBatchMaker& maker = angleBatchMaker(env);
    for (std::size_t k = 0; k < count; ++k) {
        maker.values[4 * k] = std::get<0>(r[k]);
        maker.values[4 * k + 1] = std::get<1>(r[k]);
        maker.values[4 * k + 2] = std::get<2>(r[k]);
        maker.values[4 * k + 3] = std::get<3>(r[k]);
    }
    const Napi::Value made = maker.make.Value().Call(env.Undefined(), 0, nullptr);
    for (std::size_t k = 0; k < count; ++k)
        NAPI_THROW_IF_FAILED_VOID(env,
                                  napi_get_element(env, made, static_cast<uint32_t>(k), &out[k]));
}

Napi::Object tagStatsResult(Napi::Env env, const dfe::TagCounts& counts) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("tags", Napi::Number::New(env, static_cast<double>(counts.tags)));
    o.Set("expired", Napi::Number::New(env, static_cast<double>(counts.expired)));
    o.Set("evicted", Napi::Number::New(env, static_cast<double>(counts.evicted)));
    return o;
}

}  // namespace dfe_napi
