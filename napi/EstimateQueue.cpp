#include "napi/EstimateQueue.h"

#include <cstring>
#include <exception>

namespace dfe_napi {

void EstimateRequest::run() {
    failed = false;
    try {
        result = engine->calcAoa(report.data());
    } catch (const std::exception& e) {
        failed = true;
        error = e.what();
    }
}

EstimateQueue::~EstimateQueue() {
    while (EstimateRequest* r = ring.takeAny()) delete r;
}

std::unique_ptr<EstimateRequest> EstimateQueue::make(napi_deferred d,
                                                     std::shared_ptr<const dfe::Algorithm> e,
                                                     const uint8_t* bytes,
                                                     std::shared_ptr<LogRelay> relay) {
    std::unique_ptr<EstimateRequest> r;
    if (spare.empty()) {
        r = std::make_unique<EstimateRequest>();
    } else {
        r = std::move(spare.back());
        spare.pop_back();
    }
    r->deferred = d;
    r->engine = std::move(e);
    r->relay = std::move(relay);
    std::memcpy(r->report.data(), bytes, r->report.size());
    return r;
}

void EstimateQueue::recycle(std::unique_ptr<EstimateRequest> settled) {
    if (spare.size() >= kSpare) return;
    // An engine or a log function must not stay alive for a request that is done.
    settled->engine.reset();
    settled->relay.reset();
    settled->deferred = nullptr;
    spare.push_back(std::move(settled));
}

void EstimateQueue::enqueue(std::unique_ptr<EstimateRequest> r) {
    if (overflow.empty() && ring.push(r.get())) {
        r.release();  // the ring holds it now
        return;
    }
    overflow.push_back(std::move(r));
    refill();
}

void EstimateQueue::refill() {
    while (!overflow.empty() && ring.push(overflow.front().get())) {
        overflow.front().release();
        overflow.pop_front();
    }
}

}  // namespace dfe_napi
