#pragma once

// The URL rules of the WebSocket session: how the stream address is derived
// from the configured base URL, and how a ws/wss address is taken apart for
// dialing. Pure functions, no network code.

#include <string>
#include <string_view>

#include "common/error.h"

namespace ostra::client {

// `base` (or `endpoint` when `base` is empty) with a leading "https" turned
// into "wss", else a leading "http" into "ws" (bare, case-sensitive prefix),
// followed by "/api/device-agent/stream".
std::string BuildWebSocketURL(std::string_view base, std::string_view endpoint);

struct WsURL {
  bool tls = false;
  std::string host;         // for DNS / SNI / certificate check (no brackets)
  std::string port;         // numeric
  std::string host_header;  // authority as written in the URL
  std::string target;       // path plus query
};

// Takes a ws:// or wss:// address apart. Errors: "malformed ws or wss URL",
// "invalid control character or space in URL", "missing address",
// "invalid port \"...\"".
Result<WsURL> ParseWsURL(std::string_view url);

// True for a host that never leaves the machine: "localhost", 127.0.0.0/8, ::1.
bool IsLoopbackHost(std::string_view host);

// Credentials travel only over TLS, unless the peer is on this machine (local
// testing, the simulator). Fails for an "http://" or "ws://" URL whose host is
// not a loopback host; every other URL passes (its own parser judges it).
Status CheckCredentialTransport(std::string_view url);

// Header values end up on the wire verbatim; a CR, LF or NUL would split the request.
bool ValidHeaderValue(std::string_view value);

}  // namespace ostra::client
