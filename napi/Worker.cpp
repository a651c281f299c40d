#include "napi/Worker.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "napi/AddonData.h"
#include "napi/Convert.h"
#include "napi/ResultObjects.h"

namespace dfe_napi {
namespace {

// Threads of the host's pool.
int poolSize() {
    static const int n = [] {
        const char* v = std::getenv("UV_THREADPOOL_SIZE");
        const int size = v ? std::atoi(v) : 0;
        return size > 0 ? size : 4;
    }();
    return n;
}

// Workers queued or running at once per environment that still look for requests (see
// Worker.h), and workers not yet completed, counting those that stopped looking.
int maxActive() {
    return 2 * poolSize();
}
int maxWorkers() {
    return 4 * poolSize();
}

// The time a worker keeps its pool thread while requests wait: about a hundred circular
// estimates, so that its creation and completion cost the main thread little per estimate.
constexpr auto kWorkerShare = std::chrono::milliseconds(1);
// How long a worker that finds no request waits for one before it completes, once it has
// estimated kLingerAfter requests in a row: a stream of requests is then likely to go on, while
// a worker started for a single request completes at once rather than spin.
constexpr auto kLinger = std::chrono::microseconds(100);
constexpr int kLingerAfter = 8;
// The longest the main thread goes uncalled while finished requests wait for it.
constexpr auto kSettleWait = std::chrono::microseconds(500);

int64_t nanosecondsNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Settles the promises of `requests` (main thread), each in turn: hands the lines the engine
// wrote meanwhile to the log function, then rejects with what that function threw, else with
// the estimator's refusal, else resolves with the result (`made`, in order, for those that
// have one).
void settle(Napi::Env env, EstimateRequest* const* requests, std::size_t count,
            const napi_value* made) {
    for (std::size_t k = 0; k < count; ++k) {
        EstimateRequest& r = *requests[k];
        if (r.relay) {
            try {
                r.relay->deliver(env);
            } catch (const Napi::Error& e) {
                if (!r.failed) ++made;
                NAPI_THROW_IF_FAILED_VOID(env, napi_reject_deferred(env, r.deferred, e.Value()));
                continue;
            }
        }
        if (r.failed) {
            const Napi::Error refusal = withCode(Napi::Error::New(env, r.error), false);
            r.error.clear();
            NAPI_THROW_IF_FAILED_VOID(env, napi_reject_deferred(env, r.deferred, refusal.Value()));
        } else {
            NAPI_THROW_IF_FAILED_VOID(env, napi_resolve_deferred(env, r.deferred, *made++));
        }
    }
}

// Settles up to kAngleBatch requests: their results are made together first.
void settleBatch(Napi::Env env, EstimateRequest* const* requests, std::size_t count) {
    std::array<dfe::ThetaPhiRssi, kAngleBatch> results;
    std::size_t n = 0;
    for (std::size_t k = 0; k < count; ++k)
        if (!requests[k]->failed) results[n++] = requests[k]->result;
    std::array<napi_value, kAngleBatch> made{};
    angleResults(env, results.data(), n, made.data());
    settle(env, requests, count, made.data());
}

// Starts workers while requests wait and fewer workers look for them than could take them.
void startWorkers(Napi::Env env, EstimateQueue& queue);

// Asks the memory system for the lines of the requests the next batch settles: they were last
// written on other cores, and settling the batch at hand takes long enough to hide their
// fetching.
void readAhead(const EstimateQueue& queue) {
    for (std::size_t k = 0; k < kAngleBatch; ++k) {
        const EstimateRequest* r = queue.ring.inFlight(k);
        if (r == nullptr) return;
        __builtin_prefetch(r);
        __builtin_prefetch(&r->result);
    }
}

// Settles every estimated request at the front of the ring, oldest first, then queues what
// waits behind the ring and starts the workers it needs (main thread).
void settleFinished(Napi::Env env, EstimateQueue& queue) {
    // Cleared before the ring is read: a request estimated after this calls again. The fence
    // pairs with the one in finish(): either this thread sees the request estimated, or its
    // estimator sees the doorbell clear.
    queue.rung.store(false, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    queue.settledAt.store(nanosecondsNow(), std::memory_order_relaxed);
    int settled = 0;
    for (;;) {
        std::array<std::unique_ptr<EstimateRequest>, kAngleBatch> batch;
        std::array<EstimateRequest*, kAngleBatch> requests{};
        std::size_t n = 0;
        while (n < kAngleBatch) {
            EstimateRequest* r = queue.ring.takeDone();
            if (r == nullptr) break;
            requests[n] = r;
            batch[n].reset(r);
            ++n;
        }
        if (n == 0) break;
        readAhead(queue);
        settled += static_cast<int>(n);
        {
            Napi::HandleScope scope(env);
            settleBatch(env, requests.data(), n);
        }
        for (std::size_t k = 0; k < n; ++k) queue.recycle(std::move(batch[k]));
    }
    queue.unsettled.fetch_sub(settled, std::memory_order_relaxed);
    queue.refill();
    startWorkers(env, queue);
}

// The doorbell's call on the main thread (env is null when the environment is ending: the
// requests are then freed with the queue).
void onDoorbell(napi_env env, napi_value, void* context, void*) {
    if (env == nullptr) return;
    try {
        settleFinished(Napi::Env(env), *static_cast<EstimateQueue*>(context));
    } catch (const Napi::Error& e) {
        e.ThrowAsJavaScriptException();
    }
}

// Creates the doorbell of `queue` on first use. Without one (its creation failed: the
// environment is ending) results are settled when their worker completes.
void makeDoorbell(Napi::Env env, EstimateQueue& queue) {
    if (queue.doorbell != nullptr) return;
    napi_value name = nullptr;
    if (napi_create_string_utf8(env, "dfe-locate estimates", NAPI_AUTO_LENGTH, &name) != napi_ok)
        return;
    napi_threadsafe_function doorbell = nullptr;
    if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, &queue,
                                        onDoorbell, &doorbell) != napi_ok)
        return;
    // The workers keep the loop alive while requests are pending; the doorbell does not.
    napi_unref_threadsafe_function(env, doorbell);
    queue.doorbell = doorbell;
}

// After an estimate (pool thread): the request is marked estimated and, if the oldest request
// is estimated (the main thread settles in order), the main thread is called once the
// estimated requests are half as many as those still waiting (so that the ring holds work for
// the pool threads while the main thread settles them and its callers ask for more; at once
// when the ring is empty), or once kSettleWait has passed since it last settled.
void finish(EstimateQueue& queue, const RequestRing::Claim& claim, int64_t now) {
    queue.ring.done(claim);
    const int waitingResults = queue.unsettled.fetch_add(1, std::memory_order_relaxed) + 1;
    std::atomic_thread_fence(std::memory_order_seq_cst);  // see settleFinished
    if (queue.doorbell == nullptr || queue.rung.load(std::memory_order_relaxed)) return;
    // Nothing to settle before the oldest request is estimated: its estimator calls then.
    if (!queue.ring.frontDone()) return;
    const bool due =
        2 * static_cast<std::size_t>(std::max(waitingResults, 0)) >= queue.ring.waiting() ||
        now - queue.settledAt.load(std::memory_order_relaxed) >=
            std::chrono::nanoseconds(kSettleWait).count();
    if (!due || queue.rung.exchange(true)) return;
    napi_call_threadsafe_function(queue.doorbell, nullptr, napi_tsfn_nonblocking);
}

// The next request for a worker that found the ring empty: one queued within kLinger, while
// the main thread settles the last results and their callers may ask for more, so that the
// worker goes on instead of completing and a new one being started for the next request. No
// request when none came.
RequestRing::Claim linger(EstimateQueue& queue) {
    const int64_t until = nanosecondsNow() + std::chrono::nanoseconds(kLinger).count();
    do {
        std::this_thread::yield();
        const RequestRing::Claim claim = queue.ring.take();
        if (claim.item != nullptr) return claim;
    } while (nanosecondsNow() < until);
    return {};
}

void startWorkers(Napi::Env env, EstimateQueue& queue) {
    if (queue.active.load(std::memory_order_relaxed) >= maxActive()) return;
    const int wanted = static_cast<int>(std::min<std::size_t>(queue.waitingCount(), maxActive()));
    while (queue.active.load(std::memory_order_relaxed) < wanted && queue.workers < maxWorkers()) {
        ++queue.workers;
        queue.active.fetch_add(1, std::memory_order_relaxed);
        (new Worker(env, queue))->Queue();
    }
}

}  // namespace

void Worker::start(Napi::Env env, napi_deferred deferred,
                   std::shared_ptr<const dfe::Algorithm> engine, const uint8_t* report,
                   std::shared_ptr<LogRelay> relay) {
    EstimateQueue& queue = addonData(env).estimates;
    makeDoorbell(env, queue);
    queue.enqueue(queue.make(deferred, std::move(engine), report, std::move(relay)));
    startWorkers(env, queue);
}

Worker::Worker(Napi::Env env, EstimateQueue& q) : Napi::AsyncWorker(env, "generic"), queue(q) {}

void Worker::Execute() {
    const int64_t begun = nanosecondsNow();
    for (int estimated = 0;; ++estimated) {
        RequestRing::Claim claim = queue.ring.take();
        if (claim.item == nullptr && estimated >= kLingerAfter) claim = linger(queue);
        if (claim.item == nullptr) {
            // Leaving: a request queued meanwhile is taken here, or the main thread sees fewer
            // workers looking and starts one, or at the latest this worker's completion does.
            queue.active.fetch_sub(1, std::memory_order_acq_rel);
            claim = queue.ring.take();
            if (claim.item == nullptr) return;
            queue.active.fetch_add(1, std::memory_order_acq_rel);
        }
        claim.item->run();
        const int64_t now = nanosecondsNow();
        finish(queue, claim, now);
        if (now - begun >= std::chrono::nanoseconds(kWorkerShare).count()) {
            queue.active.fetch_sub(1, std::memory_order_acq_rel);
            return;
        }
    }
}

void Worker::OnOK() {
    --queue.workers;
    settleFinished(Env(), queue);
}

}  // namespace dfe_napi
