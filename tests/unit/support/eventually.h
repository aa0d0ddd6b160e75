#pragma once

// Waiting in real time for something another thread or process does.

#include <chrono>
#include <functional>
#include <thread>

namespace ostra::testing_support {

// Polls `pred` until it holds or `limit` passes; true when it held (it is
// asked once more at the end). The bounds guard against a hang and are
// generous, for a loaded machine: nothing here measures speed. `between`
// runs between two polls (a Qt test lets its event loop work there); by
// default the thread sleeps a few milliseconds.
template <typename Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(20),
                const std::function<void()>& between = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    if (between) {
      between();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return pred();
}

}  // namespace ostra::testing_support
