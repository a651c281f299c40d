// The JavaScript form of one angle measurement.
#pragma once

#include <napi.h>

#include "engine/Package.h"

namespace addon {

// A new plain object {theta, phi, rssi, weight} holding the four doubles unchanged.
inline Napi::Object angleResult(Napi::Env env, const dfe::ThetaPhiRssi& r) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("theta", Napi::Number::New(env, std::get<0>(r)));
    o.Set("phi", Napi::Number::New(env, std::get<1>(r)));
    o.Set("rssi", Napi::Number::New(env, std::get<2>(r)));
    o.Set("weight", Napi::Number::New(env, std::get<3>(r)));
    return o;
}

}  // namespace addon
