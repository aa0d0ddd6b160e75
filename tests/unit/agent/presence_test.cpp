// The user presence loop: when it checks, when it reports, what it sends, and
// how it stops. A hand-driven clock keeps the timer cases exact and fast.

#include "agent/presence.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/stop_token.h"
#include "common/text.h"
#include "logger/logger.h"
#include "support/eventually.h"
#include "support/fake_system_tools.h"
#include "support/manual_clock.h"
#include "support/read_text.h"

namespace ostra::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using diagnostics::LoggedInUser;
using diagnostics::LoggedInUsersList;
using testing_support::ManualClock;

LoggedInUser User(const std::string& name, uint32_t session = 0) {
  LoggedInUser u;
  u.Username = name;
  u.SessionID = session;
  u.LoginTime = std::chrono::system_clock::now();
  return u;
}

LoggedInUsersList List(std::vector<LoggedInUser> users) {
  LoggedInUsersList l;
  l.Count = static_cast<int64_t>(users.size());
  l.Users = std::move(users);
  return l;
}

struct Sent {
  std::string type;
  std::string data;
};

class PresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostra-presence-XXXXXX";
    dir_ = mkdtemp(tmpl);
    logger::InitForTest(dir_.string(), "presence");
    logger::SetLevel(logger::LogLevel::kDebug);
    config_ = std::make_shared<config::Config>();
    config_->Agent.UserCheckInterval = 10;
  }
  void TearDown() override {
    logger::SetLevel(logger::LogLevel::kInfo);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Log() const { return testing_support::ReadText(dir_ / "presence.log"); }
  MessageSender Recorder() {
    return [this](std::string_view type, const OrderedJson& data) -> Status {
      std::lock_guard lock(mu_);
      sent_.push_back({std::string(type), WriteJson(data)});
      if (fail_sends_ > 0) {
        --fail_sends_;
        return Fail("failed to send message: websocket not connected");
      }
      return Ok();
    };
  }
  std::vector<Sent> SentCopy() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  // Runs the loop on this thread with the hand-driven clock: check i returns
  // script[i] after taking durations[i]; the loop is cancelled when it waits
  // after the last.
  std::vector<std::chrono::nanoseconds> RunScript(std::vector<Result<LoggedInUsersList>> script,
                                                  std::vector<std::chrono::nanoseconds> durations = {}) {
    auto clock = std::make_shared<ManualClock>();
    const auto start = clock->Now();
    ostra::StopSource stop;
    std::vector<std::chrono::nanoseconds> check_times;
    size_t i = 0;
    PresenceOptions options;
    options.clock = clock;
    // Each wait moves the time to its deadline, on the loop's own thread.
    clock->OnWait([&](Clock::TimePoint deadline) {
      if (i >= script.size()) stop.request_stop();
      clock->AdvanceTo(deadline);
    });
    options.list_users = [&](const std::string& upn) -> Result<LoggedInUsersList> {
      upns_.push_back(upn);
      check_times.push_back(clock->Now() - start);
      size_t k = i++;
      if (k >= script.size()) {
        ADD_FAILURE() << "more checks than scripted";
        stop.request_stop();
        return std::unexpected(Error("unscripted"));
      }
      if (k < durations.size()) clock->Advance(durations[k]);
      return script[k];
    };
    startUserChecking(stop.get_token(), Recorder(), config_, options);
    EXPECT_EQ(i, script.size());
    clock->OnWait(nullptr);
    return check_times;
  }

  fs::path dir_;
  config::ConfigPtr config_;
  std::mutex mu_;
  std::vector<Sent> sent_;
  int fail_sends_ = 0;
  std::vector<std::string> upns_;
};

TEST(HasUserChanges, ByNamesOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> previous, current;
    bool want;
  };
  const std::vector<Case> cases = {
      {"both empty", {}, {}, false},
      {"first user", {}, {"a"}, true},
      {"last user leaves", {"a"}, {}, true},
      {"same order", {"a", "b"}, {"a", "b"}, false},
      {"other order", {"a", "b"}, {"b", "a"}, false},
      {"one replaced, same count", {"a", "b"}, {"a", "c"}, true},
      {"one more", {"a"}, {"a", "b"}, true},
      {"duplicates differ in count", {"a", "a"}, {"a", "b"}, true},
      {"same duplicates", {"x@corp", "x@corp"}, {"x@corp", "x@corp"}, false},
  };
  for (const auto& c : cases) {
    std::vector<LoggedInUser> p, q;
    for (const auto& n : c.previous) p.push_back(User(n, 0));
    // Other fields differ on purpose: they do not count.
    for (const auto& n : c.current) q.push_back(User(n, 1));
    EXPECT_EQ(hasUserChanges(p, q), c.want) << c.name;
  }
}

TEST_F(PresenceTest, IntervalRuleAndLogLine) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  for (const auto& c :
       std::vector<Case>{{0, "1m0s"}, {-5, "1m0s"}, {30, "30s"}, {60, "1m0s"}, {300, "5m0s"}, {3605, "1h0m5s"}}) {
    config_->Agent.UserCheckInterval = c.seconds;
    EXPECT_EQ(DurationText(UserCheckInterval(*config_)), c.text);
    RunScript({List({})});
    EXPECT_TRUE(Contains(Log(), std::string("[INFO] Starting user checking loop (interval: ") + c.text + ")"))
        << c.seconds;
  }
  EXPECT_FALSE(Contains(Log(), "User detection bypassed"));
}

TEST_F(PresenceTest, ReportsOnlyWhenTheSetOfNamesChanges) {
  RunScript({
      List({}),                                  // nobody: nothing to report
      List({User("alice", 1), User("bob")}),     // report
      List({User("bob", 1), User("alice", 0)}),  // other order, other sessions: none
      List({User("alice"), User("carol")}),      // bob replaced by carol: report
      List({User("carol")}),                     // report
      List({}),                                  // the last user leaves: report
      List({}),                                  // none
  });
  std::vector<Sent> sent = SentCopy();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& s : sent) EXPECT_EQ(s.type, "USER_REPORT");
  EXPECT_TRUE(StartsWith(sent[0].data, "{\"users\":[{\"username\":\"alice\",\"session_id\":1,\"login_time\":\""))
      << sent[0].data;
  EXPECT_TRUE(Contains(sent[0].data, "\"session_state\":\"Active\",\"idle_time\":\"0s\"},{\"username\":\"bob\""));
  EXPECT_TRUE(sent[0].data.ends_with("],\"count\":2}")) << sent[0].data;
  EXPECT_TRUE(Contains(sent[1].data, "\"username\":\"carol\"")) << sent[1].data;
  EXPECT_TRUE(sent[2].data.ends_with("],\"count\":1}")) << sent[2].data;
  EXPECT_EQ(sent[3].data, "{\"users\":[],\"count\":0}");

  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "[INFO] User changes detected, reporting to server (2 users)"));
  EXPECT_TRUE(Contains(log, "[INFO] User changes detected, reporting to server (0 users)"));
  EXPECT_TRUE(Contains(log, "[INFO] User report sent successfully"));
  EXPECT_TRUE(Contains(log, "[DEBUG] Detected 2 logged-in users"));
  EXPECT_TRUE(Contains(log, "[DEBUG]   User: alice (session 1, state: Active)"));
  EXPECT_TRUE(Contains(log, "[INFO] User checking stopped"));
  // The override handed to the listing is the configured one (empty here).
  for (const auto& upn : upns_) EXPECT_EQ(upn, "");
}

TEST_F(PresenceTest, UnsentListStillBecomesPrevious) {
  fail_sends_ = 1;
  RunScript({List({User("alice")}), List({User("alice")}), List({User("bob")})});
  std::vector<Sent> sent = SentCopy();
  // The failed report of alice is not repeated; bob's change is reported.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(Contains(sent[0].data, "\"alice\""));
  EXPECT_TRUE(Contains(sent[1].data, "\"bob\""));
  EXPECT_TRUE(Contains(Log(), "[ERROR] Failed to send user report: failed to send message: websocket not connected"));
}

TEST_F(PresenceTest, ListingFailureKeepsPrevious) {
  RunScript(
      {List({User("alice")}), std::unexpected(Error("who exploded")), List({User("alice")}), List({User("bob")})});
  std::vector<Sent> sent = SentCopy();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(Contains(sent[1].data, "\"bob\""));
  EXPECT_TRUE(Contains(Log(), "[ERROR] Failed to get logged-in users: who exploded"));
}

TEST_F(PresenceTest, SlowCheckIsFollowedByOneMoreAndMissedPeriodsAreNotMadeUp) {
  config_->Agent.UserCheckInterval = 10;
  const auto s = [](int n) { return std::chrono::nanoseconds(std::chrono::seconds(n)); };
  // Check 1 (at 10 s) takes 35 s: the ticks at 20, 30 and 40 s collapse into
  // one, taken at once at 45 s; the next tick is 50 s, on the original grid.
  auto times =
      RunScript(std::vector<Result<LoggedInUsersList>>(7, List({})), {s(0), s(35), s(0), s(3), s(0), s(12), s(0)});
  EXPECT_EQ(times, (std::vector<std::chrono::nanoseconds>{s(0), s(10), s(45), s(50), s(60), s(70), s(82)}));
}

TEST_F(PresenceTest, OverrideIsReportedOnceOverTheServiceLife) {
  config_->Agent.UserUPNOverride = "Fixed \"UPN\"@corp.example";
  // The real listing: the override needs no tool, and its login_time changes
  // at every check.
  auto clock = std::make_shared<ManualClock>();
  ostra::StopSource stop;
  std::atomic<int> waits{0};
  clock->OnWait([&](Clock::TimePoint deadline) {
    if (++waits > 5) stop.request_stop();
    clock->AdvanceTo(deadline);
  });
  PresenceOptions options;
  options.clock = clock;
  startUserChecking(stop.get_token(), Recorder(), config_, options);
  std::vector<Sent> sent = SentCopy();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(
      StartsWith(sent[0].data, "{\"users\":[{\"username\":\"Fixed \\\"UPN\\\"@corp.example\",\"session_id\":0,"))
      << sent[0].data;
  const std::string log = Log();
  EXPECT_TRUE(Contains(log,
                       "[INFO] User detection bypassed: reporting fixed UPN override "
                       "\"Fixed \\\"UPN\\\"@corp.example\""))
      << log;
  EXPECT_EQ(log.find("Gathering logged-in users"), std::string::npos);
  EXPECT_GE(waits.load(), 5);
}

// The loop on its own thread with the real clock: it keeps checking until the
// service cancels it, then ends promptly, even with a tool hanging.
TEST_F(PresenceTest, ThreadStopsWithTheServiceAlsoDuringAHangingTool) {
  // `who` hangs until its run is stopped (its time limit never comes: the
  // tools' clock stands still).
  auto tools = std::make_shared<testing_support::FakeSystemTools>();
  tools->Hang("who", "*");
  tools->ManualHangs();

  ostra::StopSource ctx;
  PresenceOptions options;
  options.interval = 20ms;
  options.tools = tools;
  auto loop = UserChecking::Start(ctx.get_token(), Recorder(), config_, options);
  ASSERT_TRUE(testing_support::Eventually([&] { return !tools->Calls().empty(); }));
  ctx.request_stop();
  EXPECT_TRUE(loop->WaitStopped(30s));
  // The cut-short check reported nothing.
  EXPECT_TRUE(SentCopy().empty());
  EXPECT_TRUE(Contains(Log(), "[INFO] User checking stopped"));
  EXPECT_TRUE(Contains(Log(), "[INFO] Starting user checking loop (interval: 20ms)"));
}

TEST_F(PresenceTest, ThreadChecksRepeatedlyUntilCancelled) {
  ostra::StopSource ctx;
  std::atomic<int> checks{0};
  PresenceOptions options;
  options.interval = 5ms;
  options.list_users = [&](const std::string&) -> Result<LoggedInUsersList> {
    ++checks;
    return List({User("alice")});
  };
  auto loop = UserChecking::Start(ctx.get_token(), Recorder(), config_, options);
  EXPECT_TRUE(testing_support::Eventually([&] { return checks.load() >= 5; })) << checks.load();
  ctx.request_stop();
  EXPECT_TRUE(loop->WaitStopped(30s));
  EXPECT_EQ(SentCopy().size(), 1u);  // alice once
}

}  // namespace
}  // namespace ostra::agent
