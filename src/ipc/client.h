#pragma once

// The helper's end of the user-session channel: discovery of its own socket,
// handshake, pings, concurrent command handling, and reconnection until closed.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "ipc/protocol.h"

namespace ostra::ipc {

struct ClientOptions {
  std::string discovery_path = DiscoverySocketPath();
  int discovery_attempts = 5;
  std::chrono::milliseconds discovery_spacing = std::chrono::seconds(2);
  // Time allowed for each write and for reading the discovery answer and the ack.
  std::chrono::milliseconds io_limit = std::chrono::seconds(10);
  // Used until an accepted handshake announces another interval.
  std::chrono::milliseconds ping_interval = std::chrono::seconds(30);
  // The identity sent in the handshake; the process's own user when unset.
  std::optional<std::string> user_sid;
  std::optional<std::string> user_name;
  // Who must be listening on the discovery socket and the user socket (the
  // kernel's peer credentials): nothing is sent to a socket that another
  // account has put in the service's place.
  uid_t server_uid = 0;
  // Paces the discovery retries, the pings and the pause between reconnection
  // attempts; a Close ends any of those waits at once.
  ClockPtr clock = SystemClock();
};

// The error that ReconnectLoop and Start return once the client is closed.
inline constexpr std::string_view kCancelledText = "context canceled";

class Client {
 public:
  struct State;
  explicit Client(std::shared_ptr<State> state) : s_(std::move(state)) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Discovery, connection to the user socket, handshake and ack.
  Status Connect();
  // Runs the ping task and the message loop until the link ends.
  Status Start();
  // Cancels every loop and closes the connection; callable from any thread.
  Status Close();
  // Connects, runs and reconnects (pausing `retryDelay` after a failure)
  // until Close, which also cuts a pause short; returns the cancellation
  // error.
  Status ReconnectLoop(std::chrono::milliseconds retryDelay);

  bool Connected() const;
  std::chrono::milliseconds PingInterval() const;
  const std::string& UserSID() const;
  const std::string& UserName() const;
  int64_t SessionID() const;

 private:
  std::shared_ptr<State> s_;
};

Result<std::unique_ptr<Client>> NewClient(ClientCommandHandler handler, ClientOptions options = ClientOptions());

}  // namespace ostra::ipc
