// The lock-free hand-off of asynchronous estimation: one owner queueing items and taking them
// back done while several takers claim and finish them, each item taken exactly once and
// handed back in queueing order; run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "napi/HandOff.h"

namespace dfe_napi {
namespace {

struct Item {
    int index = 0;
    std::atomic<int> taken{0};
};

TEST(HandOffRing, HandsBackInQueueingOrderOnlyWhatIsDone) {
    HandOffRing<Item, 4> ring;
    std::vector<Item> items(6);
    EXPECT_EQ(ring.take().item, nullptr);
    EXPECT_EQ(ring.takeDone(), nullptr);
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(ring.push(&items[k]));
    EXPECT_FALSE(ring.push(&items[4])) << "four in flight fill the ring";
    EXPECT_EQ(ring.waiting(), 4u);
    const auto first = ring.take();
    const auto second = ring.take();
    EXPECT_EQ(first.item, &items[0]);
    EXPECT_EQ(second.item, &items[1]);
    EXPECT_EQ(ring.waiting(), 2u);
    // Taken is not done, and a later one done waits behind the first.
    EXPECT_EQ(ring.takeDone(), nullptr);
    ring.done(second);
    EXPECT_FALSE(ring.frontDone());
    EXPECT_EQ(ring.takeDone(), nullptr);
    EXPECT_FALSE(ring.push(&items[4])) << "a slot is free only once handed back";
    ring.done(first);
    EXPECT_TRUE(ring.frontDone());
    EXPECT_EQ(ring.inFlight(0), &items[0]);
    EXPECT_EQ(ring.inFlight(3), &items[3]);
    EXPECT_EQ(ring.inFlight(4), nullptr);
    EXPECT_EQ(ring.takeDone(), &items[0]);
    EXPECT_EQ(ring.takeDone(), &items[1]);
    EXPECT_EQ(ring.takeDone(), nullptr);
    ASSERT_TRUE(ring.push(&items[4]));
    ASSERT_TRUE(ring.push(&items[5]));
    // The slots came back clear: the reused ones are not done before they are taken and done.
    for (int k = 2; k < 6; ++k) {
        const auto claim = ring.take();
        EXPECT_EQ(claim.item, &items[k]);
        EXPECT_EQ(ring.takeDone(), nullptr);
        ring.done(claim);
        EXPECT_EQ(ring.takeDone(), &items[k]);
    }
    // At shutdown everything in flight comes back, whatever its state.
    ASSERT_TRUE(ring.push(&items[0]));
    ASSERT_TRUE(ring.push(&items[1]));
    ring.take();
    EXPECT_EQ(ring.takeAny(), &items[0]);
    EXPECT_EQ(ring.takeAny(), &items[1]);
    EXPECT_EQ(ring.takeAny(), nullptr);
}

TEST(HandOffRing, ConcurrentTakersEachItemOnceBackInOrder) {
    constexpr int kItems = 200000;
    constexpr int kTakers = 4;
    HandOffRing<Item, 64> ring;  // small, so that the owner often finds it full
    std::vector<Item> items(kItems);
    for (int k = 0; k < kItems; ++k) items[k].index = k;
    std::atomic<bool> stop{false};
    std::vector<std::thread> takers;
    for (int t = 0; t < kTakers; ++t) {
        takers.emplace_back([&] {
            while (!stop.load()) {
                const auto claim = ring.take();
                if (claim.item == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                claim.item->taken.fetch_add(1);
                ring.done(claim);
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int pushed = 0;
    int back = 0;
    bool inOrder = true;
    while (back < kItems && std::chrono::steady_clock::now() < deadline) {
        while (pushed < kItems && ring.push(&items[pushed])) ++pushed;
        while (Item* item = ring.takeDone()) {
            inOrder = inOrder && item->index == back;
            ++back;
        }
        std::this_thread::yield();
    }
    stop = true;
    for (std::thread& t : takers) t.join();
    EXPECT_EQ(back, kItems);
    EXPECT_TRUE(inOrder);
    int wrong = 0;
    for (const Item& item : items) wrong += item.taken.load() != 1;
    EXPECT_EQ(wrong, 0) << "items taken other than once";
}

}  // namespace
}  // namespace dfe_napi
