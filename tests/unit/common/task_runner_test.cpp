#include "common/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "support/eventually.h"

namespace ostra {
namespace {

using testing_support::Eventually;

using namespace std::chrono_literals;

// Tasks that block until released, counted while they run.
class BlockedTasks {
 public:
  // Spawns `n` of them on `runner`.
  ::testing::AssertionResult Spawn(TaskRunner& runner, int n) {
    for (int i = 0; i < n; ++i) {
      const bool spawned = runner.Spawn([this] {
        std::unique_lock lock(mu_);
        ++running_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        --running_;
        cv_.notify_all();
      });
      if (!spawned) return ::testing::AssertionFailure() << "task " << i << " not spawned";
    }
    return ::testing::AssertionSuccess();
  }
  // Waits until `n` run at once, then lets every one of them finish.
  ::testing::AssertionResult ReleaseOnceRunning(int n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 20s, [&] { return running_ == n; })) {
      return ::testing::AssertionFailure() << running_ << " of " << n << " running";
    }
    released_ = true;
    cv_.notify_all();
    return ::testing::AssertionSuccess();
  }
  // Waits until none runs.
  bool Finished() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool released_ = false;
};

TEST(TaskRunnerTest, TasksRunConcurrentlyWithoutLimit) {
  BlockedTasks tasks;
  TaskRunner runner(5s, 4);
  constexpr int kTasks = 32;
  ASSERT_TRUE(tasks.Spawn(runner, kTasks));
  // All of them are blocked at once: none waits for another to finish.
  ASSERT_TRUE(tasks.ReleaseOnceRunning(kTasks));
  ASSERT_TRUE(tasks.Finished());
  // Afterwards only `max_idle` of the threads stay to wait for more work.
  EXPECT_TRUE(Eventually([&] { return runner.Threads() == 4; }));
  EXPECT_EQ(runner.Idle(), 4u);
}

// Rounds of more concurrent tasks than `max_idle`, back to back: the threads
// beyond that bound wait briefly instead of ending at once, so the next round
// reuses them rather than creating its threads again.
TEST(TaskRunnerTest, BackToBackBurstsReuseTheirThreads) {
  std::list<BlockedTasks> rounds;
  TaskRunner runner(5s, 4, 2s);
  constexpr int kTasks = 24;
  for (int round = 0; round < 10; ++round) {
    BlockedTasks& tasks = rounds.emplace_back();
    ASSERT_TRUE(tasks.Spawn(runner, kTasks));
    ASSERT_TRUE(tasks.ReleaseOnceRunning(kTasks));
    ASSERT_TRUE(tasks.Finished());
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
