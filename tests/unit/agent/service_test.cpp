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

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/process.h"
#include "common/stop_token.h"
#include "common/text.h"
#include "common/uuid.h"
#include "logger/logger.h"
#include "security/audit.h"
#include "support/eventually.h"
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
    parts_.handle_signals = false;
    parts_.script_stop_grace = 2s;
    parts_.ipc.discovery_path = (dir_ / "ipc" / "discovery.sock").string();
    const std::string ipc = (dir_ / "ipc").string();
    parts_.ipc.socket_path = [ipc](const std::string& uid) { return ipc + "/user-" + uid + ".sock"; };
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
  ServiceParts parts_;
};

TEST_F(ServiceExitTest, SessionErrorEndsScriptsAndClosesTheAuditLog) {
  const std::string marker = "ostra-exit-" + Unique();
  auto session = std::make_shared<EndingSession>();
  session->script = "sleep 300; : " + marker;
  session->marker = marker;
  parts_.make_client = [session](const config::ConfigPtr&, const client::WebSocketOptions&) { return session; };

  Status run = platformRun(config_, Flags{}, parts_);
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
  EXPECT_FALSE(fs::exists(parts_.ipc.discovery_path)) << "the IPC server was stopped";
}

TEST_F(ServiceExitTest, FailedFirstConnectionClosesTheAuditLog) {
  auto session = std::make_shared<EndingSession>();
  session->connect_result = Fail("dial tcp: connection refused");
  client::WebSocketOptions given;
  parts_.make_client = [session, &given](const config::ConfigPtr&, client::WebSocketOptions options) {
    given = std::move(options);
    return session;
  };
  ASSERT_FALSE(AuditClosed()) << "the audit log is open before the run";

  Status run = platformRun(config_, Flags{}, parts_);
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
  EXPECT_FALSE(fs::exists(parts_.ipc.discovery_path)) << "the IPC server was stopped";
}

}  // namespace
}  // namespace ostra::agent
