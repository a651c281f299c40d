// JavaScript class Algorithm: angle estimation, positioning, configuration and calibration
// on one engine object. Each method checks and converts its arguments, calls the engine and
// converts the result back; all logic lives in the engine.
#pragma once

#include <napi.h>

#include <memory>

#include "calibration/Calibrator.h"
#include "core/Algorithm.h"
#include "napi/Convert.h"
#include "napi/LogRelay.h"

namespace dfe_napi {

class Algorithm : public Napi::ObjectWrap<Algorithm> {
  public:
    static Napi::Function Init(Napi::Env env, Napi::Object exports);
    explicit Algorithm(const Napi::CallbackInfo& info);

  private:
    std::shared_ptr<dfe::Algorithm> engine;
    std::shared_ptr<dfe::Calibrator> calibrator;  // empty until initCalibrator
    std::shared_ptr<LogRelay> logRelay;           // set when the options name a log function

    // A method body under the error policy of asTypeErrors; then the lines it made the engine
    // write go to the log function (see LogRelay.h).
    template <typename Body>
    Napi::Value withLog(const Napi::Env& env, Body&& body) {
        return deliveringLog(env, logRelay.get(), [&] { return asTypeErrors(env, body); });
    }

    // Runs one angle estimator on the report argument: the checks of every angle method,
    // then `estimate(report)`, returned as {theta, phi, rssi, weight}.
    template <typename Estimate>
    Napi::Value angleMethod(const Napi::CallbackInfo& info, std::size_t reportBytes,
                            Estimate&& estimate);

    Napi::Value calcAoa(const Napi::CallbackInfo& info);
    Napi::Value calcAoaCircle(const Napi::CallbackInfo& info);
    Napi::Value calcAoaPlane(const Napi::CallbackInfo& info);
    Napi::Value calcAoaKite(const Napi::CallbackInfo& info);
    Napi::Value calcAoaWithLog(const Napi::CallbackInfo& info);
    Napi::Value calcAoaAsync(const Napi::CallbackInfo& info);
    // The current calibrator; a TypeError when initCalibrator has not been called yet.
    dfe::Calibrator& requireCalibrator(const Napi::Env& env);

    Napi::Value locate(const Napi::CallbackInfo& info);
    Napi::Value setParams(const Napi::CallbackInfo& info);
    Napi::Value addZone(const Napi::CallbackInfo& info);
    Napi::Value initCalibrator(const Napi::CallbackInfo& info);
    Napi::Value c_addSample(const Napi::CallbackInfo& info);
    Napi::Value c_clearSamples(const Napi::CallbackInfo& info);
    Napi::Value c_compute(const Napi::CallbackInfo& info);
    Napi::Value setBeaconParams(const Napi::CallbackInfo& info);
    Napi::Value setSmoothLevel(const Napi::CallbackInfo& info);
    Napi::Value calcRssi(const Napi::CallbackInfo& info);
    Napi::Value setAntennaPos(const Napi::CallbackInfo& info);
    Napi::Value addBeaconsGroup(const Napi::CallbackInfo& info);
    Napi::Value locate_beacons_group(const Napi::CallbackInfo& info);
    Napi::Value addStaticBeacon(const Napi::CallbackInfo& info);
    Napi::Value updateStaticBeaconScanRes(const Napi::CallbackInfo& info);
    Napi::Value setBeaconHeight(const Napi::CallbackInfo& info);
    Napi::Value getNearestGateway(const Napi::CallbackInfo& info);
    Napi::Value tagStats(const Napi::CallbackInfo& info);
    Napi::Value snapshot(const Napi::CallbackInfo& info);
    Napi::Value setGsensorParams(const Napi::CallbackInfo& info);
    Napi::Value setJumpParams(const Napi::CallbackInfo& info);
    Napi::Value setSmoothParams(const Napi::CallbackInfo& info);
    Napi::Value setSignalFilterParams(const Napi::CallbackInfo& info);
    Napi::Value setMapSwitchParams(const Napi::CallbackInfo& info);
};

}  // namespace dfe_napi
