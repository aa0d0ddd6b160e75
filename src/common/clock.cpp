#include "common/clock.h"

#include "common/stop_token.h"

namespace ostra {

namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

  bool SleepUntil(TimePoint deadline, ostra::StopToken stop) override {
    std::mutex mu;
    ostra::ConditionVariableAny cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }

  bool WaitUntil(ostra::ConditionVariableAny& cv, std::unique_lock<std::mutex>& lock, ostra::StopToken stop,
                 TimePoint deadline, const std::function<bool()>& done) override {
    return cv.wait_until(lock, stop, deadline, done);
  }
};

}  // namespace

ClockPtr SystemClock() {
  static const ClockPtr clock = std::make_shared<RealClock>();
  return clock;
}

int64_t UnixSeconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
}

int64_t UnixMillis(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch()).count();
}

}  // namespace ostra
