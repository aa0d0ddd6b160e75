#pragma once

// The WebSocket session with the cloud: dial with the device credentials, read
// frames, run one task per command, heartbeat, reconnect with back-off, retry
// responses. The session is websocket_session.cpp; the network code (Boost.Beast)
// is websocket_connection.cpp, the URL rules websocket_url.cpp.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/outbox.h"
#include "common/error.h"
#include "common/json.h"
#include "common/stop_token.h"
#include "common/task_runner.h"
#include "config/config.h"
#include "protocol/protocol.h"

namespace ostra::client {

// The wire records the session carries.
using protocol::Command;
using protocol::CommandResponse;

// Handles one command and returns its answer; may block for as long as the
// command runs. The session completes the answer (protocol::CompleteResponse):
// the handler leaves the correlation id, type and time stamp empty. A handler
// that throws gets an ERROR response with the exception's text.
using CommandHandler = std::function<CommandResponse(const Command&)>;

// Timing knobs. The defaults are the production values; tests shorten them.
struct WebSocketOptions {
  std::chrono::milliseconds ping_interval{std::chrono::seconds(10)};
  int response_attempts = 4;
  std::chrono::milliseconds response_retry_delay{std::chrono::seconds(2)};
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds backoff_cap{std::chrono::seconds(60)};
  // Base reconnection delay; unset = cloud_service.retry_delay seconds when
  // > 0, else 5 s (read at each reconnect).
  std::optional<std::chrono::milliseconds> base_delay;
  // Largest incoming message accepted; a larger one fails the read.
  std::size_t max_message_bytes = std::size_t{64} << 20;
  // A frame write that has not finished after this long closes the network
  // connection (the reader then fails and the session reconnects). Zero = none.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
  // Liveness: once the cloud has answered a PING with a PONG, a PING that
  // gets no PONG within this bound ends the connection ("the cloud stopped
  // answering"), and every frame the session writes (answers, PINGs, agent
  // messages) must be written within it, counted from when it was queued.
  // The link counts as unresponsive from half the bound on. Zero = off.
  std::chrono::milliseconds answer_timeout{std::chrono::seconds(10)};
  // Where answers wait until the cloud has shown it read them (null: an
  // outbox in memory only). Kept answers in it go out first, oldest first.
  std::shared_ptr<Outbox> outbox;
  // Commands handled at the same time. Long-running ones (scripts, computer
  // use) have a bound of their own, so quick commands never wait behind them.
  std::size_t max_running_commands = 64;
  std::size_t max_running_long_commands = 16;
  // Quick commands run on few tasks: a further task starts only while fewer
  // than `eager_quick_tasks` run, or once every running one has been on its
  // command for `quick_busy_bound` (real time); until then a command waits for
  // the first task that frees. A command that waits while all running ones
  // exceed the bound gets a task of its own, so a slow quick command holds up
  // the ones behind it for about the bound at most.
  std::size_t eager_quick_tasks = 2;
  std::chrono::microseconds quick_busy_bound{2000};
  // A command beyond its bound waits for a slot of its kind, in the order the
  // commands arrived, while the reader goes on reading (PONGs keep coming).
  // Up to this many wait (and this many bytes of frames in all); when that is
  // full too, the reader stops reading for up to `hold_back` (at most a
  // quarter of answer_timeout) until a place frees, and a flood that outlasts
  // it is answered at once with an ERROR response ("agent busy: ...") until
  // places free again. Long-running commands past their room are answered so
  // at once (holding the reader back for them would hold up quick commands).
  std::size_t max_waiting_commands = 4096;
  std::size_t max_waiting_long_commands = 256;
  std::size_t max_waiting_bytes = std::size_t{64} << 20;
  std::chrono::milliseconds hold_back{std::chrono::seconds(2)};
  // Whether a command's action is long-running (the executor's command table
  // answers; the service passes executor::IsLongRunningCommand). Null: none is.
  std::function<bool(std::string_view action)> is_long_running;
  // Called on the session loop for every command refused by a bound above,
  // with the ERROR response it is answered with, before that answer is
  // written; the service audits the command here. Must return quickly.
  std::function<void(const Command&, const CommandResponse&)> on_refused;
  // Observers of the session's life (the service keeps its state record with
  // them). Each is called on one of the session's threads, must return
  // quickly and must not call into the client; any may be empty.
  struct Events {
    std::function<void()> connected;  // a dial succeeded (the first or after a drop)
    // The link is down (`why`: the last failure); reconnection attempt
    // `attempt` (1-based) is due at `next`.
    std::function<void(int attempt, std::chrono::system_clock::time_point next, const std::string& why)> reconnecting;
    std::function<void()> ping_sent;  // a PING frame was written
    std::function<void()> pong;       // the cloud answered a PING
    // The connection stopped answering PINGs (true) or answers again (false).
    std::function<void(bool unresponsive)> unresponsive;
    // The number of answers waiting in the outbox changed.
    std::function<void(std::size_t waiting)> outbox;
  };
  Events events;
};

class WebSocketClient {
 public:
  virtual ~WebSocketClient() = default;

  // Dials the stream endpoint and stores the connection. `ctx` cancels the dial.
  virtual Status Connect(ostra::StopToken ctx) = 0;
  // Runs the session loop on the caller's thread until `ctx` is cancelled;
  // returns Error("context canceled") then. Fails with "websocket not
  // connected" when Connect has not succeeded.
  virtual Status Start(ostra::StopToken ctx, CommandHandler handler) = 0;
  // Sends an agent message {"data","timestamp","type"} once, from any thread.
  virtual Status SendMessage(std::string_view type, const OrderedJson& data) = 0;
  // Sends one RESPONSE frame once, without retry.
  virtual Status SendResponse(const CommandResponse& response) = 0;
  // Ends the reader and closes the network connection (no close handshake).
  // Safe to call from any thread, also while Start runs.
  virtual Status Close() = 0;

  // The stream URL derived from the configuration (exposed for tests).
  virtual std::string BuildWebSocketURL() const = 0;
};

using WebSocketClientPtr = std::shared_ptr<WebSocketClient>;

// Never fails; copies device id, secret, tenant and base URL from `config`.
// `tasks` runs one task per incoming frame and must outlive the client; the
// one-argument form is the production set (production timing, the
// process-wide runner).
WebSocketClientPtr NewWebSocketClient(config::ConfigPtr config);
WebSocketClientPtr NewWebSocketClient(config::ConfigPtr config, WebSocketOptions options, TaskRunner& tasks);

// The error text Start returns when its stop token is cancelled.
inline constexpr std::string_view kContextCanceled = "context canceled";

// The wait before reconnection attempt `attempt` (1-based): base for the first,
// then base * 2^(n-1) capped at `cap` (the first wait is the base even above the cap).
std::chrono::milliseconds ReconnectDelay(std::chrono::milliseconds base, int attempt,
                                         std::chrono::milliseconds cap = std::chrono::seconds(60));

}  // namespace ostra::client
