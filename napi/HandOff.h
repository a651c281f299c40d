// A lock-free hand-off of work items between one thread that queues them and later collects
// them done (the main thread) and any number of threads that do them (the threads of the host's
// pool). No one ever blocks: a taker that finds another taking retries a compare-and-swap, no
// thread sleeps on a lock another holds.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dfe_napi {

// The items in flight, in the order they were queued, each waiting, taken or done: a bounded
// ring of slots that one thread (the owner) fills at the tail and empties at the front, and
// that takers claim in order in between. A taker claims the oldest waiting slot by advancing
// `head` with a compare-and-swap and marks it done when it has finished with the item; the
// owner takes done items off the front, oldest first, and reuses a slot only after that. So the
// owner reads the items back in queueing order from its own array, never chasing pointers that
// other threads wrote, and a slot is never reused while a taker holds it.
template <typename T, std::size_t kCapacity>
class HandOffRing {
    static_assert((kCapacity & (kCapacity - 1)) == 0, "the capacity is a power of two");

  public:
    static constexpr std::size_t capacity = kCapacity;

    // A claimed item and its place in the ring, for done().
    struct Claim {
        T* item = nullptr;
        std::size_t place = 0;
    };

    // Appends `item` (the owner only); false while kCapacity items are in flight.
    bool push(T* item) {
        const std::size_t t = tail.load(std::memory_order_relaxed);
        if (t - front.load(std::memory_order_relaxed) >= kCapacity) return false;
        items[t % kCapacity] = item;
        // Publishes the slot: a taker that sees the new tail sees the item in it.
        tail.store(t + 1, std::memory_order_release);
        return true;
    }

    // The oldest waiting item, now the caller's (any thread); item null when none waits.
    Claim take() {
        std::size_t h = head.load(std::memory_order_acquire);
        for (;;) {
            if (h == tail.load(std::memory_order_acquire)) return {};
            if (head.compare_exchange_weak(h, h + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
                return {items[h % kCapacity], h};
        }
    }

    // Marks a claimed item done (its taker, once it no longer touches the item).
    void done(const Claim& claim) {
        finished[claim.place % kCapacity].store(1, std::memory_order_release);
    }

    // The oldest item in flight if it is done, now the owner's again, and its slot free; null
    // when none is in flight or the oldest is not done yet.
    T* takeDone() {
        const std::size_t f = front.load(std::memory_order_relaxed);
        if (f == tail.load(std::memory_order_relaxed)) return nullptr;
        std::atomic<uint8_t>& flag = finished[f % kCapacity];
        if (flag.load(std::memory_order_acquire) == 0) return nullptr;
        // Cleared before the slot is queued again: the next taker of the slot sees it clear.
        flag.store(0, std::memory_order_relaxed);
        front.store(f + 1, std::memory_order_relaxed);
        return items[f % kCapacity];
    }

    // Whether the oldest item in flight is done, so that takeDone() has one to give (any
    // thread; a recent answer).
    bool frontDone() const {
        const std::size_t f = front.load(std::memory_order_relaxed);
        return f != tail.load(std::memory_order_acquire) &&
               finished[f % kCapacity].load(std::memory_order_acquire) != 0;
    }

    // The oldest item in flight whatever its state, now the owner's, and its slot free; null when
    // none is in flight. Only while no taker runs (when the owner shuts down).
    T* takeAny() {
        const std::size_t f = front.load(std::memory_order_relaxed);
        if (f == tail.load(std::memory_order_relaxed)) return nullptr;
        finished[f % kCapacity].store(0, std::memory_order_relaxed);
        front.store(f + 1, std::memory_order_relaxed);
        return items[f % kCapacity];
    }

    // The item `ahead` places behind the one takeDone() looks at next, to read ahead (the owner
    // only); null when none is in flight that far.
    T* inFlight(std::size_t ahead) const {
        const std::size_t f = front.load(std::memory_order_relaxed);
        if (tail.load(std::memory_order_relaxed) - f <= ahead) return nullptr;
        return items[(f + ahead) % kCapacity];
    }

    // Items waiting to be taken (exact on the owner while no one takes; a recent value
    // otherwise).
    std::size_t waiting() const {
        const std::size_t h = head.load(std::memory_order_acquire);
        const std::size_t t = tail.load(std::memory_order_acquire);
        return t > h ? t - h : 0;
    }

  private:
    // Written by the owner before it publishes them; read by takers after they claim them.
    std::array<T*, kCapacity> items{};
    std::array<std::atomic<uint8_t>, kCapacity> finished{};  // set by takers, cleared by the owner
    alignas(64) std::atomic<std::size_t> head{0};            // the oldest slot not taken yet
    alignas(64) std::atomic<std::size_t> tail{0};            // the next slot to fill
    // The oldest slot in flight: written by the owner, read by takers for frontDone().
    alignas(64) std::atomic<std::size_t> front{0};
};

}  // namespace dfe_napi
