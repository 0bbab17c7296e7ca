/*
 * Tests BoundedQueue on one thread, with one producer held back by a small bound, and with many
 * producers and consumers. The tests check first-in first-out order, nullopt once the queue is
 * closed and drained, blocking while it is full, and that each item passes exactly once in
 * per-producer order.
 */
#include "tasks/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(BoundedQueue, HandsItemsOverInOrderUntilClosedAndDrained) {
  BoundedQueue<int> q(10);
  for (int i = 0; i < 3; ++i) q.push(i);
  q.close();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(i, q.pop());
  EXPECT_EQ(std::nullopt, q.pop());
  EXPECT_EQ(std::nullopt, q.pop());
}

TEST(BoundedQueue, AFullQueueHoldsThePusherBack) {
  const int capacity = 4;
  BoundedQueue<int> q(capacity);
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) {
      q.push(i);
      pushed.fetch_add(1);
    }
    q.close();
  });
  while (pushed.load() < capacity) std::this_thread::yield();
  // Give a producer that ignored the bound ample time to run ahead.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Nothing has been popped yet, so the producer has finished exactly capacity pushes and is
  // blocked in the fifth; a count above 4 would mean the bound was ignored.
  EXPECT_EQ(capacity, pushed.load());
  int popped = 0;
  while (std::optional<int> item = q.pop()) {
    EXPECT_EQ(popped, *item);
    ++popped;
    // pushed rises only after push returns, and the queue holds at most capacity items, so it
    // never exceeds the items popped so far plus capacity.
    EXPECT_LE(pushed.load(), popped + capacity);
  }
  producer.join();
  EXPECT_EQ(50, popped);
}

TEST(BoundedQueue, ManyProducersAndConsumersPassEveryItemOnce) {
  BoundedQueue<int> q(8);  // small, so producers keep waiting for room
  const int producers = 4, perProducer = 5000, consumers = 3;
  std::vector<std::vector<int>> got(consumers);
  std::vector<std::thread> threads;
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&, c] {
      while (std::optional<int> item = q.pop()) got[c].push_back(*item);
    });
  }
  std::vector<std::thread> pushers;
  for (int p = 0; p < producers; ++p) {
    pushers.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i) q.push(p * perProducer + i);
    });
  }
  for (std::thread& t : pushers) t.join();
  q.close();
  for (std::thread& t : threads) t.join();
  std::vector<int> all;
  for (const std::vector<int>& g : got) {
    // Each producer's items reach any one consumer in the order they were pushed.
    for (int p = 0; p < producers; ++p) {
      int last = -1;
      for (int v : g) {
        // Values are p * perProducer + i, so dividing recovers the producer: 12345 / 5000 = 2.
        if (v / perProducer != p) continue;
        EXPECT_LT(last, v);
        last = v;
      }
    }
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(static_cast<size_t>(producers * perProducer), all.size());
  // Once sorted, the gathered values must be exactly 0 to 19999, so no item is lost or passed
  // twice.
  for (int i = 0; i < producers * perProducer; ++i) ASSERT_EQ(i, all[i]);
}

}  // namespace
