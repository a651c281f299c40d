// The lock-free hand-offs of asynchronous estimation: one filler and several takers on the
// ring, several pushers and one taker on the list, each item handed over exactly once and in
// order; run under ThreadSanitizer too.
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
    int from = 0;  // the pushing thread, for the list
    Item* next = nullptr;
};

constexpr int kTakers = 4;
constexpr auto kDeadline = std::chrono::seconds(60);

TEST(HandOffRing, RefusesWhenFullAndGivesOldestFirst) {
    HandOffRing<Item, 4> ring;
    std::vector<Item> items(6);
    EXPECT_EQ(ring.take(), nullptr);
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(ring.push(&items[k]));
    EXPECT_FALSE(ring.push(&items[4]));
    EXPECT_EQ(ring.size(), 4u);
    EXPECT_EQ(ring.take(), &items[0]);
    // The freed slot takes the next item, behind the three still waiting.
    ASSERT_TRUE(ring.push(&items[4]));
    for (int k = 1; k <= 4; ++k) EXPECT_EQ(ring.take(), &items[k]);
    EXPECT_EQ(ring.take(), nullptr);
    EXPECT_EQ(ring.size(), 0u);
}

TEST(HandOffRing, EveryItemTakenOnceInOrderByConcurrentTakers) {
    constexpr int kItems = 200000;
    HandOffRing<Item, 64> ring;  // small, so that the filler often finds it full
    std::vector<Item> items(kItems);
    for (int k = 0; k < kItems; ++k) items[k].index = k;
    std::vector<std::atomic<int>> seen(kItems);
    std::atomic<bool> filled{false};
    std::atomic<bool> outOfOrder{false};
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::vector<std::thread> takers;
    for (int t = 0; t < kTakers; ++t) {
        takers.emplace_back([&] {
            int last = -1;
            while (std::chrono::steady_clock::now() < deadline) {
                Item* item = ring.take();
                if (item == nullptr) {
                    if (filled.load() && ring.size() == 0) return;
                    std::this_thread::yield();
                    continue;
                }
                // One taker's items come in the order they were pushed.
                if (item->index <= last) outOfOrder = true;
                last = item->index;
                seen[item->index].fetch_add(1);
            }
        });
    }
    for (int k = 0; k < kItems && std::chrono::steady_clock::now() < deadline;) {
        if (ring.push(&items[k]))
            ++k;
        else
            std::this_thread::yield();
    }
    filled = true;
    for (std::thread& t : takers) t.join();
    EXPECT_FALSE(outOfOrder.load());
    int wrong = 0;
    for (int k = 0; k < kItems; ++k) wrong += seen[k].load() != 1;
    EXPECT_EQ(wrong, 0) << "items taken other than once";
}

TEST(HandOffList, EveryItemTakenOnceInPushOrderWhilePushersRun) {
    constexpr int kPerPusher = 50000;
    HandOffList<Item> list;
    std::vector<std::vector<Item>> items(kTakers, std::vector<Item>(kPerPusher));
    std::atomic<int> pushersDone{0};
    std::vector<std::thread> pushers;
    for (int p = 0; p < kTakers; ++p) {
        pushers.emplace_back([&, p] {
            for (int k = 0; k < kPerPusher; ++k) {
                items[p][k] = Item{k, p, nullptr};
                list.push(&items[p][k]);
            }
            ++pushersDone;
        });
    }
    std::vector<int> next(kTakers, 0);  // the index expected next from each pusher
    bool inOrder = true;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    int taken = 0;
    while (taken < kTakers * kPerPusher && std::chrono::steady_clock::now() < deadline) {
        const bool last = pushersDone.load() == kTakers;
        for (Item* item = list.takeAll(); item != nullptr; item = item->next) {
            inOrder = inOrder && item->index == next[item->from];
            next[item->from] = item->index + 1;
            ++taken;
        }
        if (last) break;
        std::this_thread::yield();
    }
    for (std::thread& t : pushers) t.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(taken, kTakers * kPerPusher);
    EXPECT_EQ(list.takeAll(), nullptr);
}

}  // namespace
}  // namespace dfe_napi
