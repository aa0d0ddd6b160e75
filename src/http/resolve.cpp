#include "http/resolve.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace ostra::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string NumericText(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(sa, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return host;
}

std::vector<SocketAddress> FromAddrinfo(const addrinfo* list) {
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    a.text = NumericText(ai->ai_addr, ai->ai_addrlen);
    const bool seen = std::any_of(out.begin(), out.end(), [&](const SocketAddress& b) { return b.text == a.text; });
    if (!seen) out.push_back(std::move(a));
  }
  return out;
}

// One lookup's outcome, shared with the thread that runs it, which may
// outlive the wait.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<SocketAddress> addresses;
};

}  // namespace

Result<std::vector<SocketAddress>> ResolveStream(const std::string& host, const std::string& port,
                                                 SteadyClock::time_point deadline, const ostra::StopToken& stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  {
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &numeric, &list) == 0) {
      auto out = FromAddrinfo(list);
      ::freeaddrinfo(list);
      if (!out.empty()) return out;
    }
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port, hints] {
      addrinfo* list = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
      std::vector<SocketAddress> found;
      if (rc == 0) {
        found = FromAddrinfo(list);
        ::freeaddrinfo(list);
      }
      {
        std::lock_guard lock(lookup->mu);
        lookup->rc = rc;
        lookup->addresses = std::move(found);
        lookup->done = true;
      }
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    return Failf("lookup {}: {}", host, e.what());
  }
  std::unique_lock lock(lookup->mu);
  // A stop is seen within one slice: the lookup thread cannot be told.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  while (!lookup->done) {
    if (stop.stop_requested()) return Fail(ErrorCode::kCancelled, "context canceled");
    const auto now = SteadyClock::now();
    if (now >= deadline) return Failf(ErrorCode::kTimedOut, "lookup {}: i/o timeout", host);
    lookup->cv.wait_until(lock, std::min(deadline, now + kSlice));
  }
  if (lookup->rc != 0) {
    if (lookup->rc == EAI_NONAME) return Failf("lookup {}: no such host", host);
    return Failf("lookup {}: {}", host, ::gai_strerror(lookup->rc));
  }
  if (lookup->addresses.empty()) return Failf("lookup {}: no such host", host);
  return std::move(lookup->addresses);
}

int NewStreamSocket(int family) {
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
  return fd;
}

}  // namespace ostra::http
