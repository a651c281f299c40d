// Asynchronous angle estimation: requests queued by the main thread, estimated by workers on
// the threads of the host's pool, settled in batches on the main thread.
//
// Methods in the order they run, and the thread that runs each:
//   Worker::start    main thread: copies the request into the queue (EstimateQueue.h) and
//                    starts a worker if fewer are looking for requests than could take them
//   Execute          pool thread: takes requests from the ring and estimates them one after
//                    the other, until the ring stays empty or the worker's share is used up;
//                    after each, calls the main thread through the queue's doorbell when
//                    enough results wait (see finish in Worker.cpp)
//   settleFinished   main thread, on the doorbell's call and in OnOK: settles the promise of
//                    every finished request, each with the result of its own report, its
//                    result objects made in batches
//   OnOK             main thread, once the worker is done
//
// Costs: a worker costs the main thread several microseconds (its creation, the pool's wake-up,
// its completion), and so does each wake-up of the main thread. So a worker keeps its pool
// thread while requests wait, up to kWorkerShare (other users of the pool, file system and DNS
// requests queued meanwhile, wait about that long), and waits a little for new requests before
// it completes; it calls the main thread only once the results outnumber half the requests
// still waiting, so that the main thread settles many per wake-up while the pool still has
// work. Up to twice as many workers as the pool has threads are queued at once per environment:
// one that finds a thread free when another's share ends takes over without waiting for the
// main thread. Nothing is allocated per request once warm: settled requests are reused.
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
