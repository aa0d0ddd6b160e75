#include "common/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/eventually.h"

namespace ostra {
namespace {

using testing_support::Eventually;

using namespace std::chrono_literals;

TEST(TaskRunnerTest, TasksRunConcurrentlyWithoutLimit) {
  TaskRunner runner(5s, 4);
  constexpr int kTasks = 32;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(runner.Spawn([&] {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }));
  }
  {
    // All of them are blocked at once: none waits for another to finish.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return running == kTasks; }));
    release = true;
  }
  cv.notify_all();
  // Afterwards only `max_idle` of the threads stay to wait for more work.
  EXPECT_TRUE(Eventually([&] { return runner.Threads() == 4; }));
  EXPECT_EQ(runner.Idle(), 4u);
}

// Rounds of more concurrent tasks than `max_idle`, back to back: the threads
// beyond that bound wait briefly instead of ending at once, so the next round
// reuses them rather than creating its threads again.
TEST(TaskRunnerTest, BackToBackBurstsReuseTheirThreads) {
  TaskRunner runner(5s, 4, 2s);
  constexpr int kTasks = 24;
  std::mutex mu;
  std::condition_variable cv;
  for (int round = 0; round < 10; ++round) {
    int running = 0;
    bool release = false;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(runner.Spawn([&] {
        std::unique_lock lock(mu);
        ++running;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        --running;
        cv.notify_all();
      }));
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return running == kTasks; }));
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return running == 0; }));
    lock.unlock();
    ASSERT_TRUE(Eventually([&] { return runner.Idle() == runner.Threads(); }));
  }
  EXPECT_EQ(runner.Started(), std::size_t{kTasks});
  // After the linger only `max_idle` stay.
  EXPECT_TRUE(Eventually([&] { return runner.Threads() == 4; }, 10s));
}

TEST(TaskRunnerTest, FinishedThreadsAreReusedAndEndWhenIdle) {
  TaskRunner runner(300ms);
  std::atomic<int> done{0};
  ASSERT_TRUE(runner.Spawn([&] { ++done; }));
  ASSERT_TRUE(Eventually([&] { return runner.Idle() == 1; }));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(runner.Spawn([&] { ++done; }));
    ASSERT_TRUE(Eventually([&] { return done == i + 2 && runner.Idle() == 1; }));
  }
  // One thread served every task one after another.
  EXPECT_EQ(runner.Threads(), 1u);
  EXPECT_TRUE(Eventually([&] { return runner.Threads() == 0; }));
  EXPECT_EQ(runner.Idle(), 0u);
  // A task after the idle threads have gone starts a new one.
  ASSERT_TRUE(runner.Spawn([&] { ++done; }));
  EXPECT_TRUE(Eventually([&] { return done == 52; }));
}

TEST(TaskRunnerTest, NoTaskIsLostUnderABurstFromManyThreads) {
  TaskRunner runner(200ms);
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) runner.Spawn([&] { ++done; });
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(Eventually([&] { return done == 2000; }));
  EXPECT_TRUE(Eventually([&] { return runner.Threads() == 0; }));
}

}  // namespace
}  // namespace ostra
