#include "common/stop_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace ostra {
namespace {

using namespace std::chrono_literals;

TEST(StopTokenTest, SourceAndTokensShareOneRequest) {
  StopSource source;
  StopToken token = source.get_token();
  EXPECT_TRUE(token.stop_possible());
  EXPECT_FALSE(token.stop_requested());
  EXPECT_TRUE(source.request_stop());
  EXPECT_FALSE(source.request_stop());  // only the first call makes the request
  EXPECT_TRUE(token.stop_requested());
  EXPECT_TRUE(source.get_token().stop_requested());

  EXPECT_FALSE(StopToken().stop_possible());
  EXPECT_FALSE(StopToken().stop_requested());
  StopSource none(kNoStopState);
  EXPECT_FALSE(none.request_stop());
  EXPECT_FALSE(none.get_token().stop_possible());
}

TEST(StopTokenTest, CallbacksRunOnceWhetherRegisteredBeforeOrAfterTheRequest) {
  StopSource source;
  int before = 0;
  int after = 0;
  StopCallback first(source.get_token(), [&] { ++before; });
  StopCallback second(source.get_token(), [&] { ++before; });
  EXPECT_EQ(before, 0);
  source.request_stop();
  source.request_stop();
  EXPECT_EQ(before, 2);
  StopCallback late(source.get_token(), [&] { ++after; });  // runs at once
  EXPECT_EQ(after, 1);
}

TEST(StopTokenTest, UnregisteredCallbackNeverRuns) {
  StopSource source;
  int calls = 0;
  {
    StopCallback gone(source.get_token(), [&] { ++calls; });
  }
  StopCallback kept(source.get_token(), [&] { calls += 10; });
  source.request_stop();
  EXPECT_EQ(calls, 10);
}

TEST(StopTokenTest, DestroyingACallbackWaitsForItsRunOnAnotherThread) {
  StopSource source;
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto callback = std::make_unique<StopCallback<std::function<void()>>>(source.get_token(), std::function<void()>([&] {
                                                                          entered = true;
                                                                          std::this_thread::sleep_for(100ms);
                                                                          finished = true;
                                                                        }));
  std::thread stopper([&] { source.request_stop(); });
  while (!entered) std::this_thread::yield();
  callback.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished);
  stopper.join();
}

TEST(StopTokenTest, CallbackMayDestroyItselfWhileRunning) {
  StopSource source;
  std::unique_ptr<StopCallback<std::function<void()>>> callback;
  bool ran = false;
  callback = std::make_unique<StopCallback<std::function<void()>>>(source.get_token(), std::function<void()>([&] {
                                                                     ran = true;
                                                                     callback.reset();
                                                                   }));
  source.request_stop();
  EXPECT_TRUE(ran);
  EXPECT_EQ(callback, nullptr);
}

TEST(JThreadTest, DestructionRequestsStopAndJoins) {
  std::atomic<bool> saw_stop{false};
  {
    JThread worker([&](StopToken stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      saw_stop = true;
    });
    EXPECT_TRUE(worker.joinable());
  }
  EXPECT_TRUE(saw_stop);  // the destructor returned only after the body did
}

TEST(JThreadTest, BodyWithoutTokenAndMoveAssignment) {
  std::atomic<int> runs{0};
  JThread worker([&](int n) { runs += n; }, 5);
  worker.join();
  EXPECT_EQ(runs, 5);
  EXPECT_FALSE(worker.joinable());

  std::atomic<bool> first_stopped{false};
  JThread moving([&](StopToken stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    first_stopped = true;
  });
  moving = JThread([&] { ++runs; });  // stops and joins the thread it held
  EXPECT_TRUE(first_stopped);
  moving.join();
  EXPECT_EQ(runs, 6);
  EXPECT_FALSE(JThread().get_stop_token().stop_possible());
}

TEST(ConditionVariableAnyTest, StopEndsAWaitThatHasStartedAndOneNotYetStarted) {
  std::mutex mutex;
  ConditionVariableAny cv;
  StopSource source;
  std::atomic<bool> waiting{false};
  bool result = true;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    waiting = true;
    result = cv.wait(lock, source.get_token(), [] { return false; });
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  source.request_stop();  // no notify: the stop alone must wake it
  waiter.join();
  EXPECT_FALSE(result);

  std::unique_lock lock(mutex);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(cv.wait_until(lock, source.get_token(), t0 + 1h, [] { return false; }));
  EXPECT_FALSE(cv.wait_for(lock, source.get_token(), 1h, [] { return false; }));
  EXPECT_TRUE(cv.wait(lock, source.get_token(), [] { return true; }));  // pred decides once stopped
}

TEST(ConditionVariableAnyTest, NotificationsAndTimeouts) {
  std::mutex mutex;
  ConditionVariableAny cv;
  StopSource source;
  bool ready = false;
  std::thread notifier([&] {
    std::this_thread::sleep_for(10ms);
    std::lock_guard guard(mutex);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait(lock, source.get_token(), [&] { return ready; }));
    EXPECT_TRUE(lock.owns_lock());
  }
  notifier.join();

  std::unique_lock lock(mutex);
  EXPECT_FALSE(cv.wait_for(lock, source.get_token(), 5ms, [] { return false; }));
  EXPECT_FALSE(cv.wait_for(lock, 5ms, [] { return false; }));
  EXPECT_TRUE(lock.owns_lock());
}

TEST(ConditionVariableAnyTest, ManyStopsAgainstManyWaitsLoseNoWakeUp) {
  // A stop requested in the instant between the predicate's check and the
  // sleep must still end the wait.
  for (int round = 0; round < 500; ++round) {
    std::mutex mutex;
    ConditionVariableAny cv;
    StopSource source;
    bool woke_by_stop = false;
    std::thread waiter([&] {
      std::unique_lock lock(mutex);
      woke_by_stop = !cv.wait(lock, source.get_token(), [] { return false; });
    });
    source.request_stop();
    waiter.join();  // hangs (and the test times out) if a wake-up is lost
    ASSERT_TRUE(woke_by_stop) << "round " << round;
  }
}

}  // namespace
}  // namespace ostra
