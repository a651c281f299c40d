// The asynchronous estimations of one environment: the requests and the ring they are in from
// their queueing until the main thread settles them (see Worker.h for who runs what). The ring
// is lock-free (HandOff.h): the main thread appends requests and takes estimated ones back in
// order; pool threads take requests and mark them estimated.
#pragma once

#include <napi.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/Algorithm.h"
#include "core/Constants.h"
#include "napi/HandOff.h"
#include "napi/LogRelay.h"

namespace dfe_napi {

// One estimation request: everything its estimation touches is owned here (a shared pointer
// to the engine, which stays alive even if its JavaScript object is collected meanwhile, and a
// copy of the report, so the caller may reuse or detach its buffer at once). The deferred and
// the log relay are touched on the main thread only. The fields are grouped by the thread that
// writes them, each group on cache lines of its own, so that the main thread, which makes and
// settles the requests one after the other, waits for as few lines from a pool thread's cache
// as it can.
struct EstimateRequest {
    void run();  // the estimation (any thread): sets result and failed, and error on a refusal

    // Written by the main thread only.
    napi_deferred deferred = nullptr;
    std::shared_ptr<const dfe::Algorithm> engine;
    std::shared_ptr<LogRelay> relay;  // null when the engine's lines go to no log function
    // Written by the pool thread that estimates it; read by the main thread after.
    alignas(64) dfe::ThetaPhiRssi result{0.0, 0.0, 0.0, 0.0};
    bool failed = false;
    std::string error;  // the estimator's message when it refused the report; emptied once read
    // Written by the main thread; read by the pool thread.
    alignas(64) std::array<uint8_t, dfe::kReportBytes> report{};
};

// The requests in flight: waiting for a pool thread, being estimated, or estimated and waiting
// for the main thread, in the order they were made.
using RequestRing = HandOffRing<EstimateRequest, 1024>;

// The requests of one environment and the counts the workers share.
struct EstimateQueue {
    EstimateQueue() = default;
    EstimateQueue(const EstimateQueue&) = delete;
    EstimateQueue& operator=(const EstimateQueue&) = delete;
    // Frees every request still held (the environment is ending: no pool thread runs any).
    ~EstimateQueue();

    // A request for a new estimation (main thread): a settled one made new, or a new one.
    std::unique_ptr<EstimateRequest> make(napi_deferred d, std::shared_ptr<const dfe::Algorithm> e,
                                          const uint8_t* bytes, std::shared_ptr<LogRelay> relay);
    // Keeps a settled request for reuse, without its engine and relay, up to kSpare of them
    // (main thread): a burst of estimations then allocates no request.
    void recycle(std::unique_ptr<EstimateRequest> settled);

    // Queues `r` behind the requests already waiting (main thread): in the ring, or in the
    // overflow while the ring holds as many requests as it can.
    void enqueue(std::unique_ptr<EstimateRequest> r);
    // Moves requests from the overflow into the ring while it has room (main thread).
    void refill();
    // Requests waiting for a pool thread (main thread).
    std::size_t waitingCount() const { return ring.waiting() + overflow.size(); }

    // The fields are grouped by who writes them, each group on cache lines of its own: the
    // main thread reads `active` for every request it queues, and pool threads write the
    // counts of the second group after every estimate.
    RequestRing ring;
    // Workers that are queued or running and will still look for requests in the ring.
    alignas(64) std::atomic<int> active{0};
    // Calls the main thread to settle finished requests (see Worker.h); null until first use.
    napi_threadsafe_function doorbell = nullptr;
    // Finished requests the main thread has not taken yet (may dip below zero for a moment).
    alignas(64) std::atomic<int> unsettled{0};
    // Set while a call of the doorbell is on its way to the main thread.
    std::atomic<bool> rung{false};
    // When the main thread last took the finished list (steady clock, nanoseconds).
    std::atomic<int64_t> settledAt{0};
    // Queued workers not yet completed (main thread only).
    alignas(64) int workers = 0;

  private:
    static constexpr std::size_t kSpare = 1024;             // about a megabyte of reports
    std::deque<std::unique_ptr<EstimateRequest>> overflow;  // behind the ring; main thread only
    std::vector<std::unique_ptr<EstimateRequest>> spare;    // main thread only
};

}  // namespace dfe_napi
