#pragma once

// The time source of the WebSocket session: the PING cadence, the back-off
// waits and the response retry delay all go through it, so tests can drive
// them with a clock of their own.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace ostra::client {

class SessionClock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~SessionClock() = default;
  virtual TimePoint Now() const = 0;
  // With `lock` held: waits on `cv` until `done()` holds, `stop` fires or the
  // clock reaches `deadline`. Returns done().
  virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                         TimePoint deadline, const std::function<bool()>& done) = 0;
  // Sleeps for `d`; false when `stop` fired first.
  virtual bool SleepFor(Duration d, std::stop_token stop) = 0;
};

using SessionClockPtr = std::shared_ptr<SessionClock>;

// std::chrono::steady_clock.
SessionClockPtr NewSteadySessionClock();

}  // namespace ostra::client
