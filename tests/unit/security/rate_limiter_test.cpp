#include "security/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/manual_clock.h"

namespace ostra::security {
namespace {

using namespace std::chrono_literals;
using testing_support::ManualClock;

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

// With a clock the test moves: refills happen at whole seconds since
// creation, whatever the pattern of calls, and at no other moment.
TEST(RateLimiterTest, RefillsAtWholeSecondsSinceCreation) {
  struct Step {
    std::chrono::milliseconds advance;  // clock move before the step
    int attempts;
    int passed;
  };
  struct Case {
    const char* name;
    int64_t rate;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"burst, refusal, refill at 1 s", 10, {{0ms, 11, 10}, {999ms, 3, 0}, {1ms, 11, 10}, {500ms, 1, 0}}},
      // A refusal at 1.5 s does not move the next tick: it is at 2 s.
      {"ticks from creation, not from refusals", 3, {{1500ms, 4, 3}, {0ms, 1, 0}, {499ms, 1, 0}, {1ms, 4, 3}}},
      // Several seconds unseen: full once, not a multiple of the rate.
      {"long quiet spell", 5, {{0ms, 5, 5}, {7300ms, 20, 5}, {699ms, 1, 0}, {1ms, 6, 5}}},
      {"rate one", 1, {{0ms, 3, 1}, {1000ms, 3, 1}, {1000ms, 3, 1}, {999ms, 2, 0}}},
      // Around a tick up to twice the rate passes within less than a second.
      {"twice the rate around a tick", 4, {{900ms, 4, 4}, {100ms, 4, 4}, {0ms, 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_shared<ManualClock>();
    TokenBucket bucket(c.rate, t);
    int n = 0;
    for (const auto& s : c.steps) {
      t->Advance(s.advance);
      EXPECT_EQ(drain(bucket, s.attempts), s.passed) << "step " << n++;
    }
  }
}

TEST(RateLimiterTest, AvailableSeesTheRefillToo) {
  auto t = std::make_shared<ManualClock>();
  TokenBucket bucket(2, t);
  EXPECT_EQ(drain(bucket, 2), 2);
  EXPECT_EQ(bucket.Available(), 0);
  t->Advance(1s);
  EXPECT_EQ(bucket.Available(), 2);
  EXPECT_EQ(drain(bucket, 3), 2);
}

TEST(RateLimiterTest, ProductionLimiterStartsFull) {
  for (int i = 0; i < 20; ++i) {
    auto limiter = NewRateLimiter(0);
    EXPECT_EQ(limiter->Rate(), 10);
    // All ten pass at once (a tick in between can only add tokens).
    EXPECT_EQ(drain(*limiter, 10), 10);
  }
}

}  // namespace
}  // namespace ostra::security
