#include "CalcFuncs.h"

#include "AddonData.h"
#include "Convert.h"

using namespace addon;

Napi::Function CalcFuncs::Init(Napi::Env env, Napi::Object exports) {
    Napi::HandleScope scope(env);
    Napi::Function ctor = DefineClass(env, "CalcFuncs", {});
    addonData(env).calcFuncs = Napi::Persistent(ctor);
    exports.Set("CalcFuncs", ctor);
    return ctor;
}

CalcFuncs::CalcFuncs(const Napi::CallbackInfo& info) : Napi::ObjectWrap<CalcFuncs>(info) {
    noEscape(info.Env(), [&] { calc = std::make_shared<dfe::CalcFuncs>(); });
}
