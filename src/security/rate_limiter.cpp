/*
 * Counts tokens against a clock: each public call that reads or changes the count takes the mutex
 * and runs catchUp first, so refills due by then are applied before the answer.
 */
#include "security/rate_limiter.h"

namespace ostra::security {

namespace {
int64_t effectiveRate(int64_t rate) { return rate < 1 ? 10 : rate; }
}  // namespace

// The members are initialised in their declaration order, which this list relies on: created_
// reads clock_ after the move into it, and tokens_ copies the corrected rate_.
TokenBucket::TokenBucket(int64_t rate, ClockPtr clock, std::chrono::nanoseconds interval)
    : rate_(effectiveRate(rate)),
      clock_(std::move(clock)),
      interval_(interval > std::chrono::nanoseconds::zero() ? interval : kRateLimitInterval),
      created_(clock_ ? clock_->Now() : Clock::TimePoint{}),
      tokens_(rate_) {}

void TokenBucket::catchUp() const {
  if (!clock_) return;
  const auto elapsed = clock_->Now() - created_;
  if (elapsed < interval_) return;
  // However many ticks passed unseen, the bucket is full after the first.
  const int64_t tick = elapsed / interval_;
  // With a 1 s interval, 3.4 s elapsed gives tick 3. If tick_ was 1 the bucket is filled once, and
  // a call at 3.9 s adds nothing.
  if (tick > tick_) {
    tick_ = tick;
    tokens_ = rate_;
  }
}

bool TokenBucket::Allow() {
  std::lock_guard lock(mu_);
  catchUp();
  if (tokens_ <= 0) return false;
  --tokens_;
  return true;
}

void TokenBucket::Refill() {
  std::lock_guard lock(mu_);
  catchUp();
  tokens_ = rate_;
}

int64_t TokenBucket::Available() const {
  std::lock_guard lock(mu_);
  catchUp();
  return tokens_;
}

std::shared_ptr<RateLimiter> NewRateLimiter(int64_t rate, ClockPtr clock) {
  if (!clock) clock = SystemClock();
  return std::make_shared<TokenBucket>(rate, std::move(clock), kRateLimitInterval);
}

}  // namespace ostra::security
