#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "common/stop_token.h"

namespace ostra {

// A thread-safe FIFO with a fixed capacity (a buffered channel).
// Push waits for room, TryPush never waits; Pop waits for an element.
// Waits end early when the given stop token is triggered.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Adds without waiting; false when full.
  bool TryPush(T value) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }

  // Waits for room; false when `stop` fired first (the value is dropped).
  bool Push(T value, ostra::StopToken stop = {}) {
    {
      std::unique_lock lock(mu_);
      if (!not_full_.wait(lock, stop, [&] { return items_.size() < capacity_; })) return false;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }

  // Takes the oldest element without waiting.
  std::optional<T> TryPop() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return out;
  }

  // Waits for an element; nullopt when `stop` fired first.
  std::optional<T> Pop(ostra::StopToken stop = {}) {
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      if (!not_empty_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return out;
  }

  // Waits for an element until `deadline`; nullopt on time-out or stop.
  template <typename Clock, typename Dur>
  std::optional<T> PopUntil(std::chrono::time_point<Clock, Dur> deadline, ostra::StopToken stop = {}) {
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      if (!not_empty_.wait_until(lock, stop, deadline, [&] { return !items_.empty(); })) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return out;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  ostra::ConditionVariableAny not_empty_;
  ostra::ConditionVariableAny not_full_;
  std::deque<T> items_;
};

}  // namespace ostra
