#include "common/stop_token.h"

namespace ostra::stop_detail {

bool State::RequestStop() {
  std::unique_lock lock(mutex_);
  if (requested_.load(std::memory_order_relaxed)) return false;
  stopper_ = std::this_thread::get_id();
  requested_.store(true, std::memory_order_release);
  while (head_ != nullptr) {
    CallbackNode* node = head_;
    head_ = node->next;
    if (head_ != nullptr) head_->prev = nullptr;
    node->listed = false;
    node->next = nullptr;
    running_ = node;
    lock.unlock();
    node->invoke(node->context);
    lock.lock();
    running_ = nullptr;
    done_.notify_all();
  }
  return true;
}

bool State::Add(CallbackNode* node) {
  std::lock_guard lock(mutex_);
  if (requested_.load(std::memory_order_relaxed)) return false;
  node->prev = nullptr;
  node->next = head_;
  if (head_ != nullptr) head_->prev = node;
  head_ = node;
  node->listed = true;
  return true;
}

void State::Remove(CallbackNode* node) {
  std::unique_lock lock(mutex_);
  if (node->listed) {
    if (node->prev != nullptr) node->prev->next = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    if (head_ == node) head_ = node->next;
    node->listed = false;
    return;
  }
  // A callback destroyed from inside itself must not wait for itself.
  if (running_ == node && stopper_ != std::this_thread::get_id()) {
    done_.wait(lock, [&] { return running_ != node; });
  }
}

}  // namespace ostra::stop_detail
