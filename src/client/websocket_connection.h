#pragma once

// One WebSocket connection and the dialer that opens them, as the session
// sees them. The production implementation (websocket_connection.cpp) is the
// only code that includes Boost.Beast; tests give the session an in-memory one.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/stop_token.h"
#include "http/proxy.h"

namespace ostra::client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // The next data message (text or binary alike); an error when the read
  // fails (its text is the cause, e.g. "websocket: close 1000 (normal)").
  // nullopt when `stop` fired first.
  virtual std::optional<Result<std::string>> Read(ostra::StopToken stop) = 0;
  // Queues `text` to be written as one text frame. Frames are written whole,
  // one at a time, in the order they were queued; `done` gets the outcome of
  // this frame's write (on the connection's I/O thread, or at once).
  virtual void AsyncWrite(std::string text, std::function<void(Status)> done) = 0;
  // Closes the network connection without a close handshake. A second call
  // fails with "use of closed network connection". Ends the wake-up timer.
  virtual Status CloseNetwork() = 0;

  // The connection's one wake-up timer: `fn` runs once on the connection's
  // I/O thread after `delay` (of the session's clock), unless a later call
  // replaced it or the connection was closed first. Work that the I/O thread
  // wakes for anyway (a frame read, a write finished) re-arms it for free, so
  // a heartbeat driven from here costs that thread's wake-ups alone.
  virtual void ScheduleWake(Clock::Duration delay, std::function<void()> fn) = 0;
  // Frames for which `consume` returns true are taken on the I/O thread as
  // they arrive and never reach Read. Set before the first Read.
  virtual void SetFrameFilter(std::function<bool(const std::string&)> consume) = 0;
};

using WsConnectionPtr = std::shared_ptr<WsConnection>;

class WsDialer {
 public:
  virtual ~WsDialer() = default;
  // Opens a connection to the ws:// or wss:// `url` with the given handshake
  // headers. Errors carry the whole text: "websocket dial failed: <cause>" or
  // "websocket dial failed with status <code>: websocket: bad handshake".
  // `ctx` aborts a dial in progress ("websocket dial failed: context canceled").
  virtual Result<WsConnectionPtr> Dial(const std::string& url, const HeaderList& headers, ostra::StopToken ctx) = 0;
};

using WsDialerPtr = std::shared_ptr<WsDialer>;

struct BeastDialerOptions {
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  std::size_t max_message_bytes = std::size_t{64} << 20;
  // A frame write that has not finished after this long closes the network
  // connection. Zero = no limit.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // A cloud that vanishes without a FIN or RST: TCP keep-alive probes start
  // after `keepalive_idle` without traffic and go every `keepalive_interval`;
  // `keepalive_probes` unanswered ones end the connection, and so does data
  // that stays unacknowledged for `unacked_limit`.
  std::chrono::seconds keepalive_idle{20};
  std::chrono::seconds keepalive_interval{10};
  int keepalive_probes = 3;
  std::chrono::milliseconds unacked_limit{50000};
  // The proxy to dial through (http/proxy.h); unset = direct. A proxied dial
  // opens a CONNECT tunnel first (within the handshake time-out), then TLS
  // and the WebSocket handshake inside it, end to end with the cloud.
  http::ProxySetting proxy{};
};

// Connections over Boost.Beast and OpenSSL (system trust store, SSL_CERT_FILE,
// SNI, host-name check), all driven by one I/O thread that the dialer owns.
// Connections must be released before the dialer.
WsDialerPtr NewBeastDialer(BeastDialerOptions options);

}  // namespace ostra::client
