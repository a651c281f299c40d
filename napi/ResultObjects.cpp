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

Napi::Object tagStatsResult(Napi::Env env, const dfe::TagCounts& counts) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("tags", Napi::Number::New(env, static_cast<double>(counts.tags)));
    o.Set("expired", Napi::Number::New(env, static_cast<double>(counts.expired)));
    o.Set("evicted", Napi::Number::New(env, static_cast<double>(counts.evicted)));
    return o;
}

}  // namespace dfe_napi
