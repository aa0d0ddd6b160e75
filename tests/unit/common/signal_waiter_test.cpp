// The signal waiter with real signals sent to this process.

#include "common/signal_waiter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ostra {
namespace {

TEST(SignalWaiter, CallsBackWithEachSignalAndBlocksItInLaterThreads) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> received;
  StartSignalWaiter({SIGUSR1, SIGUSR2}, [&](int signo) {
    std::lock_guard lock(mu);
    received.push_back(signo);
    cv.notify_all();
  });

  bool blocked_in_later_thread = false;
  std::thread([&] {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    blocked_in_later_thread = sigismember(&mask, SIGUSR1) == 1 && sigismember(&mask, SIGUSR2) == 1;
  }).join();
  EXPECT_TRUE(blocked_in_later_thread);

  for (int signo : {SIGUSR2, SIGUSR1}) {
    const std::size_t before = [&] {
      std::lock_guard lock(mu);
      return received.size();
    }();
    ASSERT_EQ(::kill(::getpid(), signo), 0);
    std::unique_lock lock(mu);
    // Only a guard against a hang: the signal normally arrives at once.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return received.size() > before; }));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(received, (std::vector<int>{SIGUSR2, SIGUSR1}));
}

}  // namespace
}  // namespace ostra
