#include "napi/AoaRssiCombinerWrap.h"

#include <cmath>
#include <optional>
#include <stdexcept>

#include "napi/AddonData.h"
#include "napi/Convert.h"
#include "napi/ResultObjects.h"
#include "snapshot/Snapshot.h"

namespace dfe_napi {

Napi::Function AoaRssiCombiner::Init(Napi::Env env, Napi::Object exports) {
    Napi::HandleScope scope(env);
    Napi::Function ctor =
        DefineClass(env, "AoaRssiCombiner",
                    {
                        InstanceMethod("locateCombiner", &AoaRssiCombiner::locateCombiner),
                        InstanceMethod("addZone", &AoaRssiCombiner::addZone),
                        InstanceMethod("tagStats", &AoaRssiCombiner::tagStats),
                        InstanceMethod(snapshotKey(env), &AoaRssiCombiner::snapshot),
                    });
    addonData(env).combiner = Napi::Persistent(ctor);
    exports.Set("AoaRssiCombiner", ctor);
    return ctor;
}

AoaRssiCombiner::AoaRssiCombiner(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<AoaRssiCombiner>(info) {
    const Napi::Env env = info.Env();
    noEscape(env, [&] {
        const GatewaysAndHeight args = toGatewaysAndHeight(info);
        LogOption log = logOption(info, 2);
        const dfe::TagLifetime lifetime = toTagLifetime(env, info[2]);
        combiner = std::make_shared<dfe::AoaRssiCombiner>(args.gateways, args.height,
                                                          std::move(log.sink), lifetime);
        if (const std::optional<ReportBytes> snapshot = toSnapshotBytes(env, info[2]))
            dfe::restoreSnapshot(*combiner, snapshot->data, snapshot->length);
        logRelay = std::move(log.relay);
    });
}

Napi::Value AoaRssiCombiner::locateCombiner(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return withLog(env, [&]() -> Napi::Value {
        requireAtLeast(info, 2);
        if (!info[0].IsString()) throwTypeError(env, "You need to pass a sensor mac");
        const Napi::Value in = info[1];
        const napi_valuetype kind = in.Type();
        if (kind != napi_object && kind != napi_function)
            throwTypeError(env, "You need to pass a location");
        const std::string mac = toString(info[0]);
        const float x = toFloat(getProperty(in, "x"));
        const float y = toFloat(getProperty(in, "y"));
        const float z = toFloat(getProperty(in, "z"));
        // A position that is not finite (or overflows single precision) would be kept in the
        // tag's history and could be reported back for the next two seconds: refused.
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
            throwTypeError(env, "You need to pass a location with finite x, y and z");
        const double rssi = toFloat(getProperty(in, "rssi"));
        std::string mapId = toString(getProperty(in, "mapId"));
        std::string zoneId = toString(getProperty(in, "zoneId"));
        std::string locateType = toString(getProperty(in, "locate_type"));
        const std::optional<double> timestamp = toOptionalDouble(getProperty(in, "timestamp"));
        dfe::Location location(x, y, z, rssi, std::move(mapId), std::move(zoneId));
        location.locate_type = std::move(locateType);

        dfe::Location chosen;
        try {
            chosen = combiner->locateCombiner(mac, location, timestamp);
        } catch (const std::invalid_argument& e) {
            throwTypeError(env, e.what());  // a refused timestamp
        }

        const napi_value values[] = {
            Napi::Number::New(env, chosen.x),
            Napi::Number::New(env, chosen.y),
            Napi::Number::New(env, chosen.z),
            Napi::String::New(env, chosen.mapId),
            Napi::String::New(env, chosen.zoneId),
            Napi::String::New(env, chosen.locate_type),
            Napi::Number::New(env, dfe::toEpochMillis(chosen.timestamp)),
        };
        return makeResult(env, ResultKind::combined, values);
    });
}

Napi::Value AoaRssiCombiner::addZone(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return withLog(env, [&]() -> Napi::Value {
        requireAtLeast(info, 3);
        if (!info[0].IsString()) throwTypeError(env, "You need to pass a string id");
        if (!info[1].IsString()) throwTypeError(env, "You need to pass a string mapId");
        if (!info[2].IsArray()) throwTypeError(env, "You need to pass an array of points");
        const std::string id = toString(info[0]);
        const std::string mapId = toString(info[1]);
        std::vector<dfe::ZonePoint> points;
        const uint32_t n = boundedLength(info[2], kMaxZonePoints, "zone points");
        for (uint32_t i = 0; i < n; ++i)
            // The combiner reads no passage distances.
            points.push_back(toZonePoint(getElement(info[2], i), false));
        combiner->addZone(id, mapId, points);
        return env.Null();
    });
}

Napi::Value AoaRssiCombiner::snapshot(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return noEscape(env, [&] { return snapshotBuffer(env, dfe::takeSnapshot(*combiner)); });
}

Napi::Value AoaRssiCombiner::tagStats(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return withLog(env,
                   [&]() -> Napi::Value { return tagStatsResult(env, combiner->tagCounts()); });
}

}  // namespace dfe_napi
