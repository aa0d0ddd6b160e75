// The session's timing rules against an in-memory connection and a clock the
// test moves by hand: back-off sequence and cap, PING cadence, the response
// retry rule and cancellation during a wait. Runs in milliseconds of real time.

#include "client/websocket_session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/log_text.h"
#include "client/outbox.h"
#include "common/bounded_queue.h"
#include "common/scope_guard.h"
#include "common/stop_token.h"
#include "common/task_runner.h"
#include "common/text.h"
#include "logger/logger.h"
#include "support/eventually.h"
#include "support/manual_clock.h"

namespace ostra::client {
namespace {

// A COMMAND frame with this id and action.
std::string CommandFrame(const std::string& id, const std::string& action) {
  return R"({"type":"COMMAND","id":")" + id + R"(","action":")" + action + R"("})";
}

// A handler that answers "success" once `gate` opens.
CommandHandler GatedHandler(const std::shared_ptr<std::atomic<bool>>& gate) {
  return [gate](const Command&) {
    while (!*gate) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CommandResponse r;
    r.Status = "success";
    return r;
  };
}

using testing_support::Eventually;

using namespace std::chrono_literals;
using Duration = Clock::Duration;
using TimePoint = Clock::TimePoint;
using testing_support::ManualClock;

// One in-memory connection: the test feeds what the agent reads and sees what
// it writes, with the clock's time of each write. Its "I/O thread" is the
// test's own for frames delivered and writes released, and a thread of its own
// for the wake-up timer, which waits on the manual clock.
class MemoryConnection final : public WsConnection {
 public:
  explicit MemoryConnection(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  ~MemoryConnection() override { wakeThread_.reset(); }

  std::optional<Result<std::string>> Read(ostra::StopToken stop) override {
    auto next = incoming_.Pop(stop);
    if (!next) return std::nullopt;
    return std::move(*next);
  }
  void ScheduleWake(Duration delay, std::function<void()> fn) override {
    {
      std::lock_guard lock(wakeMu_);
      if (wakeClosed_) return;
      wakeAt_ = clock_->Now() + delay;
      wakeFn_ = std::move(fn);
      ++wakeTurn_;
      if (!wakeThread_) wakeThread_.emplace([this](const ostra::StopToken& stop) { wakeLoop(stop); });
    }
    wakeCv_.notify_all();
  }
  void SetFrameFilter(std::function<bool(const std::string&)> consume) override {
    std::lock_guard lock(mu_);
    filter_ = std::move(consume);
  }
  void AsyncWrite(std::string text, std::function<void(Status)> done) override {
    std::unique_lock lock(mu_);
    if (stalled_) {
      // Held back, like a large frame the peer is slow to take.
      held_.push_back({std::move(text), std::move(done)});
      return;
    }
    lock.unlock();
    done(write(text));
  }
  // Writes are held back until Release(); they then complete in order.
  void Stall() {
    std::lock_guard lock(mu_);
    stalled_ = true;
  }
  // `keep_stalled`: the writes held so far complete, the next are held too.
  void Release(bool keep_stalled = false) {
    std::vector<std::pair<std::string, std::function<void(Status)>>> held;
    {
      std::lock_guard lock(mu_);
      stalled_ = keep_stalled;
      held.swap(held_);
    }
    for (auto& [text, done] : held) done(write(text));
  }
  size_t Held() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  Status write(const std::string& text) {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("use of closed network connection");
    if (fail_writes_ > 0 && (fail_only_.empty() || text.find(fail_only_) != std::string::npos)) {
      --fail_writes_;
      attempts_.push_back({text, clock_->Now()});
      return Fail("write: broken pipe");
    }
    attempts_.push_back({text, clock_->Now()});
    written_.push_back({text, clock_->Now()});
    return Ok();
  }

 public:
  Status CloseNetwork() override {
    {
      std::lock_guard lock(wakeMu_);
      wakeClosed_ = true;
      wakeFn_ = nullptr;
      ++wakeTurn_;
    }
    wakeCv_.notify_all();
    std::lock_guard lock(mu_);
    if (closed_) return Fail("use of closed network connection");
    closed_ = true;
    incoming_.TryPush(Fail("use of closed network connection"));
    return Ok();
  }

  // The frame arrives: the filter sees it first, as on a real connection's I/O thread.
  void Deliver(std::string frame) {
    std::function<bool(const std::string&)> filter;
    {
      std::lock_guard lock(mu_);
      filter = filter_;
    }
    if (filter && filter(frame)) return;
    incoming_.TryPush(std::move(frame));
  }
  void FailRead(std::string cause) { incoming_.TryPush(Fail(std::move(cause))); }
  // The next `n` writes of frames containing `containing` fail.
  void FailWrites(int n, std::string containing = "") {
    std::lock_guard lock(mu_);
    fail_writes_ = n;
    fail_only_ = std::move(containing);
  }
  struct Frame {
    std::string text;
    TimePoint at;
  };
  std::vector<Frame> Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::vector<Frame> Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  size_t Count(const std::string& needle) const {
    size_t n = 0;
    for (const auto& f : Written()) n += f.text.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  BoundedQueue<Result<std::string>> incoming_{1000};
  mutable std::mutex mu_;
  bool closed_ = false;
  int fail_writes_ = 0;
  std::string fail_only_;
  std::vector<Frame> written_;
  std::vector<Frame> attempts_;
  bool stalled_ = false;
  std::vector<std::pair<std::string, std::function<void(Status)>>> held_;
  std::function<bool(const std::string&)> filter_;

  // The wake-up timer: one deadline, replaced by each ScheduleWake.
  void wakeLoop(const ostra::StopToken& stop) {
    std::unique_lock lock(wakeMu_);
    while (!stop.stop_requested()) {
      if (!wakeFn_) {
        wakeCv_.wait(lock, stop, [&] { return wakeFn_ != nullptr; });
        continue;
      }
      const uint64_t turn = wakeTurn_;
      const TimePoint at = wakeAt_;
      clock_->WaitUntil(wakeCv_, lock, stop, at, [&] { return wakeTurn_ != turn; });
      if (stop.stop_requested() || wakeTurn_ != turn || !wakeFn_ || clock_->Now() < at) continue;
      auto fn = std::move(wakeFn_);
      wakeFn_ = nullptr;
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex wakeMu_;
  ostra::ConditionVariableAny wakeCv_;
  TimePoint wakeAt_{};
  std::function<void()> wakeFn_;
  uint64_t wakeTurn_ = 0;
  bool wakeClosed_ = false;
  std::optional<ostra::JThread> wakeThread_;  // last: stopped first
};

// Hands out in-memory connections, or fails while told to.
class MemoryDialer final : public WsDialer {
 public:
  explicit MemoryDialer(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

  Result<WsConnectionPtr> Dial(const std::string& url, const HeaderList& headers, ostra::StopToken) override {
    std::lock_guard lock(mu_);
    ++dials_;
    urls_.push_back(url);
    headers_ = headers;
    if (refuse_) return Fail("websocket dial failed with status 503: websocket: bad handshake");
    auto c = std::make_shared<MemoryConnection>(clock_);
    conns_.push_back(c);
    return WsConnectionPtr(c);
  }

  void Refuse(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_ = refuse;
  }
  int Dials() const {
    std::lock_guard lock(mu_);
    return dials_;
  }
  std::shared_ptr<MemoryConnection> Conn(size_t i) const {
    std::lock_guard lock(mu_);
    return i < conns_.size() ? conns_[i] : nullptr;
  }
  size_t Conns() const {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  mutable std::mutex mu_;
  bool refuse_ = false;
  int dials_ = 0;
  std::vector<std::string> urls_;
  HeaderList headers_;
  std::vector<std::shared_ptr<MemoryConnection>> conns_;
};
using ostra::testing::Count;
using ostra::testing_support::ReadText;

using HandlerResult = CommandResponse;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostra-session-XXXXXX";
    dir_ = mkdtemp(tmpl);
    logger::InitForTest(dir_, "session");
    logger::SetLevel(logger::LogLevel::kDebug);
    clock_ = std::make_shared<ManualClock>();
    dialer_ = std::make_shared<MemoryDialer>(clock_);
    config_ = std::make_shared<config::Config>();
    config_->CloudService.BaseURL = "https://cloud.example";
    config_->CloudService.DeviceSecret = "secret-1";
    config_->Agent.DeviceID = "dev-1";
  }
  void TearDown() override {
    // Each test checks the outcome it cares about; here the session only ends.
    (void)Stop();
    client_.reset();
    logger::SetLevel(logger::LogLevel::kInfo);
    std::string cmd = "rm -rf " + dir_;
    (void)!system(cmd.c_str());
  }

  std::string Log() const { return ReadText(dir_ + "/session.log"); }
  bool LogHas(const std::string& text) {
    return Eventually([&] { return Log().find(text) != std::string::npos; });
  }

  // Connects with the production timing (10 s PING, 4 attempts 2 s apart).
  void Run(std::function<HandlerResult(const Command&)> handler = nullptr, WebSocketOptions options = {}) {
    if (!handler) {
      handler = [](const Command& c) {
        CommandResponse r;
        r.Status = "success";
        r.Data = OrderedJson{{"echo", c.Action}};
        return r;
      };
    }
    client_ = NewWebSocketSession(config_, std::move(options), dialer_, clock_, tasks_);
    auto st = client_->Connect({});
    ASSERT_TRUE(st.has_value()) << st.error().message;
    session_ = std::thread([this, handler] {
      auto r = client_->Start(stop_.get_token(), handler);
      std::lock_guard lock(mu_);
      result_ = r;
      returned_ = true;
    });
  }
  Status Stop() {
    if (session_.joinable()) {
      stop_.request_stop();
      session_.join();
    }
    return result_;
  }
  bool Returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }

  std::string dir_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<MemoryDialer> dialer_;
  config::ConfigPtr config_;
  TaskRunner tasks_;
  WebSocketClientPtr client_;
  ostra::StopSource stop_;
  std::thread session_;
  std::mutex mu_;
  Status result_;
  bool returned_ = false;
};

TEST(ReconnectDelayTest, BackOffTable) {
  struct Case {
    std::chrono::milliseconds base;
    std::vector<std::chrono::milliseconds> waits;
  };
  const Case cases[] = {
      {5s, {5s, 10s, 20s, 40s, 60s, 60s, 60s}},
      {100s, {100s, 60s, 60s}},
      {1s, {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_EQ(ReconnectDelay(c.base, static_cast<int>(i + 1)), c.waits[i]) << c.base.count() << " #" << i + 1;
    }
  }
  EXPECT_EQ(ReconnectDelay(5s, 1000), 60s);
}

// A read error starts the reconnection; every wait is honoured before the
// next dial, grows from the configured base and stops at 60 s.
TEST_F(SessionTest, BackOffSequenceAndCap) {
  struct Case {
    int64_t retry_delay;
    std::vector<Duration> waits;
  };
  const Case cases[] = {
      {5, {5s, 10s, 20s, 40s, 60s, 60s, 60s}},
      {0, {5s, 10s}},
      {-2, {5s}},
      {100, {100s, 60s, 60s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_delay);
    TearDown();
    SetUp();
    stop_ = ostra::StopSource();
    returned_ = false;
    config_->CloudService.RetryDelay = c.retry_delay;
    ASSERT_NO_FATAL_FAILURE(Run());
    dialer_->Refuse(true);
    dialer_->Conn(0)->FailRead("websocket: close 1001 (going away)");
    for (size_t i = 0; i < c.waits.size(); ++i) {
      ASSERT_TRUE(clock_->WaitForSleeps(i + 1)) << "no wait #" << i + 1;
      EXPECT_EQ(clock_->Sleeps()[i], c.waits[i]) << "wait #" << i + 1;
      const bool last = i + 1 == c.waits.size();
      if (last) dialer_->Refuse(false);
      // No dial before the wait is over.
      EXPECT_EQ(dialer_->Dials(), static_cast<int>(i + 1));
      clock_->Advance(c.waits[i]);
      ASSERT_TRUE(Eventually([&] { return dialer_->Dials() == static_cast<int>(i + 2); }));
    }
    const size_t n = c.waits.size();
    ASSERT_TRUE(LogHas(fmt::format("WebSocket reconnected successfully after {} attempts", n)));
    ASSERT_TRUE(LogHas("[INFO] Message reader restarted after reconnection"));
    EXPECT_EQ(clock_->Sleeps().size(), n);
    const std::string log = Log();
    EXPECT_NE(log.find("[ERROR] WebSocket error: read message error: websocket: close 1001 (going away)"),
              std::string::npos);
    EXPECT_EQ(Count(log, "[WARN] Reconnection attempt "), n - 1);
    for (size_t i = 1; i < n; ++i) {
      EXPECT_NE(log.find(fmt::format("[INFO] Waiting {} before next reconnection attempt...",
                                     DurationText(std::chrono::duration_cast<std::chrono::milliseconds>(c.waits[i])))),
                std::string::npos)
          << i;
    }
    if (c.retry_delay == 5) {
      EXPECT_NE(log.find("Waiting 1m0s before next reconnection attempt..."), std::string::npos);
    }
    // The new link carries commands.
    dialer_->Conn(1)->Deliver(R"({"type":"COMMAND","id":"after","action":"X"})");
    ASSERT_TRUE(Eventually([&] { return dialer_->Conn(1)->Count(R"("correlation_id":"after")") == 1; }));
  }
}

// PINGs every 10 s of the clock; missed ticks collapse into one; a command
// that takes long holds up neither the PING nor other commands.
TEST_F(SessionTest, PingCadence) {
  // Released when the test ends, also when it fails half-way.
  auto go = std::make_shared<std::atomic<bool>>(false);
  struct Release {
    std::shared_ptr<std::atomic<bool>> go;
    ~Release() { *go = true; }
  } release{go};
  ASSERT_NO_FATAL_FAILURE(Run([go](const Command& c) {
    while (c.Action == "SLOW" && !*go) std::this_thread::sleep_for(1ms);
    CommandResponse r;
    r.Status = "success";
    return r;
  }));
  auto conn = dialer_->Conn(0);
  ASSERT_TRUE(clock_->EventWaitWith(10s));
  const TimePoint t0 = clock_->Now();
  conn->Deliver(R"({"type":"COMMAND","id":"slow","action":"SLOW"})");
  ASSERT_TRUE(LogHas("Received command: ID=slow"));

  clock_->Advance(10s);
  ASSERT_TRUE(Eventually([&] { return conn->Count("PING") == 1; }));
  ASSERT_TRUE(clock_->EventWaitWith(10s));
  clock_->Advance(9s);
  ASSERT_TRUE(clock_->EventWaitWith(1s));
  EXPECT_EQ(conn->Count("PING"), 1u);
  clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return conn->Count("PING") == 2; }));
  // 35 s at once: one PING, then the 10 s rhythm from the start goes on (next at 60 s).
  ASSERT_TRUE(clock_->EventWaitWith(10s));
  clock_->Advance(35s);
  ASSERT_TRUE(Eventually([&] { return conn->Count("PING") == 3; }));
  ASSERT_TRUE(clock_->EventWaitWith(5s));
  EXPECT_EQ(conn->Count("PING"), 3u);

  // Another command is answered while the slow one still runs.
  conn->Deliver(R"({"type":"COMMAND","id":"fast","action":"FAST"})");
  ASSERT_TRUE(Eventually([&] { return conn->Count(R"("correlation_id":"fast")") == 1; }));
  EXPECT_EQ(conn->Count(R"("correlation_id":"slow")"), 0u);
  *go = true;
  ASSERT_TRUE(Eventually([&] { return conn->Count(R"("correlation_id":"slow")") == 1; }));

  std::vector<Duration> ping_at;
  for (const auto& f : conn->Written()) {
    if (f.text == R"({"type":"PING"})") ping_at.push_back(f.at - t0);
  }
  EXPECT_EQ(ping_at, (std::vector<Duration>{10s, 20s, 55s}));
  EXPECT_EQ(Count(Log(), "[DEBUG] PING sent"), 3u);
  EXPECT_TRUE(clock_->Sleeps().empty());
}

// A flood: commands beyond their bound, with no room left to wait in, are
// answered at once with an ERROR response; long-running ones have a bound of
// their own, so they never hold up quick ones. The refusal hook learns of each
// refused command, with its answer, before that answer is written, and of no
// other command.
TEST_F(SessionTest, CommandsBeyondTheirBoundAreRefusedWithAnAnswer) {
  auto go = std::make_shared<std::atomic<bool>>(false);
  struct Release {
    std::shared_ptr<std::atomic<bool>> go;
    ~Release() { *go = true; }
  } release{go};
  struct Refusal {
    std::string id, action, status, error;
    bool answered_before;  // the answer was on the wire when the hook ran
  };
  auto refusals_mu = std::make_shared<std::mutex>();
  auto refusals = std::make_shared<std::vector<Refusal>>();
  WebSocketOptions options;
  options.max_running_commands = 2;
  options.max_running_long_commands = 1;
  options.max_waiting_commands = 0;
  options.max_waiting_long_commands = 0;
  options.hold_back = 0ms;
  options.is_long_running = [](std::string_view action) {
    return action == "DEVICE_RUN_CUSTOM_SHELL" || action == "COMPUTER_USE";
  };
  options.on_refused = [this, refusals_mu, refusals](const Command& c, const CommandResponse& r) {
    auto conn = dialer_->Conn(0);
    const bool answered = conn && conn->Count(R"("correlation_id":")" + c.ID + "\"") > 0;
    std::lock_guard lock(*refusals_mu);
    refusals->push_back({c.ID, c.Action, r.Status, r.Error, answered});
  };
  ASSERT_NO_FATAL_FAILURE(Run(GatedHandler(go), options));
  auto conn = dialer_->Conn(0);
  auto deliver = [&](const std::string& id, const std::string& action) { conn->Deliver(CommandFrame(id, action)); };
  auto refused = [&](const std::string& id) {
    return Eventually([&] {
      for (const auto& f : conn->Written()) {
        if (f.text.find(R"("correlation_id":")" + id + "\"") != std::string::npos) {
          return f.text.find(R"("error":"agent busy: )") != std::string::npos &&
                 f.text.find(R"("status":"ERROR")") != std::string::npos;
        }
      }
      return false;
    });
  };
  deliver("s1", "DEVICE_RUN_CUSTOM_SHELL");
  ASSERT_TRUE(LogHas("Received command: ID=s1"));
  deliver("s2", "COMPUTER_USE");
  EXPECT_TRUE(refused("s2"));
  deliver("q1", "X");
  deliver("q2", "X");
  ASSERT_TRUE(LogHas("Received command: ID=q2"));
  deliver("q3", "X");
  EXPECT_TRUE(refused("q3"));
  EXPECT_EQ(Count(Log(), "Refused command: ID="), 2u);
  {
    std::lock_guard lock(*refusals_mu);
    ASSERT_EQ(refusals->size(), 2u);
    const Refusal want[] = {
        {"s2", "COMPUTER_USE", "ERROR", "agent busy: 1 long-running commands running already, try again later", false},
        {"q3", "X", "ERROR", "agent busy: 2 other commands running already, try again later", false},
    };
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(want[i].id);
      EXPECT_EQ((*refusals)[i].id, want[i].id);
      EXPECT_EQ((*refusals)[i].action, want[i].action);
      EXPECT_EQ((*refusals)[i].status, want[i].status);
      EXPECT_EQ((*refusals)[i].error, want[i].error);
      EXPECT_FALSE((*refusals)[i].answered_before);
    }
  }
  *go = true;
  for (const char* id : {"s1", "q1", "q2"}) {
    ASSERT_TRUE(Eventually([&] { return conn->Count(std::string(R"("correlation_id":")") + id + "\"") == 1; })) << id;
  }
  // Once the slots are free again, commands run. A slot is freed when its
  // task ends, just after the answer is written.
  ASSERT_TRUE(Eventually([&] { return tasks_.Idle() == tasks_.Threads(); }));
  deliver("s3", "DEVICE_RUN_CUSTOM_SHELL");
  deliver("q4", "X");
  ASSERT_TRUE(LogHas("Response sent for command s3"));
  ASSERT_TRUE(LogHas("Response sent for command q4"));
  EXPECT_EQ(Count(Log(), "Refused command: ID="), 2u);
  std::lock_guard lock(*refusals_mu);
  EXPECT_EQ(refusals->size(), 2u);
}

// Commands beyond their slots wait for one instead of being refused: all are
// answered, none with "agent busy". While they wait the reader goes on: a PONG
// is still handled. Long-running commands start in the order they arrived, as
// slots free, and never take a quick command's slot.
TEST_F(SessionTest, CommandsBeyondTheirSlotsWaitAndAreAllAnswered) {
  struct Case {
    std::size_t quick, quick_slots, long_count, long_slots;
  };
  const Case cases[] = {{40, 4, 0, 1}, {3, 2, 64, 16}, {20, 64, 64, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} quick in {} slots, {} long in {}", c.quick, c.quick_slots, c.long_count, c.long_slots));
    TearDown();
    SetUp();
    stop_ = ostra::StopSource();
    returned_ = false;
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto order_mu = std::make_shared<std::mutex>();
    auto long_order = std::make_shared<std::vector<std::string>>();
    auto running_long = std::make_shared<std::atomic<int>>(0);
    auto most_long = std::make_shared<std::atomic<int>>(0);
    WebSocketOptions options;
    options.max_running_commands = c.quick_slots;
    options.max_running_long_commands = c.long_slots;
    options.is_long_running = [](std::string_view action) { return action == "DEVICE_RUN_CUSTOM_SHELL"; };
    auto refused = std::make_shared<std::atomic<int>>(0);
    options.on_refused = [refused](const Command&, const CommandResponse&) { ++*refused; };
    ASSERT_NO_FATAL_FAILURE(Run(
        [=](const Command& cmd) {
          if (cmd.Action == "DEVICE_RUN_CUSTOM_SHELL") {
            {
              std::lock_guard lock(*order_mu);
              long_order->push_back(cmd.ID);
            }
            const int now = ++*running_long;
            for (int m = *most_long; now > m && !most_long->compare_exchange_weak(m, now);) {
            }
            while (!*gate) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(1ms);
            --*running_long;
          } else {
            while (!*gate) std::this_thread::sleep_for(1ms);
          }
          CommandResponse r;
          r.Status = "success";
          return r;
        },
        options));
    auto conn = dialer_->Conn(0);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < std::max(c.quick, c.long_count); ++i) {
      if (i < c.long_count) {
        ids.push_back(fmt::format("s{}", i));
        conn->Deliver(CommandFrame(ids.back(), "DEVICE_RUN_CUSTOM_SHELL"));
      }
      if (i < c.quick) {
        ids.push_back(fmt::format("q{}", i));
        conn->Deliver(CommandFrame(ids.back(), "X"));
      }
    }
    // Every slot is taken and the rest wait; the reader still handles a PONG
    // that came after all of them.
    conn->Deliver(R"({"type":"PONG"})");
    ASSERT_TRUE(LogHas("[DEBUG] Received PONG"));
    const std::size_t started = std::min(c.quick, c.quick_slots) + std::min(c.long_count, c.long_slots);
    ASSERT_TRUE(Eventually([&] { return Count(Log(), "Received command: ID=") == started; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Count(Log(), "Received command: ID="), started);
    *gate = true;
    for (const auto& id : ids) {
      ASSERT_TRUE(Eventually([&] { return conn->Count(R"("correlation_id":")" + id + "\"") == 1; })) << id;
    }
    EXPECT_EQ(*refused, 0);
    EXPECT_EQ(conn->Count("agent busy"), 0u);
    EXPECT_EQ(conn->Count(R"("status":"SUCCESS")"), ids.size());
    EXPECT_LE(*most_long, static_cast<int>(c.long_slots));
    // Slots go to the waiting commands in order of arrival. With one slot
    // they reach the handler in exactly that order; with more, a thread given
    // its command may be descheduled before it reaches the handler on a busy
    // machine, so the order the handler sees proves nothing there.
    std::lock_guard lock(*order_mu);
    ASSERT_EQ(long_order->size(), c.long_count);
    for (std::size_t p = 0; c.long_slots == 1 && p < long_order->size(); ++p) {
      const std::size_t arrived = std::stoul((*long_order)[p].substr(1));
      EXPECT_LT(arrived, p + c.long_slots) << "position " << p << ": " << (*long_order)[p];
      EXPECT_GT(arrived + c.long_slots, p) << "position " << p << ": " << (*long_order)[p];
    }
  }
}

// Quick commands in a burst wait for a running task rather than each starting
// one, while quick commands that block (one or several) hold none of the
// others back: a task starts for the ones behind once the running tasks have
// all been busy for the bound.
TEST_F(SessionTest, QuickCommandsShareFewTasksAndBlockedOnesHoldNoneBack) {
  for (const int slow : {1, 3}) {
    SCOPED_TRACE(fmt::format("{} blocked", slow));
    TearDown();
    SetUp();
    stop_ = ostra::StopSource();
    returned_ = false;
    auto gate = std::make_shared<std::atomic<bool>>(false);
    struct Release {
      std::shared_ptr<std::atomic<bool>> go;
      ~Release() { *go = true; }
    } release{gate};
    auto running = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    WebSocketOptions options;
    options.eager_quick_tasks = 1;
    options.quick_busy_bound = 20ms;
    ASSERT_NO_FATAL_FAILURE(Run(
        [gate, running, most](const Command& cmd) {
          if (cmd.Action == "SLOW") {
            while (!*gate) std::this_thread::sleep_for(1ms);
          } else {
            const int now = ++*running;
            for (int m = *most; now > m && !most->compare_exchange_weak(m, now);) {
            }
            std::this_thread::sleep_for(200us);
            --*running;
          }
          CommandResponse r;
          r.Status = "success";
          return r;
        },
        options));
    auto conn = dialer_->Conn(0);
    for (int i = 0; i < slow; ++i) {
      conn->Deliver(fmt::format(R"({{"type":"COMMAND","id":"slow{}","action":"SLOW"}})", i));
      ASSERT_TRUE(LogHas(fmt::format("Received command: ID=slow{}", i)));
    }
    constexpr int kQuick = 200;
    for (int i = 0; i < kQuick; ++i) {
      conn->Deliver(fmt::format(R"({{"type":"COMMAND","id":"q{}","action":"X"}})", i));
    }
    for (int i = 0; i < kQuick; ++i) {
      const std::string id = fmt::format(R"("correlation_id":"q{}")", i);
      ASSERT_TRUE(Eventually([&] { return conn->Count(id) == 1; })) << "q" << i;
    }
    EXPECT_EQ(conn->Count(R"("correlation_id":"slow)"), 0u);  // still blocked
    // 200 commands of 200 us each, delivered at once: one task took them in
    // turn (another only if it stalled past the bound).
    EXPECT_LE(most->load(), 2);
    *gate = true;
    for (int i = 0; i < slow; ++i) {
      const std::string id = fmt::format(R"("correlation_id":"slow{}")", i);
      ASSERT_TRUE(Eventually([&] { return conn->Count(id) == 1; }));
    }
  }
}

// A flood past the waiting room: the reader holds back for a while, then the
// commands that still find no room are answered "agent busy"; once a place
// frees, commands wait and run again.
TEST_F(SessionTest, AFloodPastTheWaitingRoomIsAnsweredBusy) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  WebSocketOptions options;
  options.max_running_commands = 1;
  options.max_waiting_commands = 2;
  options.hold_back = 1s;
  ASSERT_NO_FATAL_FAILURE(Run(GatedHandler(gate), options));
  auto conn = dialer_->Conn(0);
  auto deliver = [&](const std::string& id) { conn->Deliver(CommandFrame(id, "X")); };
  for (const char* id : {"q0", "q1", "q2", "q3", "q4"}) deliver(id);
  ASSERT_TRUE(LogHas("Received command: ID=q0"));
  // q3 holds the reader back for 1 s of the session clock, then is refused;
  // q4 comes during the flood and is refused at once.
  ASSERT_TRUE(clock_->EventWaitWith(1s));
  clock_->Advance(1s);
  const std::string busy = R"("error":"agent busy: 1 other commands running already, try again later")";
  ASSERT_TRUE(Eventually([&] { return conn->Count(busy) == 2; }));
  EXPECT_TRUE(LogHas("Refused command: ID=q3"));
  EXPECT_TRUE(LogHas("Refused command: ID=q4"));
  *gate = true;
  for (const char* id : {"q0", "q1", "q2"}) {
    ASSERT_TRUE(Eventually([&] { return conn->Count(std::string(R"("correlation_id":")") + id + "\"") == 1; })) << id;
  }
  deliver("q5");
  ASSERT_TRUE(Eventually([&] { return conn->Count(R"("correlation_id":"q5")") == 1; }));
  EXPECT_EQ(conn->Count(busy), 2u);
}

// The observers hear each dial that succeeds, each wait before a
// reconnection attempt (with its wall-clock due time and the last failure),
// each PING written and each PONG.
TEST_F(SessionTest, ObserversFollowTheSessionsLife) {
  std::mutex mu;
  std::vector<std::string> events;
  auto add = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  auto seen = [&] {
    std::lock_guard lock(mu);
    return events;
  };
  WebSocketOptions options;
  options.events.connected = [&] { add("connected"); };
  options.events.reconnecting = [&](int attempt, std::chrono::system_clock::time_point next, const std::string& why) {
    // The due time is the wait from the session clock's now: 5 s, then 10 s.
    const auto ahead = next - clock_->WallNow();
    const bool exact = ahead == std::chrono::seconds(attempt == 1 ? 5 : 10);
    add(fmt::format("reconnecting {} {} {}", attempt, exact ? "due-ok" : "due-wrong", why));
  };
  options.events.ping_sent = [&] { add("ping"); };
  options.events.pong = [&] { add("pong"); };
  ASSERT_NO_FATAL_FAILURE(Run(nullptr, options));
  EXPECT_EQ(seen(), std::vector<std::string>{"connected"});

  ASSERT_TRUE(clock_->EventWaitWith(10s));
  clock_->Advance(10s);
  ASSERT_TRUE(Eventually([&] { return seen().size() == 2; }));
  dialer_->Conn(0)->Deliver(R"({"type":"PONG"})");
  dialer_->Conn(0)->Deliver(R"({"type":"NEWS"})");  // not an answer to a PING
  ASSERT_TRUE(Eventually([&] { return seen().size() == 3; }));
  ASSERT_TRUE(LogHas("Unknown message type: NEWS"));

  dialer_->Refuse(true);
  dialer_->Conn(0)->FailRead("websocket: close 1001 (going away)");
  ASSERT_TRUE(clock_->WaitForSleeps(1));
  clock_->Advance(5s);
  ASSERT_TRUE(clock_->WaitForSleeps(2));
  dialer_->Refuse(false);
  clock_->Advance(10s);
  ASSERT_TRUE(LogHas("WebSocket reconnected successfully after 2 attempts"));
  // The clock passed a PING tick during the back-off: one PING follows at once.
  ASSERT_TRUE(Eventually([&] { return seen().size() == 7; }));
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        "connected", "ping", "pong",
                        "reconnecting 1 due-ok read message error: websocket: close 1001 (going away)",
                        "reconnecting 2 due-ok websocket dial failed with status 503: websocket: bad handshake",
                        "connected", "ping"}));
}

// A PING that cannot be written starts a reconnection.
TEST_F(SessionTest, FailedPingReconnects) {
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_TRUE(clock_->EventWaitWith(10s));
  dialer_->Conn(0)->FailWrites(1);
  clock_->Advance(10s);
  ASSERT_TRUE(LogHas("[ERROR] Failed to send PING: write: broken pipe, reconnecting..."));
  ASSERT_TRUE(clock_->WaitForSleeps(1));
  EXPECT_EQ(clock_->Sleeps()[0], 5s);
  clock_->Advance(5s);
  ASSERT_TRUE(LogHas("WebSocket reconnected successfully after 1 attempts"));
  EXPECT_EQ(dialer_->Dials(), 2);
}

// Up to 4 attempts, 2 s apart on the clock, the delay fixed; the sender
// learns of each failure and retries; after the 4th the response is dropped.
TEST_F(SessionTest, ResponseRetryRule) {
  struct Case {
    int failures;
    size_t attempts;
    bool delivered;
  };
  const Case cases[] = {{0, 1, true}, {2, 3, true}, {3, 4, true}, {4, 4, false}, {9, 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    TearDown();
    SetUp();
    stop_ = ostra::StopSource();
    returned_ = false;
    ASSERT_NO_FATAL_FAILURE(Run());
    auto conn = dialer_->Conn(0);
    conn->FailWrites(c.failures, "RESPONSE");
    const TimePoint t0 = clock_->Now();
    conn->Deliver(R"({"type":"COMMAND","id":"c-1","action":"X"})");
    for (size_t n = 1; n < c.attempts; ++n) {
      ASSERT_TRUE(clock_->WaitForSleeps(n));
      EXPECT_EQ(clock_->Sleeps()[n - 1], 2s);
      clock_->Advance(2s);
    }
    if (c.delivered) {
      ASSERT_TRUE(LogHas("[INFO] Response sent for command c-1"));
    } else {
      ASSERT_TRUE(LogHas("[ERROR] Failed to handle message: failed to send response after 4 attempts"));
    }
    std::vector<Duration> at;
    for (const auto& f : conn->Attempts()) {
      if (f.text.find("RESPONSE") != std::string::npos) at.push_back(f.at - t0);
    }
    std::vector<Duration> expected;
    for (size_t n = 0; n < c.attempts; ++n) expected.push_back(std::chrono::seconds(2 * n));
    EXPECT_EQ(at, expected);
    EXPECT_EQ(conn->Count(R"("correlation_id":"c-1")"), c.delivered ? 1u : 0u);
    const std::string log = Log();
    const size_t failed = std::min<size_t>(c.failures, 4);
    EXPECT_EQ(Count(log, "[WARN] Failed to send response for c-1 (attempt "), failed);
    for (size_t n = 1; n <= failed; ++n) {
      EXPECT_NE(log.find(fmt::format("[WARN] Failed to send response for c-1 (attempt {}/4): failed to send "
                                     "response: write: broken pipe",
                                     n)),
                std::string::npos)
          << n;
    }
    EXPECT_EQ(Count(log, "[ERROR] Gave up sending response for command c-1 after 4 attempts"), c.delivered ? 0u : 1u);
  }
}

// Answers go out one at a time, in order, and the loop does not wait behind
// them: a later answer waits in the outbox while an earlier one is slow.
TEST_F(SessionTest, AnswersWaitInOrderBehindASlowWrite) {
  ASSERT_NO_FATAL_FAILURE(Run());
  auto conn = dialer_->Conn(0);
  ASSERT_TRUE(clock_->EventWaitWith(10s));
  conn->Stall();
  conn->Deliver(R"({"type":"COMMAND","id":"big","action":"X"})");
  ASSERT_TRUE(Eventually([&] { return conn->Held() == 1; }));
  conn->Deliver(R"({"type":"COMMAND","id":"next","action":"X"})");
  ASSERT_TRUE(LogHas("Received command: ID=next"));
  clock_->Advance(5s);
  ASSERT_TRUE(clock_->EventWaitWith(5s));  // the loop goes on to its next tick
  EXPECT_EQ(conn->Held(), 1u);
  conn->Release();
  ASSERT_TRUE(LogHas("[INFO] Response sent for command next"));
  auto written = conn->Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(written[0].text.find(R"("correlation_id":"big")"), std::string::npos);
  EXPECT_NE(written[1].text.find(R"("correlation_id":"next")"), std::string::npos);
}

// The connection copies each frame it is handed until it is written: large
// answers due together are handed over a few megabytes at a time, not all at
// once, and still go out in the order kept, byte for byte.
TEST_F(SessionTest, LargeAnswersAreHandedToTheConnectionAFewMegabytesAtATime) {
  const std::string output((std::size_t{3} << 20) / 2, 'o');  // 1.5 MiB each
  WebSocketOptions opts;
  opts.outbox = std::make_shared<Outbox>("");
  auto box = opts.outbox;
  ASSERT_NO_FATAL_FAILURE(Run(
      [&](const Command& c) {
        CommandResponse r;
        r.Status = "success";
        if (c.ID != "small") r.Data = OrderedJson{{"output", output}};
        return r;
      },
      opts));
  auto conn = dialer_->Conn(0);
  ASSERT_TRUE(clock_->EventWaitWith(10s));
  conn->Stall();
  const ScopeGuard unstall([&] { conn->Release(); });  // a failed check must not leave writes held
  conn->Deliver(R"({"type":"COMMAND","id":"small","action":"X"})");
  ASSERT_TRUE(Eventually([&] { return conn->Held() == 1; }));  // the delivery thread waits for it
  for (int i = 1; i <= 4; ++i) conn->Deliver(fmt::format(R"({{"type":"COMMAND","id":"big-{}","action":"X"}})", i));
  ASSERT_TRUE(Eventually([&] { return box->Size() == 5; }));  // all four kept, due at once
  conn->Release(/*keep_stalled=*/true);
  // 3 MiB handed over, the third would pass 4 MiB: it waits for the next batch.
  ASSERT_TRUE(Eventually([&] { return conn->Held() == 2; }));
  EXPECT_FALSE(Eventually([&] { return conn->Held() > 2; }, 200ms));
  conn->Release(/*keep_stalled=*/true);
  ASSERT_TRUE(Eventually([&] { return conn->Held() == 2; }));
  conn->Release();
  ASSERT_TRUE(LogHas("[INFO] Response sent for command big-4"));
  std::vector<std::string> responses;
  for (const auto& f : conn->Written()) {
    if (f.text.find("RESPONSE") != std::string::npos) responses.push_back(f.text);
  }
  ASSERT_EQ(responses.size(), 5u);
  const auto entries = box->Entries();  // not confirmed yet: all kept
  ASSERT_EQ(entries.size(), 5u);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < 5; ++i) {
    // In the outbox's order (the big ones in the order they finished), each
    // the outbox's frame byte for byte.
    EXPECT_EQ(responses[i], *entries[i].frame) << i;
    ids.insert(entries[i].id);
    if (i > 0) {
      EXPECT_NE(responses[i].find(output), std::string::npos) << i;
    }
  }
  EXPECT_EQ(entries[0].id, "small");
  EXPECT_EQ(ids, (std::set<std::string>{"small", "big-1", "big-2", "big-3", "big-4"}));
}

// Moves the clock a second at a time until `done` holds (at most `limit`).
using Frame = MemoryConnection::Frame;

template <typename F>
bool AdvanceUntil(ManualClock& clock, F done, int limit = 120) {
  for (int i = 0; i < limit; ++i) {
    if (Eventually(done, 50ms)) return true;
    clock.Advance(1s);
  }
  return done();
}

// A write that does not finish within the answer bound ends the connection;
// the answers it held go out again, byte for byte and in order, on the next.
TEST_F(SessionTest, StuckWriteEndsTheConnectionAndItsAnswersGoOutAgain) {
  ASSERT_NO_FATAL_FAILURE(Run());
  auto conn = dialer_->Conn(0);
  conn->Stall();
  conn->Deliver(R"({"type":"COMMAND","id":"big","action":"X"})");
  ASSERT_TRUE(Eventually([&] { return conn->Held() == 1; }));
  conn->Deliver(R"({"type":"COMMAND","id":"next","action":"X"})");
  ASSERT_TRUE(LogHas("Received command: ID=next"));
  ASSERT_TRUE(AdvanceUntil(*clock_, [&] {
    auto c = dialer_->Conn(1);
    return c && c->Count(R"("correlation_id":"next")") == 1;
  }));
  const std::string log = Log();
  EXPECT_NE(log.find("[WARN] Failed to send response for big (attempt 1/4): failed to send response: write: i/o "
                     "timeout"),
            std::string::npos);
  std::vector<Frame> again;
  for (const auto& f : dialer_->Conn(1)->Written()) {
    if (f.text.find("RESPONSE") != std::string::npos) again.push_back(f);
  }
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[0].text.find(R"("correlation_id":"big")"), std::string::npos);
  EXPECT_NE(again[1].text.find(R"("correlation_id":"next")"), std::string::npos);
}

// The liveness rule: a cloud that has answered a PING and then stops is
// suspected at half the bound and dropped at the bound; one that never
// answers PINGs keeps its connection.
TEST_F(SessionTest, CloudThatStopsAnsweringPingsIsDroppedWithinTheBound) {
  std::vector<bool> unresponsive;
  std::mutex seen_mu;
  WebSocketOptions opts;
  opts.events.unresponsive = [&](bool on) {
    std::lock_guard lock(seen_mu);
    unresponsive.push_back(on);
  };
  ASSERT_NO_FATAL_FAILURE(Run(nullptr, opts));
  auto conn = dialer_->Conn(0);
  ASSERT_TRUE(clock_->EventWaitWith(10s));
  clock_->Advance(10s);  // PING 1
  ASSERT_TRUE(Eventually([&] { return conn->Count(R"({"type":"PING"})") == 1; }));
  clock_->Advance(1s);
  conn->Deliver(R"({"type":"PONG"})");
  ASSERT_TRUE(LogHas("[DEBUG] Received PONG"));
  ASSERT_TRUE(clock_->EventWaitWith(9s));
  clock_->Advance(9s);  // PING 2, never answered
  ASSERT_TRUE(Eventually([&] { return conn->Count(R"({"type":"PING"})") == 2; }));
  ASSERT_TRUE(clock_->EventWaitWith(5s));
  clock_->Advance(5s);
  ASSERT_TRUE(LogHas("[WARN] The cloud has not answered a PING for 5s"));
  EXPECT_EQ(dialer_->Dials(), 1);
  ASSERT_TRUE(clock_->EventWaitWith(5s));
  clock_->Advance(5s);
  ASSERT_TRUE(LogHas("[ERROR] WebSocket error: the cloud stopped answering: no PONG within 10s of a PING"));
  ASSERT_TRUE(LogHas("[INFO] Attempting to reconnect WebSocket..."));
  {
    std::lock_guard lock(seen_mu);
    EXPECT_EQ(unresponsive, std::vector<bool>{true});
  }
  ASSERT_TRUE(clock_->WaitForSleeps(1));
  clock_->Advance(5s);
  ASSERT_TRUE(LogHas("WebSocket reconnected successfully after 1 attempts"));

  // A PING whose write completes late is suspected at half the bound from
  // when it was queued: the loop's wait shrinks once it is written.
  auto second = dialer_->Conn(1);
  ASSERT_TRUE(Eventually([&] { return second->Count(R"({"type":"PING"})") == 1; }));  // the tick missed meanwhile
  second->Deliver(R"({"type":"PONG"})");
  // Taken before the time moves; then back in the 10 s rhythm.
  ASSERT_TRUE(Eventually([&] { return Count(Log(), "[DEBUG] Received PONG") == 2; }));
  ASSERT_TRUE(clock_->EventWaitWith(5s));
  second->Stall();
  clock_->Advance(5s);
  ASSERT_TRUE(Eventually([&] { return second->Held() == 1; }));
  ASSERT_TRUE(clock_->EventWaitWith(10s));  // not written yet: the whole bound
  clock_->Advance(1s);
  second->Release();
  ASSERT_TRUE(clock_->EventWaitWith(4s));
  clock_->Advance(4s);
  const std::string suspected = "[WARN] The cloud has not answered a PING for 5s";
  ASSERT_TRUE(Eventually([&] {
    const std::string log = Log();
    return log.find(suspected) != log.rfind(suspected);
  }));
  {
    std::lock_guard lock(seen_mu);
    EXPECT_EQ(unresponsive, (std::vector<bool>{true, true}));
  }

  // A cloud that never answers: 60 s of PINGs, one connection.
  TearDown();
  SetUp();
  stop_ = ostra::StopSource();
  returned_ = false;
  ASSERT_NO_FATAL_FAILURE(Run());
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(clock_->EventWaitWith(10s));
    clock_->Advance(10s);
  }
  ASSERT_TRUE(Eventually([&] { return dialer_->Conn(0)->Count(R"({"type":"PING"})") == 6; }));
  EXPECT_EQ(dialer_->Dials(), 1);
  EXPECT_EQ(Log().find("stopped answering"), std::string::npos);
}

// An answer leaves the outbox only when a PONG answers a PING written after
// it; one written to a connection that is lost before that goes out again.
TEST_F(SessionTest, AnswerIsDeliveredByThePongAfterItAndResentWithoutOne) {
  char tmpl[] = "/tmp/ostra-outbox-XXXXXX";
  const std::string box_dir = mkdtemp(tmpl);
  WebSocketOptions opts;
  opts.outbox = std::make_shared<Outbox>(box_dir + "/outbox.dat");
  opts.outbox->Load();
  std::atomic<size_t> waiting{99};
  opts.events.outbox = [&](size_t n) { waiting = n; };
  auto box = opts.outbox;
  ASSERT_NO_FATAL_FAILURE(Run(nullptr, opts));
  auto conn = dialer_->Conn(0);
  ASSERT_TRUE(clock_->EventWaitWith(10s));
  conn->Deliver(R"({"type":"PONG"})");  // this cloud answers PINGs
  conn->Deliver(R"({"type":"COMMAND","id":"c-1","action":"X"})");
  ASSERT_TRUE(LogHas("[INFO] Response sent for command c-1"));
  EXPECT_EQ(box->Size(), 1u);
  EXPECT_EQ(waiting.load(), 1u);
  clock_->Advance(10s);  // the PING after it
  ASSERT_TRUE(Eventually([&] { return conn->Count(R"({"type":"PING"})") == 1; }));
  EXPECT_EQ(box->Size(), 1u);
  conn->Deliver(R"({"type":"PONG"})");
  ASSERT_TRUE(Eventually([&] { return box->Size() == 0; }));
  EXPECT_TRUE(Eventually([&] { return waiting.load() == 0; }));

  // Written, then the link drops before any PONG: sent again on the next one.
  conn->Deliver(R"({"type":"COMMAND","id":"c-2","action":"X"})");
  ASSERT_TRUE(LogHas("[INFO] Response sent for command c-2"));
  const std::string first = conn->Written().back().text;
  conn->FailRead("websocket: close 1006 (abnormal closure): unexpected EOF");
  ASSERT_TRUE(clock_->WaitForSleeps(1));
  clock_->Advance(5s);
  ASSERT_TRUE(LogHas("[INFO] Sending kept response for command c-2 again"));
  ASSERT_TRUE(Eventually([&] { return dialer_->Conn(1) && dialer_->Conn(1)->Count("c-2") == 1; }));
  EXPECT_EQ(dialer_->Conn(1)->Written().front().text, first);  // byte for byte
  EXPECT_EQ(box->Size(), 1u);
  // A restart now would find it in the file.
  Outbox reread(box_dir + "/outbox.dat");
  reread.Load();
  ASSERT_EQ(reread.Size(), 1u);
  EXPECT_EQ(*reread.Entries()[0].frame, first);
  std::string cmd = "rm -rf " + box_dir;
  (void)!system(cmd.c_str());
}

// Answers kept by an earlier run go out first when the link is up.
TEST_F(SessionTest, AnswersKeptByAnEarlierRunGoOutFirst) {
  auto box = std::make_shared<Outbox>("");
  box->Add("old-1", R"({"correlation_id":"old-1","status":"SUCCESS","timestamp":1,"type":"RESPONSE"})");
  box->Add("old-2", R"({"correlation_id":"old-2","status":"SUCCESS","timestamp":1,"type":"RESPONSE"})");
  WebSocketOptions opts;
  opts.outbox = box;
  ASSERT_NO_FATAL_FAILURE(Run(nullptr, opts));
  auto conn = dialer_->Conn(0);
  ASSERT_TRUE(LogHas("[INFO] Response sent for command old-2"));
  auto written = conn->Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].text, R"({"correlation_id":"old-1","status":"SUCCESS","timestamp":1,"type":"RESPONSE"})");
  EXPECT_NE(Log().find("[INFO] Sending kept response for command old-1 again"), std::string::npos);
  // A cloud that never answers PINGs: the write is all it shows, after the next PING's bound.
  ASSERT_TRUE(clock_->EventWaitWith(10s));
  clock_->Advance(10s);
  ASSERT_TRUE(Eventually([&] { return conn->Count(R"({"type":"PING"})") == 1; }));
  EXPECT_EQ(box->Size(), 2u);
  ASSERT_TRUE(AdvanceUntil(
      *clock_, [&] { return box->Size() == 0; }, 15));
  // Logged just after the outbox lets them go.
  EXPECT_TRUE(LogHas("[INFO] Kept response for command old-2 delivered"));
}

// Cancelling during a back-off wait ends Start at once with the cancellation
// error and without the loop's "Stopping" line; no dial follows.
TEST_F(SessionTest, CancelDuringBackOffWait) {
  ASSERT_NO_FATAL_FAILURE(Run());
  dialer_->Conn(0)->FailRead("websocket: close 1006 (abnormal closure): unexpected EOF");
  ASSERT_TRUE(clock_->WaitForSleeps(1));
  EXPECT_EQ(clock_->Sleeps()[0], 5s);
  stop_.request_stop();
  ASSERT_TRUE(Eventually([&] { return Returned(); }));
  auto st = Stop();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "context canceled");
  EXPECT_EQ(dialer_->Dials(), 1);
  const std::string log = Log();
  EXPECT_EQ(log.find("Stopping WebSocket client"), std::string::npos);
  EXPECT_NE(log.find("[INFO] Reconnection attempt 1..."), std::string::npos);
}

// Cancelling while the loop waits for its next tick ends Start with the
// "Stopping" line; a response finished later is still sent, and Close
// ends the link.
TEST_F(SessionTest, CancelWhileIdleAndClose) {
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_TRUE(clock_->EventWaitWith(10s));
  auto st = Stop();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "context canceled");
  EXPECT_NE(Log().find("[INFO] Stopping WebSocket client"), std::string::npos);
  EXPECT_TRUE(client_->SendMessage("USER_REPORT", OrderedJson{{"count", 0}}).has_value());
  EXPECT_EQ(dialer_->Conn(0)->Count("USER_REPORT"), 1u);
  EXPECT_TRUE(client_->Close().has_value());
  auto after = client_->SendMessage("USER_REPORT", OrderedJson{{"count", 0}});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, "failed to send message: use of closed network connection");
}

}  // namespace
}  // namespace ostra::client
