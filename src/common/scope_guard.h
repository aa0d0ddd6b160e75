#pragma once

// Runs a function when the scope ends, however it ends (return, error value,
// exception): closing a descriptor, taking an entry out of a table, releasing
// per-thread state.

#include <utility>

namespace ostra {

template <typename F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F on_exit) : on_exit_(std::move(on_exit)) {}
  ~ScopeGuard() {
    if (armed_) on_exit_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The function will not run.
  void Dismiss() { armed_ = false; }

 private:
  F on_exit_;
  bool armed_ = true;
};

}  // namespace ostra
