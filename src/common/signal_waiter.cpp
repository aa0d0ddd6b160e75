#include "common/signal_waiter.h"

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace ostra {

void StartSignalWaiter(std::initializer_list<int> signals, std::function<void(int)> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : signals) sigaddset(&set, signo);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Never joined: sigwait cannot be woken but by a signal, and the waiter is
  // needed until the process ends.
  std::thread([set, on_signal = std::move(on_signal)] {
    for (;;) {
      int signo = 0;
      if (sigwait(&set, &signo) == 0) on_signal(signo);
    }
  }).detach();
}

}  // namespace ostra
