// The service's ways out of its run loop. Whatever ends the run (a session
// that fails, a first connection that fails), the same shutdown follows: the
// scripts the service started are ended and the audit log is closed. The
// cloud session is a stand-in here, because the real one ends with an error
// only through faults it cannot be brought to; everything else is real: the
// dispatcher running a real script, the IPC server on sockets in a scratch
// directory, the audit file.

#include "agent/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/process.h"
#include "common/stop_token.h"
#include "common/text.h"
#include "common/uuid.h"
#include "executor/dispatcher.h"
#include "executor/shell_executor.h"
#include "logger/logger.h"
#include "naming/naming.h"
#include "security/audit.h"
#include "security/rate_limiter.h"
#include "security/validator.h"
#include "support/eventually.h"
#include "support/fake_metrics.h"
#include "support/manual_clock.h"
#include "support/read_text.h"
#include "support/temp_dir.h"

namespace ostra::agent {
namespace {

using testing_support::ReadText;

using testing_support::Eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Processes whose command line holds `marker`.
std::vector<pid_t> MarkedProcesses(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (Contains(ReadText(entry.path() / "cmdline"), marker)) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

std::string Unique() {
  auto id = NewUuidV4();
  return id ? *id : std::to_string(::getpid());
}

// A session that connects (or not) as told, hands one script command to the
// service's handler, and ends with an error once the script runs.
class EndingSession : public client::WebSocketClient {
 public:
  Status connect_result = Ok();
  std::string script;  // empty: no command
  std::string marker;
  std::atomic<bool> closed{false};
  std::thread command;  // the command's task; the test joins it

  Status Connect(ostra::StopToken) override { return connect_result; }
  Status Start(ostra::StopToken, client::CommandHandler handler) override {
    if (!script.empty()) {
      command = std::thread([this, handler] {
        protocol::Command c;
        c.ID = "cmd-script";
        c.Type = "COMMAND";
        c.Action = "DEVICE_RUN_CUSTOM_SHELL";
        c.Payload = Json{{"script", script},
                         {"mode", "allow_changes"},
                         {"initiator_user_upn", "admin@corp.example"},
                         {"intent", "shutdown test"},
                         {"max_execution_seconds", 300}};
        handler(c);
      });
      if (!Eventually([&] { return !MarkedProcesses(marker).empty(); }, 20s)) return Fail("the script never started");
    }
    return Fail("session broke");
  }
  Status SendMessage(std::string_view, const OrderedJson&) override { return Ok(); }
  Status SendResponse(const client::CommandResponse&) override { return Ok(); }
  Status Close() override {
    closed = true;
    return Ok();
  }
  std::string BuildWebSocketURL() const override { return "wss://cloud.invalid/api/device-agent/stream"; }
};

class ServiceExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::InitForTest(dir_.string(), "service");
    ASSERT_TRUE(security::InitAuditLoggerAt((dir_ / "audit").string()).has_value());
    config_ = std::make_shared<config::Config>();
    config_->Agent.DeviceID = "dev-exit";
    config_->Agent.UserUPNOverride = "fixed@corp.example";  // no tools for the presence loop
    config_->Agent.UserCheckInterval = 60;
    config_->Security.AllowScripts = true;
    config_->Security.RateLimitRPS = 10;
    options_.handle_signals = false;
    options_.script_stop_grace = 2s;
    options_.ipc.discovery_path = (dir_ / "ipc" / "discovery.sock").string();
    const std::string ipc = (dir_ / "ipc").string();
    options_.ipc.socket_path = [ipc](const std::string& uid) { return ipc + "/user-" + uid + ".sock"; };
  }
  void TearDown() override {}

  std::string Log() const { return ReadText(dir_ / "service.log"); }
  std::string Audit() const { return ReadText(dir_ / "audit" / "audit.log"); }
  // True when a record written now no longer reaches the audit file.
  bool AuditClosed() const {
    const std::size_t before = Audit().size();
    protocol::Command probe;
    probe.ID = "probe-after-exit";
    probe.Type = "COMMAND";
    security::LogCommand(probe, "received", std::nullopt, "dev-exit");
    return Audit().size() == before;
  }

  testing_support::TempDir tmp_{"ostra-service"};
  const fs::path dir_ = tmp_.path();
  config::ConfigPtr config_;
  ServiceOptions options_;
};

TEST_F(ServiceExitTest, SessionErrorEndsScriptsAndClosesTheAuditLog) {
  const std::string marker = "ostra-exit-" + Unique();
  auto session = std::make_shared<EndingSession>();
  session->script = "sleep 300; : " + marker;
  session->marker = marker;
  options_.make_client = [session](const config::ConfigPtr&, const client::WebSocketOptions&) { return session; };

  Status run = platformRun(config_, Flags{}, options_);
  // The group was signalled and its leader reaped before platformRun returned;
  // the kernel may take a moment more to tear the rest down.
  const bool scriptsGone = Eventually([&] { return MarkedProcesses(marker).empty(); }, 5s);
  const bool auditClosed = AuditClosed();
  if (session->command.joinable()) session->command.join();
  for (pid_t pid : MarkedProcesses(marker)) ::kill(pid, SIGKILL);

  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message, "session broke");
  EXPECT_TRUE(scriptsGone) << "the script outlived the service's run";
  EXPECT_TRUE(session->closed);
  EXPECT_TRUE(auditClosed);
  // The command was audited while the log was open.
  EXPECT_TRUE(Contains(Audit(), R"("command_id":"cmd-script")")) << Audit();
  EXPECT_FALSE(Contains(Audit(), "probe-after-exit"));
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "[ERROR] Service error: session broke")) << log;
  EXPECT_FALSE(fs::exists(options_.ipc.discovery_path)) << "the IPC server was stopped";
}

TEST_F(ServiceExitTest, FailedFirstConnectionClosesTheAuditLog) {
  auto session = std::make_shared<EndingSession>();
  session->connect_result = Fail("dial tcp: connection refused");
  client::WebSocketOptions given;
  options_.make_client = [session, &given](const config::ConfigPtr&, client::WebSocketOptions options) {
    given = std::move(options);
    return session;
  };
  ASSERT_FALSE(AuditClosed()) << "the audit log is open before the run";

  Status run = platformRun(config_, Flags{}, options_);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message, "WebSocket connection failed: dial tcp: connection refused");
  EXPECT_TRUE(AuditClosed());
  EXPECT_FALSE(session->closed) << "a session that never connected is not closed";
  // The session learns which commands are long-running from the command table.
  ASSERT_TRUE(given.is_long_running);
  EXPECT_TRUE(given.is_long_running("DEVICE_RUN_CUSTOM_SHELL"));
  EXPECT_TRUE(given.is_long_running("COMPUTER_USE"));
  EXPECT_FALSE(given.is_long_running("GET_SYSTEM_INFO"));
  EXPECT_TRUE(Contains(Log(), "[ERROR] Failed to connect WebSocket: dial tcp: connection refused")) << Log();
  EXPECT_FALSE(fs::exists(options_.ipc.discovery_path)) << "the IPC server was stopped";
}

}  // namespace
}  // namespace ostra::agent

namespace ostra::agent {
namespace {

// ------------------------------------------------ credentials that were not saved

TEST(CredentialSaver, SavesAgainEvery30SecondsUntilASaveSucceeds) {
  auto clock = std::make_shared<testing_support::ManualClock>();
  auto config = std::make_shared<config::Config>();
  config->CloudService.DeviceSecret = "secret-1";
  std::mutex mu;
  int failures_left = 2;
  std::vector<std::string> saved_secrets, observed;
  CredentialSaver saver(
      config, "/x/config.yaml",
      [&](const config::Config& c, const std::string& path) -> Status {
        std::lock_guard lock(mu);
        EXPECT_EQ(path, "/x/config.yaml");
        if (failures_left-- > 0) return Fail(ErrorCode::kIo, "failed to write config file: no space left on device");
        saved_secrets.push_back(c.CloudService.DeviceSecret);
        return Ok();
      },
      clock,
      [&](const std::string& error) {
        std::lock_guard lock(mu);
        observed.push_back(error);
      });
  ASSERT_FALSE(saver.Save().has_value());  // the first save, as after enrollment
  EXPECT_TRUE(saver.Pending());

  ostra::JThread retry([&](const ostra::StopToken& stop) { saver.RetryUntilSaved(stop); });
  // Nothing before the interval has passed.
  ASSERT_TRUE(clock->WaitForSleeps(1));
  clock->Advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(saver.Attempts(), 1);
  clock->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return saver.Attempts() == 2; }, 5s));
  EXPECT_TRUE(saver.Pending());
  ASSERT_TRUE(clock->WaitForSleeps(2));
  clock->Advance(30s);
  ASSERT_TRUE(Eventually([&] { return !saver.Pending(); }, 5s));
  retry.join();  // the loop ends by itself once saved
  EXPECT_EQ(saver.Attempts(), 3);
  EXPECT_TRUE(saver.Save().has_value());  // the save at stop: nothing left to do
  EXPECT_EQ(saver.Attempts(), 3);
  std::lock_guard lock(mu);
  EXPECT_EQ(saved_secrets, std::vector<std::string>{"secret-1"});
  EXPECT_EQ(observed, (std::vector<std::string>{"failed to write config file: no space left on device",
                                                "failed to write config file: no space left on device", ""}));
}

TEST(CredentialSaver, StopEndsTheRetriesAndTheLastSaveIsTried) {
  auto clock = std::make_shared<testing_support::ManualClock>();
  auto config = std::make_shared<config::Config>();
  std::atomic<int> calls{0};
  CredentialSaver saver(
      config, "p",
      [&](const config::Config&, const std::string&) -> Status {
        ++calls;
        return Fail("full");
      },
      clock, nullptr);
  ostra::StopSource stop;
  std::thread retry([&] { saver.RetryUntilSaved(stop.get_token()); });
  ASSERT_TRUE(clock->WaitForSleeps(1));
  stop.request_stop();
  retry.join();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(saver.Save().has_value());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(saver.Pending());
}

TEST(CredentialWait, AFailedSaveIsReportedAndTheDeviceIsNotEnrolledAgain) {
  logger::InitForTest(testing_support::TempDir("ostra-cw").path().string(), "svc");
  auto clock = std::make_shared<testing_support::ManualClock>();
  auto config = std::make_shared<config::Config>();
  config->CloudService.EnrollmentToken = "token";
  CredentialWaitDeps deps;
  int registrations = 0;
  deps.register_device = [&](const ostra::StopToken&, const config::Config&) -> Result<client::EnrollmentResponse> {
    ++registrations;
    client::EnrollmentResponse r;
    r.DeviceID = "dev-new";
    r.DeviceSecret = "secret-new";
    r.TenantUuid = "tenant";
    return r;
  };
  deps.save_config = [](const config::Config&, const std::string&) -> Status {
    return Fail("failed to write config file: no space left on device");
  };
  deps.load_config = [](const std::string&) -> Result<config::ConfigPtr> { return Fail("not to be read"); };
  deps.clock = clock;
  std::vector<std::pair<CredentialWaitEvent, std::string>> events;
  deps.observe = [&](CredentialWaitEvent e, const config::Config&, const std::string& error) {
    events.emplace_back(e, error);
  };
  auto got = waitForCredentials(config, "/x/config.yaml", deps);
  ASSERT_EQ(got, config);
  EXPECT_EQ(got->CloudService.DeviceSecret, "secret-new");
  EXPECT_EQ(registrations, 1);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, CredentialWaitEvent::kEnrolling);
  EXPECT_EQ(events[1], std::make_pair(CredentialWaitEvent::kCredentialsNotSaved,
                                      std::string("failed to write config file: no space left on device")));
  // With the credentials held, a second wait returns at once: no enrollment.
  EXPECT_EQ(waitForCredentials(got, "/x/config.yaml", deps), got);
  EXPECT_EQ(registrations, 1);
}

// The wait runs on a thread of its own; the test moves the clock.
class CredentialWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::InitForTest(log_dir_.path().string(), "svc");
    deps_.clock = clock_;
    deps_.stop = stop_.get_token();
    deps_.save_config = [this](const config::Config& c, const std::string&) -> Status {
      std::lock_guard lock(mu_);
      saved_.push_back(c.CloudService.DeviceSecret);
      return Ok();
    };
    deps_.observe = [this](CredentialWaitEvent e, const config::Config&, const std::string& error) {
      std::lock_guard lock(mu_);
      events_.emplace_back(e, error);
    };
  }
  void Start(const config::ConfigPtr& config) {
    waiter_ = std::thread([this, config] {
      auto got = waitForCredentials(config, "/x/config.yaml", deps_);
      std::lock_guard lock(mu_);
      result_ = std::move(got);
      done_ = true;
    });
  }
  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  void Join() {
    if (waiter_.joinable()) waiter_.join();
  }
  void TearDown() override {
    stop_.request_stop();
    Join();
  }
  // A configuration that never gets a token: every re-read counts in loads_,
  // and an enrollment would be a failure.
  void NeverAToken() {
    deps_.load_config = [this](const std::string& path) -> Result<config::ConfigPtr> {
      EXPECT_EQ(path, "/x/config.yaml");
      ++loads_;
      return std::make_shared<config::Config>();
    };
    deps_.register_device = [](const ostra::StopToken&, const config::Config&) -> Result<client::EnrollmentResponse> {
      ADD_FAILURE() << "no token, no enrollment";
      return Fail("no");
    };
  }
  static client::EnrollmentResponse Enrolled() {
    client::EnrollmentResponse r;
    r.DeviceID = "dev-new";
    r.DeviceSecret = "secret-new";
    r.TenantUuid = "tenant";
    return r;
  }

  testing_support::TempDir log_dir_{"ostra-cw"};
  std::shared_ptr<testing_support::ManualClock> clock_ = std::make_shared<testing_support::ManualClock>();
  ostra::StopSource stop_;
  CredentialWaitDeps deps_;
  std::mutex mu_;
  std::vector<std::pair<CredentialWaitEvent, std::string>> events_;
  std::atomic<int> loads_{0};
  std::vector<std::string> saved_;
  config::ConfigPtr result_;
  bool done_ = false;
  std::thread waiter_;
};

TEST_F(CredentialWaitTest, AFailedEnrollmentIsTriedAgainAfter30Seconds) {
  auto config = std::make_shared<config::Config>();
  config->CloudService.EnrollmentToken = "token";
  std::atomic<int> registrations{0};
  deps_.register_device = [&](const ostra::StopToken&, const config::Config& c) -> Result<client::EnrollmentResponse> {
    EXPECT_EQ(c.CloudService.EnrollmentToken, "token");
    if (registrations++ == 0) return Fail("enrollment failed with status 503: busy");
    return Enrolled();
  };
  std::atomic<int> loads{0};
  deps_.load_config = [&](const std::string& path) -> Result<config::ConfigPtr> {
    EXPECT_EQ(path, "/x/config.yaml");
    ++loads;
    auto c = std::make_shared<config::Config>();
    c->CloudService.EnrollmentToken = "token";
    return c;
  };
  Start(config);
  ASSERT_TRUE(clock_->WaitForSleeps(1));
  EXPECT_EQ(clock_->Sleeps(), std::vector<Clock::Duration>{std::chrono::seconds(30)});
  clock_->Advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(registrations.load(), 1);  // not before the pause is over
  clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Done(); }, 5s));
  Join();
  EXPECT_EQ(registrations.load(), 2);
  EXPECT_EQ(loads.load(), 1);  // the file is read again before the new attempt
  ASSERT_NE(result_, nullptr);
  EXPECT_EQ(result_->CloudService.DeviceSecret, "secret-new");
  EXPECT_EQ(result_->Agent.DeviceID, "dev-new");
  std::lock_guard lock(mu_);
  EXPECT_EQ(saved_, std::vector<std::string>{"secret-new"});
  using E = CredentialWaitEvent;
  EXPECT_EQ(events_,
            (std::vector<std::pair<E, std::string>>{{E::kEnrolling, ""},
                                                    {E::kEnrollmentFailed, "enrollment failed with status 503: busy"},
                                                    {E::kEnrolling, ""}}));
}

TEST_F(CredentialWaitTest, ATokenThatAppearsOnAReReadIsUsed) {
  auto config = std::make_shared<config::Config>();
  config->Agent.InstanceID = "inst-1";
  std::atomic<int> loads{0};
  deps_.load_config = [&](const std::string&) -> Result<config::ConfigPtr> {
    auto c = std::make_shared<config::Config>();
    // The second re-read finds a token; the first one fails.
    if (++loads == 1) return Fail("failed to read config file: permission denied");
    c->CloudService.EnrollmentToken = "token-late";
    return c;
  };
  std::atomic<int> registrations{0};
  deps_.register_device = [&](const ostra::StopToken&, const config::Config& c) -> Result<client::EnrollmentResponse> {
    ++registrations;
    EXPECT_EQ(c.CloudService.EnrollmentToken, "token-late");
    EXPECT_EQ(c.Agent.InstanceID, "inst-1");  // kept when the file has none
    return Enrolled();
  };
  Start(config);
  ASSERT_TRUE(clock_->WaitForSleeps(1));
  clock_->Advance(30s);
  ASSERT_TRUE(clock_->WaitForSleeps(2));  // the failed read keeps waiting
  EXPECT_EQ(registrations.load(), 0);
  clock_->Advance(30s);
  ASSERT_TRUE(Eventually([&] { return Done(); }, 5s));
  Join();
  EXPECT_EQ(loads.load(), 2);
  EXPECT_EQ(registrations.load(), 1);
  ASSERT_NE(result_, nullptr);
  EXPECT_EQ(result_->CloudService.DeviceSecret, "secret-new");
  EXPECT_EQ(clock_->Sleeps(), (std::vector<Clock::Duration>{30s, 30s}));
  std::lock_guard lock(mu_);
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(events_.front().first, CredentialWaitEvent::kWaitingForToken);
  EXPECT_EQ(events_.back().first, CredentialWaitEvent::kEnrolling);
}

// Without a token the wait re-reads the configuration every 30 seconds and
// says once, not at every re-read, what it waits for.
TEST_F(CredentialWaitTest, WaitingIsAnnouncedOnceAcrossReReads) {
  auto config = std::make_shared<config::Config>();
  NeverAToken();
  Start(config);
  for (size_t pass = 1; pass <= 3; ++pass) {
    ASSERT_TRUE(clock_->WaitForSleeps(pass));
    EXPECT_EQ(loads_.load(), static_cast<int>(pass) - 1);
    clock_->Advance(30s);
  }
  ASSERT_TRUE(clock_->WaitForSleeps(4));
  stop_.request_stop();
  ASSERT_TRUE(Eventually([&] { return Done(); }, 5s));
  Join();
  EXPECT_EQ(result_, nullptr);
  EXPECT_EQ(loads_.load(), 3);
  EXPECT_EQ(clock_->Sleeps(), (std::vector<Clock::Duration>{30s, 30s, 30s, 30s}));
  const std::string log = ReadText(log_dir_ / "svc.log");
  const std::string waiting = "Waiting for enrollment configuration (managed preferences, environment, or " +
                              naming::ConfigPath() + ") \u2014 re-checking every 30s";
  ASSERT_NE(log.find(waiting), std::string::npos) << log;
  EXPECT_EQ(log.find(waiting), log.rfind(waiting)) << log;
  std::lock_guard lock(mu_);
  EXPECT_EQ(events_,
            (std::vector<std::pair<CredentialWaitEvent, std::string>>(4, {CredentialWaitEvent::kWaitingForToken, ""})));
}

TEST_F(CredentialWaitTest, StopDuringThePauseEndsTheWaitAtOnce) {
  auto config = std::make_shared<config::Config>();
  NeverAToken();
  Start(config);
  ASSERT_TRUE(clock_->WaitForSleeps(1));
  stop_.request_stop();  // the clock does not move
  ASSERT_TRUE(Eventually([&] { return Done(); }, 5s));
  Join();
  EXPECT_EQ(result_, nullptr);
  EXPECT_EQ(loads_.load(), 0);
  std::lock_guard lock(mu_);
  EXPECT_EQ(events_,
            (std::vector<std::pair<CredentialWaitEvent, std::string>>{{CredentialWaitEvent::kWaitingForToken, ""}}));
}

// ------------------------------------------------ commands while the audit log fails

class UnauditedCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::InitForTest(tmp_.path().string(), "svc");
    security::AuditOptions options;
    options.write = [this](int fd, const void* p, size_t n) -> ssize_t {
      if (full_) {
        errno = ENOSPC;
        return -1;
      }
      return ::write(fd, p, n);
    };
    ASSERT_TRUE(security::InitAuditLoggerAt(tmp_ / "audit", std::move(options)).has_value());
    ResumeStartingProcessGroups();  // a service of its own, as if after an earlier test's shutdown
    config_ = std::make_shared<config::Config>();
    config_->Agent.DeviceID = "dev-a";
    config_->Security.AllowScripts = true;
    config_->Security.RateLimitRPS = 100;
    executor::DispatcherDeps deps;
    deps.validator = security::NewValidator(config_, security::NewRateLimiter(100));
    deps.shell = std::make_shared<executor::BashShellExecutor>();
    deps.diagnostics.provider = std::make_shared<testing_support::FakeMetrics>();
    pipeline_ = std::make_shared<CommandPipeline>(
        CommandPipelineDeps{std::make_shared<executor::Dispatcher>(std::move(deps)), config_, nullptr});
  }
  void TearDown() override { security::CloseAuditLogger(); }

  protocol::Command Script(const std::string& id, const std::string& marker, const Json& extra = Json::object()) {
    protocol::Command c;
    c.ID = id;
    c.Type = "COMMAND";
    c.Action = "DEVICE_RUN_CUSTOM_SHELL";
    Json p = {{"script", "touch " + marker},
              {"mode", "allow_changes"},
              {"initiator_user_upn", "admin@corp.example"},
              {"intent", "test"}};
    p.update(extra);
    c.Payload = p;
    return c;
  }
  std::vector<std::pair<std::string, std::string>> Audit() {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(ReadText(tmp_ / "audit/audit.log"));
    for (std::string line; std::getline(in, line);) {
      Json j = ParseJson(line).value();
      out.emplace_back(
          j["command_id"].get<std::string>(),
          j["status"].get<std::string>() + (j.contains("error") ? ": " + j["error"].get<std::string>() : ""));
    }
    return out;
  }

  testing_support::TempDir tmp_{"ostra-unaudited"};
  std::atomic<bool> full_{false};
  config::ConfigPtr config_;
  std::shared_ptr<CommandPipeline> pipeline_;
};

TEST_F(UnauditedCommandTest, ScriptsDoNotRunAndBuiltInsRunWithTheirRecordsWaiting) {
  const std::string ran = tmp_ / "ran";
  full_ = true;
  struct Case {
    protocol::Command command;
    bool runs;
  };
  protocol::Command disk;
  disk.ID = "disk";
  disk.Type = "COMMAND";
  disk.Action = "DIAGNOSTIC_DISK_SPACE";
  disk.Payload = Json{{"drive", "/"}};
  const Case cases[] = {
      {Script("local", ran), false},
      {Script("relayed", ran, {{"run_in_user_session", true}}), false},
      {Script("as-user", ran, {{"run_as_context", "logged_in_user"}}), false},
      {disk, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.ID);
    auto handled = pipeline_->Run(c.command);
    if (c.runs) {
      EXPECT_EQ(handled.response.Status, "SUCCESS") << handled.response.Error;
    } else {
      EXPECT_EQ(handled.response.Status, "ERROR");
      EXPECT_EQ(handled.response.Error, "audit log unavailable: no space left on device");
      EXPECT_EQ(handled.outcome, executor::CommandOutcome::kFailed);
    }
  }
  EXPECT_FALSE(fs::exists(ran)) << "a script ran without its audit record";
  EXPECT_EQ(security::GetAuditHealth().pending, 8u);
  EXPECT_TRUE(Audit().empty());

  full_ = false;  // space returns: the waiting records first, in order, then a script runs
  auto handled = pipeline_->Run(Script("after", ran));
  EXPECT_EQ(handled.response.Status, "SUCCESS") << handled.response.Error;
  EXPECT_TRUE(fs::exists(ran));
  const std::string refused = "error: audit log unavailable: no space left on device";
  EXPECT_EQ(Audit(), (std::vector<std::pair<std::string, std::string>>{
                         {"local", "received"},
                         {"local", refused},
                         {"relayed", "received"},
                         {"relayed", refused},
                         {"as-user", "received"},
                         {"as-user", refused},
                         {"disk", "received"},
                         {"disk", "success"},
                         {"after", "received"},
                         {"after", "success"},
                     }));
}

TEST(CommandTable, OnlyTheBuiltInsRunUnaudited) {
  std::vector<std::string> unaudited;
  for (const auto& entry : executor::Dispatcher::Commands()) {
    if (executor::MayRunWithoutAuditRecord(entry.Action)) unaudited.emplace_back(entry.Action);
  }
  std::sort(unaudited.begin(), unaudited.end());
  EXPECT_EQ(unaudited, (std::vector<std::string>{"CLEAN_CACHE", "DEVICE_STATE_DIAGNOSTICS", "DIAGNOSTIC_DISK_SPACE",
                                                 "GET_SYSTEM_INFO"}));
  EXPECT_FALSE(executor::MayRunWithoutAuditRecord("NO_SUCH_ACTION"));
}

}  // namespace
}  // namespace ostra::agent
