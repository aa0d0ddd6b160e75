#pragma once

// Name lookup and sockets shared by the connection check and the proxy
// tunnel: plain POSIX sockets, bounded by a deadline.

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/stop_token.h"

namespace ostra::http {

struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // numeric form, e.g. "127.0.0.1" or "::1"
};

// The stream addresses of host:port (port numeric), each once, in the order
// the resolver gives them. A numeric host needs no lookup; a name is looked
// up on a thread of its own, since getaddrinfo has no time limit: that thread
// may outlive this call, which returns by the deadline ("lookup HOST: i/o
// timeout") or at a stop ("context canceled"). "lookup HOST: no such host"
// when the name has no address.
Result<std::vector<SocketAddress>> ResolveStream(const std::string& host, const std::string& port,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 const ostra::StopToken& stop = {});

// A non-blocking, close-on-exec stream socket that never raises SIGPIPE
// (fcntl rather than SOCK_NONBLOCK/SOCK_CLOEXEC, which macOS lacks); -1 with
// errno on failure.
int NewStreamSocket(int family);

}  // namespace ostra::http
