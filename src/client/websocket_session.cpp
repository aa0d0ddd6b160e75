// The WebSocket session: the loop with its PING cadence, the reader, one
// task per frame, reconnection with back-off and response retries. It talks
// to the network only through a WsDialer and its connections, and to time only
// through a Clock (common/clock.h): the PING cadence, the back-off and retry
// waits and the timestamps it sends.

#include "client/websocket_session.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "client/cloud_proxy.h"
#include "client/websocket_url.h"
#include "common/bounded_queue.h"
#include "common/stop_token.h"
#include "common/task_runner.h"
#include "common/text.h"
#include "logger/logger.h"

namespace ostra::client {

using namespace std::chrono_literals;
using protocol::BuildAgentMessage;
using protocol::BuildResponseFrame;
using protocol::CompleteResponse;
using protocol::DecodeFrame;
using protocol::kPingFrame;

std::chrono::milliseconds ReconnectDelay(std::chrono::milliseconds base, int attempt, std::chrono::milliseconds cap) {
  if (attempt <= 1) return base;
  auto d = base;
  for (int i = 1; i < attempt && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

namespace {

struct Queues {
  BoundedQueue<Error> errors{1};
};

class WebSocketClientImpl final : public WebSocketClient, public std::enable_shared_from_this<WebSocketClientImpl> {
 public:
  WebSocketClientImpl(config::ConfigPtr config, WebSocketOptions options, WsDialerPtr dialer, ClockPtr clock,
                      TaskRunner& tasks)
      : dialer_(std::move(dialer)),
        clock_(std::move(clock)),
        config_(std::move(config)),
        opts_(std::move(options)),
        tasks_(tasks) {
    if (!config_) config_ = std::make_shared<config::Config>();
    deviceID_ = config_->Agent.DeviceID;
    deviceSecret_ = config_->CloudService.DeviceSecret;
    tenantUuid_ = config_->CloudService.TenantUuid;
    baseURL_ = config_->CloudService.BaseURL;
  }

  ~WebSocketClientImpl() override { stopReaderAndDropConnection(); }

  std::string BuildWebSocketURL() const override {
    return client::BuildWebSocketURL(baseURL_, config_->CloudService.Endpoint);
  }

  Status Connect(ostra::StopToken ctx) override {
    const std::string url = BuildWebSocketURL();
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("Authorization", "Bearer " + deviceSecret_);
    headers.emplace_back("X-Device-ID", deviceID_);
    const std::string instance = config_->Agent.InstanceID;
    if (!instance.empty()) headers.emplace_back("X-Instance-ID", instance);
    if (!tenantUuid_.empty()) headers.emplace_back("X-Tenant-ID", tenantUuid_);

    logger::Info("Connecting to WebSocket: {}", url);
    // The handshake carries the device secret: never in clear text off this machine.
    if (auto st = CheckCredentialTransport(url); !st) return FailWrap("websocket dial failed", st.error());

    for (const auto& [name, value] : headers) {
      if (!ValidHeaderValue(value)) {
        return Failf("websocket dial failed: net/http: invalid header field value for {}", Quote(name));
      }
    }
    auto conn = dialer_->Dial(url, headers, ctx);
    if (!conn) return std::unexpected(conn.error());
    {
      std::lock_guard lock(connMu_);
      conn_ = std::move(*conn);
      ++connGen_;
    }
    logger::Info("WebSocket connection established");
    if (opts_.events.connected) opts_.events.connected();
    return Ok();
  }

  Status Start(ostra::StopToken ctx, CommandHandler handler) override {
    {
      std::lock_guard lock(connMu_);
      if (!conn_) return Fail("websocket not connected");
    }
    auto queues = std::make_shared<Queues>();
    startMessageReader(queues, handler, ctx);
    const auto interval = std::max<std::chrono::milliseconds>(opts_.ping_interval, 1ms);
    auto next_tick = clock_->Now() + interval;

    // Reconnection steps; an error means ctx was cancelled during back-off.
    auto reconnect_steps = [&](const Error& cause) -> Status {
      if (auto st = reconnect(ctx, cause); !st) return st;
      drainErrChan(*queues);
      {
        std::lock_guard lock(evMu_);
        pingError_.reset();  // of the old connection
      }
      startMessageReader(queues, handler, ctx);
      logger::Info("Message reader restarted after reconnection");
      return Ok();
    };

    while (true) {
      {
        std::unique_lock lock(evMu_);
        clock_->WaitUntil(evCv_, lock, ctx, next_tick,
                          [&] { return pingError_.has_value() || queues->errors.size() > 0; });
      }
      if (ctx.stop_requested()) {
        logger::Info("Stopping WebSocket client");
        return Fail(ErrorCode::kCancelled, std::string(kContextCanceled));
      }
      if (auto err = queues->errors.TryPop()) {
        logger::Error("WebSocket error: {}", *err);
        if (auto st = reconnect_steps(*err); !st) return st;
        continue;
      }
      if (auto failed = takePingError()) {
        logger::Error("Failed to send PING: {}, reconnecting...", *failed);
        if (auto rs = reconnect_steps(*failed); !rs) return rs;
        continue;
      }
      const auto now = clock_->Now();
      if (now >= next_tick) {
        // Ticks are not queued: missed ones collapse into this one.
        while (next_tick <= now) next_tick += interval;
        if (auto st = sendPing(); !st) {
          logger::Error("Failed to send PING: {}, reconnecting...", st.error());
          if (auto rs = reconnect_steps(st.error()); !rs) return rs;
        }
        continue;
      }
    }
  }

  Status SendMessage(std::string_view type, const OrderedJson& data) override {
    auto message = BuildAgentMessage(type, data, UnixSeconds(*clock_));
    if (!message) return std::unexpected(message.error());
    if (auto st = writeMessage(std::move(*message)); !st) return FailWrap("failed to send message", st.error());
    logger::Info("Message sent: type={}", type);
    return Ok();
  }

  Status SendResponse(const CommandResponse& response) override {
    std::string frame = BuildResponseFrame(response);
    if (auto st = writeMessage(std::move(frame)); !st) return FailWrap("failed to send response", st.error());
    logger::Info("Response sent for command {}", ClipForLog(response.CorrelationID));
    return Ok();
  }

  Status Close() override {
    std::optional<ostra::JThread> reader;
    {
      std::lock_guard lock(stopMu_);
      reader = std::move(stopReader_);
      stopReader_.reset();
    }
    if (reader) reader->request_stop();  // fired once: this thread owns it now
    reader.reset();
    WsConnectionPtr conn;
    {
      std::lock_guard lock(connMu_);
      conn = conn_;  // left in place: later writes fail with the connection's error
    }
    if (!conn) return Ok();
    return conn->CloseNetwork();
  }

 private:
  void notifyLoop() {
    { std::lock_guard lock(evMu_); }
    evCv_.notify_all();
  }

  void startMessageReader(const std::shared_ptr<Queues>& queues, const CommandHandler& handler, ostra::StopToken ctx) {
    std::optional<ostra::JThread> old;
    {
      std::lock_guard lock(stopMu_);
      if (stopReader_) {
        stopReader_->request_stop();
        old = std::move(stopReader_);
        stopReader_.reset();
      }
      stopReader_.emplace(
          [this, queues, handler, ctx](ostra::StopToken stop) { readerLoop(stop, queues, handler, ctx); });
    }
    old.reset();  // the stopped reader ends at once; join it outside the lock
  }

  // Reads frames and starts each one's task itself, in the order read: no
  // hand-off through the session loop, which only sees errors.
  void readerLoop(ostra::StopToken stop, const std::shared_ptr<Queues>& queues, const CommandHandler& handler,
                  ostra::StopToken ctx) {
    while (true) {
      WsConnectionPtr conn;
      {
        std::lock_guard lock(connMu_);
        conn = conn_;
      }
      if (!conn) {
        if (stop.stop_requested()) return;
        if (queues->errors.Push(Error("websocket connection is nil"), stop)) notifyLoop();
        return;
      }
      auto got = conn->Read(stop);
      if (!got || stop.stop_requested()) return;
      if (!*got) {
        if (queues->errors.Push(wrap("read message error", got->error()), stop)) notifyLoop();
        return;
      }
      if (ctx.stop_requested()) return;  // the session is ending: frame dropped
      spawnFrameTask(**got, handler);
    }
  }

  void drainErrChan(Queues& queues) {
    while (queues.errors.TryPop()) {
    }
  }

  void spawnFrameTask(const std::string& frame, const CommandHandler& handler) {
    auto decoded = DecodeFrame(frame);
    if (!decoded) {
      logger::Error("Failed to handle message: {}", ClipForLog(decoded.error().message));
      return;
    }
    auto* cmd = std::get_if<Command>(&*decoded);
    if (!cmd) {
      if (auto* none = std::get_if<protocol::NoAction>(&*decoded); none && none->pong && opts_.events.pong) {
        opts_.events.pong();
      }
      return;
    }
    // Every command runs at once on a task of its own, within its bound; the
    // runner reuses the threads of finished tasks instead of creating one per frame.
    const bool long_running = opts_.is_long_running && opts_.is_long_running(cmd->Action);
    std::atomic<std::size_t>& running = long_running ? runningLong_ : running_;
    const std::size_t limit =
        std::max<std::size_t>(1, long_running ? opts_.max_running_long_commands : opts_.max_running_commands);
    if (running.fetch_add(1) >= limit) {
      running.fetch_sub(1);
      refuseCommand(*cmd, fmt::format("agent busy: {} {} commands running already, try again later", limit,
                                      long_running ? "long-running" : "other"));
      return;
    }
    bool started = tasks_.Spawn([self = shared_from_this(), command = *cmd, handler, &running]() mutable {
      if (auto st = self->handleCommand(command, handler); !st) {
        logger::Error("Failed to handle message: {}", ClipForLog(st.error().message));
      }
      running.fetch_sub(1);  // `running` lives in `self`, which this task keeps alive
    });
    if (!started) {
      running.fetch_sub(1);
      refuseCommand(*cmd, "agent busy: cannot start a task for the command");
    }
  }

  // Answers a command that is not run with an ERROR response, without waiting
  // for the write (the session loop goes on at once).
  void refuseCommand(const Command& command, const std::string& reason) {
    logger::Warn("Refused command: ID={}, Action={}: {}", ClipForLog(command.ID), ClipForLog(command.Action), reason);
    CommandResponse response = CompleteResponse(CommandResponse{}, Error(reason), command.ID, UnixSeconds(*clock_));
    if (opts_.on_refused) opts_.on_refused(command, response);
    WsConnectionPtr conn;
    {
      std::lock_guard lock(connMu_);
      conn = conn_;
    }
    if (!conn) return;
    conn->AsyncWrite(BuildResponseFrame(response), [id = command.ID](Status st) {
      if (!st) logger::Warn("Failed to send response for {}: {}", ClipForLog(id), st.error());
    });
  }

  Status handleCommand(const Command& command, const CommandHandler& handler) {
    logger::Info("Received command: ID={}, Action={}", ClipForLog(command.ID), ClipForLog(command.Action));
    CommandResponse response;
    std::optional<Error> handler_error;
    if (!handler) {
      handler_error = Error("no command handler");
    } else {
      try {
        std::tie(response, handler_error) = handler(command);
      } catch (const std::exception& e) {
        handler_error = Error(fmt::format("command handler failed: {}", e.what()));
      } catch (...) {
        handler_error = Error("command handler failed");
      }
    }
    response = CompleteResponse(std::move(response), handler_error, command.ID, UnixSeconds(*clock_));
    return sendResponseWithRetry(response);
  }

  Status sendResponseWithRetry(const CommandResponse& response) {
    const int attempts = std::max(1, opts_.response_attempts);
    for (int n = 1; n <= attempts; ++n) {
      auto st = SendResponse(response);
      if (st) return Ok();
      logger::Warn("Failed to send response for {} (attempt {}/{}): {}", ClipForLog(response.CorrelationID), n,
                   attempts, st.error());
      // The delay is fixed and not cut short by cancellation.
      if (n < attempts) clock_->SleepFor(opts_.response_retry_delay, {});
    }
    logger::Error("Gave up sending response for command {} after {} attempts", ClipForLog(response.CorrelationID),
                  attempts);
    return Failf("failed to send response after {} attempts", attempts);
  }

  // Queues one frame on the connection, which writes its frames whole and in
  // the order they were queued, and waits for the outcome of this one.
  Status writeMessage(std::string bytes) {
    WsConnectionPtr conn;
    {
      std::lock_guard lock(connMu_);
      conn = conn_;
    }
    if (!conn) return Fail("websocket not connected");
    auto written = std::make_shared<std::promise<Status>>();
    auto outcome = written->get_future();
    conn->AsyncWrite(std::move(bytes), [written](Status st) { written->set_value(std::move(st)); });
    return outcome.get();
  }

  // Queues a PING without waiting for it: the loop goes on at once, and a
  // failed write comes back to it as an event of its own.
  Status sendPing() {
    WsConnectionPtr conn;
    uint64_t gen = 0;
    {
      std::lock_guard lock(connMu_);
      conn = conn_;
      gen = connGen_;
    }
    if (!conn) return Fail("websocket not connected");
    conn->AsyncWrite(std::string(kPingFrame), [weak = weak_from_this(), gen](Status st) {
      auto self = weak.lock();
      if (st) {
        logger::Debug("PING sent");
        if (self && self->opts_.events.ping_sent) self->opts_.events.ping_sent();
        return;
      }
      if (!self) return;
      {
        std::lock_guard lock(self->evMu_);
        self->pingError_ = PingError{gen, st.error()};
      }
      self->evCv_.notify_all();
    });
    return Ok();
  }

  // The failure of a PING written on the current connection, if any.
  std::optional<Error> takePingError() {
    std::optional<PingError> failed;
    {
      std::lock_guard lock(evMu_);
      failed = std::move(pingError_);
      pingError_.reset();
    }
    if (!failed) return std::nullopt;
    std::lock_guard lock(connMu_);
    if (failed->gen != connGen_) return std::nullopt;  // that connection is gone already
    return std::move(failed->error);
  }

  std::chrono::milliseconds baseDelay() const {
    if (opts_.base_delay) return *opts_.base_delay;
    int64_t secs = config_->CloudService.RetryDelay;
    if (secs <= 0) return 5s;
    constexpr int64_t kMaxSecs = int64_t{1} << 40;  // keeps the millisecond count in range
    return std::chrono::seconds(std::min(secs, kMaxSecs));
  }

  // Ends the current reader (firing its stop signal once) and closes and
  // forgets the current connection, without a close handshake.
  void stopReaderAndDropConnection() {
    std::optional<ostra::JThread> reader;
    {
      std::lock_guard lock(stopMu_);
      reader = std::move(stopReader_);
      stopReader_.reset();
    }
    if (reader) reader->request_stop();
    reader.reset();
    WsConnectionPtr old;
    {
      std::lock_guard lock(connMu_);
      old = std::move(conn_);
      conn_.reset();
    }
    if (old) (void)old->CloseNetwork();
  }

  // `cause`: why the link was lost (for the observer).
  Status reconnect(ostra::StopToken ctx, const Error& cause) {
    logger::Info("Attempting to reconnect WebSocket...");
    stopReaderAndDropConnection();

    const auto base = baseDelay();
    Error why = cause;
    for (int n = 1;; ++n) {
      logger::Info("Reconnection attempt {}...", n);
      const auto wait = ReconnectDelay(base, n, opts_.backoff_cap);
      if (n >= 2) logger::Info("Waiting {} before next reconnection attempt...", DurationText(wait));
      if (opts_.events.reconnecting) {
        opts_.events.reconnecting(
            n, clock_->WallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(wait), why.message);
      }
      if (!clock_->SleepFor(wait, ctx)) return Fail(ErrorCode::kCancelled, std::string(kContextCanceled));
      auto st = Connect(ctx);
      if (st) {
        logger::Info("WebSocket reconnected successfully after {} attempts", n);
        return Ok();
      }
      logger::Warn("Reconnection attempt {} failed: {}", n, st.error());
      why = st.error();
    }
  }

  // Declared first so they are destroyed last, after every connection.
  WsDialerPtr dialer_;
  ClockPtr clock_;

  config::ConfigPtr config_;
  WebSocketOptions opts_;
  TaskRunner& tasks_;  // runs one task per incoming frame
  std::string deviceID_;
  std::string deviceSecret_;
  std::string tenantUuid_;
  std::string baseURL_;

  std::mutex connMu_;
  WsConnectionPtr conn_;
  uint64_t connGen_ = 0;  // counts stored connections; guarded by connMu_
  std::mutex stopMu_;
  std::optional<ostra::JThread> stopReader_;

  // Wakes the session loop when the reader met an error or a PING failed.
  struct PingError {
    uint64_t gen;
    Error error;
  };
  std::mutex evMu_;
  ostra::ConditionVariableAny evCv_;
  std::optional<PingError> pingError_;  // guarded by evMu_

  // Commands being handled now, long-running ones counted apart.
  std::atomic<std::size_t> running_{0};
  std::atomic<std::size_t> runningLong_{0};
};

}  // namespace

WebSocketClientPtr NewWebSocketClient(config::ConfigPtr config) {
  return NewWebSocketClient(std::move(config), WebSocketOptions{}, TaskRunner::Shared());
}

WebSocketClientPtr NewWebSocketClient(config::ConfigPtr config, WebSocketOptions options, TaskRunner& tasks) {
  BeastDialerOptions dial{options.handshake_timeout, options.max_message_bytes, options.write_timeout};
  if (config) dial.proxy = ProxySettingOf(*config);
  auto dialer = NewBeastDialer(std::move(dial));
  return NewWebSocketSession(std::move(config), std::move(options), std::move(dialer), SystemClock(), tasks);
}

WebSocketClientPtr NewWebSocketSession(config::ConfigPtr config, WebSocketOptions options, WsDialerPtr dialer,
                                       ClockPtr clock, TaskRunner& tasks) {
  if (!clock) clock = SystemClock();
  return std::make_shared<WebSocketClientImpl>(std::move(config), std::move(options), std::move(dialer),
                                               std::move(clock), tasks);
}

}  // namespace ostra::client
