#pragma once

// Termination signals taken on one thread of their own, for the service and
// the user-session helper.

#include <functional>
#include <initializer_list>

namespace ostra {

// Blocks `signals` in the calling thread, and so in every thread it starts
// from then on, and starts a waiter thread that receives them (sigwait) and
// calls `on_signal` with each one, in order, for as long as the process
// lives. A thread started before this call must block the signals itself
// (the service's status writer does), or the kernel may deliver one there
// and end the process without its shutdown.
void StartSignalWaiter(std::initializer_list<int> signals, std::function<void(int)> on_signal);

}  // namespace ostra
