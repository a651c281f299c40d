// Asynchronous angle estimation: a generic worker that settles a promise, and the worker that
// runs one estimation on a thread of the host's pool.
//
// Methods in the order they run, and the thread that runs each:
//   constructor      main thread: takes the deferred, the engine (shared) and a copy of the report
//   Execute          pool thread: the estimation, on the copied bytes only
//   OnOK / OnError   main thread: settles the promise (Resolve builds the result object)
//   destructor       main thread, after the completion callback
#pragma once

#include <napi.h>

#include <array>
#include <cstdint>
#include <memory>

#include "engine/Algorithm.h"
#include "engine/Constants.h"

// An AsyncWorker that resolves or rejects a promise instead of calling back.
class PromiseWorker : public Napi::AsyncWorker {
public:
    explicit PromiseWorker(Napi::Promise::Deferred deferred);

    void OnOK() override;
    void OnError(const Napi::Error& error) override;
    // Resolves `deferred` with the work's result (main thread).
    virtual void Resolve(Napi::Promise::Deferred deferred) = 0;

private:
    Napi::Promise::Deferred deferred;
};

// The do-nothing callback the base class requires: one per environment, created on first use
// and kept for the environment's life.
Napi::FunctionReference& get_fake_callback(Napi::Env env);

// One calcAoa on a pool thread. The worker owns everything Execute touches: a shared pointer
// to the engine (alive even if the JavaScript object is collected meanwhile) and its own copy
// of the report (the caller may reuse or detach its buffer at once).
class Worker : public PromiseWorker {
public:
    Worker(Napi::Promise::Deferred deferred, std::shared_ptr<const dfe::Algorithm> engine,
           const uint8_t* report);

    void Execute() override;
    void Resolve(Napi::Promise::Deferred deferred) override;
    Napi::Value result(Napi::Env env) const;

private:
    std::shared_ptr<const dfe::Algorithm> engine;
    std::array<uint8_t, dfe::kReportBytes> report;
    dfe::ThetaPhiRssi estimate{0.0, 0.0, 0.0, 0.0};
};
