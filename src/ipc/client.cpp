#include "ipc/client.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/scope_guard.h"
#include "common/stop_token.h"
#include "common/text.h"
#include "ipc/conn.h"
#include "logger/logger.h"
#include "platform/accounts.h"
#include "platform/host.h"
#include "platform/peer_credentials.h"

namespace ostra::ipc {

namespace {

std::string hostnameOrUnknown() {
  auto h = platform::Hostname();
  return h && !h->empty() ? *h : std::string("unknown");
}

}  // namespace

struct Client::State : std::enable_shared_from_this<Client::State> {
  ClientOptions opts;
  std::string userSID;
  std::string userName;
  int64_t sessionID = 0;
  ClientCommandHandler cmdHandler;

  ostra::StopSource cancel;
  std::atomic<bool> connected{false};
  std::atomic<int64_t> pingIntervalMs{30000};

  mutable std::mutex connMu;  // guards conn and socketPath
  std::shared_ptr<Conn> conn;
  std::string socketPath;

  std::mutex mu;  // serialises writes on the connection

  std::shared_ptr<Conn> current() const {
    std::lock_guard lock(connMu);
    return conn;
  }

  Message handshake() const {
    HandshakePayload p;
    p.UserSID = userSID;
    p.UserName = userName;
    p.SessionID = sessionID;
    p.ProcessID = static_cast<int64_t>(::getpid());
    p.Version = std::string(kVersion);
    p.MachineName = hostnameOrUnknown();
    return NewMessage(std::string(kTypeHandshake), "", p);
  }

  // The process listening at the other end of `c` must be the service.
  Status checkServer(Conn& c, std::string_view socket) const {
    auto peer = platform::PeerCredentialsOf(c.fd());
    if (!peer) return FailWrap(fmt::format("cannot tell who serves the {}", socket), peer.error());
    if (peer->Uid != opts.server_uid) {
      return Failf("the {} is served by UID {}, not by the service (UID {})", socket, peer->Uid, opts.server_uid);
    }
    return Ok();
  }

  Result<std::string> discoverSocket() {
    std::shared_ptr<Conn> c;
    Error last;
    for (int attempt = 1; attempt <= opts.discovery_attempts; ++attempt) {
      auto dialed = Dial(opts.discovery_path);
      if (dialed) {
        c = *dialed;
        break;
      }
      last = dialed.error();
      logger::Debug("Discovery socket not ready, retrying in {}... (attempt {}/{})",
                    DurationText(opts.discovery_spacing), attempt, opts.discovery_attempts);
      if (!opts.clock->SleepFor(opts.discovery_spacing, cancel.get_token())) break;
    }
    if (!c) {
      return FailWrap(fmt::format("failed to connect to discovery socket after {} attempts", opts.discovery_attempts),
                      last);
    }
    ScopeGuard closer([&c] { c->Close(); });
    if (auto st = checkServer(*c, "discovery socket"); !st) return std::unexpected(st.error());

    if (auto st = WriteMessage(*c, handshake(), After(opts.io_limit)); !st) {
      return FailWrap("failed to send discovery handshake", st.error());
    }
    auto line = c->ReadLine(After(opts.io_limit));
    if (!line) return FailWrap("failed to read discovery response", line.error());
    auto msg = DecodeMessage(*line);
    if (!msg) return FailWrap("failed to decode discovery response", msg.error());
    DiscoveryResponsePayload resp;
    if (auto st = msg->ParsePayload(resp); !st) return FailWrap("failed to parse discovery response", st.error());
    if (!resp.Success) return Failf("discovery failed: {}", resp.Error);
    return resp.PipeName;
  }

  Status waitForHandshakeAck(Conn& c) {
    auto line = c.ReadLine(After(opts.io_limit));
    if (!line) return FailWrap("failed to read handshake ack", line.error());
    auto msg = DecodeMessage(*line);
    if (!msg) return FailWrap("failed to decode handshake ack", msg.error());
    if (msg->Type != kTypeHandshakeAck) return Failf("expected handshake_ack, got: {}", msg->Type);
    HandshakeAckPayload ack;
    if (auto st = msg->ParsePayload(ack); !st) return FailWrap("failed to parse handshake ack", st.error());
    if (!ack.Accepted) return Failf("handshake rejected: {}", ack.ErrorMessage);
    const auto period = AnnouncedPingInterval(ack.PingInterval, std::chrono::milliseconds(pingIntervalMs.load()));
    pingIntervalMs.store(period.count());
    logger::Info("Handshake accepted by service: {} v{}", ack.ServiceName, ack.Version);
    return Ok();
  }

  Status connect() {
    logger::Info("Connecting to IPC server, user: {} (UID: {}, Session: {})", userName, userSID, sessionID);
    auto path = discoverSocket();
    if (!path) return FailWrap("discovery failed", path.error());
    {
      std::lock_guard lock(connMu);
      socketPath = *path;
    }
    logger::Info("Discovered dedicated socket: {}", *path);
    auto dialed = Dial(*path);
    if (!dialed) return FailWrap(fmt::format("failed to connect to socket {}", *path), dialed.error());
    std::shared_ptr<Conn> c = *dialed;
    if (auto st = checkServer(*c, "user socket"); !st) {
      c->Close();
      return FailWrap(fmt::format("failed to connect to socket {}", *path), st.error());
    }
    {
      std::lock_guard lock(connMu);
      if (cancel.stop_requested()) {
        c->Close();
        return Fail(ErrorCode::kCancelled, std::string(kCancelledText));
      }
      conn = c;
    }
    auto dropConn = [&] {
      c->Close();
      std::lock_guard lock(connMu);
      if (conn == c) conn.reset();
    };
    if (auto st = WriteMessage(*c, handshake(), After(opts.io_limit)); !st) {
      dropConn();
      return FailWrap("handshake failed", st.error());
    }
    if (auto st = waitForHandshakeAck(*c); !st) {
      dropConn();
      return FailWrap("handshake ack failed", st.error());
    }
    connected.store(true);
    logger::Info("IPC connection established");
    return Ok();
  }

  Status send(Conn& c, const Message& m) {
    std::lock_guard lock(mu);
    return WriteMessage(c, m, After(opts.io_limit));
  }

  void handleCommand(const std::shared_ptr<Conn>& c, const Message& msg) {
    CommandPayload payload;
    if (auto st = msg.ParsePayload(payload); !st) {
      logger::Error("Failed to parse command: {}", st.error());
      ResponsePayload r;
      r.Status = "error";
      r.ErrorMessage = "Failed to parse command: " + st.error().message;
      r.ErrorCode = std::string(kCodeParseError);
      (void)send(*c, NewMessage(std::string(kTypeResponse), msg.ID, r));
      return;
    }
    logger::Info("Received command: ID={}, Action={}", msg.ID, payload.Action);
    const auto start = SteadyClock::now();
    ResponsePayload r;
    if (cmdHandler) {
      r = cmdHandler(msg.ID, payload);
    } else {
      r.Status = "error";
      r.ErrorMessage = "No command handler registered";
      r.ErrorCode = std::string(kCodeNoHandler);
    }
    r.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
    if (auto st = send(*c, NewMessage(std::string(kTypeResponse), msg.ID, r)); !st) {
      logger::Error("Failed to send response for command {}: {}", msg.ID, st.error());
    }
  }

  // Reads the link's messages and sends its pings, on one thread: a read
  // waits until the next line, the next ping or the silence limit (three ping
  // periods without a line), whichever comes first.
  Status messageLoop(const std::shared_ptr<Conn>& c) {
    auto token = cancel.get_token();
    const auto period = std::chrono::milliseconds(pingIntervalMs.load());
    const auto silence = period * 3;
    auto lastLine = SteadyClock::now();
    auto nextPing = lastLine + period;
    bool pinging = true;
    for (;;) {
      if (token.stop_requested()) return Fail(ErrorCode::kCancelled, std::string(kCancelledText));
      auto now = SteadyClock::now();
      if (pinging && now >= nextPing) {
        if (auto st = send(*c, NewMessage(std::string(kTypePing))); !st) {
          // The reads tell whether the link is gone.
          logger::Error("Failed to send ping: {}", st.error());
          pinging = false;
        }
        now = SteadyClock::now();
        nextPing = now + period;
      }
      const auto silent = lastLine + silence;
      ReadFailure why = ReadFailure::kNone;
      auto line = c->ReadLine(pinging ? std::min(nextPing, silent) : silent, &why);
      if (!line) {
        if (why == ReadFailure::kTimeout && SteadyClock::now() < silent) continue;  // a ping is due
        return FailWrap("read error", line.error());
      }
      lastLine = SteadyClock::now();
      auto msg = DecodeMessage(*line);
      if (!msg) {
        logger::Error("Failed to decode message: {}", msg.error());
        continue;
      }
      if (msg->Type == kTypePong) continue;
      if (msg->Type == kTypeCommand) {
        auto self = shared_from_this();
        try {
          std::thread([self, c, m = std::move(*msg)] { self->handleCommand(c, m); }).detach();
        } catch (const std::exception& e) {
          logger::Error("Cannot start command task: {}", e.what());
        }
        continue;
      }
      logger::Warn("Unknown message type: {}", msg->Type);
    }
  }

  Status start() {
    if (!connected.load()) return Fail("not connected");
    std::shared_ptr<Conn> c = current();
    if (!c) return Fail("not connected");
    return messageLoop(c);
  }

  Status close() {
    cancel.request_stop();
    connected.store(false);
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(connMu);
      c = std::move(conn);
    }
    if (c) c->Close();
    return Ok();
  }
};

Client::~Client() { (void)Close(); }

Result<std::unique_ptr<Client>> NewClient(ClientCommandHandler handler, ClientOptions options) {
  auto s = std::make_shared<Client::State>();
  if (options.user_sid && options.user_name) {
    s->userSID = *options.user_sid;
    s->userName = *options.user_name;
  } else {
    auto me = platform::CurrentAccount();
    if (!me) return FailWrap("failed to get current user", me.error());
    s->userSID = options.user_sid.value_or(std::to_string(me->Uid));
    s->userName = options.user_name.value_or(me->Name);
  }
  s->sessionID = static_cast<int64_t>(::getpid());
  s->cmdHandler = std::move(handler);
  s->pingIntervalMs.store(options.ping_interval.count());
  s->opts = std::move(options);
  if (!s->opts.clock) s->opts.clock = SystemClock();
  return std::make_unique<Client>(std::move(s));
}

Status Client::Connect() { return s_->connect(); }
Status Client::Start() { return s_->start(); }
Status Client::Close() { return s_->close(); }

Status Client::ReconnectLoop(std::chrono::milliseconds retryDelay) {
  auto token = s_->cancel.get_token();
  while (!token.stop_requested()) {
    Status st = Ok();
    if (!s_->connected.load()) {
      logger::Info("Attempting to connect to IPC server...");
      st = s_->connect();
    }
    if (s_->connected.load()) {
      if (auto run = s_->start(); !run) {
        if (!token.stop_requested()) logger::Warn("IPC connection lost: {}", run.error());
        s_->connected.store(false);
        std::shared_ptr<Conn> c;
        {
          std::lock_guard lock(s_->connMu);
          c = std::move(s_->conn);
        }
        if (c) c->Close();
      }
      continue;
    }
    if (token.stop_requested()) break;
    logger::Warn("Connection failed: {}, retrying in {}", st.error(), DurationText(retryDelay));
    if (!s_->opts.clock->SleepFor(retryDelay, token)) break;
  }
  return Fail(ErrorCode::kCancelled, std::string(kCancelledText));
}

bool Client::Connected() const { return s_->connected.load(); }
std::chrono::milliseconds Client::PingInterval() const { return std::chrono::milliseconds(s_->pingIntervalMs.load()); }
const std::string& Client::UserSID() const { return s_->userSID; }
const std::string& Client::UserName() const { return s_->userName; }
int64_t Client::SessionID() const { return s_->sessionID; }

}  // namespace ostra::ipc
