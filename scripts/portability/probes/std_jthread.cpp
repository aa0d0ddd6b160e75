// Probe: the joining thread and stop token, experimental in libc++ 19.
#include <stop_token>
#include <thread>

void Probe() {
  std::jthread t([](std::stop_token) {});
}
