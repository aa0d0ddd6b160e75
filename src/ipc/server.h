#pragma once

// The service's end of the user-session channel: the discovery socket every
// helper dials first, one socket per user (usable only by that user), and the
// table of connected helper sessions.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "ipc/protocol.h"
#include "logger/logger.h"

namespace ostra::ipc {

// The owner of /dev/console: the user logged in at the screen (macOS gives
// the console device to that user); none when it is root or unreadable.
std::optional<uid_t> ConsoleUid();

struct ServerOptions {
  std::string discovery_path = DiscoverySocketPath();
  std::function<std::string(const std::string&)> socket_path = SocketPath;
  // Time allowed for the first line (the handshake) on either socket.
  std::chrono::milliseconds handshake_limit = std::chrono::seconds(10);
  // Announced to helpers; a session silent for twice this long is dropped.
  std::chrono::milliseconds ping_interval = std::chrono::seconds(30);
  // Time allowed for writing one message.
  std::chrono::milliseconds write_limit = std::chrono::seconds(10);

  // Connections whose handshake has not been accepted yet, in total and per
  // UID of the connecting process; one beyond either bound is closed at once.
  size_t max_pending = 64;
  size_t max_pending_per_uid = 8;
  // Longest handshake line read from such a connection.
  size_t handshake_line_limit = kMaxHandshakeLineBytes;
  // Longest line read from an authenticated session.
  size_t session_line_limit = kMaxSessionLineBytes;
  // Pause after a failed accept (out of descriptors or memory) before the
  // next one; the listener itself never gives up before Stop.
  std::chrono::milliseconds accept_retry_pause = std::chrono::milliseconds(200);
  // A connection not yet authenticated that has sent fewer than
  // `idle_min_bytes` after `idle_limit` is closed (a helper sends its whole
  // handshake at once), so slow connections cannot hold the door.
  std::chrono::milliseconds idle_limit = std::chrono::milliseconds(1500);
  size_t idle_min_bytes = 32;
  // Connections one UID (other than root) may open: a burst, then this many
  // a second.
  double connect_burst = 24;
  double connects_per_second = 4;
  // Lines of a session in a row that cannot be used (undecodable, of an
  // unknown type, with a bad payload, answering no command) before the
  // session is closed.
  size_t max_unusable_lines = 64;
  // Refusals of one kind from one UID within this span are logged once and
  // then summarised.
  std::chrono::milliseconds refusal_summary_interval = std::chrono::minutes(1);

  // Called with the user names of every connected session (order
  // unspecified) whenever a session joins or leaves, one call at a time and
  // outside the table's lock; must return quickly. May be empty.
  std::function<void(std::vector<std::string>)> on_sessions_changed;
  // The UID of the user at the console, whose helper is preferred when a
  // relay names no user; none when nobody (or root) is at the console.
  std::function<std::optional<uid_t>()> console_uid = ConsoleUid;
  // Stamps each session's connection and last ping.
  ClockPtr clock = SystemClock();
};

// One connected helper, as callers see it (no connection).
struct SessionInfo {
  std::string UserSID;
  std::string UserName;
  int64_t SessionID = 0;
  int64_t ProcessID = 0;
  std::chrono::system_clock::time_point ConnectedAt;
  std::chrono::system_clock::time_point LastPingAt;
};

// The bare account name: the part before the first "@" when one follows the
// first character; else the part after the last backslash; else the name.
std::string extractUsername(const std::string& name);

// Which of the sessions' user names `userName` addresses: its index, or none.
// A session matches only its own account: the bare account names (after
// removing a "DOMAIN\\" prefix or an "@domain" suffix) are equal ignoring
// case. A name that contains another, or is contained in it, never matches.
std::optional<size_t> SelectSessionForUser(const std::vector<std::string>& sessionUserNames,
                                           const std::string& userName);

class Server {
 public:
  explicit Server(CommandHandler handler = nullptr, ServerOptions options = ServerOptions());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set once, before Start.
  void SetCommandHandler(CommandHandler handler);

  // Prepares the socket directory and starts the discovery listener; returns
  // at once. Fails only when the directory cannot be prepared.
  Status Start();

  // Closes every socket, removes the socket files and waits for the listener
  // threads. Connection threads end on their closed connections.
  void Stop();

  Status SendCommand(const std::string& uid, const std::string& commandID, const CommandPayload& payload);
  Status SendCommandToUser(const std::string& userName, const std::string& commandID, const CommandPayload& payload);

  // The UID key of the session SendCommandToUser would send to for
  // `userName`; "no session found for user: %s" when none matches.
  Result<std::string> SessionForUser(const std::string& userName) const;
  // One connected session: the console user's when that user has one.
  std::optional<SessionInfo> GetFirstConnectedSession() const;

  // Every connected session (order unspecified).
  std::vector<SessionInfo> Sessions() const;

  // Connections whose handshake has not been accepted (yet).
  size_t PendingConnections() const;

  // A line a local peer of `uid` caused elsewhere (the relay's view of its
  // answers): logged a few times a minute per UID and kind, then summarised,
  // with the server's own notes and on their timer.
  void NotePeer(uid_t uid, std::string_view kind, logger::LogLevel level, std::string_view line);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

std::shared_ptr<Server> NewServer(CommandHandler handler = nullptr);

}  // namespace ostra::ipc
