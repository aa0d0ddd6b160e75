#include "ipc/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/fs.h"
#include "common/scope_guard.h"
#include "common/stop_token.h"
#include "common/text.h"
#include "ipc/admission.h"
#include "ipc/conn.h"
#include "logger/logger.h"
#include "platform/accounts.h"
#include "platform/peer_credentials.h"

namespace ostra::ipc {

namespace {

// Removes whatever non-directory file is at `path`; errors are ignored.
void removeFile(const std::string& path) {
  // lstat looks at the link itself, so a symbolic link is removed and its target left alone.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
}

std::optional<uid_t> parseUid(const std::string& text) { return ParseUidText(text); }

std::unexpected<Error> PathFail(std::string_view op, const std::string& path, int err) {
  return std::unexpected(PathError(op, path, err));
}

// Makes the directory `dir` (found as `found`) one of `self`, mode 0755, with
// nothing in it but directories of `self`: through a descriptor opened
// without following a link, entries removed relative to it.
Status takeOverDir(const std::string& dir, const struct stat& found, uid_t self) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathFail("open", dir, errno);
  ScopeGuard closeFd([fd] { ::close(fd); });
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return PathFail("fstat", dir, errno);
  if (opened.st_dev != found.st_dev || opened.st_ino != found.st_ino) return Failf("{} changed while looked at", dir);
  if (::fchown(fd, self, static_cast<gid_t>(-1)) != 0) return PathFail("chown", dir, errno);
  if (::fchmod(fd, 0755) != 0) return PathFail("chmod", dir, errno);
  const int listFd = ::dup(fd);
  if (listFd < 0) return PathFail("dup", dir, errno);
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    ::close(listFd);
    return PathFail("opendir", dir, errno);
  }
  ScopeGuard closeDir([d] { ::closedir(d); });
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) return Failf("{} holds a directory {} of UID {}", dir, name, st.st_uid);
    if (::unlinkat(fd, e->d_name, 0) != 0) return PathFail("unlink", dir + "/" + std::string(name), errno);
  }
  return Ok();
}

// Makes `dir` a directory of this process's user that nobody else may
// write to, or says why it cannot. Nothing is followed through a link: what
// is found there is looked at with lstat, changed through a descriptor opened
// without following links, and anything that is not such a directory (a
// link, a file, a directory of another user) is moved aside and replaced.
Status prepareSocketDir(const std::string& dir) {
  const uid_t self = ::geteuid();
  if (auto st = MakeDirs(DirOf(dir), 0755); !st) return std::unexpected(st.error());
  for (int round = 0; round < 3; ++round) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) return PathFail("lstat", dir, errno);
      if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return PathFail("mkdir", dir, errno);
      continue;  // looked at again: someone may have been quicker
    }
    if (S_ISDIR(st.st_mode) && st.st_uid == self) {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return PathFail("open", dir, errno);
      ScopeGuard closeFd([fd] { ::close(fd); });
      struct stat opened {};
      if (::fstat(fd, &opened) != 0) return PathFail("fstat", dir, errno);
      if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || opened.st_uid != self) continue;
      if ((opened.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (opened.st_mode & 07777) != 0755) {
        if (::fchmod(fd, 0755) != 0) return PathFail("chmod", dir, errno);
        logger::Warn("IPC socket directory {} had mode {:04o}: set to 0755", dir, opened.st_mode & 07777);
      }
      return Ok();
    }
    // Not ours: out of the way, and a fresh directory in its place.
    const std::string aside = fmt::format("{}.untrusted-{}-{}", dir, ::getpid(), round);
    if (::rename(dir.c_str(), aside.c_str()) != 0) {
      // A mount point cannot be moved: a directory is taken over in place
      // (through a descriptor), and emptied of what its owner put there.
      if ((errno != EBUSY && errno != EXDEV) || !S_ISDIR(st.st_mode)) return PathFail("rename", dir, errno);
      if (auto taken = takeOverDir(dir, st, self); !taken) return taken;
      logger::Warn("IPC socket directory {} was a directory of UID {} (mode {:04o}): taken over and emptied", dir,
                   st.st_uid, st.st_mode & 07777);
      return Ok();
    }
    logger::Warn("IPC socket directory {} was a {} of UID {} (mode {:04o}): moved aside to {}", dir,
                 S_ISDIR(st.st_mode)   ? "directory"
                 : S_ISLNK(st.st_mode) ? "symbolic link"
                                       : "file",
                 st.st_uid, st.st_mode & 07777, aside);
  }
  return Failf("{} keeps changing under the service", dir);
}

int64_t toNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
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
  std::atomic<int64_t> owed{0};  // commands written that have not been answered

  SessionInfo Info() const {
    return SessionInfo{UserSID, UserName, SessionID, ProcessID, ConnectedAt, fromNanos(LastPingAt.load())};
  }
};

// An accept waits this long: without end (the stop pipe ends it).
constexpr std::chrono::milliseconds kNoTimeout{-1};

// A line this long is followed by giving freed memory back to the system.
constexpr size_t kLargeLineBytes = 256 * 1024;

void releaseFreeMemory() {
#ifdef __GLIBC__
  // glibc keeps freed memory of the main arena; the buffers of a large line
  // would otherwise stay resident.
  (void)malloc_trim(0);
#endif
}

// How the refusals of a socket's handshakes are logged.
struct HandshakeTexts {
  std::string_view socket;  // names the socket in a refusal summary
  std::string_view unreadable;
  std::string_view undecodable;
  std::string_view wrongType;
  std::string_view badPayload;
  std::string_view closedEarly;  // closed before a byte: a check that the socket answers
};
constexpr HandshakeTexts kDiscoveryTexts{"discovery",
                                         "Failed to read discovery handshake",
                                         "Failed to decode discovery message",
                                         "Expected handshake message, got",
                                         "Failed to parse handshake payload",
                                         "Discovery connection closed before its handshake"};
constexpr HandshakeTexts kUserTexts{"user socket",
                                    "Failed to read user handshake",
                                    "Failed to decode user handshake",
                                    "Expected handshake, got",
                                    "Failed to parse user handshake",
                                    "User socket connection closed before its handshake"};

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  ServerOptions opts;

  mutable std::shared_mutex sessionsMu;
  // Keyed by UID text, with at most one session per user; a newer one takes the older one's place.
  std::map<std::string, std::shared_ptr<Session>> sessions;

  std::mutex listenersMu;
  std::map<std::string, std::shared_ptr<Listener>> listeners;
  std::shared_ptr<Listener> discovery;  // also under listenersMu

  std::mutex handlerMu;
  CommandHandler cmdHandler;

  std::shared_ptr<AdmissionGate> gate;
  std::unique_ptr<RefusalLog> refusals;
  std::unique_ptr<ConnectionRate> connectRate;

  ostra::StopSource cancel;
  int wakeRead = -1;  // readable once Stop has run: wakes every accept at once
  int wakeWrite = -1;

  std::mutex threadsMu;
  std::vector<std::thread> listenerThreads;  // joined by Stop
  bool started = false;
  bool stopped = false;

  ~State() {
    // Runs once the last task has dropped its reference, so no accept or pause can still be
    // polling these descriptors.
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
  }

  // Two ping periods: at an interval of 30 s, a session ends after 60 s without a complete line.
  std::chrono::milliseconds silenceLimit() const { return opts.ping_interval * 2; }

  // Serialises the observer's calls, so a later table is never overtaken by
  // an earlier one. Taken before sessionsMu.
  std::mutex observerMu;

  // Tells the observer which users are connected now.
  void sessionsChanged() {
    if (!opts.on_sessions_changed) return;
    std::lock_guard order(observerMu);
    // The names are gathered after observerMu is taken, so the call that runs last reports the
    // latest table. sessionsMu is free again during the callback, which may therefore query the
    // server; observerMu is not, so the callback must not bring about another sessionsChanged on
    // its own thread, as Stop would.
    std::vector<std::string> names;
    {
      std::shared_lock lock(sessionsMu);
      for (const auto& [uid, s] : sessions) names.push_back(s->UserName);
    }
    opts.on_sessions_changed(std::move(names));
  }

  void startListenerThread(std::function<void()> body) {
    std::lock_guard lock(threadsMu);
    // The std::thread constructor throws when no thread can be made; both callers catch that.
    listenerThreads.emplace_back(std::move(body));
  }

  // Runs `task` on a thread of its own; false when no thread can be made
  // (logged as a refusal of `peer`).
  bool spawn(uid_t peer, std::function<void()> task) {
    try {
      // Detached, so nobody waits for the task and it must own all it uses; admit sees to that by
      // capturing shared pointers by value.
      std::thread(std::move(task)).detach();
      return true;
    } catch (const std::exception& e) {
      refusals->Refuse(peer, "no thread", fmt::format("Cannot start IPC connection task: {}", e.what()));
      return false;
    }
  }

  // Waits `d`, or less when Stop runs meanwhile.
  void pause(std::chrono::milliseconds d) {
    // The byte Stop writes is never read, so from then on each pause returns at once. Without a
    // pipe the call polls no descriptor and simply sleeps for `d`.
    pollfd p{wakeRead, POLLIN, 0};
    (void)::poll(&p, wakeRead >= 0 ? 1 : 0, static_cast<int>(d.count()));
  }

  // A connection just accepted: its peer's credentials are read before
  // anything else, and a connection beyond the bounds on unauthenticated ones
  // is closed at once, without a thread. `serve` gets the peer's UID and the
  // connection's place at the gate.
  template <typename Serve>
  void admit(int fd, Serve serve) {
    auto conn = std::make_shared<Conn>(fd);
    auto peer = platform::PeerCredentialsOf(fd);
    if (!peer) {
      refusals->Refuse(kUnknownPeer, "unknown peer",
                       fmt::format("Cannot read the credentials of an IPC peer: {}", peer.error()));
      conn->Close();
      return;
    }
    const uid_t uid = peer->Uid;
    if (!connectRate->Allow(uid)) {
      refusals->Refuse(
          uid, "connecting too fast",
          fmt::format("Too many IPC connections from UID {} in a short time: closing new ones at once", uid));
      conn->Close();
      return;
    }
    uint64_t entry = 0;
    std::weak_ptr<Conn> weakConn = conn;
    auto evict = [this, weakConn, uid] {
      refusals->Note(uid, "evicted", logger::LogLevel::kWarn,
                     fmt::format("Closed the oldest unauthenticated IPC connection of UID {} to admit another "
                                 "user's connection",
                                 uid));
      if (auto c = weakConn.lock()) c->Close();
    };
    switch (gate->Enter(uid, evict, entry)) {
      case AdmissionGate::Verdict::kAdmitted:
        break;
      case AdmissionGate::Verdict::kUidFull:
        refusals->Refuse(uid, "too many unauthenticated connections",
                         fmt::format("Too many unauthenticated IPC connections from UID {} (limit {}): closing "
                                     "new ones at once",
                                     uid, gate->MaxPerUid()));
        conn->Close();
        return;
      case AdmissionGate::Verdict::kTotalFull:
        refusals->Refuse(uid, "too many unauthenticated connections in total",
                         fmt::format("Too many unauthenticated IPC connections in total (limit {}): closing one "
                                     "from UID {} at once",
                                     gate->MaxTotal(), uid));
        conn->Close();
        return;
    }
    auto ticket = std::make_shared<AdmissionTicket>(gate, uid, entry);
    auto self = shared_from_this();
    if (!spawn(uid, [self, conn, uid, ticket, serve] { serve(self, conn, uid, ticket); })) conn->Close();
  }

  // The accept loop shared by the discovery socket and the user sockets. It
  // blocks until a connection comes or the server stops (the stop pipe wakes
  // it; the refusal summaries have their own timer), and ends only when the
  // server stops: a failed accept (no descriptor or memory left, ...) is
  // logged once per episode, and the loop pauses briefly and tries again.
  template <typename Serve, typename OnError>
  void acceptLoop(Listener& listener, Serve serve, OnError onError) {
    auto token = cancel.get_token();
    uint64_t failures = 0;
    while (!token.stop_requested() && !listener.Closed()) {
      auto accepted = listener.Accept(kNoTimeout, wakeRead);
      if (!accepted) {
        if (token.stop_requested() || listener.Closed()) break;
        if (failures++ == 0) onError(accepted.error());
        pause(opts.accept_retry_pause);
        continue;
      }
      if (!*accepted) continue;
      if (failures != 0) {
        logger::Info("IPC socket {} accepts again after {} failed {}", listener.Path(), failures,
                     failures == 1 ? "attempt" : "attempts");
        failures = 0;
      }
      if (token.stop_requested()) {
        Conn(**accepted).Close();
        break;
      }
      admit(**accepted, serve);
    }
  }

  void runDiscoveryListener(const std::shared_ptr<Listener>& listener) {
    // The ticket goes unused here, since a discovery peer never becomes a session and is done
    // after one short exchange.
    acceptLoop(
        *listener,
        [](const std::shared_ptr<State>& self, const std::shared_ptr<Conn>& c, uid_t peer,
           const std::shared_ptr<AdmissionTicket>&) { self->handleDiscovery(*c, peer); },
        [](const Error& e) { logger::Error("Discovery socket accept error: {}", e); });
    listener->Close();
  }

  void runUserListener(const std::string& uid, const std::shared_ptr<Listener>& listener) {
    acceptLoop(
        *listener,
        [uid](const std::shared_ptr<State>& self, const std::shared_ptr<Conn>& c, uid_t peer,
              const std::shared_ptr<AdmissionTicket>& ticket) { self->handleUserConnection(uid, c, peer, *ticket); },
        [&listener](const Error& e) { logger::Error("User socket {} accept error: {}", listener->Path(), e); });
    listener->Close();
  }

  // Reads and decodes the handshake of a connection not yet authenticated
  // (its line bounded small). A failure is a refusal of the peer, logged with
  // the socket's texts.
  std::optional<HandshakePayload> readHandshake(Conn& conn, uid_t peer, const HandshakeTexts& t) {
    auto refuse = [&](std::string_view reason, std::string_view what, std::string_view detail) {
      refusals->Refuse(peer, fmt::format("{}: {}", t.socket, reason), fmt::format("{}: {}", what, ClipForLog(detail)));
      return std::nullopt;
    };
    ReadFailure why = ReadFailure::kNone;
    const auto deadline = After(opts.handshake_limit);
    Result<std::string> line = Fail("");
    if (opts.idle_limit < opts.handshake_limit) {
      line = conn.ReadLine(After(opts.idle_limit), &why, opts.handshake_line_limit);
      if (!line && why == ReadFailure::kTimeout) {
        if (conn.Buffered() < opts.idle_min_bytes) {
          return refuse("almost nothing sent in time", t.unreadable,
                        fmt::format("read: i/o timeout ({} bytes in the first {})", conn.Buffered(),
                                    DurationText(opts.idle_limit)));
        }
        line = conn.ReadLine(deadline, &why, opts.handshake_line_limit);
      }
    } else {
      line = conn.ReadLine(deadline, &why, opts.handshake_line_limit);
    }
    if (!line) {
      if (why == ReadFailure::kEnded) {
        // Connected and closed without a byte: someone checking that the
        // socket answers (--doctor does), not a helper that failed.
        logger::Debug("{}", t.closedEarly);
        return std::nullopt;
      }
      std::string_view reason = why == ReadFailure::kTimeout   ? "no handshake in time"
                                : why == ReadFailure::kTooLong ? "handshake too long"
                                : why == ReadFailure::kClosed  ? "closed before a handshake"
                                                               : "unreadable handshake";
      return refuse(reason, t.unreadable, line.error().message);
    }
    auto msg = DecodeMessage(*line);
    if (!msg) return refuse("undecodable handshake", t.undecodable, msg.error().message);
    if (msg->Type != kTypeHandshake) return refuse("not a handshake", t.wrongType, msg->Type);
    HandshakePayload hs;
    if (auto st = msg->ParsePayload(hs); !st) return refuse("bad handshake payload", t.badPayload, st.error().message);
    return hs;
  }

  void sendDiscoveryResponse(Conn& conn, bool success, const std::string& pipe, const std::string& error) {
    Message m = NewMessage(std::string(kTypeDiscoveryResponse), "", DiscoveryResponseJson(success, pipe, error));
    (void)WriteMessage(conn, m, After(opts.write_limit));
  }

  // One discovery exchange. Nothing the peer sent is logged before its claim
  // has been checked against its credentials (`peer`, from the kernel).
  void handleDiscovery(Conn& conn, uid_t peer) {
    ScopeGuard closer([&conn] { conn.Close(); });

    auto hs = readHandshake(conn, peer, kDiscoveryTexts);
    if (!hs) return;

    // Only root may ask for another user's socket.
    if (peer != 0 && hs->UserSID != std::to_string(peer)) {
      refusals->Refuse(peer, "discovery: UID mismatch",
                       fmt::format("UID mismatch: discovery request for UID {} from a process of UID {}",
                                   ClipForLog(hs->UserSID), peer));
      sendDiscoveryResponse(conn, false, "", "UID mismatch");
      return;
    }
    refusals->Note(peer, "discovery request", logger::LogLevel::kInfo,
                   fmt::format("Discovery request from user: {} (SID/UID: {}, Session: {}, PID: {})",
                               ClipForLog(hs->UserName), ClipForLog(hs->UserSID), hs->SessionID, hs->ProcessID));

    auto path = ensureUserSocketListener(hs->UserSID);
    if (!path) {
      logger::Error("Failed to create user socket for {}: {}", ClipForLog(hs->UserSID), path.error());
      sendDiscoveryResponse(conn, false, "", "Failed to create user socket: " + path.error().message);
      return;
    }
    sendDiscoveryResponse(conn, true, *path, "");
    refusals->Note(peer, "discovery answer", logger::LogLevel::kInfo,
                   fmt::format("Directed user {} to socket: {}", ClipForLog(hs->UserName), *path));
  }

  Result<std::string> ensureUserSocketListener(const std::string& uid) {
    // Held to the end, so two requests for one user cannot both create the socket: the second
    // finds the entry and gets the same path. It also orders this against Stop, which sets
    // `cancel` before taking the lock. Either the check below sees the stop, or Stop finds the new
    // listener in the map and its thread in listenerThreads.
    std::lock_guard lock(listenersMu);
    // The text is handed to socket_path to form a file path, where a slash would lead into another
    // directory.
    if (uid.find('/') != std::string::npos) {
      return Failf(ErrorCode::kInvalidInput, "invalid user SID {}: contains \"/\"", Quote(ClipForLog(uid)));
    }
    if (cancel.stop_requested()) return Fail(ErrorCode::kCancelled, "IPC server is stopping");
    const std::string path = opts.socket_path(uid);
    if (listeners.count(uid) != 0) return path;

    if (auto st = MakeDirs(DirOf(path), 0755); !st) return FailWrap("failed to create socket directory", st.error());
    // Listen needs a free path, and a socket file left by an earlier run would occupy it.
    removeFile(path);
    auto listener = Listener::Listen(path);
    if (!listener) return FailWrap(fmt::format("failed to create socket {}", path), listener.error());

    // For a key that is no UID the socket still listens, but no handshake on it is accepted, since
    // handleUserConnection then has no account to compare with.
    if (auto owner = parseUid(uid); !owner) {
      logger::Warn("Cannot chown user socket {}: userSID {} is not a uid", path, Quote(uid));
    } else {
      int rc;
      // A gid of -1 leaves the group as it is; the loop repeats a call cut short by a signal.
      do {
        // Never through a symbolic link someone put in place of the socket.
        rc = ::lchown(path.c_str(), *owner, static_cast<gid_t>(-1));
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) logger::Warn("Failed to chown user socket {} to uid {}: {}", path, *owner, ErrnoText(errno));
      // Mode 0600 is meant for the owner alone. handleUserConnection compares the peer's UID with
      // the owner in any case, so a session does not rest on this mode.
      if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) {
        logger::Warn("Failed to chmod user socket {} to 0600: {}", path, ErrnoText(errno));
      }
    }

    std::shared_ptr<Listener> shared(std::move(*listener));
    // Listed before its thread starts; if that fails, the entry, the listener and the file are all
    // undone, so a later request can try afresh.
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

  // Answers a user-socket handshake: accepted when `refusal` is empty, else
  // refused with it as the reason (the connection is closed after that).
  void sendAck(Conn& conn, const std::string& refusal) {
    HandshakeAckPayload ack;
    ack.Accepted = refusal.empty();
    ack.ServiceName = std::string(kServiceName);
    ack.Version = std::string(kVersion);
    ack.ErrorMessage = refusal;
    // Whole seconds only: 1500 ms is announced as 1, and anything under a second as 0, which
    // AnnouncedPingInterval takes as no period at all.
    ack.PingInterval = std::chrono::duration_cast<std::chrono::seconds>(opts.ping_interval).count();
    ack.CommandBuffer = 0;
    (void)WriteMessage(conn, NewMessage(std::string(kTypeHandshakeAck), "", ack), After(opts.write_limit));
  }

  // A connection to the socket of `uid`, dialled by a process of `peer`. Its
  // place at the gate is given back once the handshake is accepted.
  void handleUserConnection(const std::string& uid, const std::shared_ptr<Conn>& conn, uid_t peer,
                            AdmissionTicket& ticket) {
    ScopeGuard closer([&conn] { conn->Close(); });

    auto parsed = readHandshake(*conn, peer, kUserTexts);
    if (!parsed) return;
    const HandshakePayload& hs = *parsed;
    if (hs.UserSID != uid) {
      refusals->Refuse(peer, "user socket: UID mismatch",
                       fmt::format("UID mismatch: expected {}, got {}", uid, ClipForLog(hs.UserSID)));
      sendAck(*conn, "UID mismatch");
      return;
    }
    // The socket belongs to its user (root keeps a socket it could not give
    // away); the kernel says who is connected.
    const uid_t owner = parseUid(uid).value_or(0);
    if (peer != owner) {
      refusals->Refuse(peer, "user socket: dialled by another user",
                       fmt::format("UID mismatch: socket of UID {} dialled by a process of UID {}", uid, peer));
      sendAck(*conn, "UID mismatch");
      return;
    }
    auto account = parseUid(uid) ? platform::AccountForUid(owner) : Fail("not a uid");
    if (!account || account->Name != hs.UserName) {
      refusals->Refuse(peer, "user socket: user name mismatch",
                       fmt::format("User name mismatch for UID {}: expected {}, got {}", uid,
                                   account ? account->Name : std::string("(unknown user)"), ClipForLog(hs.UserName)));
      sendAck(*conn, "user name mismatch");
      return;
    }
    // Who the peer is has been checked: it no longer counts as unauthenticated.
    ticket.Release();

    auto session = std::make_shared<Session>();
    session->UserSID = hs.UserSID;
    session->UserName = hs.UserName;
    session->SessionID = hs.SessionID;
    session->ProcessID = hs.ProcessID;
    session->ConnectedAt = opts.clock->WallNow();
    session->LastPingAt.store(toNanos(session->ConnectedAt));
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
      refusals->Note(peer, "session replaced", logger::LogLevel::kInfo,
                     fmt::format("Replacing existing session for {} (old session: {}, new: {})",
                                 ClipForLog(hs.UserName), old->SessionID, hs.SessionID));
      old->conn->Close();
    }
    refusals->Note(
        peer, "session connected", logger::LogLevel::kInfo,
        fmt::format("User session connected: {} (UID: {}, Session: {})", ClipForLog(hs.UserName), uid, hs.SessionID));

    sendAck(*conn, "");
    ackWrite.unlock();
    sessionsChanged();

    handleSessionMessages(*session);

    {
      std::unique_lock lock(sessionsMu);
      auto it = sessions.find(uid);
      if (it != sessions.end() && it->second == session) sessions.erase(it);
    }
    refusals->Note(peer, "session disconnected", logger::LogLevel::kInfo,
                   fmt::format("User session disconnected: {}", ClipForLog(hs.UserName)));
    sessionsChanged();
  }

  void handleSessionMessages(Session& s) {
    auto token = cancel.get_token();
    const uid_t peer = parseUid(s.UserSID).value_or(kUnknownPeer);
    // Lines that could not be used since the session's last answer to a
    // command: pings do not count as use, so mixing them in keeps nothing open.
    size_t unusable = 0;
    // Counts a line that could not be used, logging it a few times per
    // minute; false once the session has sent too many of them.
    auto useless = [&](std::string_view kind, logger::LogLevel level, const std::string& line) {
      refusals->Note(peer, kind, level, line);
      if (++unusable < opts.max_unusable_lines) return true;
      refusals->Note(peer, "session closed for unusable lines", logger::LogLevel::kWarn,
                     fmt::format("Closing the session of {}: {} lines that could not be used since its last answer",
                                 ClipForLog(s.UserName), unusable));
      return false;
    };
    for (;;) {
      if (token.stop_requested()) return;
      bool large = false;
      // A large line's memory goes back to the system once it is released.
      ScopeGuard trim([&large] {
        if (large) releaseFreeMemory();
      });
      ReadFailure why = ReadFailure::kNone;
      auto line = s.conn->ReadLine(After(silenceLimit()), &why, opts.session_line_limit);
      if (!line) {
        if (why == ReadFailure::kTimeout) {
          logger::Warn("Session {} ping timeout", ClipForLog(s.UserName));
        } else if (why == ReadFailure::kTooLong) {
          refusals->Note(peer, "session line too long", logger::LogLevel::kWarn,
                         fmt::format("Session {} read error: {}", ClipForLog(s.UserName), line.error()));
          large = true;
        } else {
          logger::Debug("Session {} read error: {}", ClipForLog(s.UserName), ClipForLog(line.error().message));
        }
        return;
      }
      large = line->size() >= kLargeLineBytes;
      auto msg = DecodeMessage(*line);
      if (!msg) {
        if (!useless("undecodable line", logger::LogLevel::kError,
                     fmt::format("Failed to decode message from {}: {}", ClipForLog(s.UserName),
                                 ClipForLog(msg.error().message)))) {
          return;
        }
        continue;
      }
      if (msg->Type == kTypePing) {
        s.LastPingAt.store(toNanos(opts.clock->WallNow()));
        std::lock_guard wl(s.mu);
        (void)WriteMessage(*s.conn, NewMessage(std::string(kTypePong)), After(opts.write_limit));
      } else if (msg->Type == kTypeResponse) {
        ResponsePayload r;
        if (auto st = msg->ParsePayload(r); !st) {
          if (!useless("bad response payload", logger::LogLevel::kError,
                       fmt::format("Failed to parse response from {}: {}", ClipForLog(s.UserName),
                                   ClipForLog(st.error().message)))) {
            return;
          }
          continue;
        }
        // A response answers one command written to this session; one more
        // than were written answers nothing (it still goes to the handler,
        // which says so in its own bounded way).
        bool owed = false;
        for (int64_t n = s.owed.load(); n > 0 && !(owed = s.owed.compare_exchange_weak(n, n - 1));) {
        }
        if (owed) {
          unusable = 0;
        } else if (!useless("response to no command", logger::LogLevel::kWarn,
                            fmt::format("Response from {} answers no command sent to it: {}", ClipForLog(s.UserName),
                                        ClipForLog(msg->ID)))) {
          return;
        }
        CommandHandler handler;
        {
          std::lock_guard hl(handlerMu);
          handler = cmdHandler;
        }
        if (handler) handler(s.UserSID, msg->ID, r);
      } else {
        if (!useless("unknown message type", logger::LogLevel::kWarn,
                     fmt::format("Unknown message type from {}: {}", ClipForLog(s.UserName), ClipForLog(msg->Type)))) {
          return;
        }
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
    s->owed.fetch_add(1);
    if (auto st = s->conn->WriteAll(*bytes, After(opts.write_limit)); !st) {
      // Part of a line may have gone out: the stream is no longer framed, so
      // the session ends and the helper reconnects.
      s->conn->Close();
      return FailWrap("failed to send command", st.error());
    }
    return Ok();
  }
};

std::optional<uid_t> ConsoleUid() {
  struct stat st {};
  if (::stat("/dev/console", &st) != 0 || st.st_uid == 0) return std::nullopt;
  return st.st_uid;
}

// Strips a domain in either form: "anna@corp" and "CORP\anna" both give "anna". An @ in first
// place does not count, as nothing would be left before it.
std::string extractUsername(const std::string& name) {
  auto at = name.find('@');
  if (at != std::string::npos && at > 0) return name.substr(0, at);
  auto bs = name.rfind('\\');
  if (bs != std::string::npos) return name.substr(bs + 1);
  return name;
}

std::optional<size_t> SelectSessionForUser(const std::vector<std::string>& sessionUserNames,
                                           const std::string& userName) {
  // Only the same account matches: a name that merely contains another (or
  // is contained in it) names someone else, so it never reaches their helper.
  const std::string target = ToLower(extractUsername(userName));
  for (size_t i = 0; i < sessionUserNames.size(); ++i) {
    if (ToLower(extractUsername(sessionUserNames[i])) == target) return i;
  }
  return std::nullopt;
}

Server::Server(CommandHandler handler, ServerOptions options) : s_(std::make_shared<State>()) {
  s_->opts = std::move(options);
  if (!s_->opts.clock) s_->opts.clock = SystemClock();
  s_->cmdHandler = std::move(handler);
  s_->gate = std::make_shared<AdmissionGate>(s_->opts.max_pending, s_->opts.max_pending_per_uid);
  s_->refusals = std::make_unique<RefusalLog>(s_->opts.refusal_summary_interval, s_->opts.clock);
  s_->connectRate =
      std::make_unique<ConnectionRate>(s_->opts.connect_burst, s_->opts.connects_per_second, s_->opts.clock);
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
  // A response already being handled goes on with the handler it copied; the new one serves from
  // the next response on.
  s_->cmdHandler = std::move(handler);
}

Status Server::Start() {
  logger::Info("IPC Server starting (macOS / Unix domain sockets)...");
  const std::string& path = s_->opts.discovery_path;
  const std::string dir = DirOf(path);
  if (auto st = prepareSocketDir(dir); !st) {
    logger::Error("IPC socket directory {} is not the service's own, IPC server not started: {}", dir, st.error());
    return FailWrap(fmt::format("failed to create socket directory {}", dir), st.error());
  }
  removeFile(path);
  {
    std::lock_guard lock(s_->threadsMu);
    s_->started = true;
  }
  try {
    s_->refusals->StartTimer();
  } catch (const std::exception& e) {
    // Summaries are then written with the next refusal instead.
    logger::Error("Cannot start the IPC refusal summary timer: {}", e.what());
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
      removeFile(s_->opts.socket_path(uid));
    }
    s_->listeners.clear();
    if (s_->discovery) s_->discovery->Close();
  }
  removeFile(s_->opts.discovery_path);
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
  s_->refusals->StopTimer();
  s_->refusals->FlushAll();
  logger::Info("IPC Server stopped");
}

Status Server::SendCommand(const std::string& uid, const std::string& commandID, const CommandPayload& payload) {
  return s_->sendCommand(uid, commandID, payload);
}

Result<std::string> Server::SessionForUser(const std::string& userName) const {
  // The account the target names, when the user database knows it: its UID
  // keys its session even when the helper's user name is written otherwise.
  std::optional<std::string> namedUid;
  if (auto account = platform::AccountForName(extractUsername(userName)); account) {
    namedUid = std::to_string(account->Uid);
  }
  std::shared_ptr<Session> chosen;
  {
    std::shared_lock lock(s_->sessionsMu);
    std::vector<std::shared_ptr<Session>> all;
    std::vector<std::string> names;
    for (const auto& [uid, s] : s_->sessions) {
      all.push_back(s);
      names.push_back(s->UserName);
    }
    if (auto i = SelectSessionForUser(names, userName)) {
      chosen = all[*i];
    } else if (namedUid) {
      auto it = s_->sessions.find(*namedUid);
      if (it != s_->sessions.end()) chosen = it->second;
    }
  }
  if (!chosen) return Failf("no session found for user: {}", userName);
  logger::Info("Found session for user {}: {} (UID: {})", ClipForLog(userName), ClipForLog(chosen->UserName),
               chosen->UserSID);
  return chosen->UserSID;
}

Status Server::SendCommandToUser(const std::string& userName, const std::string& commandID,
                                 const CommandPayload& payload) {
  auto uid = SessionForUser(userName);
  if (!uid) return std::unexpected(uid.error());
  // The session may have ended or been replaced since the lookup; sendCommand looks the UID up
  // anew and uses whatever is listed then, or reports that there is none.
  return s_->sendCommand(*uid, commandID, payload);
}

std::optional<SessionInfo> Server::GetFirstConnectedSession() const {
  const std::optional<uid_t> console = s_->opts.console_uid ? s_->opts.console_uid() : std::nullopt;
  std::shared_lock lock(s_->sessionsMu);
  if (s_->sessions.empty()) return std::nullopt;
  if (console) {
    auto it = s_->sessions.find(std::to_string(*console));
    if (it != s_->sessions.end()) return it->second->Info();
  }
  return s_->sessions.begin()->second->Info();
}

std::vector<SessionInfo> Server::Sessions() const {
  std::shared_lock lock(s_->sessionsMu);
  std::vector<SessionInfo> out;
  for (const auto& [uid, s] : s_->sessions) out.push_back(s->Info());
  return out;
}

size_t Server::PendingConnections() const { return s_->gate->Pending(); }

void Server::NotePeer(uid_t uid, std::string_view kind, logger::LogLevel level, std::string_view line) {
  s_->refusals->Note(uid, kind, level, line);
}

}  // namespace ostra::ipc
