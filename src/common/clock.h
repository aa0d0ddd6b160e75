#pragma once

// The one source of time for code that waits or stamps: the steady clock for
// deadlines and cadences, the wall clock for timestamps, and waits that end at
// once when their stop_token fires. Code takes a ClockPtr (SystemClock() by
// default) so that tests can move time by hand
// (tests/unit/support/manual_clock.h). Log-line timestamps stay on the real
// clock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/stop_token.h"

namespace ostra {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time, for deadlines and intervals.
  virtual TimePoint Now() const = 0;
  // Calendar time, for timestamps that leave the process.
  virtual WallTime WallNow() const = 0;

  // Sleeps until the clock reaches `deadline`; false when `stop` fired first
  // (or had fired already).
  virtual bool SleepUntil(TimePoint deadline, ostra::StopToken stop) = 0;
  // SleepUntil(Now() + d, stop).
  bool SleepFor(Duration d, ostra::StopToken stop) { return SleepUntil(Now() + d, std::move(stop)); }

  // With `lock` held: waits on `cv` until `done()` holds, `stop` fires or the
  // clock reaches `deadline`. Returns done().
  virtual bool WaitUntil(ostra::ConditionVariableAny& cv, std::unique_lock<std::mutex>& lock, ostra::StopToken stop,
                         TimePoint deadline, const std::function<bool()>& done) = 0;
};

using ClockPtr = std::shared_ptr<Clock>;

// The process-wide real clock: std::chrono::steady_clock and
// std::chrono::system_clock; its waits wake at once on cancellation.
ClockPtr SystemClock();

// Whole seconds since the Unix epoch of `clock`'s wall time.
int64_t UnixSeconds(const Clock& clock);
// Milliseconds since the Unix epoch of `clock`'s wall time.
int64_t UnixMillis(const Clock& clock);

}  // namespace ostra
