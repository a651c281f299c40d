#include "napi/AlgorithmWrap.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Constants.h"
#include "napi/AddonData.h"
#include "napi/Convert.h"
#include "napi/ResultObjects.h"
#include "napi/Worker.h"
#include "snapshot/Snapshot.h"

namespace dfe_napi {

Napi::Function Algorithm::Init(Napi::Env env, Napi::Object exports) {
    Napi::HandleScope scope(env);
    Napi::Function ctor = DefineClass(
        env, "Algorithm",
        {
            InstanceMethod("locate", &Algorithm::locate),
            InstanceMethod("calcAoa", &Algorithm::calcAoa),
            InstanceMethod("calcAoaCircle", &Algorithm::calcAoaCircle),
            InstanceMethod("calcAoaPlane", &Algorithm::calcAoaPlane),
            InstanceMethod("calcAoaKite", &Algorithm::calcAoaKite),
            InstanceMethod("calcAoaWithLog", &Algorithm::calcAoaWithLog),
            InstanceMethod("calcAoaAsync", &Algorithm::calcAoaAsync),
            InstanceMethod("setParams", &Algorithm::setParams),
            InstanceMethod("addZone", &Algorithm::addZone),
            InstanceMethod("initCalibrator", &Algorithm::initCalibrator),
            InstanceMethod("c_addSample", &Algorithm::c_addSample),
            InstanceMethod("c_clearSamples", &Algorithm::c_clearSamples),
            InstanceMethod("c_compute", &Algorithm::c_compute),
            InstanceMethod("setBeaconParams", &Algorithm::setBeaconParams),
            InstanceMethod("setSmoothLevel", &Algorithm::setSmoothLevel),
            InstanceMethod("calcRssi", &Algorithm::calcRssi),
            InstanceMethod("setAntennaPos", &Algorithm::setAntennaPos),
            InstanceMethod("addBeaconsGroup", &Algorithm::addBeaconsGroup),
            InstanceMethod("locate_beacons_group", &Algorithm::locate_beacons_group),
            InstanceMethod("addStaticBeacon", &Algorithm::addStaticBeacon),
            InstanceMethod("updateStaticBeaconScanRes", &Algorithm::updateStaticBeaconScanRes),
            InstanceMethod("setBeaconHeight", &Algorithm::setBeaconHeight),
            InstanceMethod("getNearestGateway", &Algorithm::getNearestGateway),
            InstanceMethod("setGsensorParams", &Algorithm::setGsensorParams),
            InstanceMethod("setJumpParams", &Algorithm::setJumpParams),
            InstanceMethod("setSmoothParams", &Algorithm::setSmoothParams),
            InstanceMethod("setSignalFilterParams", &Algorithm::setSignalFilterParams),
            InstanceMethod("setMapSwitchParams", &Algorithm::setMapSwitchParams),
            InstanceMethod("tagStats", &Algorithm::tagStats),
            InstanceMethod(snapshotKey(env), &Algorithm::snapshot),
        });
    addonData(env).algorithm = Napi::Persistent(ctor);
    exports.Set("Algorithm", ctor);
    return ctor;
}

Algorithm::Algorithm(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Algorithm>(info) {
    const Napi::Env env = info.Env();
    noEscape(env, [&] {
        const GatewaysAndHeight args = toGatewaysAndHeight(info);
        LogOption log = logOption(info, 2);
        const dfe::TagLifetime lifetime = toTagLifetime(env, info[2]);
        const dfe::PlanarSourceCount sourceCount = toPlanarSourceCount(env, info[2]);
        const std::optional<double> freshness = toFreshness(env, info[2]);
        const dfe::TrackingOptions tracking = toTrackingOptions(env, info[2]);
        engine = std::make_shared<dfe::Algorithm>(args.gateways, args.height, std::move(log.sink),
                                                  lifetime, sourceCount);
        if (freshness) engine->setFreshnessLimit(*freshness);
        engine->setTrackingOptions(tracking);
        if (const std::optional<ReportBytes> snapshot = toSnapshotBytes(env, info[2]))
            dfe::restoreSnapshot(*engine, snapshot->data, snapshot->length);
        logRelay = std::move(log.relay);
    });
}

namespace {

// One angle measurement {theta, phi, rssi, weight}.
dfe::ThetaPhiRssi toThetaPhiRssi(const Napi::Value& v) {
    return {toDouble(getProperty(v, "theta")), toDouble(getProperty(v, "phi")),
            toDouble(getProperty(v, "rssi")), toDouble(getProperty(v, "weight"))};
}

// A locate request. Only the first entries of gMacs and thetaPhiRssis are read (the engine
// uses no other); gSensors: up to three numbers (int, low 16 bits; missing ones 0, further
// ones ignored), or no reading at all when it is not an array; timestamp: a number, or
// undefined for none.
std::unique_ptr<dfe::Package> toPackage(const Napi::Value& p) {
    std::string sMac = toString(getProperty(p, "sMac"));
    const Napi::Value macs = getProperty(p, "gMacs");
    std::vector<std::string> gMacs;
    if (arrayLength(macs) > 0) gMacs.push_back(toString(getElement(macs, 0)));
    const Napi::Value measurements = getProperty(p, "thetaPhiRssis");
    std::vector<dfe::ThetaPhiRssi> thetaPhiRssis;
    if (arrayLength(measurements) > 0)
        thetaPhiRssis.push_back(toThetaPhiRssi(getElement(measurements, 0)));
    const Napi::Value sensors = getProperty(p, "gSensors");
    int16_t reading[3] = {0, 0, 0};
    const bool hasReading = sensors.IsArray();
    if (hasReading) {
        const uint32_t n = std::min<uint32_t>(arrayLength(sensors), 3);
        for (uint32_t k = 0; k < n; ++k)
            reading[k] = static_cast<int16_t>(static_cast<uint16_t>(
                static_cast<uint32_t>(toInt(getElement(sensors, k))) & 0xFFFFu));
    }
    const float hz = toFloat(getProperty(p, "m_Hz"));
    auto package =
        std::make_unique<dfe::Package>(std::move(sMac), std::move(gMacs), std::move(thetaPhiRssis),
                                       hasReading ? reading : nullptr, hz);
    package->timestamp = toOptionalDouble(getProperty(p, "timestamp"));
    return package;
}

}  // namespace

Napi::Value Algorithm::locate(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return withLog(env, [&]() -> Napi::Value {
        requireAtLeast(info, 1);
        if (!info[0].IsObject() && !info[0].IsFunction())
            throwTypeError(env, "You need to pass a package");
        const std::unique_ptr<dfe::Package> package = toPackage(info[0]);
        const std::vector<dfe::Location> located = engine->locate(*package);
        std::vector<napi_value> positions;
        positions.reserve(located.size());
        for (const dfe::Location& l : located)
            positions.push_back(fromLocation(env, l, "AOA", package->sMac));
        return makeArray(env, positions.data(), positions.size());
    });
}

template <typename Estimate>
Napi::Value Algorithm::angleMethod(const Napi::CallbackInfo& info, std::size_t reportBytes,
                                   Estimate&& estimate) {
    const Napi::Env env = info.Env();
    return withLog(env, [&]() -> Napi::Value {
        requireAtLeast(info, 1);
        const ReportBytes report = reportArgument(env, info[0]);
        requireReportLength(env, report, reportBytes);
        return estimate(report.data);
    });
}

Napi::Value Algorithm::calcAoa(const Napi::CallbackInfo& info) {
    return angleMethod(info, dfe::kReportBytes, [&](const uint8_t* r) {
        return angleResult(info.Env(), engine->calcAoa(r));
    });
}

Napi::Value Algorithm::calcAoaCircle(const Napi::CallbackInfo& info) {
    return angleMethod(info, dfe::kReportBytes, [&](const uint8_t* r) {
        return angleResult(info.Env(), engine->calcAoaCircle(r));
    });
}

Napi::Value Algorithm::calcAoaPlane(const Napi::CallbackInfo& info) {
    return angleMethod(info, dfe::kReportBytes, [&](const uint8_t* r) {
        return angleResult(info.Env(), engine->calcAoaPlane(r));
    });
}

Napi::Value Algorithm::calcAoaKite(const Napi::CallbackInfo& info) {
    return angleMethod(info, dfe::kKiteReportBytes, [&](const uint8_t* r) {
        return angleResult(info.Env(), engine->calcAoaKite(r));
    });
}

Napi::Value Algorithm::calcAoaWithLog(const Napi::CallbackInfo& info) {
    return angleMethod(info, dfe::kReportBytes, [&](const uint8_t* r) -> Napi::Value {
        const Napi::Env env = info.Env();
        const auto [theta, phi, rssi, log] = engine->calcAoaWithLog(r);
        const napi_value values[] = {Napi::Number::New(env, theta), Napi::Number::New(env, phi),
                                     Napi::Number::New(env, rssi), Napi::String::New(env, log)};
        return makeResult(env, ResultKind::angleWithLog, values);
    });
}

Napi::Value Algorithm::calcAoaAsync(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    napi_deferred deferred = nullptr;
    napi_value promise = nullptr;
    NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &deferred, &promise), Napi::Value());
    // Argument errors reject the promise with an Error; nothing is thrown and nothing queued.
    auto reject = [&](const std::string& message) {
        NAPI_THROW_IF_FAILED(
            env,
            napi_reject_deferred(env, deferred,
                                 withCode(Napi::Error::New(env, message), true).Value()),
            Napi::Value());
        return Napi::Value(env, promise);
    };
    if (info.Length() < 1) return reject("Wrong number of arguments");
    ReportBytes report;
    try {
        report = reportArgument(env, info[0]);
        requireReportLength(env, report, dfe::kReportBytes);
    } catch (const JsError& e) {
        throw e.error;
    } catch (const Napi::Error& e) {
        return reject(e.Message());
    }
    // The worker copies the report and shares the engine, so neither the buffer nor this
    // object has to outlive the call.
    Worker::start(env, deferred, engine, report.data, logRelay);
    return Napi::Value(env, promise);
}

Napi::Value Algorithm::calcRssi(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return withLog(env, [&]() -> Napi::Value {
        requireExactly(info, 1);
        const ReportBytes report = reportArgument(env, info[0]);
        requireReportLength(env, report, dfe::kReportBytes);
        return Napi::Number::New(env, engine->calcRssi(report.data));
    });
}

Napi::Value Algorithm::setAntennaPos(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return withLog(env, [&]() -> Napi::Value {
        requireAtLeast(info, 1);
        if (!info[0].IsArray()) throwTypeError(env, "You need to pass an array of aps");
        std::vector<std::vector<double>> records;
        const uint32_t n = boundedLength(info[0], kMaxAntennaRecords, "antenna records");
        for (uint32_t i = 0; i < n; ++i) {
            const Napi::Value element = getElement(info[0], i);
            const uint32_t count =
                boundedLength(element, kMaxAntennaNumbers, "antenna record " + std::to_string(i));
            std::vector<double> numbers;
            for (uint32_t k = 0; k < count; ++k)
                numbers.push_back(toDouble(getElement(element, k)));
            records.push_back(std::move(numbers));
        }
        engine->setAntennaPos(std::move(records));
        return env.Null();
    });
}

Napi::Value Algorithm::setParams(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return withLog(env, [&] {
        requireAtLeast(info, 1);
        if (!info[0].IsString()) throwTypeError(env, "You need to pass a string");
        engine->setParams(toString(info[0]));
        return env.Null();
    });
}

Napi::Value Algorithm::addZone(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return withLog(env, [&] {
        requireAtLeast(info, 3);
        if (!info[0].IsString()) throwTypeError(env, "You need to pass a string id");
        if (!info[1].IsString()) throwTypeError(env, "You need to pass a string mapId");
        if (!info[2].IsArray()) throwTypeError(env, "You need to pass an array of points");
        std::vector<dfe::ZonePoint> points;
        const uint32_t n = boundedLength(info[2], kMaxZonePoints, "zone points");
        for (uint32_t i = 0; i < n; ++i)
            points.push_back(toZonePoint(getElement(info[2], i), true));
        engine->addZone(toString(info[0]), toString(info[1]), points);
        return env.Null();
    });
}

Napi::Value Algorithm::setBeaconParams(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return withLog(env, [&] {
        requireExactly(info, 3);
        if (!info[0].IsString()) throwTypeError(env, "You need to pass a string as mac");
        if (!info[1].IsNumber()) throwTypeError(env, "You need to pass a number as beaconHeight");
        if (!info[2].IsString()) throwTypeError(env, "You need to pass a string as params");
        engine->setBeaconParams(toString(info[0]), toFloat(info[1]), toString(info[2]));
        return env.Null();
    });
}

Napi::Value Algorithm::setSmoothLevel(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return withLog(env, [&] {
        requireExactly(info, 1);
        if (!info[0].IsNumber()) throwTypeError(env, "You need to pass an integer as level");
        engine->setSmoothLevel(toInt(info[0]));
        return env.Null();
    });
}

Napi::Value Algorithm::setBeaconHeight(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return withLog(env, [&] {
        requireAtLeast(info, 2);
        engine->setBeaconHeight(toString(info[0]), toFloat(info[1]));
        return env.Null();
    });
}

Napi::Value Algorithm::getNearestGateway(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return withLog(env, [&]() -> Napi::Value {
        requireAtLeast(info, 1);
        const Napi::Value v = info[0];
        const float x = toFloat(getProperty(v, "x"));
        const float y = toFloat(getProperty(v, "y"));
        const float z = toFloat(getProperty(v, "z"));
        const double rssi = toDouble(getProperty(v, "rssi"));
        std::string mapId = toString(getProperty(v, "mapId"));
        std::string zoneId = toString(getProperty(v, "zoneId"));
        dfe::Location location(x, y, z, rssi, std::move(mapId), std::move(zoneId));
        location.locate_type = "AOA";
        return Napi::String::New(env, engine->getNearestGateway(location));
    });
}

Napi::Value Algorithm::snapshot(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return asTypeErrors(env, [&] { return snapshotBuffer(env, dfe::takeSnapshot(*engine)); });
}

Napi::Value Algorithm::tagStats(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return asTypeErrors(env,
                        [&]() -> Napi::Value { return tagStatsResult(env, engine->tagCounts()); });
}

Napi::Value Algorithm::setGsensorParams(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return withLog(env, [&] {
        requireAtLeast(info, 4);
        engine->setGsensorParams(toInt(info[0]), toFloat(info[1]), toFloat(info[2]),
                                 toFloat(info[3]));
        return env.Null();
    });
}

Napi::Value Algorithm::setJumpParams(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return withLog(env, [&] {
        requireAtLeast(info, 2);
        engine->setJumpParams(toInt(info[0]), toFloat(info[1]));
        return env.Null();
    });
}

Napi::Value Algorithm::setSmoothParams(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return withLog(env, [&] {
        requireAtLeast(info, 1);
        engine->setSmoothParams(toInt(info[0]));
        return env.Null();
    });
}

Napi::Value Algorithm::setSignalFilterParams(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return withLog(env, [&] {
        requireAtLeast(info, 1);
        engine->setSignalFilterParams(toInt(info[0]));
        return env.Null();
    });
}

Napi::Value Algorithm::setMapSwitchParams(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    return withLog(env, [&] {
        requireAtLeast(info, 1);
        engine->setMapSwitchParams(toInt(info[0]));
        return env.Null();
    });
}

}  // namespace dfe_napi
