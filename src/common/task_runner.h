#pragma once

// Runs fire-and-forget tasks, each at once on a thread of its own, without
// creating a thread for every task: a thread that finishes its task waits for
// the next one. Up to `max_idle` threads wait long (`idle_keep`); the others
// wait only briefly (`linger`), so a sustained burst reuses its threads
// instead of ending and creating them over and over, and they are gone soon
// after it. There is no limit on how many tasks run at the same time (the
// callers bound that); a burst simply starts more threads.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace ostra {

class TaskRunner {
 public:
  // A finished thread waits up to `idle_keep` for another task, or only up to
  // `linger` when `max_idle` threads are waiting already.
  explicit TaskRunner(std::chrono::milliseconds idle_keep = std::chrono::seconds(5), std::size_t max_idle = 16,
                      std::chrono::milliseconds linger = std::chrono::milliseconds(250));
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts `task` now: on an idle thread if one waits, else on a new thread.
  // Fails (returns false) only when no thread can be created.
  bool Spawn(std::function<void()> task);

  // Threads alive / waiting for a task (for tests and diagnostics).
  std::size_t Threads() const;
  std::size_t Idle() const;
  // Threads started since the runner was made.
  std::size_t Started() const;

  // The process-wide runner; never destroyed, so its threads may outlive main.
  static TaskRunner& Shared();

 public:
  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the threads, which keep it alive
};

}  // namespace ostra
