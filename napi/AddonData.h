// Per-environment state of the add-on: the constructors of the three classes, the makers of
// result objects and the queue of asynchronous estimations.
//
// Kept as Node-API instance data rather than in process-wide statics, so that the module can be
// loaded by several worker threads (each its own environment) as well as by the main thread.
#pragma once

#include <napi.h>

#include "napi/EstimateQueue.h"
#include "napi/ResultObjects.h"

namespace dfe_napi {

struct AddonData {
    Napi::FunctionReference algorithm;
    Napi::FunctionReference combiner;
    Napi::FunctionReference calcFuncs;
    ResultFactories resultFactories;       // make the result objects (ResultObjects.h)
    Napi::FunctionReference arrayFactory;  // makes result arrays
    AngleBatchMaker angleBatch;            // makes angle results in batches
    EstimateQueue estimates;               // asynchronous estimations waiting for a worker
};

// The environment's AddonData, created on first use.
AddonData& addonData(Napi::Env env);

}  // namespace dfe_napi
