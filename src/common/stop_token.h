#pragma once

// Cooperative cancellation and joining threads: a stop source and its tokens,
// callbacks run once when a stop is requested, a thread that asks its body to
// stop and joins when it is destroyed, and a condition variable whose waits a
// stop request ends at once.
//
// The standard library has the same family since C++20 (the stop source and
// token, the joining thread, the stop-token waits of the condition variable),
// but Apple's libc++ ships it only as an experimental feature (LLVM before
// 20, every Xcode up to 16), so the tree uses these instead. The member names follow the standard ones on
// purpose: the semantics are the same, and a reader who knows one knows the
// other.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace ostra {

namespace stop_detail {

struct CallbackNode {
  void (*invoke)(void*) = nullptr;
  void* context = nullptr;
  CallbackNode* prev = nullptr;
  CallbackNode* next = nullptr;
  bool listed = false;
};

// The state a source and its tokens share.
class State {
 public:
  bool Requested() const noexcept { return requested_.load(std::memory_order_acquire); }

  // Returns false when a stop had been requested already.
  bool RequestStop();

  // Lists `node` and returns true, or returns false when a stop has been
  // requested already (the caller then runs the callback itself).
  bool Add(CallbackNode* node);

  // Unlists `node`; if its callback is running on another thread, waits for
  // it to return.
  void Remove(CallbackNode* node);

 private:
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  CallbackNode* head_ = nullptr;
  CallbackNode* running_ = nullptr;
  std::thread::id stopper_;
};

}  // namespace stop_detail

struct NoStopState {
  explicit NoStopState() = default;
};
inline constexpr NoStopState kNoStopState{};

class StopToken {
 public:
  StopToken() noexcept = default;

  bool stop_requested() const noexcept { return state_ && state_->Requested(); }
  bool stop_possible() const noexcept { return state_ != nullptr; }

  friend bool operator==(const StopToken& a, const StopToken& b) noexcept { return a.state_ == b.state_; }

 private:
  friend class StopSource;
  template <class F>
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<stop_detail::State> state) noexcept : state_(std::move(state)) {}

  std::shared_ptr<stop_detail::State> state_;
};

class StopSource {
 public:
  StopSource() : state_(std::make_shared<stop_detail::State>()) {}
  explicit StopSource(NoStopState) noexcept {}

  // Returns true only for the call that made the request; the callbacks
  // registered by then have all run when it returns.
  bool request_stop() noexcept { return state_ && state_->RequestStop(); }
  bool stop_requested() const noexcept { return state_ && state_->Requested(); }
  bool stop_possible() const noexcept { return state_ != nullptr; }
  StopToken get_token() const noexcept { return StopToken(state_); }

 private:
  std::shared_ptr<stop_detail::State> state_;
};

// Runs `callback` once when a stop is requested on the token: at once, in the
// constructor, if it has been already; otherwise in the thread that requests
// the stop. The destructor unregisters it and, if it is running on another
// thread, waits for it to return.
template <class F>
class StopCallback {
 public:
  template <class C>
  explicit StopCallback(const StopToken& token, C&& callback) : callback_(std::forward<C>(callback)) {
    node_.invoke = [](void* self) { static_cast<StopCallback*>(self)->callback_(); };
    node_.context = this;
    if (!token.state_) return;
    if (token.state_->Add(&node_)) {
      state_ = token.state_;
    } else {
      callback_();
    }
  }
  ~StopCallback() {
    if (state_) state_->Remove(&node_);
  }
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  stop_detail::CallbackNode node_;
  F callback_;
  std::shared_ptr<stop_detail::State> state_;
};

template <class F>
StopCallback(StopToken, F) -> StopCallback<F>;

// A thread that is asked to stop and joined when it is destroyed or assigned
// over. A body whose first parameter is a StopToken receives the thread's own.
class JThread {
 public:
  JThread() noexcept : source_(kNoStopState) {}

  template <class F, class... Args, class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, JThread>>>
  explicit JThread(F&& body, Args&&... args) {
    if constexpr (std::is_invocable_v<std::decay_t<F>, StopToken, std::decay_t<Args>...>) {
      thread_ = std::thread(std::forward<F>(body), source_.get_token(), std::forward<Args>(args)...);
    } else {
      thread_ = std::thread(std::forward<F>(body), std::forward<Args>(args)...);
    }
  }

  ~JThread() { StopAndJoin(); }

  JThread(const JThread&) = delete;
  JThread& operator=(const JThread&) = delete;
  JThread(JThread&& other) noexcept
      : source_(std::exchange(other.source_, StopSource(kNoStopState))), thread_(std::move(other.thread_)) {}
  JThread& operator=(JThread&& other) noexcept {
    if (this != &other) {
      StopAndJoin();
      source_ = std::exchange(other.source_, StopSource(kNoStopState));
      thread_ = std::move(other.thread_);
    }
    return *this;
  }

  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }
  std::thread::id get_id() const noexcept { return thread_.get_id(); }
  bool request_stop() noexcept { return source_.request_stop(); }
  StopSource get_stop_source() const noexcept { return source_; }
  StopToken get_stop_token() const noexcept { return source_.get_token(); }

 private:
  void StopAndJoin() {
    if (thread_.joinable()) {
      source_.request_stop();
      thread_.join();
    }
  }

  StopSource source_;
  std::thread thread_;
};

// A condition variable for any lock whose waits also end when a stop is
// requested on the token they are given. A notification or a stop cannot
// slip between the predicate's check and the sleep: both go through the
// internal mutex, which the waiter takes before it lets go of the caller's
// lock.
class ConditionVariableAny {
 public:
  void notify_one() noexcept {
    std::lock_guard guard(*mutex_);
    cv_.notify_one();
  }
  void notify_all() noexcept {
    std::lock_guard guard(*mutex_);
    cv_.notify_all();
  }

  template <class Lock>
  void wait(Lock& lock) {
    std::shared_ptr<std::mutex> internal = mutex_;
    std::unique_lock first(*internal);
    Unlocker<Lock> unlocked(lock);
    std::unique_lock inner(std::move(first));
    cv_.wait(inner);
  }
  template <class Lock, class Pred>
  void wait(Lock& lock, Pred pred) {
    while (!pred()) wait(lock);
  }

  template <class Lock, class ClockT, class Duration>
  std::cv_status wait_until(Lock& lock, const std::chrono::time_point<ClockT, Duration>& deadline) {
    std::shared_ptr<std::mutex> internal = mutex_;
    std::unique_lock first(*internal);
    Unlocker<Lock> unlocked(lock);
    std::unique_lock inner(std::move(first));
    return cv_.wait_until(inner, deadline);
  }
  template <class Lock, class ClockT, class Duration, class Pred>
  bool wait_until(Lock& lock, const std::chrono::time_point<ClockT, Duration>& deadline, Pred pred) {
    while (!pred()) {
      if (wait_until(lock, deadline) == std::cv_status::timeout) return pred();
    }
    return true;
  }
  template <class Lock, class Rep, class Period, class Pred>
  bool wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& timeout, Pred pred) {
    return wait_until(lock, std::chrono::steady_clock::now() + timeout, std::move(pred));
  }

  // The waits that a stop request ends: each returns pred() as it stands
  // when it ends, so false means stopped (or timed out) before pred held.
  template <class Lock, class Pred>
  bool wait(Lock& lock, const StopToken& stop, Pred pred) {
    if (stop.stop_requested()) return pred();
    StopCallback wake(stop, [this] { notify_all(); });
    std::shared_ptr<std::mutex> internal = mutex_;
    while (!pred()) {
      std::unique_lock first(*internal);
      if (stop.stop_requested()) return false;
      Unlocker<Lock> unlocked(lock);
      std::unique_lock inner(std::move(first));
      cv_.wait(inner);
    }
    return true;
  }
  template <class Lock, class ClockT, class Duration, class Pred>
  bool wait_until(Lock& lock, const StopToken& stop, const std::chrono::time_point<ClockT, Duration>& deadline,
                  Pred pred) {
    if (stop.stop_requested()) return pred();
    StopCallback wake(stop, [this] { notify_all(); });
    std::shared_ptr<std::mutex> internal = mutex_;
    while (!pred()) {
      bool timed_out = false;
      {
        std::unique_lock first(*internal);
        if (stop.stop_requested()) return false;
        Unlocker<Lock> unlocked(lock);
        std::unique_lock inner(std::move(first));
        timed_out = cv_.wait_until(inner, deadline) == std::cv_status::timeout;
      }
      if (timed_out) return pred();
    }
    return true;
  }
  template <class Lock, class Rep, class Period, class Pred>
  bool wait_for(Lock& lock, const StopToken& stop, const std::chrono::duration<Rep, Period>& timeout, Pred pred) {
    return wait_until(lock, stop, std::chrono::steady_clock::now() + timeout, std::move(pred));
  }

 private:
  // Lets go of the caller's lock for its lifetime; takes it again on the way
  // out. Declared before the moved internal lock, so the internal mutex is
  // released first and the two locks are never taken in reverse order.
  template <class Lock>
  struct Unlocker {
    explicit Unlocker(Lock& lock) : lock_(lock) { lock_.unlock(); }
    ~Unlocker() noexcept(false) { lock_.lock(); }
    Unlocker(const Unlocker&) = delete;
    Unlocker& operator=(const Unlocker&) = delete;
    Lock& lock_;
  };

  std::condition_variable cv_;
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

}  // namespace ostra
