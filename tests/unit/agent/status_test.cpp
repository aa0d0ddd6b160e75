// The service's state record: its JSON form, how command outcomes count, the
// recorder's coalesced writes into a real file, and --status against real
// files and real processes.

#include "agent/status.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/text.h"
#include "support/eventually.h"
#include "support/manual_clock.h"
#include "support/read_text.h"
#include "support/root_required.h"
#include "support/temp_dir.h"

// POSIX leaves it to the program to declare environ. Child hands it to posix_spawn, so the spawned
// sleep inherits the test's environment.
extern char** environ;

namespace ostra::agent {
namespace {

using testing_support::ReadText;

using testing_support::Eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

StatusRecord FullRecord() {
  StatusRecord r;
  r.pid = 4242;
  r.program = "/Library/Application Support/OstraDeviceAgent/OstraDeviceAgent";
  r.version = "1.0.0";
  r.started_at = 1734000000;
  r.state = "reconnecting";
  r.state_since = 1734000100;
  r.next_attempt_at = 1734000110;
  r.attempt = 3;
  r.last_error = "websocket dial failed: dial tcp 10.0.0.1:443: i/o timeout";
  r.base_url = "https://cloud.example";
  r.device_id = "dev-1";
  r.tenant_uuid = "t-1";
  r.instance_id = "5b0c6f0e-7d1a-4c39-9a47-0f3e2a1b9c11";
  r.heartbeat_sent_at = 1734000090;
  r.heartbeat_answered_at = 1734000091;
  r.last_command = LastCommand{"cmd-7", "GET_SYSTEM_INFO", 1734000050, "success"};
  r.commands = CommandCounts{7, 4, 1, 1, 1};
  r.user_sessions = {"alice", "bob"};
  r.log_file = "/Library/Logs/OstraDeviceAgent/OstraDeviceAgent.log";
  r.audit_log = "/Library/Logs/OstraDeviceAgent/audit/audit.log";
  r.degraded = {{"audit_log", "mkdir /Library/Logs/x/audit: not a directory", 1734000001},
                {"ipc_server", "chmod /var/run/ostraagent: read-only file system", 1734000002}};
  r.updated_at = 1734000120;
  return r;
}

TEST(StatusRecordTest, JsonRoundTripAndAbsentValues) {
  const StatusRecord full = FullRecord();
  auto back = StatusFromJson(WriteJson(StatusToJson(full)));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, full);

  StatusRecord empty;
  const std::string text = WriteJson(StatusToJson(empty));
  EXPECT_NE(text.find(R"("next_attempt_at":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("last_command":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("heartbeat":{"sent_at":null,"answered_at":null})"), std::string::npos) << text;
  // Nothing missing: no "degraded" key at all, so the file is what it was
  // before there was one; a file without it reads as nothing missing.
  EXPECT_EQ(text.find("degraded"), std::string::npos) << text;
  auto empty_back = StatusFromJson(text);
  ASSERT_TRUE(empty_back.has_value());
  EXPECT_EQ(*empty_back, empty);
  EXPECT_NE(WriteJson(StatusToJson(full))
                .find(R"("degraded":[{"name":"audit_log","reason":"mkdir /Library/Logs/x/audit: not a directory",)"
                      R"("since":1734000001},{"name":"ipc_server",)"),
            std::string::npos);
}

TEST(StatusRecordTest, MalformedFilesAreErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"[1]", "not a JSON object"},
      {R"({"pid":"12"})", "pid: not an integer"},
      {R"({"state":5})", "state: not a string"},
      {R"({"heartbeat":[]})", "heartbeat: not an object"},
      {R"({"heartbeat":{"sent_at":"x"}})", "heartbeat: sent_at: not an integer"},
      {R"({"commands":{"received":1.5}})", "commands: received: not an integer"},
      {R"({"user_sessions":"alice"})", "user_sessions: not an array"},
      {R"({"user_sessions":[1]})", "user_sessions: not a list of strings"},
      {R"({"last_command":{"id":7}})", "last_command: id: not a string"},
      {R"({"degraded":{"name":"ipc_server"}})", "degraded: not an array"},
      {R"({"degraded":["ipc_server"]})", "degraded: not a list of objects"},
      {R"({"degraded":[{"name":"ipc_server","since":"now"}]})", "degraded: since: not an integer"},
  };
  for (const auto& [text, error] : cases) {
    auto r = StatusFromJson(text);
    ASSERT_FALSE(r.has_value()) << text;
    if (!error.empty()) {
      EXPECT_EQ(r.error().message, error) << text;
    }
  }
  // Unknown keys are ignored (a newer service's file).
  EXPECT_TRUE(StatusFromJson(R"({"pid":1,"future":{"x":1}})").has_value());
}

// ClassifyOutcome returns two strings: the kind, whose names match the counter keys under
// "commands" in the JSON form, and the text kept as the outcome of the last command.
TEST(StatusRecordTest, OutcomesCountByKind) {
  using executor::CommandOutcome;
  struct Case {
    CommandOutcome outcome;
    std::string reason;
    std::string kind;
    std::string text;
  };
  // The kind follows from the outcome alone: two different rate-limit reasons give the same kind.
  // The reason is appended to the text, and a failure without a reason reads "failed: ERROR", so
  // the text never ends in a bare colon.
  const std::vector<Case> cases = {
      {CommandOutcome::kSucceeded, "", "succeeded", "success"},
      {CommandOutcome::kRefusedByRateLimit, "rate limit exceeded", "refused_rate_limit",
       "refused by rate limit: rate limit exceeded"},
      {CommandOutcome::kRefusedByPolicy, "invalid API action: X", "refused_policy",
       "refused by policy: invalid API action: X"},
      {CommandOutcome::kRefusedByRateLimit, "agent busy: 16 long-running commands running already, try again later",
       "refused_rate_limit",
       "refused by rate limit: agent busy: 16 long-running commands running already, try again later"},
      {CommandOutcome::kFailed, "script failed: exit status 3", "failed", "failed: script failed: exit status 3"},
      {CommandOutcome::kFailed, "", "failed", "failed: ERROR"},
  };
  for (const auto& c : cases) {
    auto [kind, text] = ClassifyOutcome(c.outcome, c.reason);
    EXPECT_EQ(kind, c.kind) << c.reason;
    EXPECT_EQ(text, c.text) << c.reason;
  }
  // A reason can be as long as a script's output, while the text is stored in the state file. The
  // limit is checked loosely: 5000 characters must come out below 400, wherever the cut falls.
  auto long_error = ClassifyOutcome(CommandOutcome::kFailed, std::string(5000, 'x')).second;
  EXPECT_LT(long_error.size(), 400u);
}

// Only an "@" between "://" and the path marks user information. In the second URL "user:pw"
// becomes "***", while the port and the "@" in "/a@b" stay. Text without "://" comes back
// unchanged even if it holds an "@".
TEST(StatusRecordTest, UrlsAreShownWithoutUserInformation) {
  EXPECT_EQ(RedactURL("https://cloud.example/x"), "https://cloud.example/x");
  EXPECT_EQ(RedactURL("https://user:pw@cloud.example:8443/a@b"), "https://***@cloud.example:8443/a@b");
  EXPECT_EQ(RedactURL("no scheme@host"), "no scheme@host");
  EXPECT_EQ(RedactURL(""), "");
}

class StatusRecorderTest : public ::testing::Test {
 protected:
  // The "sub" directory is deliberately not created: the recorder has to make it, because the
  // first test finds the file there right after construction.
  void SetUp() override { path_ = (dir_ / "sub" / "status.json").string(); }

  StatusRecorderOptions Options(std::chrono::milliseconds interval, std::chrono::milliseconds refresh = 1h) {
    StatusRecorderOptions o;
    o.path = path_;
    o.group = "ostra-no-such-group";
    o.min_interval = interval;
    o.heartbeat_refresh = refresh;
    o.clock = clock_;
    return o;
  }
  StatusRecord OnDisk() {
    auto r = StatusFromJson(ReadText(path_));
    EXPECT_TRUE(r.has_value()) << ReadText(path_);
    return r ? *r : StatusRecord{};
  }

  testing_support::TempDir tmp_{"agent-status"};
  // Members are initialized in the order of their declaration, so tmp_ has to stay above dir_,
  // which takes its path.
  const fs::path dir_ = tmp_.path();
  std::string path_;
  // The recorder shares this clock through Options, so advancing it here changes the times the
  // recorder stamps.
  std::shared_ptr<testing_support::ManualClock> clock_ = [] {
    auto c = std::make_shared<testing_support::ManualClock>();
    c->SetWall(std::chrono::sys_seconds(std::chrono::seconds(1734000000)));
    return c;
  }();
  int64_t Now() const { return UnixSeconds(*clock_); }
};

// A burst of changes is one write; nothing is written while nothing changes.
// The writer paces on the test's clock: time passes only when the test moves
// it, and a short real pause shows that nothing more is written.
// Real time in which no write may come, where the test clock says none is due.
constexpr auto kQuiet = 100ms;

TEST_F(StatusRecorderTest, WritesAreCoalescedAndIdleWritesNothing) {
  StatusRecord initial;
  initial.state = "connecting";
  StatusRecorder rec(initial, Options(1500ms));
  EXPECT_EQ(rec.Writes(), 1);  // the initial record, at once
  EXPECT_EQ(OnDisk().state, "connecting");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // no such group: root only

  // Fifty changes over a second: within the interval, so none is written yet.
  rec.SetState(ServiceState::kConnected);
  ASSERT_TRUE(clock_->EventWaitWith(1500ms));  // the writer waits for the interval
  for (int i = 0; i < 50; ++i) {
    clock_->Advance(20ms);
    rec.HeartbeatSent();
    rec.HeartbeatAnswered();
    rec.SetResponsesWaiting(i % 2);
  }
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(rec.Writes(), 1);
  // At the end of the interval they go out together.
  clock_->Advance(500ms);
  ASSERT_TRUE(Eventually([&] { return rec.Writes() == 2; }));
  const StatusRecord disk = OnDisk();
  EXPECT_EQ(disk.state, "connected");
  EXPECT_EQ(disk.heartbeat_sent_at, Now());  // taken along by the other changes
  EXPECT_EQ(disk.heartbeat_answered_at, Now());
  // Idle: no timer writes the file again.
  clock_->Advance(std::chrono::seconds(30));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(rec.Writes(), 2);

  // A change that repeats the record as it is is no change.
  rec.SetState(ServiceState::kConnected);
  rec.SetUserSessions({});
  rec.SetResponsesWaiting(1);
  clock_->Advance(std::chrono::seconds(30));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(rec.Writes(), 2);
}

// Heartbeat times alone wait for the refresh deadline (or for another change
// to take them along); the first answer on a new link is written soon.
TEST_F(StatusRecorderTest, HeartbeatsAloneAreWrittenOnlyAtTheRefresh) {
  StatusRecord initial;
  initial.state = "connecting";
  StatusRecorder rec(initial, Options(0ms, 60s));
  clock_->Advance(std::chrono::seconds(1));
  rec.SetState(ServiceState::kConnected);
  ASSERT_TRUE(Eventually([&] { return rec.Writes() == 2; }));
  clock_->Advance(std::chrono::seconds(1));
  rec.HeartbeatSent();
  rec.HeartbeatAnswered();  // the first answer since connected
  ASSERT_TRUE(Eventually([&] { return rec.Writes() == 3; }));
  EXPECT_EQ(OnDisk().heartbeat_answered_at, Now());
  const int64_t written = Now();

  // Later heartbeats, for less than the refresh: kept in memory only.
  for (int i = 0; i < 5; ++i) {
    clock_->Advance(std::chrono::seconds(10));
    rec.HeartbeatSent();
    rec.HeartbeatAnswered();
    std::this_thread::sleep_for(kQuiet);
  }
  EXPECT_EQ(rec.Writes(), 3);
  EXPECT_EQ(OnDisk().heartbeat_sent_at, written);
  EXPECT_EQ(rec.Snapshot().heartbeat_sent_at, Now());
  // The refresh deadline writes them.
  const int64_t latest = Now();
  clock_->Advance(std::chrono::seconds(10));
  ASSERT_TRUE(Eventually([&] { return rec.Writes() == 4; }));
  EXPECT_EQ(OnDisk().heartbeat_sent_at, latest);
  EXPECT_EQ(OnDisk().heartbeat_answered_at, latest);
  // No heartbeat since: nothing more to write.
  clock_->Advance(std::chrono::seconds(120));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(rec.Writes(), 4);
}

// Every other change is written soon, heartbeat times taken along; a long
// refresh never holds one back.
TEST_F(StatusRecorderTest, EveryOtherChangeIsWrittenSoon) {
  protocol::Command cmd;
  cmd.ID = "c1";
  cmd.Action = "GET_SYSTEM_INFO";
  security::AuditHealth failing;
  failing.configured = true;
  failing.failing = true;
  failing.error = "disk full";
  const std::vector<std::pair<std::string, std::function<void(StatusRecorder&)>>> changes = {
      {"state", [](StatusRecorder& r) { r.SetState(ServiceState::kReconnecting, "gone", 1734000100, 2); }},
      {"unresponsive", [](StatusRecorder& r) { r.SetUnresponsive(true); }},
      {"outbox", [](StatusRecorder& r) { r.SetResponsesWaiting(3); }},
      {"command received", [&cmd](StatusRecorder& r) { r.CommandReceived(cmd); }},
      {"command finished",
       [&cmd](StatusRecorder& r) { r.CommandFinished(cmd, executor::CommandOutcome::kSucceeded, ""); }},
      {"sessions", [](StatusRecorder& r) { r.SetUserSessions({"alice"}); }},
      {"audit", [&failing](StatusRecorder& r) { r.SetAuditHealth(failing); }},
      {"credentials", [](StatusRecorder& r) { r.SetCredentialsUnsaved("read-only volume"); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    StatusRecord initial;
    initial.state = "connected";
    initial.state_since = Now() - 100;
    initial.heartbeat_answered_at = Now() - 50;  // this link has had its first answer
    StatusRecorder rec(initial, Options(0ms, 1h));
    clock_->Advance(std::chrono::seconds(10));
    rec.HeartbeatSent();
    rec.HeartbeatAnswered();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(rec.Writes(), 1);  // heartbeats alone: not yet
    change(rec);
    ASSERT_TRUE(Eventually([&] { return rec.Writes() == 2; }));
    const StatusRecord disk = OnDisk();
    EXPECT_EQ(disk.heartbeat_sent_at, Now());
    EXPECT_EQ(disk, rec.Snapshot());
  }
}

// A waiting record is stale three heartbeats after its next attempt was
// due; a connected one has no age rule (an idle service writes nothing: its
// answer on the status socket shows it lives).
TEST(StaleStatusTest, OnlyAWaitingRecordAges) {
  const int64_t now = 1734000000;
  const int64_t day = 86400;
  const int64_t slack = 3 * kStatusHeartbeatInterval.count();
  struct Case {
    std::string state;
    int64_t updated_ago;
    int64_t next_attempt_ago;  // 0: none
    bool stale;
  };
  const std::vector<Case> cases = {
      {"connected", 30, 0, false},          {"connected", day, 0, false},
      {"connected", day, slack + 1, false},  // an attempt from before the link came up
      {"reconnecting", day, slack, false},  {"reconnecting", day, slack + 1, true},
      {"enrolling", 60, slack + 1, true},   {"waiting_for_token", day, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + " " + std::to_string(c.updated_ago));
    StatusRecord r;
    r.state = c.state;
    r.updated_at = now - c.updated_ago;
    r.heartbeat_sent_at = r.updated_at - 5;
    r.next_attempt_at = c.next_attempt_ago > 0 ? now - c.next_attempt_ago : 0;
    const std::string text = StaleStatusText(r, now, false);
    EXPECT_EQ(!text.empty(), c.stale) << text;
    if (c.stale) {
      EXPECT_TRUE(text.starts_with("state file not updated since ")) << text;
      EXPECT_NE(StaleStatusText(r, now, true).find("no space left"), std::string::npos);
    }
  }
}

// Heartbeat times alone are never written; the status socket answers root
// with them as they are now, and nobody else.
TEST_F(StatusRecorderTest, HeartbeatsStayInMemoryAndTheSocketAnswersRootOnly) {
  OSTRA_SKIP_UNLESS(::geteuid() == 0, "needs root: the socket answers root only");
  const std::string socket = StatusSocketFor(path_);
  ASSERT_EQ(socket, (dir_ / "sub" / "status.sock").string());
  StatusRecord initial;
  initial.pid = ::getpid();
  initial.state = "connected";
  initial.state_since = Now();
  auto opts = Options(1s, 0ms);
  opts.query_socket = socket;
  auto rec = std::make_unique<StatusRecorder>(initial, opts);
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  clock_->Advance(2s);
  rec->HeartbeatSent();
  rec->HeartbeatAnswered();  // the link's first answer: a change, written
  const int64_t written_at = Now();
  ASSERT_TRUE(clock_->EventWaitWith(250ms));  // the change waits a moment for the ones that come with it
  clock_->Advance(250ms);
  ASSERT_TRUE(Eventually([&] { return rec->Writes() == 2; }));
  for (int i = 0; i < 30; ++i) {  // five minutes of heartbeats
    clock_->Advance(10s);
    rec->HeartbeatSent();
    rec->HeartbeatAnswered();
  }
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(rec->Writes(), 2);
  EXPECT_EQ(OnDisk().heartbeat_sent_at, written_at);

  auto live = AskServiceStatus(socket);
  ASSERT_TRUE(live.has_value()) << live.error().message;
  EXPECT_EQ(live->heartbeat_sent_at, Now());
  EXPECT_EQ(live->heartbeat_answered_at, Now());
  EXPECT_EQ(live->pid, initial.pid);
  EXPECT_EQ(live->updated_at, Now());
  EXPECT_EQ(rec->Writes(), 2);  // answering writes nothing

  // Another user: refused by the socket's mode and, past it, by the peer check.
  for (const mode_t mode : {mode_t{0600}, mode_t{0666}}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(socket.c_str(), mode), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(AskServiceStatus(socket, 2s).has_value() ? 1 : 0);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  }
  EXPECT_TRUE(AskServiceStatus(socket).has_value());  // still answering root

  rec.reset();
  EXPECT_NE(::lstat(socket.c_str(), &st), 0);  // gone with the recorder
  auto gone = AskServiceStatus(socket);
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().message.find("connect"), std::string::npos) << gone.error().message;
}

// With a 60 s interval no delayed write falls within the test, so each counted write comes from
// the constructor, Flush or Finish.
TEST_F(StatusRecorderTest, FlushWritesAtOnceAndFinishIsTheLastWrite) {
  StatusRecorder rec(StatusRecord{}, Options(60s));
  rec.SetState(ServiceState::kEnrolling, "enrollment failed with status 401: nope", 1734000030);
  rec.Flush();
  EXPECT_EQ(rec.Writes(), 2);
  StatusRecord disk = OnDisk();
  EXPECT_EQ(disk.state, "enrolling");
  EXPECT_EQ(disk.last_error, "enrollment failed with status 401: nope");
  EXPECT_EQ(disk.next_attempt_at, 1734000030);

  // The list is stored sorted and without duplicates: bob, alice, bob becomes alice, bob. Neither
  // this change nor the next is flushed, so Finish has to write both.
  rec.SetUserSessions({"bob", "alice", "bob"});
  rec.SetState(ServiceState::kStopped);
  rec.Finish();
  EXPECT_EQ(rec.Writes(), 3);
  disk = OnDisk();
  EXPECT_EQ(disk.state, "stopped");
  EXPECT_EQ(disk.user_sessions, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(disk.last_error, "enrollment failed with status 401: nope");  // kept until connected

  // A command that arrives after Finish must leave the file alone, even with an explicit Flush, so
  // that "stopped" stays the last state on disk.
  rec.CommandReceived(protocol::Command{"late", "COMMAND", "GET_SYSTEM_INFO", {}, 0, {}});
  rec.Flush();
  EXPECT_EQ(rec.Writes(), 3);  // after Finish nothing is written any more
  EXPECT_EQ(OnDisk().commands.received, 0);
}

TEST_F(StatusRecorderTest, CommandsCountAndTheLastOneIsKept) {
  StatusRecorder rec(StatusRecord{}, Options(0ms));
  auto cmd = [](std::string id, std::string action) {
    protocol::Command c;
    c.ID = std::move(id);
    c.Action = std::move(action);
    return c;
  };
  using executor::CommandOutcome;
  const std::vector<std::tuple<protocol::Command, CommandOutcome, std::string>> run = {
      {cmd("c1", "GET_SYSTEM_INFO"), CommandOutcome::kSucceeded, ""},
      {cmd("c2", "NOPE"), CommandOutcome::kRefusedByPolicy, "invalid API action: NOPE"},
      {cmd("c3", "CLEAN_CACHE"), CommandOutcome::kRefusedByRateLimit, "rate limit exceeded"},
      {cmd("c4", "DEVICE_RUN_CUSTOM_SHELL"), CommandOutcome::kFailed, "script failed: exit status 1"},
      {cmd("c5", "DIAGNOSTIC_DISK_SPACE"), CommandOutcome::kSucceeded, ""},
  };
  for (const auto& [c, outcome, reason] : run) {
    rec.CommandReceived(c);
    // Read from memory, so no write has to happen first: receiving a command already makes it the
    // last one, before its outcome is known.
    EXPECT_EQ(rec.Snapshot().last_command->outcome, "running");
    // Separates the time of receipt from that of completion. The last command arrives at
    // 1734000020 and finishes at 1734000025, and the check against Now() below accepts only the
    // latter.
    clock_->Advance(std::chrono::seconds(5));
    rec.CommandFinished(c, outcome, reason);
  }
  rec.Flush();
  const StatusRecord disk = OnDisk();
  EXPECT_EQ(disk.commands, (CommandCounts{5, 2, 1, 1, 1}));
  ASSERT_TRUE(disk.last_command.has_value());
  EXPECT_EQ(*disk.last_command, (LastCommand{"c5", "DIAGNOSTIC_DISK_SPACE", Now(), "success"}));
}

// A burst of commands while a write is due wakes the writer once, and the
// write that follows holds every count.
TEST_F(StatusRecorderTest, ABurstOfCommandsWakesTheWriterOnce) {
  StatusRecorder rec(StatusRecord{}, Options(1500ms));
  ASSERT_EQ(rec.Writes(), 1);
  const int64_t before = rec.WriterWakeups();
  protocol::Command c;
  c.ID = "burst";
  c.Action = "DIAGNOSTIC_DISK_SPACE";
  for (int i = 0; i < 1000; ++i) {
    rec.CommandReceived(c);
    rec.CommandFinished(c, executor::CommandOutcome::kSucceeded, "");
  }
  EXPECT_EQ(rec.WriterWakeups() - before, 1);
  clock_->Advance(1500ms);
  ASSERT_TRUE(Eventually([&] { return rec.Writes() == 2; }));
  EXPECT_EQ(OnDisk().commands, (CommandCounts{1000, 1000, 0, 0, 0}));
  // The next change after that write wakes it again.
  rec.CommandReceived(c);
  EXPECT_EQ(rec.WriterWakeups() - before, 2);
}

TEST_F(StatusRecorderTest, AnUnwritableFileDoesNotStopTheRecorder) {
  fs::create_directories(dir_ / "sub" / "status.json");  // a directory where the file belongs
  StatusRecorder rec(StatusRecord{}, Options(0ms));
  rec.SetState(ServiceState::kConnected);
  rec.Flush();
  EXPECT_EQ(rec.Writes(), 0);
  const StatusRecord seen = rec.Snapshot();
  EXPECT_EQ(seen.state, "connected");
  // The service's own view names the file it cannot write.
  ASSERT_EQ(seen.degraded.size(), 1u);
  EXPECT_EQ(seen.degraded[0].name, kDegradedStateFile);
  EXPECT_EQ(seen.degraded[0].reason, rec.WriteError());
  EXPECT_FALSE(seen.degraded[0].reason.empty());
  EXPECT_EQ(seen.degraded[0].since, UnixSeconds(*clock_));

  fs::remove(dir_ / "sub" / "status.json");  // writable again
  rec.Flush();
  EXPECT_EQ(rec.Writes(), 1);
  EXPECT_TRUE(rec.Snapshot().degraded.empty());
  EXPECT_TRUE(OnDisk().degraded.empty()) << "the file never says it could not be written";
}

TEST_F(StatusRecorderTest, DegradationsAreKeptByNameWithTheirFirstTime) {
  StatusRecorder rec(StatusRecord{}, Options(0ms));
  const int64_t first = UnixSeconds(*clock_);
  rec.SetDegraded(kDegradedIpcServer, "chmod /var/run/x: read-only file system");
  clock_->Advance(10s);
  rec.SetDegraded(kDegradedAuditLog, "mkdir /x/audit: not a directory");
  rec.SetDegraded(kDegradedIpcServer, "chmod /var/run/x: permission denied");  // a new reason, same since
  rec.SetDegraded("never_set", "");                                            // clearing nothing changes nothing
  rec.Flush();
  EXPECT_EQ(OnDisk().degraded,
            (std::vector<Degradation>{{"audit_log", "mkdir /x/audit: not a directory", first + 10},
                                      {"ipc_server", "chmod /var/run/x: permission denied", first}}));
  rec.SetDegraded(kDegradedAuditLog, "");
  rec.Flush();
  EXPECT_EQ(OnDisk().degraded,
            (std::vector<Degradation>{{"ipc_server", "chmod /var/run/x: permission denied", first}}));
}

// A real child process that runs until it is killed.
class Child {
 public:
  Child() {
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  }
  ~Child() { Kill(); }
  void Kill() {
    // Makes Kill repeatable, since the destructor calls it again. The guard matters: kill with pid
    // -1 would signal every process the caller may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The waitpid above has reaped the child, so it is really gone and not a zombie, and its
    // number may be reused. Forgetting it keeps a second Kill from hitting a stranger.
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(ServiceProcessTest, RunningMeansThatProcessRunsThatProgram) {
  Child child;
  // Copied because Kill resets the child's pid to -1, while the last check needs the old number.
  const int pid = child.pid();
  // A p of 0 stands for the child's pid, which leaves -1 free to be passed as a bad value.
  auto record = [&](std::string program, std::string state = "connected", int64_t p = 0) {
    StatusRecord r;
    r.pid = p != 0 ? p : pid;
    r.program = std::move(program);
    r.state = std::move(state);
    return r;
  };
  auto [running, why] = ServiceProcessRunning(record("/usr/bin/sleep"));
  EXPECT_TRUE(running) << why;

  struct Case {
    StatusRecord r;
    std::string why;
  };
  // The expected reasons are prefixes, as the first goes on with text that depends on the system.
  // A recorded "stopped" wins although the process still runs, and the checking process's own pid
  // counts as gone.
  const std::vector<Case> not_running = {
      {record("/x/OstraDeviceAgent"), "process " + std::to_string(pid) + " is another program now ("},
      {record("/usr/bin/sleep", "stopped"), "the service stopped"},
      {record("/usr/bin/sleep", "connected", ::getpid()), "process " + std::to_string(::getpid()) + " is gone"},
      {record("/usr/bin/sleep", "connected", -1), "the state file names no process"},
  };
  for (const auto& c : not_running) {
    auto [r, w] = ServiceProcessRunning(c.r);
    EXPECT_FALSE(r) << c.why;
    EXPECT_TRUE(StartsWith(w, c.why)) << w;
  }
  child.Kill();
  auto [gone, gone_why] = ServiceProcessRunning(record("/usr/bin/sleep"));
  EXPECT_FALSE(gone);
  EXPECT_EQ(gone_why, "process " + std::to_string(pid) + " is gone");
}

class RunStatusTest : public StatusRecorderTest {
 protected:
  // Clears both streams first, so that each check sees the output of one run only. The fixed clock
  // is later than the latest time in FullRecord, 1734000120.
  int Status(bool json) {
    out_.str("");
    err_.str("");
    StatusCheck check;
    check.path = path_;
    check.json = json;
    auto clock = std::make_shared<testing_support::ManualClock>();
    clock->SetWall(std::chrono::sys_seconds(std::chrono::seconds(1734000200)));
    check.clock = clock;
    return RunStatus(check, out_, err_);
  }
  // Writes the file directly, without a recorder, so that a case can put any pid and state there.
  // The directory is created here because SetUp leaves it out.
  void Write(const StatusRecord& r) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << WriteJson(StatusToJson(r)) << "\n";
  }
  std::ostringstream out_, err_;
};

TEST_F(RunStatusTest, ExitStatusAndReportForEachSituation) {
  Child child;
  StatusRecord r = FullRecord();
  r.pid = child.pid();
  r.program = "/bin/sleep";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int status;
    std::string text;  // in the human report
  };
  const std::vector<Case> cases = {
      {"no state file", [] {}, kStatusNotRunning, "Ostra Device Agent: not running (no state file at "},
      {"connected",
       [&] {
         r.state = "connected";
         Write(r);
       },
       kStatusConnected, "connected since 2024/12/"},
      {"connected, without its IPC server", [&] { Write(r); }, kStatusConnected,
       "  Degraded:      IPC server not started: computer use and scripts in a user's session are unavailable "
       "(since 2024/12/"},
      {"reconnecting",
       [&] {
         r.state = "reconnecting";
         Write(r);
       },
       kStatusNotConnected, "#3 at "},
      {"waiting for a token",
       [&] {
         r.state = "waiting_for_token";
         Write(r);
       },
       kStatusNotConnected, "waiting for an enrollment token since"},
      {"stopped",
       [&] {
         r.state = "stopped";
         Write(r);
       },
       kStatusNotRunning, "Ostra Device Agent: not running (the service stopped)"},
      {"killed",
       [&] {
         r.state = "connected";
         r.pid = 0x3ffffff0;
         Write(r);
       },
       kStatusNotRunning, "  Last state:    connected since"},
      {"damaged file", [&] { std::ofstream(path_, std::ios::binary | std::ios::trunc) << "{\"pid\":"; }, kStatusFailure,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(Status(false), c.status) << out_.str() << err_.str();
    if (!c.text.empty()) {
      EXPECT_NE(out_.str().find(c.text), std::string::npos) << out_.str();
    }
    EXPECT_EQ(Status(true), c.status);
    auto j = ParseJson(out_.str());
    ASSERT_TRUE(j.has_value()) << out_.str();
    if (c.status == kStatusFailure) {
      EXPECT_TRUE((*j)["running"].is_null());
      EXPECT_NE(err_.str().find("cannot be read"), std::string::npos) << err_.str();
      continue;
    }
    EXPECT_EQ((*j)["exit_status"], c.status);
    EXPECT_EQ((*j)["running"], c.status != kStatusNotRunning);
    EXPECT_EQ((*j)["connected"], c.status == kStatusConnected);
    EXPECT_EQ((*j)["status_file"], path_);
    if (std::string(c.name) != "no state file") {
      EXPECT_EQ((*j)["service"]["device_id"], "dev-1");
      EXPECT_EQ((*j)["service"]["commands"]["refused_policy"], 1);
      EXPECT_EQ((*j)["service"]["degraded"][1]["name"], "ipc_server");
      EXPECT_EQ((*j)["service"]["degraded"][1]["reason"], "chmod /var/run/ostraagent: read-only file system");
    } else {
      EXPECT_TRUE((*j)["service"].is_null());
    }
  }
}

}  // namespace
}  // namespace ostra::agent
