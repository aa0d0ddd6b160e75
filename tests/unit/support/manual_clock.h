#pragma once

// A clock that moves only when the test moves it. Sleeps wake when time
// passes their deadline or their stop_token fires; event waits (WaitUntil)
// also wake when their condition holds. The test can see who waits and for
// how long, and may hook the start of every wait (to move time, or to stop
// the code under test, from the waiting thread itself).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/stop_token.h"

namespace ostra::testing_support {

class ManualClock final : public Clock {
 public:
  // Far from zero, so that code subtracting intervals stays positive.
  static constexpr TimePoint kStart{std::chrono::hours(1000)};
  // 2023-11-14 22:13:20 UTC.
  static constexpr WallTime kWallStart{std::chrono::seconds(1700000000)};

  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  WallTime WallNow() const override {
    std::lock_guard lock(mu_);
    return wallAt(now_);
  }

  bool SleepUntil(TimePoint deadline, ostra::StopToken stop) override {
    const uint64_t id = enter(deadline, /*sleep=*/true);
    {
      std::unique_lock lock(mu_);
      moved_.wait(lock, stop, [&] { return now_ >= deadline; });
    }
    leave(id);
    return !stop.stop_requested();
  }

  bool WaitUntil(ostra::ConditionVariableAny& cv, std::unique_lock<std::mutex>& lock, ostra::StopToken stop,
                 TimePoint deadline, const std::function<bool()>& done) override {
    const uint64_t id = enter(deadline, /*sleep=*/false);
    // Short real-time slices: the time may move between the check and the
    // wait, and the clock cannot notify `cv` under its owner's lock.
    while (!done() && !stop.stop_requested() && Now() < deadline) {
      cv.wait_for(lock, stop, std::chrono::milliseconds(1), [&] { return done() || Now() >= deadline; });
    }
    leave(id);
    return done();
  }

  void Advance(Duration d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    moved_.notify_all();
  }
  // Moves the time forward to `t` (never back).
  void AdvanceTo(TimePoint t) {
    {
      std::lock_guard lock(mu_);
      now_ = std::max(now_, t);
    }
    moved_.notify_all();
  }
  // Sets the wall time that goes with the current steady time.
  void SetWall(WallTime t) {
    std::lock_guard lock(mu_);
    wallOffset_ = t - wallAt(now_) + wallOffset_;
  }

  // Called on the waiting thread at the start of each wait, with its deadline,
  // before the wait looks at the time or its stop_token.
  void OnWait(std::function<void(TimePoint deadline)> hook) {
    std::lock_guard lock(mu_);
    onWait_ = std::move(hook);
  }

  // Every sleep so far (deadline minus the time it began), in order.
  std::vector<Duration> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Waits in real time (up to `limit`) until at least `n` sleeps began.
  bool WaitForSleeps(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return eventually([&] { return sleeps_.size() >= n; }, limit);
  }
  // Waits in real time (up to `limit`) until an event wait has `left` to go
  // until its deadline.
  bool EventWaitWith(Duration left, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return eventually(
        [&] {
          return std::any_of(waiters_.begin(), waiters_.end(),
                             [&](const Waiting& w) { return !w.sleep && w.deadline - now_ == left; });
        },
        limit);
  }

 private:
  struct Waiting {
    uint64_t id;
    TimePoint deadline;
    bool sleep;
  };

  WallTime wallAt(TimePoint t) const {
    return kWallStart + wallOffset_ + std::chrono::duration_cast<WallTime::duration>(t - kStart);
  }

  uint64_t enter(TimePoint deadline, bool sleep) {
    std::function<void(TimePoint)> hook;
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (sleep) sleeps_.push_back(deadline - now_);
      id = ++nextId_;
      waiters_.push_back({id, deadline, sleep});
      hook = onWait_;
    }
    if (hook) hook(deadline);
    return id;
  }
  void leave(uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(waiters_, [&](const Waiting& w) { return w.id == id; });
  }

  // `pred` runs with mu_ held.
  template <typename Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (pred()) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  mutable std::mutex mu_;
  ostra::ConditionVariableAny moved_;
  TimePoint now_ = kStart;
  WallTime::duration wallOffset_{};
  std::function<void(TimePoint)> onWait_;
  std::vector<Duration> sleeps_;
  std::vector<Waiting> waiters_;
  uint64_t nextId_ = 0;
};

}  // namespace ostra::testing_support
