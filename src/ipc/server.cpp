#include "ipc/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "common/fs.h"
#include "common/text.h"
#include "ipc/conn.h"
#include "logger/logger.h"
#include "platform/accounts.h"
#include "platform/peer_credentials.h"

namespace ostra::ipc {

namespace {

// Removes whatever non-directory file is at `path`; errors are ignored.
void removeFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
}

std::optional<uid_t> parseUid(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v > 0xFFFFFFFEul) return std::nullopt;
  return static_cast<uid_t>(v);
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::system_clock::time_point fromNanos(int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

// A session in the table: what the handshake said, its connection and the
// lock that serialises writes on it.
struct Session {
  std::string UserSID;
  std::string UserName;
  int64_t SessionID = 0;
  int64_t ProcessID = 0;
  std::chrono::system_clock::time_point ConnectedAt;
  std::atomic<int64_t> LastPingAt{0};
  std::shared_ptr<Conn> conn;
  std::mutex mu;

  SessionInfo Info() const {
    return SessionInfo{UserSID, UserName, SessionID, ProcessID, ConnectedAt, fromNanos(LastPingAt.load())};
  }
};

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  ServerOptions opts;

  mutable std::shared_mutex sessionsMu;
  std::map<std::string, std::shared_ptr<Session>> sessions;

  std::mutex listenersMu;
  std::map<std::string, std::shared_ptr<Listener>> listeners;
  std::shared_ptr<Listener> discovery;  // also under listenersMu

  std::mutex handlerMu;
  CommandHandler cmdHandler;

  std::stop_source cancel;
  int wakeRead = -1;  // readable once Stop has run: wakes every accept at once
  int wakeWrite = -1;

  std::mutex threadsMu;
  std::vector<std::thread> listenerThreads;  // joined by Stop
  bool started = false;
  bool stopped = false;

  ~State() {
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
  }

  std::chrono::milliseconds silenceLimit() const { return opts.pingInterval * 2; }

  // Serialises the observer's calls, so a later table is never overtaken by
  // an earlier one. Taken before sessionsMu.
  std::mutex observerMu;

  // Tells the observer which users are connected now.
  void sessionsChanged() {
    if (!opts.onSessionsChanged) return;
    std::lock_guard order(observerMu);
    std::vector<std::string> names;
    {
      std::shared_lock lock(sessionsMu);
      for (const auto& [uid, s] : sessions) names.push_back(s->UserName);
    }
    opts.onSessionsChanged(std::move(names));
  }

  void startListenerThread(std::function<void()> body) {
    std::lock_guard lock(threadsMu);
    listenerThreads.emplace_back(std::move(body));
  }

  // Runs `task` on a thread of its own; false when no thread can be made.
  static bool spawn(std::function<void()> task) {
    try {
      std::thread(std::move(task)).detach();
      return true;
    } catch (const std::exception& e) {
      logger::Error("Cannot start IPC connection task: {}", e.what());
      return false;
    }
  }

  // The accept loop shared by the discovery socket and the user sockets.
  template <typename OnConn, typename OnError>
  void acceptLoop(Listener& listener, OnConn onConn, OnError onError) {
    auto token = cancel.get_token();
    while (!token.stop_requested()) {
      auto accepted = listener.Accept(opts.acceptWake, wakeRead);
      if (!accepted) {
        if (!token.stop_requested() && !listener.Closed()) onError(accepted.error());
        return;
      }
      if (!*accepted) continue;
      auto conn = std::make_shared<Conn>(**accepted);
      if (token.stop_requested()) {
        conn->Close();
        return;
      }
      auto self = shared_from_this();
      if (!spawn([self, conn, onConn] { onConn(self, conn); })) conn->Close();
    }
  }

  void runDiscoveryListener(std::shared_ptr<Listener> listener) {
    acceptLoop(
        *listener, [](const std::shared_ptr<State>& self, std::shared_ptr<Conn> c) { self->handleDiscovery(*c); },
        [](const Error& e) { logger::Error("Discovery socket accept error: {}", e); });
    listener->Close();
  }

  void runUserListener(std::string uid, std::shared_ptr<Listener> listener) {
    acceptLoop(
        *listener,
        [uid](const std::shared_ptr<State>& self, std::shared_ptr<Conn> c) { self->handleUserConnection(uid, c); },
        [&listener](const Error& e) { logger::Error("User socket {} accept error: {}", listener->Path(), e); });
    listener->Close();
  }

  void sendDiscoveryResponse(Conn& conn, bool success, const std::string& pipe, const std::string& error) {
    Message m = NewMessage(std::string(kTypeDiscoveryResponse), "", DiscoveryResponseJson(success, pipe, error));
    (void)WriteMessage(conn, m, After(opts.writeLimit));
  }

  void handleDiscovery(Conn& conn) {
    struct CloseOnExit {
      Conn& c;
      ~CloseOnExit() { c.Close(); }
    } closer{conn};

    ReadFailure why = ReadFailure::kNone;
    auto line = conn.ReadLine(After(opts.handshakeLimit), &why);
    if (!line) {
      if (why == ReadFailure::kClosed && line.error().message == "EOF") {
        // Connected and closed without a byte: someone checking that the
        // socket answers (--doctor does), not a helper that failed.
        logger::Debug("Discovery connection closed before its handshake");
        return;
      }
      logger::Error("Failed to read discovery handshake: {}", line.error());
      return;
    }
    auto msg = DecodeMessage(*line);
    if (!msg) {
      logger::Error("Failed to decode discovery message: {}", msg.error());
      return;
    }
    if (msg->Type != kTypeHandshake) {
      logger::Error("Expected handshake message, got: {}", msg->Type);
      return;
    }
    HandshakePayload hs;
    if (auto st = msg->ParsePayload(hs); !st) {
      logger::Error("Failed to parse handshake payload: {}", st.error());
      return;
    }
    logger::Info("Discovery request from user: {} (SID/UID: {}, Session: {}, PID: {})", hs.UserName, hs.UserSID,
                 hs.SessionID, hs.ProcessID);

    // Only root may ask for another user's socket.
    auto peer = platform::PeerCredentialsOf(conn.fd());
    if (!peer) {
      logger::Error("Cannot read the credentials of the discovery peer: {}", peer.error());
      sendDiscoveryResponse(conn, false, "", "Failed to verify peer credentials");
      return;
    }
    if (peer->Uid != 0 && hs.UserSID != std::to_string(peer->Uid)) {
      logger::Error("UID mismatch: discovery request for UID {} from a process of UID {}", hs.UserSID, peer->Uid);
      sendDiscoveryResponse(conn, false, "", "UID mismatch");
      return;
    }

    auto path = ensureUserSocketListener(hs.UserSID);
    if (!path) {
      logger::Error("Failed to create user socket for {}: {}", hs.UserSID, path.error());
      sendDiscoveryResponse(conn, false, "", "Failed to create user socket: " + path.error().message);
      return;
    }
    sendDiscoveryResponse(conn, true, *path, "");
    logger::Info("Directed user {} to socket: {}", hs.UserName, *path);
  }

  Result<std::string> ensureUserSocketListener(const std::string& uid) {
    std::lock_guard lock(listenersMu);
    if (uid.find('/') != std::string::npos) return Failf("invalid user SID {}: contains \"/\"", Quote(uid));
    if (cancel.stop_requested()) return Fail("IPC server is stopping");
    const std::string path = opts.socketPath(uid);
    if (listeners.count(uid) != 0) return path;

    if (auto st = MakeDirs(DirOf(path), 0755); !st) return FailWrap("failed to create socket directory", st.error());
    removeFile(path);
    auto listener = Listener::Listen(path);
    if (!listener) return FailWrap(fmt::format("failed to create socket {}", path), listener.error());

    if (auto owner = parseUid(uid); !owner) {
      logger::Warn("Cannot chown user socket {}: userSID {} is not a uid", path, Quote(uid));
    } else {
      int rc;
      do {
        // Never through a symbolic link someone put in place of the socket.
        rc = ::lchown(path.c_str(), *owner, static_cast<gid_t>(-1));
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) logger::Warn("Failed to chown user socket {} to uid {}: {}", path, *owner, ErrnoText(errno));
      if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) {
        logger::Warn("Failed to chmod user socket {} to 0600: {}", path, ErrnoText(errno));
      }
    }

    std::shared_ptr<Listener> shared(std::move(*listener));
    listeners[uid] = shared;
    auto self = shared_from_this();
    try {
      startListenerThread([self, uid, shared] { self->runUserListener(uid, shared); });
    } catch (const std::exception& e) {
      listeners.erase(uid);
      shared->Close();
      removeFile(path);
      return Failf("failed to start listener for {}: {}", path, e.what());
    }
    logger::Info("Created user socket: {} for UID: {}", path, uid);
    return path;
  }

  // Refuses a user-socket handshake: an ack with accepted false, then close.
  void refuse(Conn& conn, const std::string& reason) {
    HandshakeAckPayload ack;
    ack.Accepted = false;
    ack.ServiceName = std::string(kServiceName);
    ack.Version = std::string(kVersion);
    ack.ErrorMessage = reason;
    ack.PingInterval = std::chrono::duration_cast<std::chrono::seconds>(opts.pingInterval).count();
    (void)WriteMessage(conn, NewMessage(std::string(kTypeHandshakeAck), "", ack), After(opts.writeLimit));
  }

  void handleUserConnection(const std::string& uid, const std::shared_ptr<Conn>& conn) {
    struct CloseOnExit {
      Conn& c;
      ~CloseOnExit() { c.Close(); }
    } closer{*conn};

    auto line = conn->ReadLine(After(opts.handshakeLimit));
    if (!line) {
      logger::Error("Failed to read user handshake: {}", line.error());
      return;
    }
    auto msg = DecodeMessage(*line);
    if (!msg) {
      logger::Error("Failed to decode user handshake: {}", msg.error());
      return;
    }
    if (msg->Type != kTypeHandshake) {
      logger::Error("Expected handshake, got: {}", msg->Type);
      return;
    }
    HandshakePayload hs;
    if (auto st = msg->ParsePayload(hs); !st) {
      logger::Error("Failed to parse user handshake: {}", st.error());
      return;
    }
    if (hs.UserSID != uid) {
      logger::Error("UID mismatch: expected {}, got {}", uid, hs.UserSID);
      refuse(*conn, "UID mismatch");
      return;
    }
    // The socket belongs to its user (root keeps a socket it could not give
    // away); the kernel says who is connected.
    const uid_t owner = parseUid(uid).value_or(0);
    auto peer = platform::PeerCredentialsOf(conn->fd());
    if (!peer || peer->Uid != owner) {
      if (peer) {
        logger::Error("UID mismatch: socket of UID {} dialled by a process of UID {}", uid, peer->Uid);
      } else {
        logger::Error("Cannot read the credentials of the peer on the socket of UID {}: {}", uid, peer.error());
      }
      refuse(*conn, "UID mismatch");
      return;
    }
    auto account = parseUid(uid) ? platform::AccountForUid(owner) : Fail("not a uid");
    if (!account || account->Name != hs.UserName) {
      logger::Error("User name mismatch for UID {}: expected {}, got {}", uid,
                    account ? account->Name : std::string("(unknown user)"), hs.UserName);
      refuse(*conn, "user name mismatch");
      return;
    }

    auto session = std::make_shared<Session>();
    session->UserSID = hs.UserSID;
    session->UserName = hs.UserName;
    session->SessionID = hs.SessionID;
    session->ProcessID = hs.ProcessID;
    session->ConnectedAt = std::chrono::system_clock::now();
    session->LastPingAt.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(session->ConnectedAt.time_since_epoch()).count());
    session->conn = conn;

    // The session's write lock is held from the moment it is listed until its
    // ack is written, so a command sent to it at once follows the ack instead
    // of overtaking it (the helper would take the command for a bad ack).
    std::unique_lock ackWrite(session->mu);
    std::shared_ptr<Session> old;
    {
      std::unique_lock lock(sessionsMu);
      if (cancel.stop_requested()) return;
      auto it = sessions.find(uid);
      if (it != sessions.end()) old = it->second;
      sessions[uid] = session;
    }
    if (old) {
      logger::Info("Replacing existing session for {} (old session: {}, new: {})", hs.UserName, old->SessionID,
                   hs.SessionID);
      old->conn->Close();
    }
    logger::Info("User session connected: {} (UID: {}, Session: {})", hs.UserName, hs.UserSID, hs.SessionID);

    HandshakeAckPayload ack;
    ack.Accepted = true;
    ack.ServiceName = std::string(kServiceName);
    ack.Version = std::string(kVersion);
    ack.PingInterval = std::chrono::duration_cast<std::chrono::seconds>(opts.pingInterval).count();
    ack.CommandBuffer = 0;
    (void)WriteMessage(*conn, NewMessage(std::string(kTypeHandshakeAck), "", ack), After(opts.writeLimit));
    ackWrite.unlock();
    sessionsChanged();

    handleSessionMessages(*session);

    {
      std::unique_lock lock(sessionsMu);
      auto it = sessions.find(uid);
      if (it != sessions.end() && it->second == session) sessions.erase(it);
    }
    logger::Info("User session disconnected: {}", hs.UserName);
    sessionsChanged();
  }

  void handleSessionMessages(Session& s) {
    auto token = cancel.get_token();
    for (;;) {
      if (token.stop_requested()) return;
      ReadFailure why = ReadFailure::kNone;
      auto line = s.conn->ReadLine(After(silenceLimit()), &why);
      if (!line) {
        if (why == ReadFailure::kTimeout) {
          logger::Warn("Session {} ping timeout", s.UserName);
        } else if (why == ReadFailure::kTooLong) {
          logger::Warn("Session {} read error: {}", s.UserName, line.error());
        } else {
          logger::Debug("Session {} read error: {}", s.UserName, line.error());
        }
        return;
      }
      auto msg = DecodeMessage(*line);
      if (!msg) {
        logger::Error("Failed to decode message from {}: {}", s.UserName, msg.error());
        continue;
      }
      if (msg->Type == kTypePing) {
        s.LastPingAt.store(nowNanos());
        std::lock_guard wl(s.mu);
        (void)WriteMessage(*s.conn, NewMessage(std::string(kTypePong)), After(opts.writeLimit));
      } else if (msg->Type == kTypeResponse) {
        ResponsePayload r;
        if (auto st = msg->ParsePayload(r); !st) {
          logger::Error("Failed to parse response from {}: {}", s.UserName, st.error());
          continue;
        }
        CommandHandler handler;
        {
          std::lock_guard hl(handlerMu);
          handler = cmdHandler;
        }
        if (handler) handler(s.UserSID, msg->ID, r);
      } else {
        logger::Warn("Unknown message type from {}: {}", s.UserName, msg->Type);
      }
    }
  }

  Status sendCommand(const std::string& uid, const std::string& commandID, const CommandPayload& payload) {
    std::shared_ptr<Session> s;
    {
      std::shared_lock lock(sessionsMu);
      auto it = sessions.find(uid);
      if (it != sessions.end()) s = it->second;
    }
    if (!s) return Failf("no session found for UID: {}", uid);
    Message m = NewMessage(std::string(kTypeCommand), commandID, payload);
    auto bytes = m.Encode();
    if (!bytes) return FailWrap("failed to encode command", bytes.error());
    std::lock_guard wl(s->mu);
    if (auto st = s->conn->WriteAll(*bytes, After(opts.writeLimit)); !st) {
      // Part of a line may have gone out: the stream is no longer framed, so
      // the session ends and the helper reconnects.
      s->conn->Close();
      return FailWrap("failed to send command", st.error());
    }
    return Ok();
  }
};

std::string extractUsername(const std::string& name) {
  auto at = name.find('@');
  if (at != std::string::npos && at > 0) return name.substr(0, at);
  auto bs = name.rfind('\\');
  if (bs != std::string::npos) return name.substr(bs + 1);
  return name;
}

std::optional<size_t> SelectSessionForUser(const std::vector<std::string>& sessionUserNames,
                                           const std::string& userName) {
  const std::string target = ToLower(extractUsername(userName));
  const std::string wanted = ToLower(userName);
  std::optional<size_t> partial;
  for (size_t i = 0; i < sessionUserNames.size(); ++i) {
    const std::string candidate = ToLower(extractUsername(sessionUserNames[i]));
    if (ToLower(sessionUserNames[i]) == wanted || candidate == target) return i;
    if (!partial && (Contains(candidate, target) || Contains(target, candidate))) partial = i;
  }
  // A user's own session always wins over a name that merely contains it.
  return partial;
}

Server::Server(CommandHandler handler, ServerOptions options) : s_(std::make_shared<State>()) {
  s_->opts = std::move(options);
  s_->cmdHandler = std::move(handler);
  int fds[2];
  if (::pipe(fds) == 0) {
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    s_->wakeRead = fds[0];
    s_->wakeWrite = fds[1];
  }
}

Server::~Server() { Stop(); }

std::shared_ptr<Server> NewServer(CommandHandler handler) { return std::make_shared<Server>(std::move(handler)); }

void Server::SetCommandHandler(CommandHandler handler) {
  std::lock_guard lock(s_->handlerMu);
  s_->cmdHandler = std::move(handler);
}

Status Server::Start() {
  logger::Info("IPC Server starting (macOS / Unix domain sockets)...");
  const std::string& path = s_->opts.discoveryPath;
  const std::string dir = DirOf(path);
  if (auto st = MakeDirs(dir, 0755); !st)
    return FailWrap(fmt::format("failed to create socket directory {}", dir), st.error());
  removeFile(path);
  {
    std::lock_guard lock(s_->threadsMu);
    s_->started = true;
  }
  auto listener = Listener::Listen(path);
  if (!listener) {
    logger::Error("Failed to create discovery socket: {}", listener.error());
  } else {
    (void)::fchmodat(AT_FDCWD, path.c_str(), 0777, AT_SYMLINK_NOFOLLOW);
    std::shared_ptr<Listener> shared(std::move(*listener));
    {
      std::lock_guard lock(s_->listenersMu);
      s_->discovery = shared;
    }
    auto self = s_;
    try {
      s_->startListenerThread([self, shared] { self->runDiscoveryListener(shared); });
    } catch (const std::exception& e) {
      logger::Error("Failed to create discovery socket: {}", e.what());
    }
  }
  logger::Info("IPC Server started, listening on discovery socket: {}", path);
  return Ok();
}

void Server::Stop() {
  {
    std::lock_guard lock(s_->threadsMu);
    if (!s_->started || s_->stopped) return;
    s_->stopped = true;
  }
  logger::Info("IPC Server stopping...");
  s_->cancel.request_stop();
  if (s_->wakeWrite >= 0) {
    char b = 1;
    (void)!::write(s_->wakeWrite, &b, 1);
  }
  {
    std::lock_guard lock(s_->listenersMu);
    for (auto& [uid, listener] : s_->listeners) {
      listener->Close();
      removeFile(s_->opts.socketPath(uid));
    }
    s_->listeners.clear();
    if (s_->discovery) s_->discovery->Close();
  }
  removeFile(s_->opts.discoveryPath);
  {
    std::unique_lock lock(s_->sessionsMu);
    for (auto& [uid, session] : s_->sessions) session->conn->Close();
    s_->sessions.clear();
  }
  s_->sessionsChanged();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s_->threadsMu);
    threads.swap(s_->listenerThreads);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  logger::Info("IPC Server stopped");
}

Status Server::SendCommand(const std::string& uid, const std::string& commandID, const CommandPayload& payload) {
  return s_->sendCommand(uid, commandID, payload);
}

Status Server::SendCommandToUser(const std::string& userName, const std::string& commandID,
                                 const CommandPayload& payload) {
  std::shared_ptr<Session> chosen;
  {
    std::shared_lock lock(s_->sessionsMu);
    std::vector<std::shared_ptr<Session>> all;
    std::vector<std::string> names;
    for (const auto& [uid, s] : s_->sessions) {
      all.push_back(s);
      names.push_back(s->UserName);
    }
    if (auto i = SelectSessionForUser(names, userName)) chosen = all[*i];
  }
  if (!chosen) return Failf("no session found for user: {}", userName);
  logger::Info("Found session for user {}: {} (UID: {})", userName, chosen->UserName, chosen->UserSID);
  return s_->sendCommand(chosen->UserSID, commandID, payload);
}

std::optional<SessionInfo> Server::GetFirstConnectedSession() const {
  std::shared_lock lock(s_->sessionsMu);
  if (s_->sessions.empty()) return std::nullopt;
  return s_->sessions.begin()->second->Info();
}

std::vector<SessionInfo> Server::Sessions() const {
  std::shared_lock lock(s_->sessionsMu);
  std::vector<SessionInfo> out;
  for (const auto& [uid, s] : s_->sessions) out.push_back(s->Info());
  return out;
}

}  // namespace ostra::ipc
