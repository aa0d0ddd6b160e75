#pragma once

// The HTTP proxy of the agent's outgoing connections, when one is set: the
// proxy URL and its credentials, the NO_PROXY host list, the Mac's own proxy
// settings (`scutil --proxy`), and the CONNECT tunnel through which the TLS
// connection to the real host runs end to end. Plain POSIX sockets; the
// dialers (http_client.cpp, the WebSocket connection) take the tunnelled
// socket over once it is open.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/stop_token.h"

namespace ostra::http {

// The value of the proxy setting that means "the Mac's own HTTPS proxy".
inline constexpr std::string_view kSystemProxy = "system";
// The port of a proxy URL that names none (as curl does for http).
inline constexpr std::string_view kDefaultProxyPort = "80";
// Largest answer head a proxy may send to CONNECT.
inline constexpr std::size_t kMaxProxyAnswerHead = 16 * 1024;
// Longest time `scutil --proxy` may take.
inline constexpr std::chrono::seconds kScutilTimeout{5};

struct ProxyEndpoint {
  std::string host;  // without brackets
  std::string port;  // numeric
  bool has_credentials = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded

  // host:port, an IPv6 address in brackets.
  std::string Authority() const;
  // For logs and reports: "http://host:port", with "user:***@" when it has
  // credentials. Never the password.
  std::string Redacted() const;
};

// "http://[user[:password]@]host[:port][/]". Only http (the tunnel itself is
// plain; TLS runs inside it). Control characters and spaces are refused, as
// are a path, query or fragment. The port defaults to 80.
Result<ProxyEndpoint> ParseProxyURL(std::string_view url);

// A configured proxy value fit for a log line: "system", the redacted URL, or
// "(invalid proxy URL)" for a value that does not parse (it may hold a
// password in a form the parser does not see).
std::string RedactProxyValue(std::string_view value);

// Whether `host` bypasses the proxy by `list`: comma- (or blank-) separated
// entries; "*" matches every host; "example.com", ".example.com" and
// "*.example.com" match example.com and every name below it; an IP address
// matches itself; "a.b/16" or "a.b.c.d/n" an IPv4 network. Case-insensitive.
// Loopback hosts get no special treatment: only the list decides.
bool MatchesNoProxy(std::string_view list, std::string_view host);

// What `scutil --proxy` prints, as far as the agent uses it.
struct SystemProxySettings {
  bool https_enabled = false;             // HTTPSEnable : 1
  std::string https_host;                 // HTTPSProxy
  std::string https_port;                 // HTTPSPort, empty when absent
  std::vector<std::string> exceptions;    // ExceptionsList
  bool exclude_simple_hostnames = false;  // ExcludeSimpleHostnames : 1
  bool pac_enabled = false;               // ProxyAutoConfigEnable : 1
  std::string pac_url;                    // ProxyAutoConfigURLString
};

// Parses the "<dictionary> { Key : value ... }" text; nested dictionaries and
// unknown keys are passed over. An error for text that is not such a
// dictionary.
Result<SystemProxySettings> ParseScutilProxy(std::string_view output);

// The proxy the agent was told to use, and where that came from.
struct ProxySetting {
  std::string value;     // "" (none), "system", or a proxy URL
  std::string source;    // "config", "managed", "env" (empty when none)
  std::string no_proxy;  // NO_PROXY host list
  // Output of `scutil --proxy`; empty = run the real tool.
  std::function<Result<std::string>()> read_system;
  // Where notes about the choice go (a PAC-only set-up, scutil failing).
  std::function<void(const std::string&)> warn;

  bool Set() const { return !value.empty(); }
};

// How a connection to one host goes.
struct ProxyRoute {
  std::optional<ProxyEndpoint> proxy;  // none: direct
  std::string origin;                  // "config", "managed", "env" or "system"
  std::string why;                     // for reports: why direct, or where the proxy came from
};

// The route for `host`. An error when the setting is not a usable proxy URL
// (a proxy that was asked for is never skipped silently).
Result<ProxyRoute> RouteFor(const ProxySetting& setting, std::string_view host);

// Runs `scutil --proxy` (bounded in time and output).
Result<std::string> ReadScutilProxy();

// Sends "CONNECT host:port" on the connected socket `fd` and reads the
// proxy's answer head (at most kMaxProxyAnswerHead bytes, nothing past it), by
// `deadline`; `stop` ends the wait. A 2xx answer opens the tunnel; 407 is
// "proxy requires authentication" (or "proxy refused the credentials" when
// some were sent); another status is named in the error. `fd` may be
// blocking or not; it is left as it was found.
Status EstablishTunnel(int fd, const ProxyEndpoint& proxy, std::string_view host, std::string_view port,
                       std::chrono::steady_clock::time_point deadline, ostra::StopToken stop = {});

// Looks the proxy up, connects to it and establishes the tunnel to
// host:port, all by `deadline`. The socket returned (non-blocking,
// close-on-exec) belongs to the caller. Errors: "proxyconnect tcp: <cause>"
// for the way to the proxy, the tunnel's own otherwise; "context canceled"
// when `stop` fired.
Result<int> OpenTunnel(const ProxyEndpoint& proxy, std::string_view host, std::string_view port,
                       std::chrono::steady_clock::time_point deadline, ostra::StopToken stop = {});

// Whether the socket `fd` is an IPv6 one (for handing a tunnel to Asio).
bool IsIPv6Socket(int fd);

}  // namespace ostra::http
