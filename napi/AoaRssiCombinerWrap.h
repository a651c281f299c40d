// JavaScript class AoaRssiCombiner: picks, per tag, the angle-based or strength-based position
// to report. Its methods let Node-API conversion errors through as they are.
#pragma once

#include <napi.h>

#include <memory>

#include "napi/Convert.h"
#include "napi/LogRelay.h"
#include "positioning/AoaRssiCombiner.h"

namespace dfe_napi {

class AoaRssiCombiner : public Napi::ObjectWrap<AoaRssiCombiner> {
  public:
    static Napi::Function Init(Napi::Env env, Napi::Object exports);
    explicit AoaRssiCombiner(const Napi::CallbackInfo& info);

  private:
    std::shared_ptr<dfe::AoaRssiCombiner> combiner;
    std::shared_ptr<LogRelay> logRelay;  // set when the options name a log function

    // A method body under the error policy of noEscape; then the lines it made the combiner
    // write go to the log function (see LogRelay.h).
    template <typename Body>
    Napi::Value withLog(const Napi::Env& env, Body&& body) {
        return deliveringLog(env, logRelay.get(), [&] { return noEscape(env, body); });
    }

    Napi::Value locateCombiner(const Napi::CallbackInfo& info);
    Napi::Value addZone(const Napi::CallbackInfo& info);
    Napi::Value tagStats(const Napi::CallbackInfo& info);
    Napi::Value snapshot(const Napi::CallbackInfo& info);
};

}  // namespace dfe_napi
