// Reachability probes of the health check: a TCP connect, an HTTP(S) HEAD
// round trip and a name lookup.

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "diagnostics/device_state_internal.h"
#include "http/http_client.h"

namespace ostra::diagnostics {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Non-blocking connect of one address, waiting until `deadline`.
bool ConnectOne(const addrinfo* ai, SteadyClock::time_point deadline) {
  // fcntl rather than SOCK_NONBLOCK/SOCK_CLOEXEC, which macOS lacks.
  int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (fd < 0) return false;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    close(fd);
    return false;
  }
  bool ok = false;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

bool ProbeTCP(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return false;
  bool ok = false;
  for (const addrinfo* ai = res; ai != nullptr && !ok && SteadyClock::now() < deadline; ai = ai->ai_next) {
    ok = ConnectOne(ai, deadline);
  }
  freeaddrinfo(res);
  return ok;
}

int64_t ProbeLatency(const std::string& url, std::chrono::milliseconds limit, const http::ProxySetting& proxy) {
  const auto start = SteadyClock::now();
  http::Request request;
  request.method = "HEAD";  // on every redirect hop as well
  request.url = url;
  http::Options options;
  options.timeout = limit;
  options.max_redirects = 10;  // only to http and https
  options.proxy = proxy;
  if (!http::Do(request, options)) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

bool ProbeDNS(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (res) freeaddrinfo(res);
  return rc == 0;
}

}  // namespace ostra::diagnostics
