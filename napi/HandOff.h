// Lock-free hand-offs between the main thread and the threads of the host's pool, for items
// the threads pass by pointer: a ring one thread fills and any thread takes from, and a list any
// thread pushes onto and one thread takes whole. Neither ever blocks: a thread that finds the
// other side busy retries a compare-and-swap, it never sleeps on a lock the other holds.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace dfe_napi {

// Items waiting to be taken, oldest first: a bounded ring that one thread (the filler) fills and
// any thread takes from. A taker claims the oldest slot by advancing `head` with a
// compare-and-swap after reading the slot; the filler reuses a slot only once `head` has passed
// it, so a claimed item is never overwritten before it is read.
template <typename T, std::size_t kCapacity>
class HandOffRing {
    static_assert((kCapacity & (kCapacity - 1)) == 0, "the capacity is a power of two");

  public:
    static constexpr std::size_t capacity = kCapacity;

    // Appends `item` (the filler only); false when the ring is full.
    bool push(T* item) {
        const std::size_t t = tail.load(std::memory_order_relaxed);
        if (t - headSeen >= kCapacity) {
            headSeen = head.load(std::memory_order_acquire);
            if (t - headSeen >= kCapacity) return false;
        }
        slots[t % kCapacity].store(item, std::memory_order_relaxed);
        // Publishes the slot: a taker that sees the new tail sees the item in it.
        tail.store(t + 1, std::memory_order_release);
        return true;
    }

    // The oldest item, now the caller's (any thread); null when the ring is empty.
    T* take() {
        std::size_t h = head.load(std::memory_order_acquire);
        for (;;) {
            if (h == tail.load(std::memory_order_acquire)) return nullptr;
            // Read before the claim: once head has passed h the filler may reuse the slot. A
            // value read from a slot already reused belongs to a claim that fails below.
            T* item = slots[h % kCapacity].load(std::memory_order_relaxed);
            if (head.compare_exchange_weak(h, h + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
                return item;
        }
    }

    // Items waiting (exact on the filler while no one takes; a recent value otherwise).
    std::size_t size() const {
        const std::size_t h = head.load(std::memory_order_acquire);
        const std::size_t t = tail.load(std::memory_order_acquire);
        return t > h ? t - h : 0;
    }

  private:
    std::array<std::atomic<T*>, kCapacity> slots{};
    alignas(64) std::atomic<std::size_t> head{0};  // the next slot to take
    alignas(64) std::atomic<std::size_t> tail{0};  // the next slot to fill
    // A value head had, read by the filler: while the ring has room by it, the filler reads no
    // line the takers write.
    std::size_t headSeen = 0;
};

// Items pushed by any thread and taken all at once by one thread (the taker), linked through
// their member `next`.
template <typename T>
class HandOffList {
  public:
    // Adds `item` (any thread).
    void push(T* item) {
        item->next = top.load(std::memory_order_relaxed);
        while (!top.compare_exchange_weak(item->next, item, std::memory_order_acq_rel,
                                          std::memory_order_relaxed)) {
        }
    }

    // Every item pushed so far, linked in the order they were pushed (the taker only); the list
    // is empty after.
    T* takeAll() {
        T* latest = top.exchange(nullptr, std::memory_order_acq_rel);
        // The list runs from the latest to the first pushed: reversed, it runs in push order.
        T* first = nullptr;
        while (latest != nullptr) {
            T* before = latest->next;
            latest->next = first;
            first = latest;
            latest = before;
        }
        return first;
    }

  private:
    // The latest pushed; its `next` the one pushed before.
    alignas(64) std::atomic<T*> top{nullptr};
};

}  // namespace dfe_napi
