#include "Worker.h"

#include <cstring>

#include "AddonData.h"
#include "AngleResult.h"

namespace {

Napi::Value noop(const Napi::CallbackInfo& info) { return info.Env().Undefined(); }

}  // namespace

Napi::FunctionReference& get_fake_callback(Napi::Env env) {
    // Kept in the environment's add-on data rather than in a process-wide static: a reference
    // belongs to one environment, and worker threads load the add-on into environments of
    // their own.
    Napi::FunctionReference& callback = addon::addonData(env).fakeCallback;
    if (callback.IsEmpty()) callback = Napi::Persistent(Napi::Function::New(env, noop));
    return callback;
}

PromiseWorker::PromiseWorker(Napi::Promise::Deferred d)
    : Napi::AsyncWorker(get_fake_callback(d.Env()).Value(), "generic"), deferred(d) {}

void PromiseWorker::OnOK() { Resolve(deferred); }

void PromiseWorker::OnError(const Napi::Error& error) { deferred.Reject(error.Value()); }

Worker::Worker(Napi::Promise::Deferred d, std::shared_ptr<const dfe::Algorithm> e,
               const uint8_t* bytes)
    : PromiseWorker(d), engine(std::move(e)) {
    std::memcpy(report.data(), bytes, report.size());
}

void Worker::Execute() {
    // A std::exception thrown here is recorded by the base class and rejects the promise with
    // its message.
    estimate = engine->calcAoa(report.data());
}

void Worker::Resolve(Napi::Promise::Deferred d) { d.Resolve(result(d.Env())); }

Napi::Value Worker::result(Napi::Env env) const { return addon::angleResult(env, estimate); }
