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

bool WaitingRing::push(EstimateRequest* r) {
    const std::size_t t = tail.load(std::memory_order_relaxed);
    if (t - headSeen >= kCapacity) {
        headSeen = head.load(std::memory_order_acquire);
        if (t - headSeen >= kCapacity) return false;
    }
    slots[t % kCapacity].store(r, std::memory_order_relaxed);
    // Publishes the slot: a taker that sees the new tail sees the request in it.
    tail.store(t + 1, std::memory_order_release);
    return true;
}

EstimateRequest* WaitingRing::take() {
    std::size_t h = head.load(std::memory_order_acquire);
    for (;;) {
        if (h == tail.load(std::memory_order_acquire)) return nullptr;
        // Read before the claim: once head has passed h the filler may reuse the slot. A value
        // read from a slot that is already reused belongs to a claim that fails below.
        EstimateRequest* r = slots[h % kCapacity].load(std::memory_order_relaxed);
        if (head.compare_exchange_weak(h, h + 1, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
            return r;
    }
}

std::size_t WaitingRing::size() const {
    const std::size_t h = head.load(std::memory_order_acquire);
    const std::size_t t = tail.load(std::memory_order_acquire);
    return t > h ? t - h : 0;
}

void FinishedList::push(EstimateRequest* r) {
    r->next = top.load(std::memory_order_relaxed);
    while (!top.compare_exchange_weak(r->next, r, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
    }
}

EstimateRequest* FinishedList::takeAll() {
    EstimateRequest* latest = top.exchange(nullptr, std::memory_order_acq_rel);
    // The list runs from the latest to the first pushed: reversed, it runs in finishing order.
    EstimateRequest* first = nullptr;
    while (latest != nullptr) {
        EstimateRequest* before = latest->next;
        latest->next = first;
        first = latest;
        latest = before;
    }
    return first;
}

EstimateQueue::~EstimateQueue() {
    while (EstimateRequest* r = waiting.take()) delete r;
    for (EstimateRequest* r = finished.takeAll(); r != nullptr;) {
        EstimateRequest* next = r->next;
        delete r;
        r = next;
    }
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
    if (overflow.empty() && waiting.push(r.get())) {
        r.release();  // the ring holds it now
        return;
    }
    overflow.push_back(std::move(r));
    refill();
}

void EstimateQueue::refill() {
    while (!overflow.empty() && waiting.push(overflow.front().get())) {
        overflow.front().release();
        overflow.pop_front();
    }
}

}  // namespace dfe_napi
