#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/clock.h"

namespace ostra::security {

// Token bucket topped up to `rate` once per interval.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Takes one token without waiting; true when one was taken.
  virtual bool Allow() = 0;
  virtual int64_t Rate() const = 0;
};

// rate < 1 becomes 10. Starts full and is full again at every whole second
// since its creation (ticks counted from creation). No thread, no timer: the
// refill is worked out from the elapsed time whenever the bucket is asked.
std::shared_ptr<RateLimiter> NewRateLimiter(int64_t rate, ClockPtr clock = SystemClock());

// The bucket itself. With a clock it refills at each whole interval since its
// creation, as seen at each call; without one it never refills by itself and
// the owner calls Refill() for each tick (tests drive time this way).
class TokenBucket : public RateLimiter {
 public:
  // rate < 1 becomes 10; the bucket starts full. `interval` <= 0 becomes 1 s.
  explicit TokenBucket(int64_t rate, ClockPtr clock = nullptr,
                       std::chrono::nanoseconds interval = std::chrono::seconds(1));
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  bool Allow() override;
  int64_t Rate() const override { return rate_; }

  // One tick now: tops the bucket up to `rate` tokens. Never waits.
  void Refill();
  // Tokens left before the next tick.
  int64_t Available() const;

 private:
  // Tops up when a tick boundary has passed since the last look. Needs mu_.
  void catchUp() const;

  const int64_t rate_;
  const ClockPtr clock_;
  const std::chrono::nanoseconds interval_;
  const Clock::TimePoint created_;
  mutable std::mutex mu_;  // held for a few instructions, never while waiting
  mutable int64_t tokens_;
  mutable int64_t tick_ = 0;  // whole intervals since creation, as last seen
};

// The refill period of the production limiter.
inline constexpr std::chrono::seconds kRateLimitInterval{1};

}  // namespace ostra::security
