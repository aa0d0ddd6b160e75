#include "security/rate_limiter.h"

namespace ostra::security {

namespace {
int64_t effectiveRate(int64_t rate) { return rate < 1 ? 10 : rate; }
}  // namespace

TokenBucket::TokenBucket(int64_t rate) : rate_(effectiveRate(rate)), tokens_(rate_) {}

TokenBucket::~TokenBucket() {
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
}

bool TokenBucket::Allow() {
  int64_t have = tokens_.load(std::memory_order_acquire);
  while (have > 0) {
    if (tokens_.compare_exchange_weak(have, have - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

void TokenBucket::Refill() {
  // Only ever raises the count up to the brim; a concurrent Allow() that takes
  // a token in between simply leaves one fewer for this tick.
  int64_t have = tokens_.load(std::memory_order_acquire);
  while (have < rate_) {
    if (tokens_.compare_exchange_weak(have, rate_, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  ticks_.fetch_add(1, std::memory_order_acq_rel);
}

void TokenBucket::StartTicker(std::chrono::nanoseconds interval) {
  if (ticker_.joinable()) return;
  ticker_ = std::jthread([this, interval](std::stop_token stop) { tickerLoop(stop, interval); });
}

void TokenBucket::tickerLoop(std::stop_token stop, std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = kRateLimitInterval;
  auto next = std::chrono::steady_clock::now() + interval;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Waits until the next tick or until the owner stops the thread.
    if (cv_.wait_until(lock, stop, next, [] { return false; })) break;
    if (stop.stop_requested()) break;
    Refill();
    next += interval;
    // A process that was suspended for a while catches up with one tick, not
    // a burst of them: the bucket is full after one anyway.
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += interval;
  }
}

std::shared_ptr<RateLimiter> NewRateLimiter(int64_t rate) {
  auto limiter = std::make_shared<TokenBucket>(rate);
  limiter->StartTicker(kRateLimitInterval);
  return limiter;
}

}  // namespace ostra::security
