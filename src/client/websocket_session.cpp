// The WebSocket session: the loop that reconnects with back-off, the PING
// cadence and liveness rule on the connection's wake-up timer, the reader,
// tasks for the commands, and the response retries. It talks to the network
// only through a WsDialer and its connections, and to time only through a
// Clock (common/clock.h): the PING cadence, the back-off and retry waits and
// the timestamps it sends.

#include "client/websocket_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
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

// A PING queued this soon after its tick counts as sent at the tick.
constexpr auto kOnTime = 100ms;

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
    outbox_ = opts_.outbox ? opts_.outbox : std::make_shared<Outbox>("");
    // Answers kept by an earlier run go out first, as soon as a connection is up.
    for (auto& e : outbox_->Entries()) {
      answers_.push_back(Answer{e.seq, std::move(e.id), std::move(e.frame), Answer::kSend, /*again=*/true});
    }
  }

  ~WebSocketClientImpl() override {
    if (delivery_) {
      delivery_->request_stop();
      delivery_.reset();
    }
    stopReaderAndDropConnection();
  }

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
      const uint64_t gen = ++connGen_;
      // A PONG while nothing waits for its confirmation is taken where it is
      // read: an idle link does not wake the reader for it.
      conn_->SetFrameFilter([weak = weak_from_this(), gen](const std::string& frame) {
        auto self = weak.lock();
        return self && self->takePongEarly(gen, frame);
      });
    }
    logger::Info("WebSocket connection established");
    if (opts_.events.connected) opts_.events.connected();
    resendKept();
    return Ok();
  }

  Status Start(ostra::StopToken ctx, CommandHandler handler) override {
    {
      std::lock_guard lock(connMu_);
      if (!conn_) return Fail("websocket not connected");
    }
    auto queues = std::make_shared<Queues>();
    startMessageReader(queues, handler, ctx);
    {
      std::lock_guard lock(answersMu_);
      if (!delivery_) delivery_.emplace([this](const ostra::StopToken& stop) { deliveryLoop(stop); });
    }
    reportWaiting();
    {
      std::lock_guard lock(evMu_);
      nextTick_ = clock_->Now() + pingInterval();
    }
    armWake();

    // Reconnection steps; an error means ctx was cancelled during back-off.
    auto reconnect_steps = [&](const Error& cause) -> Status {
      if (auto st = reconnect(ctx, cause); !st) return st;
      drainErrChan(*queues);
      {
        std::lock_guard lock(evMu_);
        pingError_.reset();  // of the old connection
        linkError_.reset();
        unanswered_.reset();
        pings_.clear();
        suspected_ = false;
      }
      startMessageReader(queues, handler, ctx);
      logger::Info("Message reader restarted after reconnection");
      armWake();  // a tick missed meanwhile goes at once
      return Ok();
    };

    // The loop sleeps until the link fails or the service stops: the PINGs
    // and the liveness rule run on the connection's wake-up timer.
    while (true) {
      std::optional<Ping> unanswered;
      {
        std::unique_lock lock(evMu_);
        evCv_.wait(lock, ctx, [&] {
          return pingError_.has_value() || linkError_.has_value() || unanswered_.has_value() ||
                 queues->errors.size() > 0;
        });
        unanswered = std::exchange(unanswered_, std::nullopt);
      }
      // A cloud that never answers PINGs: a successful write is all it shows.
      if (unanswered) confirmDelivered(unanswered->gen, unanswered->seq);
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
      if (auto dead = takeLinkError()) {
        if (dead->code == ErrorCode::kTimedOut) {
          logger::Error("Failed to send PING: {}, reconnecting...", *dead);
        } else {
          logger::Error("WebSocket error: {}", *dead);
        }
        if (auto rs = reconnect_steps(*dead); !rs) return rs;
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
    auto written = sendResponseFrame(response.CorrelationID, BuildResponseFrame(response));
    if (!written) return std::unexpected(written.error());
    return Ok();
  }

  Status Close() override {
    {
      std::lock_guard lock(laneMu_);
      closing_ = true;
    }
    laneCv_.notify_all();
    {
      std::lock_guard lock(answersMu_);
      if (delivery_) delivery_->request_stop();  // joined when the client goes
    }
    answersCv_.notify_all();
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
  // A link failure for the loop, on connection `gen`.
  struct PingError {
    uint64_t gen;
    Error error;
  };
  // A PING queued on connection `gen`.
  struct Ping {
    uint64_t gen;
    uint64_t seq;
    Clock::TimePoint at;  // queued
    bool written;
  };
  void notifyLoop() {
    { std::lock_guard lock(evMu_); }
    evCv_.notify_all();
  }

  void startMessageReader(const std::shared_ptr<Queues>& queues, const CommandHandler& handler,
                          const ostra::StopToken& ctx) {
    std::optional<ostra::JThread> old;
    {
      std::lock_guard lock(stopMu_);
      if (stopReader_) {
        stopReader_->request_stop();
        old = std::move(stopReader_);
        stopReader_.reset();
      }
      stopReader_.emplace(
          [this, queues, handler, ctx](const ostra::StopToken& stop) { readerLoop(stop, queues, handler, ctx); });
    }
    old.reset();  // the stopped reader ends at once; join it outside the lock
  }

  // Reads frames and starts each one's task itself, in the order read: no
  // hand-off through the session loop, which only sees errors.
  void readerLoop(const ostra::StopToken& stop, const std::shared_ptr<Queues>& queues, const CommandHandler& handler,
                  const ostra::StopToken& ctx) {
    while (true) {
      WsConnectionPtr conn;
      uint64_t gen = 0;
      {
        std::lock_guard lock(connMu_);
        conn = conn_;
        gen = connGen_;
      }
      if (!conn) {
        if (stop.stop_requested()) return;
        if (queues->errors.Push(Error("websocket connection is nil"), stop)) notifyLoop();
        return;
      }
      auto got = conn->Read(stop);
      if (stop.stop_requested()) return;
      if (!got) continue;
      if (!*got) {
        if (queues->errors.Push(wrap("read message error", got->error()), stop)) notifyLoop();
        return;
      }
      if (ctx.stop_requested()) return;  // the session is ending: frame dropped
      spawnFrameTask(**got, handler, gen, stop);
    }
  }

  void drainErrChan(Queues& queues) {
    while (queues.errors.TryPop()) {
    }
  }

  void spawnFrameTask(const std::string& frame, const CommandHandler& handler, uint64_t gen,
                      const ostra::StopToken& stop) {
    auto decoded = DecodeFrame(frame);
    if (!decoded) {
      logger::Error("Failed to handle message: {}", ClipForLog(decoded.error().message));
      return;
    }
    auto* cmd = std::get_if<Command>(&*decoded);
    if (!cmd) {
      if (auto* none = std::get_if<protocol::NoAction>(&*decoded); none && none->pong) {
        onPong(gen);
        if (opts_.events.pong) opts_.events.pong();
      }
      return;
    }
    admitCommand(std::move(*cmd), frame.size(), handler, stop);
  }

  // Commands of one kind: those running and those waiting for a slot.
  struct Pending {
    Command command;
    std::size_t bytes;
  };
  using BusyClock = std::chrono::steady_clock;
  struct Lane {
    std::size_t running = 0;
    std::deque<Pending> waiting;  // in the order they arrived
    bool flooded = false;         // the reader held back in vain: refuse until a place frees
    // For each running task, since when it runs its present command.
    std::list<BusyClock::time_point> busy;
    bool watched = false;  // a watcher starts tasks for waiting commands if the running ones stall
  };

  // Whether a running task of `lane` took its present command less than the
  // busy bound ago: it will most likely be free for the next one soon.
  bool anyFresh(const Lane& lane, BusyClock::time_point now) const {
    return std::any_of(lane.busy.begin(), lane.busy.end(),
                       [&](BusyClock::time_point since) { return now - since < opts_.quick_busy_bound; });
  }

  // Starts the command when a slot of its kind is free, else parks it until
  // one frees. Only when the waiting room is full as well does the reader
  // hold back (up to hold_back, so PONGs are not kept unread for long), and
  // only a flood that outlasts that is refused. Long-running commands past
  // their room are refused at once.
  void admitCommand(Command cmd, std::size_t bytes, const CommandHandler& handler, const ostra::StopToken& stop) {
    const bool long_running = opts_.is_long_running && opts_.is_long_running(cmd.Action);
    const std::size_t limit =
        std::max<std::size_t>(1, long_running ? opts_.max_running_long_commands : opts_.max_running_commands);
    const std::size_t room = long_running ? opts_.max_waiting_long_commands : opts_.max_waiting_commands;
    std::unique_lock lock(laneMu_);
    Lane& lane = long_running ? longLane_ : quickLane_;
    auto fits = [&] {
      return lane.running < limit ||
             (lane.waiting.size() < room && (waitingBytes_ == 0 || waitingBytes_ + bytes <= opts_.max_waiting_bytes));
    };
    // Only for quick commands: holding the reader back behind a full room of
    // scripts would make the quick commands behind them wait for scripts.
    if (!fits() && !lane.flooded && !long_running) {
      auto hold = opts_.hold_back;
      if (opts_.answer_timeout > 0ms) hold = std::min(hold, opts_.answer_timeout / 4);
      if (hold > 0ms) {
        ++laneWaiters_;
        clock_->WaitUntil(laneCv_, lock, stop, clock_->Now() + hold, fits);
        --laneWaiters_;
      }
      if (stop.stop_requested()) return;  // this reader is ending: frame dropped
      if (!fits()) lane.flooded = true;
    }
    const bool room_left =
        lane.waiting.size() < room && (waitingBytes_ == 0 || waitingBytes_ + bytes <= opts_.max_waiting_bytes);
    const auto now = BusyClock::now();
    // A quick command starts a further task only while few run, or when each
    // running one has been on its command for a while; else it waits for the
    // first that frees, so a burst of quick commands runs on few threads. A
    // watcher starts a task for it should all of them stall meanwhile.
    const bool spread = long_running || lane.running < opts_.eager_quick_tasks || !room_left || !anyFresh(lane, now);
    if (lane.running < limit && spread) {
      ++lane.running;
      auto slot = lane.busy.insert(lane.busy.end(), now);
      lock.unlock();
      startLane(lane, slot, std::move(cmd), handler);
      return;
    }
    if (fits()) {
      waitingBytes_ += bytes;
      lane.waiting.push_back(Pending{std::move(cmd), bytes});
      if (lane.running < limit && !lane.watched) {
        lane.watched = true;
        lock.unlock();
        watchLane(lane, handler);
      }
      return;
    }
    lock.unlock();
    refuseCommand(cmd, fmt::format("agent busy: {} {} commands running already, try again later", limit,
                                   long_running ? "long-running" : "other"));
  }

  // While commands wait in `lane` with a slot free, looks every busy bound
  // whether every running task has been on its command that long (a slow one,
  // or all blocked), and then starts another for the oldest waiting command:
  // a slow quick command never holds up the ones behind it for longer.
  void watchLane(Lane& lane, const CommandHandler& handler) {
    const bool started = tasks_.Spawn([self = shared_from_this(), &lane, handler] {
      std::unique_lock lock(self->laneMu_);
      for (;;) {
        const std::size_t limit = std::max<std::size_t>(1, self->opts_.max_running_commands);
        if (lane.waiting.empty() || lane.running >= limit || self->closing_) {
          lane.watched = false;  // a later parked command starts another watcher
          return;
        }
        const auto now = BusyClock::now();
        if (self->anyFresh(lane, now)) {
          lock.unlock();
          std::this_thread::sleep_for(self->opts_.quick_busy_bound);
          lock.lock();
          continue;
        }
        Command command = std::move(lane.waiting.front().command);
        self->waitingBytes_ -= lane.waiting.front().bytes;
        lane.waiting.pop_front();
        ++lane.running;
        auto slot = lane.busy.insert(lane.busy.end(), now);
        lock.unlock();
        self->startLane(lane, slot, std::move(command), handler);
        lock.lock();
      }
    });
    if (!started) {
      // Without a watcher the running tasks still take every waiting command.
      std::lock_guard lock(laneMu_);
      lane.watched = false;
    }
  }

  // Runs `first` on a task, then the commands waiting in its lane, one after
  // another on the same thread, until none waits: a slot that frees goes to
  // the oldest waiting command without another hand-off. `slot` is the task's
  // entry in lane.busy, made with its slot.
  void startLane(Lane& lane, std::list<BusyClock::time_point>::iterator slot, Command first,
                 const CommandHandler& handler) {
    Command stub;  // what a refusal names, should no task start
    stub.ID = first.ID;
    stub.Action = first.Action;
    bool started =
        tasks_.Spawn([self = shared_from_this(), &lane, slot, command = std::move(first), handler]() mutable {
          for (;;) {
            if (auto st = self->handleCommand(command, handler); !st) {
              logger::Error("Failed to handle message: {}", ClipForLog(st.error().message));
            }
            std::unique_lock lock(self->laneMu_);
            // Only a reader holding back waits for a place: with none waiting,
            // 64 tasks need not meet on the condition variable for every command.
            const bool waiter = self->laneWaiters_ > 0;
            if (lane.waiting.empty() || self->closing_) {
              --lane.running;  // `lane` lives in `self`, which this task keeps alive
              lane.busy.erase(slot);
              lane.flooded = false;
              lock.unlock();
              if (waiter) self->laneCv_.notify_all();
              return;
            }
            command = std::move(lane.waiting.front().command);
            self->waitingBytes_ -= lane.waiting.front().bytes;
            lane.waiting.pop_front();
            *slot = BusyClock::now();
            lane.flooded = false;
            lock.unlock();
            if (waiter) self->laneCv_.notify_all();
          }
        });
    if (!started) {
      {
        std::lock_guard lock(laneMu_);
        --lane.running;
        lane.busy.erase(slot);
        lane.flooded = false;
      }
      laneCv_.notify_all();
      refuseCommand(stub, "agent busy: cannot start a task for the command");
    }
  }

  // Answers a command that is not run with an ERROR response, without waiting
  // for the write (the session loop goes on at once).
  void refuseCommand(const Command& command, const std::string& reason) {
    logger::Warn("Refused command: ID={}, Action={}: {}", ClipForLog(command.ID), ClipForLog(command.Action), reason);
    CommandResponse response = CompleteResponse(CommandResponse{}, Error(reason), command, UnixSeconds(*clock_));
    if (opts_.on_refused) opts_.on_refused(command, response);
    keepAnswer(response.CorrelationID, MakeFrame(BuildResponseFrame(response)));
  }

  Status handleCommand(const Command& command, const CommandHandler& handler) {
    logger::Info("Received command: ID={}, Action={}", ClipForLog(command.ID), ClipForLog(command.Action));
    CommandResponse response;
    std::optional<Error> handler_error;
    if (!handler) {
      handler_error = Error("no command handler");
    } else {
      try {
        response = handler(command);
      } catch (const std::exception& e) {
        handler_error = Error(fmt::format("command handler failed: {}", e.what()));
      } catch (...) {
        handler_error = Error("command handler failed");
      }
    }
    response = CompleteResponse(std::move(response), handler_error, command, UnixSeconds(*clock_));
    // From here on the answer is its frame alone: the data (a script's output)
    // is released as soon as it is written into the frame, and the one frame
    // is shared by the outbox and the delivery thread.
    const std::string id = response.CorrelationID;
    SharedFrame frame = MakeFrame(BuildResponseFrame(std::move(response)));
    // The answer waits in the outbox until the cloud has shown it read it;
    // the delivery thread writes it (sendResponseWithRetry).
    keepAnswer(id, std::move(frame));
    return Ok();
  }

  // Where and when a frame was queued on a connection.
  struct Written {
    uint64_t gen = 0;  // the connection
    uint64_t seq = 0;  // its place among the frames queued on that connection
  };

  // One answer in the outbox, as the delivery thread sees it.
  struct Answer {
    enum State { kSend, kWritten, kKept };
    uint64_t seq;  // the outbox's
    std::string id;
    SharedFrame frame;  // shared with the outbox
    State state = kSend;
    bool again = false;  // kept earlier: it is being sent again
    Written at{};        // kWritten: where it went
  };

  void keepAnswer(const std::string& id, SharedFrame frame) {
    const uint64_t seq = outbox_->Add(id, frame);
    bool first = false;  // of a burst: reported at once, the rest by the delivery thread per batch
    bool wake = false;
    {
      std::lock_guard lock(answersMu_);
      first = answers_.empty();
      // In the outbox's order, which commands finishing at the same time
      // can reach here out of: the list stays sorted by seq.
      auto at = answers_.end();
      while (at != answers_.begin() && std::prev(at)->seq > seq) --at;
      answers_.insert(at, Answer{seq, id, std::move(frame), Answer::kSend, false});
      dueFrom_ = std::min(dueFrom_, seq);
      // The delivery thread, when busy, looks again before it sleeps: only a
      // sleeping one needs the wake-up (the flag and the list share the lock).
      wake = deliveryWaiting_;
    }
    if (wake) answersCv_.notify_all();
    if (first) reportWaiting();
  }

  // The answer `seq` (answers_ is sorted by seq), or end(); answersMu_ held.
  std::deque<Answer>::iterator findAnswer(uint64_t seq) {
    auto it =
        std::lower_bound(answers_.begin(), answers_.end(), seq, [](const Answer& a, uint64_t s) { return a.seq < s; });
    return it != answers_.end() && it->seq == seq ? it : answers_.end();
  }

  void reportWaiting() {
    if (opts_.events.outbox) opts_.events.outbox(outbox_->Size());
  }

  // A connection is up: every answer kept or written to an earlier connection
  // and not yet confirmed goes out again, oldest first.
  void resendKept() {
    bool any = false;
    std::vector<std::string> unconfirmed;
    {
      std::lock_guard lock(answersMu_);
      for (auto& a : answers_) {
        if (a.state == Answer::kSend) continue;
        if (a.state == Answer::kWritten) unconfirmed.push_back(a.id);
        a.state = Answer::kSend;
        a.again = true;
        any = true;
      }
      dueFrom_ = 0;
    }
    for (const auto& id : unconfirmed) {
      logger::Warn("Response for command {} was written but not confirmed before the link was lost; kept in the outbox",
                   ClipForLog(id));
    }
    if (any) answersCv_.notify_all();
  }

  // Writes the answers in order; each gets the retry rule. The answers due
  // at once are queued on the connection together, and this thread waits
  // once for the lot (not once per answer): a burst of answers costs one
  // wake-up here, not two per answer. An answer whose first write failed
  // goes on with its further attempts, in order.
  void deliveryLoop(const ostra::StopToken& stop) {
    constexpr std::size_t kBatch = 256;
    // The connection takes a copy of each frame it is given until it has
    // written it: a batch of large answers (scripts' output) is cut at this
    // many bytes, so those copies never hold more than about that at once.
    constexpr std::size_t kBatchBytes = std::size_t{4} << 20;
    while (!stop.stop_requested()) {
      std::vector<Answer> batch;
      {
        std::unique_lock lock(answersMu_);
        // The first answer to send. The search starts at dueFrom_, not at
        // the front: the answers written and waiting for a PONG are passed
        // over once, not at every wake-up (that made a burst quadratic).
        auto due = [&] {
          auto from = std::lower_bound(answers_.begin(), answers_.end(), dueFrom_,
                                       [](const Answer& a, uint64_t s) { return a.seq < s; });
          auto it = std::find_if(from, answers_.end(), [](const Answer& a) { return a.state == Answer::kSend; });
          dueFrom_ = it != answers_.end() ? it->seq : answers_.empty() ? 0 : answers_.back().seq + 1;
          return it;
        };
        deliveryWaiting_ = true;
        answersCv_.wait(lock, stop, [&] { return due() != answers_.end(); });
        deliveryWaiting_ = false;
        if (stop.stop_requested()) return;
        std::size_t bytes = 0;
        for (auto it = due(); it != answers_.end() && batch.size() < kBatch; ++it) {
          if (it->state != Answer::kSend) continue;
          if (!batch.empty() && bytes + it->frame->size() > kBatchBytes) break;
          bytes += it->frame->size();
          batch.push_back(*it);  // the id and a share of the frame
        }
      }
      // Group commit: one sync makes every answer kept so far durable, and
      // none goes on the wire before it is.
      outbox_->Commit();
      reportWaiting();
      std::vector<std::string> frames;
      frames.reserve(batch.size());
      for (auto& a : batch) {
        if (a.again) logger::Info("Sending kept response for command {} again", ClipForLog(a.id));
        frames.emplace_back(*a.frame);  // the connection's own copy
      }
      auto first = writeMessages(std::move(frames));
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const Answer& next = batch[i];
        Result<Written> written = std::move(first[i]);
        if (written) {
          logger::Info("Response sent for command {}", ClipForLog(next.id));
        } else {
          written = sendResponseWithRetry(next.id, next.frame, stop,
                                          Status(FailWrap("failed to send response", written.error())));
        }
        {
          std::lock_guard lock(answersMu_);
          auto it = findAnswer(next.seq);
          if (it == answers_.end() || it->state != Answer::kSend) continue;  // a reconnection sent it off again
          if (written) {
            it->state = Answer::kWritten;
            it->at = *written;
          } else {
            it->state = Answer::kKept;
          }
        }
        if (!written && !stop.stop_requested()) {
          logger::Warn(
              "Response for command {} kept in the outbox ({} waiting); it is sent again when the link is back",
              ClipForLog(next.id), outbox_->Size());
        }
        if (stop.stop_requested()) return;
      }
    }
  }

  // Up to `response_attempts` writes, `response_retry_delay` apart.
  // `failed_first`: the outcome of a first write made already.
  Result<Written> sendResponseWithRetry(const std::string& id, const SharedFrame& frame, const ostra::StopToken& stop,
                                        std::optional<Status> failed_first = std::nullopt) {
    const int attempts = std::max(1, opts_.response_attempts);
    for (int n = 1; n <= attempts; ++n) {
      Result<Written> st = Written{};
      if (n == 1 && failed_first) {
        st = std::unexpected(failed_first->error());
      } else {
        st = sendResponseFrame(id, *frame);
      }
      if (st) return st;
      logger::Warn("Failed to send response for {} (attempt {}/{}): {}", ClipForLog(id), n, attempts, st.error());
      // The delay is fixed and not cut short by the service's cancellation.
      if (n < attempts && !clock_->SleepFor(opts_.response_retry_delay, stop)) return std::unexpected(st.error());
    }
    logger::Error("Gave up sending response for command {} after {} attempts", ClipForLog(id), attempts);
    logger::Error("Failed to handle message: failed to send response after {} attempts", attempts);
    return Failf("failed to send response after {} attempts", attempts);
  }

  Result<Written> sendResponseFrame(const std::string& id, std::string frame) {
    auto st = writeMessage(std::move(frame));
    if (!st) return FailWrap("failed to send response", st.error());
    logger::Info("Response sent for command {}", ClipForLog(id));
    return st;
  }

  // The answers written before the PING `before` on connection `gen` have
  // been read by the cloud: they leave the outbox.
  void confirmDelivered(uint64_t gen, uint64_t before) {
    std::vector<Answer> done;
    {
      std::lock_guard lock(answersMu_);
      for (auto it = answers_.begin(); it != answers_.end();) {
        if (it->state == Answer::kWritten && it->at.gen == gen && it->at.seq < before) {
          done.push_back(std::move(*it));
          it = answers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (done.empty()) return;
    std::vector<uint64_t> seqs;
    seqs.reserve(done.size());
    for (const auto& a : done) seqs.push_back(a.seq);
    outbox_->Remove(seqs);
    for (const auto& a : done) {
      if (a.again) {
        logger::Info("Kept response for command {} delivered", ClipForLog(a.id));
      } else {
        logger::Debug("Response for command {} delivered", ClipForLog(a.id));
      }
    }
    reportWaiting();
  }

  struct WriteState {
    std::mutex mu;
    ostra::ConditionVariableAny cv;
    std::optional<Status> result;
  };

  // Queues one frame on the connection, which writes its frames whole and in
  // the order they were queued. `done` (optional) gets the outcome.
  // `on_queued` runs just before the frame is handed to the connection.
  Result<std::pair<Written, WsConnectionPtr>> queueWrite(std::string bytes, std::function<void(Status)> done,
                                                         const std::function<void(const Written&)>& on_queued = {}) {
    std::lock_guard write_lock(writeMu_);  // frames numbered in the order they are queued
    WsConnectionPtr conn;
    Written at;
    {
      std::lock_guard lock(connMu_);
      conn = conn_;
      at.gen = connGen_;
    }
    if (!conn) return Fail("websocket not connected");
    if (writeSeqGen_ != at.gen) {
      writeSeqGen_ = at.gen;
      writeSeq_ = 0;
    }
    at.seq = ++writeSeq_;
    if (on_queued) on_queued(at);
    conn->AsyncWrite(std::move(bytes), std::move(done));
    return std::pair{at, conn};
  }

  // Queues one frame and waits for it, at most the answer bound from now: a
  // cloud that stopped reading cannot hold a writer longer. A write past its
  // deadline closes the connection (the reader fails, the session reconnects).
  Result<Written> writeMessage(std::string bytes) {
    auto state = std::make_shared<WriteState>();
    auto queued = queueWrite(std::move(bytes), [state](Status st) {
      {
        std::lock_guard lock(state->mu);
        state->result = std::move(st);
      }
      state->cv.notify_all();
    });
    if (!queued) return std::unexpected(queued.error());
    std::unique_lock lock(state->mu);
    if (opts_.answer_timeout > 0ms) {
      clock_->WaitUntil(state->cv, lock, {}, clock_->Now() + opts_.answer_timeout,
                        [&] { return state->result.has_value(); });
    } else {
      state->cv.wait(lock, ostra::StopToken{}, [&] { return state->result.has_value(); });
    }
    if (!state->result) {
      lock.unlock();
      (void)queued->second->CloseNetwork();
      return Fail(ErrorCode::kTimedOut, "write: i/o timeout");
    }
    if (!*state->result) return std::unexpected(state->result->error());
    return queued->first;
  }

  // Queues the frames one after another and waits for all of them at once,
  // with the same bound as writeMessage; the outcome of each, in order.
  std::vector<Result<Written>> writeMessages(std::vector<std::string> frames) {
    struct Batch {
      std::mutex mu;
      ostra::ConditionVariableAny cv;
      std::vector<std::optional<Status>> results;
      std::size_t left = 0;
    };
    auto state = std::make_shared<Batch>();
    state->results.resize(frames.size());
    std::vector<Result<Written>> out(frames.size(), Result<Written>(Written{}));
    std::vector<WsConnectionPtr> conns(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      {
        std::lock_guard lock(state->mu);
        ++state->left;
      }
      auto queued = queueWrite(std::move(frames[i]), [state, i](Status st) {
        bool last = false;
        {
          std::lock_guard lock(state->mu);
          state->results[i] = std::move(st);
          last = --state->left == 0;
        }
        // Only the last outcome wakes the waiter: one wake-up per batch, not per frame.
        if (last) state->cv.notify_all();
      });
      if (!queued) {
        std::lock_guard lock(state->mu);
        --state->left;
        state->results[i] = std::unexpected(queued.error());
        continue;
      }
      out[i] = queued->first;
      conns[i] = queued->second;
    }
    std::unique_lock lock(state->mu);
    if (opts_.answer_timeout > 0ms) {
      clock_->WaitUntil(state->cv, lock, {}, clock_->Now() + opts_.answer_timeout, [&] { return state->left == 0; });
    } else {
      state->cv.wait(lock, ostra::StopToken{}, [&] { return state->left == 0; });
    }
    std::vector<WsConnectionPtr> stuck;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!state->results[i]) {
        if (conns[i]) stuck.push_back(conns[i]);
        out[i] = Fail(ErrorCode::kTimedOut, "write: i/o timeout");
      } else if (!*state->results[i]) {
        out[i] = std::unexpected(state->results[i]->error());
      }
    }
    lock.unlock();
    // A write past its deadline closes its connection (the reader fails, the session reconnects).
    if (!stuck.empty()) (void)stuck.front()->CloseNetwork();
    return out;
  }

  std::chrono::milliseconds pingInterval() const {
    return std::max<std::chrono::milliseconds>(opts_.ping_interval, 1ms);
  }

  // The connection stored now, and its number.
  std::pair<WsConnectionPtr, uint64_t> current() {
    std::lock_guard lock(connMu_);
    return {conn_, connGen_};
  }

  // Arms the wake-up timer of the current connection (only if it is `gen`,
  // when given) for what comes due first: the next tick, or the oldest open
  // PING's half bound (suspicion) or bound (liveness). Reckoned and armed
  // under evMu_, so the timer always follows the latest state.
  void armWake(std::optional<uint64_t> only = std::nullopt) {
    auto [conn, gen] = current();
    if (!conn || (only && *only != gen)) return;
    std::lock_guard lock(evMu_);
    if (linkError_ || pingError_) return;  // the loop reconnects
    auto due = nextTick_;
    while (!pings_.empty() && pings_.front().gen != gen) pings_.pop_front();
    if (!pings_.empty() && opts_.answer_timeout > 0ms) {
      const Ping& p = pings_.front();
      due = std::min(due, p.at + opts_.answer_timeout);
      if (cloudPongs_ && p.written && !suspected_) due = std::min(due, p.at + opts_.answer_timeout / 2);
    }
    conn->ScheduleWake(due - clock_->Now(), [weak = weak_from_this(), gen] {
      if (auto self = weak.lock()) self->onWake(gen);
    });
  }

  // The wake-up timer of connection `gen` fired (on its I/O thread): the
  // liveness rule first, then the PING if its tick has come, then the next
  // arming. A dead link or a failed PING goes to the loop, which reconnects.
  void onWake(uint64_t gen) {
    if (current().second != gen) return;
    if (auto dead = checkLiveness(gen)) {
      {
        std::lock_guard lock(evMu_);
        linkError_ = PingError{gen, std::move(*dead)};
      }
      evCv_.notify_all();
      return;
    }
    const auto now = clock_->Now();
    std::optional<Clock::TimePoint> tick;
    {
      std::lock_guard lock(evMu_);
      if (now >= nextTick_) {
        // Ticks are not queued: missed ones collapse into this one.
        tick = nextTick_;
        while (nextTick_ <= now) nextTick_ += pingInterval();
      }
    }
    if (tick) {
      if (auto st = sendPing(now - *tick < kOnTime ? *tick : now); !st) {
        {
          std::lock_guard lock(evMu_);
          pingError_ = PingError{gen, st.error()};
        }
        evCv_.notify_all();
        return;
      }
    }
    armWake(gen);
  }

  // Queues a PING without waiting for it; a failed write comes back to the
  // loop as an event of its own.
  // `at`: when the PING counts as sent for the liveness rule (its tick, when
  // the timer kept to the rhythm).
  Status sendPing(Clock::TimePoint now) {
    auto at = std::make_shared<Written>();
    auto queued = queueWrite(
        std::string(kPingFrame),
        [weak = weak_from_this(), at](Status st) {
          auto self = weak.lock();
          if (st) logger::Debug("PING sent");
          if (!self) return;
          if (st) {
            if (self->opts_.events.ping_sent) self->opts_.events.ping_sent();
            {
              std::lock_guard lock(self->evMu_);
              // Frames are written in order: this PING and every earlier one are out.
              for (auto& p : self->pings_) {
                if (p.gen == at->gen && p.seq <= at->seq) p.written = true;
              }
            }
            // Written only after half the bound: it was not yet suspect when
            // that time came, so it is judged here. Written in time: its
            // suspicion time is due now.
            self->suspectIfLate(at->gen);
            self->armWake(at->gen);
            return;
          }
          {
            std::lock_guard lock(self->evMu_);
            self->pingError_ = PingError{at->gen, st.error()};
          }
          self->evCv_.notify_all();
        },
        [this, at, now](const Written& w) {
          *at = w;
          std::lock_guard lock(evMu_);
          pings_.push_back(Ping{w.gen, w.seq, now, false});
        });
    if (!queued) return std::unexpected(queued.error());
    return Ok();
  }

  // A PONG read on connection `gen` while no answer waits to be confirmed is
  // taken on the connection's I/O thread: the liveness rule learns of it and
  // the timer moves on, and the reader is not woken. With answers waiting it
  // goes to the reader like any frame, which confirms them.
  bool takePongEarly(uint64_t gen, const std::string& frame) {
    if (!protocol::IsPongFrame(frame)) return false;
    {
      std::lock_guard lock(answersMu_);
      if (!answers_.empty()) return false;
    }
    logger::Debug("Received PONG");
    (void)pongAnswered(gen);
    if (opts_.events.pong) opts_.events.pong();
    armWake(gen);
    return true;
  }

  // A PONG came on connection `gen`, through the reader.
  void onPong(uint64_t gen) {
    auto answered = pongAnswered(gen);
    armWake(gen);
    if (answered) confirmDelivered(answered->gen, answered->seq);
  }

  // The liveness half of a PONG on connection `gen`: it answers the oldest
  // PING still open there (returned).
  std::optional<Ping> pongAnswered(uint64_t gen) {
    std::optional<Ping> answered;
    bool was_suspected = false;
    {
      std::lock_guard lock(evMu_);
      while (!pings_.empty() && pings_.front().gen != gen) pings_.pop_front();
      if (!pings_.empty()) {
        answered = pings_.front();
        pings_.pop_front();
      }
      cloudPongs_ = true;
      was_suspected = std::exchange(suspected_, false);
    }
    if (was_suspected) {
      logger::Info("The cloud answers again");
      if (opts_.events.unresponsive) opts_.events.unresponsive(false);
    }
    return answered;
  }

  // The suspicion half of the liveness rule for a PING whose write completed
  // late: the oldest written PING on connection `gen` is half the bound old
  // without an answer from a cloud that answers PINGs.
  void suspectIfLate(uint64_t gen) {
    if (opts_.answer_timeout <= 0ms) return;
    const auto now = clock_->Now();
    std::optional<Clock::Duration> late;
    {
      std::lock_guard lock(evMu_);
      if (pings_.empty() || suspected_ || !cloudPongs_) return;
      const Ping& p = pings_.front();
      if (p.gen != gen || !p.written || now < p.at + opts_.answer_timeout / 2) return;
      suspected_ = true;
      late = now - p.at;
    }
    logger::Warn("The cloud has not answered a PING for {}",
                 DurationText(std::chrono::duration_cast<std::chrono::milliseconds>(*late)));
    if (opts_.events.unresponsive) opts_.events.unresponsive(true);
  }

  // The liveness rule for connection `gen`: an error when the link is dead.
  std::optional<Error> checkLiveness(uint64_t gen) {
    if (opts_.answer_timeout <= 0ms) return std::nullopt;
    const auto now = clock_->Now();
    // A cloud that never answers PINGs confirms the answers written before a
    // PING by that PING's bound alone. They leave the outbox on the loop's
    // thread (a file write), not on the connection's; with none, nothing to do.
    bool answers_waiting = false;
    {
      std::lock_guard lock(answersMu_);
      answers_waiting = !answers_.empty();
    }
    std::optional<Clock::Duration> suspect;  // how late the answer is
    bool hand_over = false;                  // answers for the loop to confirm
    std::optional<Error> dead;
    {
      std::lock_guard lock(evMu_);
      while (!pings_.empty() && pings_.front().gen != gen) pings_.pop_front();
      if (pings_.empty()) return std::nullopt;
      const Ping p = pings_.front();
      if (now >= p.at + opts_.answer_timeout) {
        if (!p.written) {
          dead = Error(ErrorCode::kTimedOut, "write: i/o timeout");
        } else if (cloudPongs_) {
          dead = Error(fmt::format("the cloud stopped answering: no PONG within {} of a PING",
                                   DurationText(opts_.answer_timeout)));
        } else {
          pings_.pop_front();
          if (answers_waiting) unanswered_ = p;
          hand_over = answers_waiting;
        }
      } else if (cloudPongs_ && p.written && !suspected_ && now >= p.at + opts_.answer_timeout / 2) {
        suspected_ = true;
        suspect = now - p.at;
      }
    }
    if (suspect) {
      logger::Warn("The cloud has not answered a PING for {}",
                   DurationText(std::chrono::duration_cast<std::chrono::milliseconds>(*suspect)));
      if (opts_.events.unresponsive) opts_.events.unresponsive(true);
    }
    if (hand_over) evCv_.notify_all();
    return dead;
  }

  // The failure of a PING written on the current connection, if any.
  std::optional<Error> takePingError() { return takeCurrent(pingError_); }
  // The liveness rule's verdict on the current connection, if any.
  std::optional<Error> takeLinkError() { return takeCurrent(linkError_); }

  std::optional<Error> takeCurrent(std::optional<PingError>& slot) {
    std::optional<PingError> failed;
    {
      std::lock_guard lock(evMu_);
      failed = std::exchange(slot, std::nullopt);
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
  Status reconnect(const ostra::StopToken& ctx, const Error& cause) {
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

  // Wakes the session loop when the reader met an error, a PING failed or
  // the liveness rule found the link dead.
  std::mutex evMu_;
  ostra::ConditionVariableAny evCv_;
  std::optional<PingError> pingError_;  // guarded by evMu_
  std::optional<PingError> linkError_;  // guarded by evMu_: the liveness rule's verdict

  // PINGs queued and not yet answered, oldest first; guarded by evMu_.
  std::deque<Ping> pings_;
  std::optional<Ping> unanswered_;  // its answers are confirmed by the loop
  Clock::TimePoint nextTick_{};     // the next PING
  bool cloudPongs_ = false;         // some connection of this run answered a PING
  bool suspected_ = false;          // the current one is late with its answer

  // Frames queued so far on connection writeSeqGen_; guarded by writeMu_.
  std::mutex writeMu_;
  uint64_t writeSeqGen_ = 0;
  uint64_t writeSeq_ = 0;

  // Answers not yet known to have arrived, oldest first.
  std::shared_ptr<Outbox> outbox_;
  std::mutex answersMu_;
  ostra::ConditionVariableAny answersCv_;
  std::deque<Answer> answers_;              // guarded by answersMu_; sorted by seq
  uint64_t dueFrom_ = 0;                    // guarded by answersMu_; no answer before it is to be sent
  bool deliveryWaiting_ = false;            // guarded by answersMu_; the delivery thread sleeps
  std::optional<ostra::JThread> delivery_;  // guarded by answersMu_; writes the answers

  // Commands being handled now or waiting for a slot, long-running ones
  // apart; guarded by laneMu_.
  std::mutex laneMu_;
  ostra::ConditionVariableAny laneCv_;  // a place freed
  Lane quickLane_;
  Lane longLane_;
  std::size_t waitingBytes_ = 0;
  std::size_t laneWaiters_ = 0;  // readers holding back for a place
  bool closing_ = false;         // Close(): waiting commands are dropped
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
