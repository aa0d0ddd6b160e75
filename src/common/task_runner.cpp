#include "common/task_runner.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace ostra {

struct TaskRunner::State {
  State(std::chrono::milliseconds keep, std::size_t max) : idle_keep(keep), max_idle(max) {}
  const std::chrono::milliseconds idle_keep;
  const std::size_t max_idle;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> handed;  // tasks for threads that wait
  std::size_t threads = 0;
  std::size_t idle = 0;  // threads waiting, less the tasks already handed to them
};

namespace {

void RunTasks(std::shared_ptr<TaskRunner::State> s, std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;  // release what the task captured before waiting
    std::unique_lock lock(s->mu);
    if (s->idle >= s->max_idle) {
      --s->threads;
      return;
    }
    ++s->idle;
    if (!s->cv.wait_for(lock, s->idle_keep, [&] { return !s->handed.empty(); })) {
      --s->idle;
      --s->threads;
      return;
    }
    task = std::move(s->handed.front());
    s->handed.pop_front();
  }
}

}  // namespace

TaskRunner::TaskRunner(std::chrono::milliseconds idle_keep, std::size_t max_idle)
    : state_(std::make_shared<State>(idle_keep, max_idle)) {}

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
