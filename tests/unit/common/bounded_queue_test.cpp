#include "common/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "common/stop_token.h"

namespace ostra {
namespace {

using namespace std::chrono_literals;

// Long enough for a waiting thread to have got stuck if it is going to.
constexpr auto kSettle = 50ms;

TEST(BoundedQueue, FifoWithinCapacity) {
  BoundedQueue<int> q(3);
  EXPECT_EQ(q.capacity(), 3u);
  EXPECT_FALSE(q.TryPop().has_value());
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_TRUE(q.Push(3));
  EXPECT_EQ(q.size(), 3u);
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_TRUE(q.TryPush(5));
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.PopUntil(std::chrono::steady_clock::now() + 1s), 5);
  EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, MoveOnlyElements) {
  BoundedQueue<std::unique_ptr<int>> q(1);
  EXPECT_TRUE(q.TryPush(std::make_unique<int>(7)));
  EXPECT_FALSE(q.TryPush(std::make_unique<int>(8)));
  auto v = q.Pop();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 7);
}

TEST(BoundedQueue, PushWaitsForRoom) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  std::atomic<bool> pushed{false};
  ostra::JThread producer([&] {
    EXPECT_TRUE(q.Push(2));
    pushed = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(q.Pop(), 1);
  producer.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(q.TryPop(), 2);
}

TEST(BoundedQueue, PopWaitsForAnElement) {
  BoundedQueue<int> q(2);
  std::atomic<bool> popped{false};
  std::optional<int> got;
  ostra::JThread consumer([&] {
    got = q.Pop();
    popped = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(popped.load());
  EXPECT_TRUE(q.TryPush(42));
  consumer.join();
  EXPECT_EQ(got, 42);
}

TEST(BoundedQueue, StopEndsWaitingPushAndDropsTheValue) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  ostra::StopSource stop;
  std::atomic<int> result{-1};
  ostra::JThread producer([&] { result = q.Push(2, stop.get_token()) ? 1 : 0; });
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(result.load(), -1);
  stop.request_stop();
  producer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_FALSE(q.TryPop().has_value());
}

TEST(BoundedQueue, StopEndsWaitingPopAndPopUntil) {
  BoundedQueue<int> q(1);
  ostra::StopSource stop;
  std::optional<int> a = 0, b = 0;
  {
    ostra::JThread c1([&] { a = q.Pop(stop.get_token()); });
    ostra::JThread c2([&] { b = q.PopUntil(std::chrono::steady_clock::now() + 1h, stop.get_token()); });
    std::this_thread::sleep_for(kSettle);
    stop.request_stop();
  }
  EXPECT_FALSE(a.has_value());
  EXPECT_FALSE(b.has_value());
  // A stopped token does not prevent taking what is already there.
  ASSERT_TRUE(q.TryPush(9));
  EXPECT_EQ(q.Pop(stop.get_token()), 9);
  // Nor adding when there is room.
  EXPECT_TRUE(q.Push(10, stop.get_token()));
}

TEST(BoundedQueue, PopUntilTimesOut) {
  BoundedQueue<int> q(1);
  const auto deadline = std::chrono::steady_clock::now() + 30ms;
  EXPECT_FALSE(q.PopUntil(deadline).has_value());
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_FALSE(q.PopUntil(std::chrono::system_clock::now() - 1s).has_value());
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  BoundedQueue<int> q(8);
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  ostra::StopSource done;
  {
    std::vector<ostra::JThread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        while (auto v = q.Pop(done.get_token())) {
          sum += *v;
          ++count;
        }
      });
    }
    {
      std::vector<ostra::JThread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(p * kPerProducer + i + 1));
        });
      }
    }
    while (count.load() < kProducers * kPerProducer) std::this_thread::sleep_for(1ms);
    done.request_stop();
  }
  const long long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
}  // namespace ostra
