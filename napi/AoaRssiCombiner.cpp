#include "AoaRssiCombiner.h"

#include "AddonData.h"
#include "Convert.h"

using namespace addon;

Napi::Function AoaRssiCombiner::Init(Napi::Env env, Napi::Object exports) {
    Napi::HandleScope scope(env);
    Napi::Function ctor = DefineClass(env, "AoaRssiCombiner", {});
    addonData(env).combiner = Napi::Persistent(ctor);
    exports.Set("AoaRssiCombiner", ctor);
    return ctor;
}

AoaRssiCombiner::AoaRssiCombiner(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<AoaRssiCombiner>(info) {
    const Napi::Env env = info.Env();
    noEscape(env, [&] {
        requireAtLeast(info, 2);
        if (!info[0].IsArray()) throwTypeError(env, "You need pass gateways");
        if (!info[1].IsNumber()) throwTypeError(env, "You need pass a beaconHeight");
        const std::vector<dfe::Gateway> list = toGateways(info[0]);
        combiner = std::make_shared<dfe::AoaRssiCombiner>(list, toFloat(info[1]));
    });
}
