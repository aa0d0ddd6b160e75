#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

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


}  // namespace ostra::security
