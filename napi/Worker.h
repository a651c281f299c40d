// Asynchronous angle estimation: requests queued by the main thread, estimated by workers on
// the threads of the host's pool, settled in batches on the main thread.
//
// Methods in the order they run, and the thread that runs each:
//   Worker::start    main thread: queues the request (EstimateQueue.h), starts a worker if the
//                    pool needs one more
//   Execute          pool thread: takes requests from the queue and estimates them, one after
//                    the other, until the queue is empty or its time share is used up
//   ring             pool thread, after an estimate: calls the main thread through the
//                    doorbell when enough results wait for it
//   settleFinished   main thread, on the doorbell's call and in OnOK: settles the promise of
//                    every finished request, each with the result of its own report
//   OnOK             main thread, once the worker is done
//
// Costs: a worker costs the main thread several microseconds (its creation, the pool's wake-up,
// its completion), and so does a wake-up of the main thread. A worker therefore runs as long
// as requests wait (up to kWorkerShare, so that other users of the pool get their turn: file
// system and DNS requests queued meanwhile wait at most about that long), and it calls the main
// thread once per kSettleBatch results, or at once when the queue runs low and the callers need
// their results to ask for more. Up to twice as many workers as the pool has threads are queued
// at once per environment: one that finds a thread free while another ends its share takes
// over without waiting for the main thread. Requests, queue and finished list allocate nothing
// per call once warm; the requests are kept for reuse.
#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>

#include "core/Algorithm.h"
#include "napi/EstimateQueue.h"
#include "napi/LogRelay.h"

namespace dfe_napi {

// calcAoa on pool threads.
class Worker : public Napi::AsyncWorker {
  public:
    // Starts the estimation of `report` for `deferred`'s promise (main thread): copies the
    // report, shares the engine and the relay.
    static void start(Napi::Env env, napi_deferred deferred,
                      std::shared_ptr<const dfe::Algorithm> engine, const uint8_t* report,
                      std::shared_ptr<LogRelay> relay);

    // A worker for `queue`'s requests (main thread); Queue() hands it to the pool, and it
    // deletes itself once completed.
    Worker(Napi::Env env, EstimateQueue& queue);

    void Execute() override;
    void OnOK() override;

  private:
    EstimateQueue& queue;
};

}  // namespace dfe_napi
