#include "common/task_runner.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace ostra {

struct TaskRunner::State {
  State(std::chrono::milliseconds keep, std::size_t max, std::chrono::milliseconds brief)
      : idle_keep(keep), max_idle(max), linger(brief) {}
  const std::chrono::milliseconds idle_keep;
  const std::size_t max_idle;
  const std::chrono::milliseconds linger;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> handed;  // tasks for threads that wait
  std::size_t threads = 0;
  std::size_t started = 0;
  std::size_t idle = 0;  // threads waiting, less the tasks already handed to them
};

namespace {

void RunTasks(std::shared_ptr<TaskRunner::State> s, std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;  // release what the task captured before waiting
    std::unique_lock lock(s->mu);
    // Ending at once here made a pipelined burst create a thread for almost
    // every command: the count of waiting threads swings around the bound.
    const auto keep = s->idle >= s->max_idle ? s->linger : s->idle_keep;
    if (keep <= std::chrono::milliseconds::zero()) {
      --s->threads;
      return;
    }
    ++s->idle;
    if (!s->cv.wait_for(lock, keep, [&] { return !s->handed.empty(); })) {
      --s->idle;
      --s->threads;
      return;
    }
    task = std::move(s->handed.front());
    s->handed.pop_front();
  }
}

}  // namespace

TaskRunner::TaskRunner(std::chrono::milliseconds idle_keep, std::size_t max_idle, std::chrono::milliseconds linger)
    : state_(std::make_shared<State>(idle_keep, max_idle, linger)) {}

bool TaskRunner::Spawn(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->idle > 0) {
      --state_->idle;
      state_->handed.push_back(std::move(task));
      state_->cv.notify_one();
      return true;
    }
    ++state_->threads;
    ++state_->started;
  }
  try {
    std::thread(RunTasks, state_, std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(state_->mu);
    --state_->threads;
    return false;
  }
}

std::size_t TaskRunner::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

std::size_t TaskRunner::Started() const {
  std::lock_guard lock(state_->mu);
  return state_->started;
}

std::size_t TaskRunner::Idle() const {
  std::lock_guard lock(state_->mu);
  return state_->idle;
}

TaskRunner& TaskRunner::Shared() {
  // 16 waiting threads at most. Keeping as many as commands may run at once
  // (80) made a new thread rare in a pipelined burst, but the memory those
  // threads used (malloc arena and caches) stayed: +1.1 MB PSS after 10,000
  // commands against +0.1 MB with 16 (bench/memory/memory.py).
  static TaskRunner* runner = new TaskRunner();
  return *runner;
}

}  // namespace ostra
