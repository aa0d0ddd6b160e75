#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace ostra::security {

// Token bucket topped up to `rate` once per interval by a background task.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Takes one token without waiting; true when one was taken.
  virtual bool Allow() = 0;
  virtual int64_t Rate() const = 0;
};

// rate < 1 becomes 10. Starts full; a background thread refills every second
// (ticks counted from creation). The limiter lives for the process.
std::shared_ptr<RateLimiter> NewRateLimiter(int64_t rate);

// The bucket itself. Without a ticker it never refills by itself: the owner
// calls Refill() for each tick (tests drive time this way). StartTicker() runs
// the periodic top-up on an owned thread that the destructor stops and joins.
class TokenBucket : public RateLimiter {
 public:
  // rate < 1 becomes 10; the bucket starts full.
  explicit TokenBucket(int64_t rate);
  ~TokenBucket() override;
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  bool Allow() override;
  int64_t Rate() const override { return rate_; }

  // One tick: tops the bucket up to `rate` tokens. Never waits.
  void Refill();
  // Tokens left before the next tick.
  int64_t Available() const { return tokens_.load(std::memory_order_acquire); }
  // Number of ticks performed so far (by the ticker or by Refill()).
  uint64_t Ticks() const { return ticks_.load(std::memory_order_acquire); }

  // Starts the background top-up every `interval`, ticks counted from now.
  // Called at most once.
  void StartTicker(std::chrono::nanoseconds interval);

 private:
  void tickerLoop(std::stop_token stop, std::chrono::nanoseconds interval);

  const int64_t rate_;
  std::atomic<int64_t> tokens_;
  std::atomic<uint64_t> ticks_{0};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread ticker_;  // last member: stopped and joined first
};

// The refill period of the production limiter.
inline constexpr std::chrono::seconds kRateLimitInterval{1};

}  // namespace ostra::security
