// The HTTP proxy's inputs from outside: what `scutil --proxy` prints, a proxy
// URL from the configuration, managed preferences or the environment, a
// NO_PROXY list, and the proxy's answer to CONNECT (read from a socket pair,
// as from the proxy). The first byte picks which.

#include "http/proxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"

using namespace ostra;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

namespace {

void Scutil(std::string_view input) {
  auto settings = http::ParseScutilProxy(input);
  if (!settings) return;
  fuzz::Require(settings->https_host.size() <= input.size(), "proxy host longer than the text it came from");
  for (const auto& e : settings->exceptions) {
    fuzz::Require(e.size() <= input.size(), "exception longer than the text it came from");
  }
}

void Url(std::string_view input) {
  const std::string shown = http::RedactProxyValue(input);
  auto endpoint = http::ParseProxyURL(input);
  if (!endpoint) {
    fuzz::Require(shown == "system" || shown == "(invalid proxy URL)" || shown.empty(),
                  "an unparsable proxy value shown other than as invalid");
    return;
  }
  fuzz::Require(!endpoint->host.empty() && !endpoint->port.empty(), "a parsed proxy without host or port");
  // What a log shows never depends on the password (a password may look like
  // anything, even like the mask, so its text is not searched for).
  http::ProxyEndpoint other = *endpoint;
  other.password = endpoint->password == "x" ? "y" : "x";
  fuzz::Require(endpoint->Redacted() == other.Redacted(), "the redacted proxy depends on its password");
  if (input != "system") fuzz::Require(shown == endpoint->Redacted(), "the value shown is not the redacted proxy");
}

void NoProxy(std::string_view input) {
  // "list\nhost"
  const auto cut = input.find('\n');
  if (cut == std::string_view::npos) return;
  (void)http::MatchesNoProxy(input.substr(0, cut), input.substr(cut + 1));
}

void ConnectAnswer(std::string_view input) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  // The answer is all there is: the proxy then closes its side.
  size_t off = 0;
  while (off < input.size()) {
    const ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  auto endpoint = http::ParseProxyURL("http://user:pw@proxy.example:3128");
  if (endpoint) {
    auto st = http::EstablishTunnel(fds[0], *endpoint, "cloud.example.com", "443",
                                    std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    if (!st) fuzz::Require(st.error().message.size() < 1024, "an unbounded CONNECT error text");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      Scutil(input);
      break;
    case 1:
      Url(input);
      break;
    case 2:
      NoProxy(input);
      break;
    default:
      ConnectAnswer(input);
      break;
  }
  return 0;
}
