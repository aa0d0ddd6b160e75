#pragma once

// Runs fire-and-forget tasks, each at once on a thread of its own, without
// creating a thread for every task: a thread that finishes its task waits a
// while for the next one before it ends (a few of them do: after a burst the
// rest end at once). There is no limit on how many tasks
// run at the same time; a burst simply starts more threads.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace ostra {

class TaskRunner {
 public:
  // A finished thread waits up to `idle_keep` for another task, unless
  // `max_idle` threads are waiting already, in which case it ends at once.
  explicit TaskRunner(std::chrono::milliseconds idle_keep = std::chrono::seconds(5), std::size_t max_idle = 16);
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts `task` now: on an idle thread if one waits, else on a new thread.
  // Fails (returns false) only when no thread can be created.
  bool Spawn(std::function<void()> task);

  // Threads alive / waiting for a task (for tests and diagnostics).
  std::size_t Threads() const;
  std::size_t Idle() const;

  // The process-wide runner; never destroyed, so its threads may outlive main.
  static TaskRunner& Shared();

 public:
  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the threads, which keep it alive
};

}  // namespace ostra
