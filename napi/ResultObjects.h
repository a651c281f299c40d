// The JavaScript objects the methods return.
//
// Each kind of result is made by a function of its own, an object (or array) literal compiled
// once per environment: a literal defines its properties, so no setter that a caller installed
// on Object.prototype or Array.prototype runs and every result holds all its own properties, and
// the engine gives every result of a kind one fixed shape, instead of a name lookup and a shape
// change per property set one by one.
#pragma once

#include <napi.h>

#include <array>
#include <cstddef>

#include "core/TagLifetime.h"
#include "report/Package.h"

namespace dfe_napi {

// The kinds of result, each a literal with its property names in this order.
enum class ResultKind : std::size_t {
    angle,         // theta, phi, rssi, weight
    angleWithLog,  // theta, phi, rssi, log
    position,      // x, y, z, rssi, mapId, zoneId, locate_type, mac, timestamp
    combined,      // x, y, z, mapId, zoneId, locate_type, timestamp
    count,
};

// The per-environment functions that make them (kept in AddonData).
using ResultFactories =
    std::array<Napi::FunctionReference, static_cast<std::size_t>(ResultKind::count)>;

// A new result of `kind` holding `values`, one per property name in order.
Napi::Object makeResult(Napi::Env env, ResultKind kind, const napi_value* values);

// A new array holding `values` in order (for results that are lists).
Napi::Array makeArray(Napi::Env env, const napi_value* values, std::size_t count);

// A new plain object {theta, phi, rssi, weight} holding the four doubles unchanged.
Napi::Object angleResult(Napi::Env env, const dfe::ThetaPhiRssi& r);

// Results made together by angleResults: up to this many per call.
constexpr std::size_t kAngleBatch = 16;

// The objects angleResult makes for r[0], ..., r[count - 1] (count <= kAngleBatch), stored in
// out[0], ..., out[count - 1]. A batch is made by one call into JavaScript, which builds
// kAngleBatch objects from doubles written into an array that call reads: a call costs about
// as much as making a dozen objects, so the batch is cheaper from a handful of results on.
void angleResults(Napi::Env env, const dfe::ThetaPhiRssi* r, std::size_t count, napi_value* out);

// What angleResults keeps per environment (in AddonData): the function that makes a batch and
// the doubles it reads, four per result.
struct AngleBatchMaker {
    Napi::FunctionReference make;
    double* values = nullptr;  // the storage of the Float64Array the function holds
};

// A new object {tags, expired, evicted} of `tagStats` (both engine classes).
Napi::Object tagStatsResult(Napi::Env env, const dfe::TagCounts& counts);

}  // namespace dfe_napi
