#include "security/rate_limiter.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostra::security {
namespace {

using namespace std::chrono_literals;

int drain(RateLimiter& limiter, int attempts) {
  int passed = 0;
  for (int i = 0; i < attempts; ++i) passed += limiter.Allow() ? 1 : 0;
  return passed;
}

TEST(RateLimiterTest, RateBelowOneBecomesTen) {
  struct Case {
    int64_t requested;
    int64_t effective;
  };
  for (const Case& c : {Case{0, 10}, Case{-5, 10}, Case{1, 1}, Case{10, 10}, Case{250, 250}}) {
    TokenBucket bucket(c.requested);
    EXPECT_EQ(bucket.Rate(), c.effective) << c.requested;
    EXPECT_EQ(bucket.Available(), c.effective) << "starts full";
  }
}

TEST(RateLimiterTest, BurstOfRatePassesThenRefusedUntilTick) {
  TokenBucket bucket(10);
  EXPECT_EQ(drain(bucket, 10), 10);
  EXPECT_FALSE(bucket.Allow());
  EXPECT_FALSE(bucket.Allow()) << "a refusal takes nothing and keeps refusing";
  EXPECT_EQ(bucket.Available(), 0);
  bucket.Refill();
  EXPECT_EQ(bucket.Available(), 10);
  EXPECT_EQ(drain(bucket, 15), 10) << "after a tick exactly ten pass again";
}

TEST(RateLimiterTest, RefillTopsUpToTheBrimNeverBeyond) {
  TokenBucket bucket(5);
  EXPECT_EQ(drain(bucket, 2), 2);
  bucket.Refill();
  EXPECT_EQ(bucket.Available(), 5);
  bucket.Refill();
  bucket.Refill();
  EXPECT_EQ(bucket.Available(), 5);
  EXPECT_EQ(bucket.Ticks(), 3u);
}

TEST(RateLimiterTest, RateOneAllowsOnePerTick) {
  TokenBucket bucket(1);
  for (int tick = 0; tick < 3; ++tick) {
    EXPECT_EQ(drain(bucket, 4), 1) << "tick " << tick;
    bucket.Refill();
  }
}

TEST(RateLimiterTest, ConcurrentAllowNeverHandsOutMoreThanTheBucket) {
  TokenBucket bucket(100);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) passed += bucket.Allow() ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(passed.load(), 100);
  EXPECT_EQ(bucket.Available(), 0);
}

TEST(RateLimiterTest, BackgroundTickerRefillsOnItsOwn) {
  TokenBucket bucket(3);
  bucket.StartTicker(20ms);
  EXPECT_EQ(drain(bucket, 3), 3);
  // Wait for a tick (bounded), then the bucket must be full again.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  const uint64_t seen = bucket.Ticks();
  while (bucket.Ticks() == seen && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  ASSERT_GT(bucket.Ticks(), seen) << "the ticker never ticked";
  EXPECT_TRUE(bucket.Allow());
}

TEST(RateLimiterTest, ProductionLimiterStartsFullAndStopsCleanly) {
  for (int i = 0; i < 20; ++i) {
    auto limiter = NewRateLimiter(0);
    EXPECT_EQ(limiter->Rate(), 10);
    // All ten pass at once (a tick in between can only add tokens).
    EXPECT_EQ(drain(*limiter, 10), 10);
  }  // each destructor stops and joins its ticker thread
}

}  // namespace
}  // namespace ostra::security
