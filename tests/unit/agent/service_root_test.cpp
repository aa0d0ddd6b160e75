// The service's root as it runs in production, end to end in process: the
// real session dialling the cloud simulator on loopback, the real IPC server
// on sockets in a scratch directory, the real dispatcher, validator and audit
// log, the real state record. Only the dispatcher's collaborators that would
// touch this machine (the shell, the metrics) are stand-ins, given in the
// build step. Commands go in at the simulator; their answers, audit records
// and counts are checked.

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/service.h"
#include "agent/status.h"
#include "common/task_runner.h"
#include "common/text.h"
#include "executor/shell.h"
#include "logger/logger.h"
#include "security/audit.h"
#include "support/cloudsim_process.h"
#include "support/eventually.h"
#include "support/fake_metrics.h"
#include "support/read_text.h"
#include "support/temp_dir.h"

namespace ostra::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Eventually;
using testing_support::ReadText;

// Answers every script with its own text as output; a script that is
// "block" waits until Release.
class FakeShell : public executor::ShellExecutor {
 public:
  Result<executor::ShellResult> Execute(const std::string& script) override {
    executor::ShellResult r;
    r.Output = script;
    return r;
  }
  Result<executor::CustomScriptResult> ExecuteAsUser(const executor::ScriptRequest& request, bool) override {
    return ExecuteWithTimeout(request);
  }
  Result<executor::CustomScriptResult> ExecuteWithTimeout(const executor::ScriptRequest& request) override {
    std::unique_lock lock(mu_);
    scripts_.push_back(request.script);
    cv_.notify_all();
    if (request.script == "block") cv_.wait(lock, [&] { return released_; });
    executor::CustomScriptResult r;
    r.Status = "completed";
    r.Output = "ran: " + request.script;
    return r;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool Ran(const std::string& script) {
    std::lock_guard lock(mu_);
    return std::find(scripts_.begin(), scripts_.end(), script) != scripts_.end();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> scripts_;
  bool released_ = false;
};

nlohmann::json Script(const std::string& text) {
  return {{"script", text}, {"mode", "allow_changes"}, {"initiator_user_upn", "admin@corp.example"}, {"intent", "t"}};
}

class ServiceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::InitForTest(dir_.string(), "service");
    ASSERT_TRUE(security::InitAuditLoggerAt((dir_ / "audit").string()).has_value());
    config_ = std::make_shared<config::Config>();
    config_->Agent.DeviceID = "dev-root";
    config_->CloudService.DeviceSecret = "secret-root";
    config_->CloudService.BaseURL = sim_.base_url();
    config_->Agent.UserUPNOverride = "fixed@corp.example";  // no tools for the presence loop
    config_->Agent.UserCheckInterval = 60;
    config_->Security.AllowScripts = true;
    config_->Security.RateLimitRPS = 100;

    StatusRecorderOptions status_options;
    status_options.path = (dir_ / "state" / "status.json").string();
    status_options.group = "ostra-no-such-group";
    status_options.min_interval = 0ms;
    status_ = std::make_shared<StatusRecorder>(NewServiceRecord(*config_), status_options);

    options_.handle_signals = false;
    options_.events = events_;
    options_.status = status_;
    options_.shell = shell_;
    options_.metrics = metrics_;
    options_.script_stop_grace = 1s;
    SetIpcDir(dir_ / "ipc");
    // The production client on a runner of the test's own, with one slot for
    // long-running commands and no room to wait: a second script is refused.
    options_.make_client = [this](config::ConfigPtr config, client::WebSocketOptions o) {
      o.max_running_long_commands = 1;
      o.max_waiting_long_commands = 0;
      o.ping_interval = 200ms;
      return client::NewWebSocketClient(std::move(config), std::move(o), tasks_);
    };
  }
  void TearDown() override {
    shell_->Release();
    Stop();
    status_->Finish();
    security::CloseAuditLogger();
  }

  void SetIpcDir(const fs::path& dir) {
    options_.ipc.discovery_path = (dir / "discovery.sock").string();
    options_.ipc.socket_path = [d = dir.string()](const std::string& uid) { return d + "/user-" + uid + ".sock"; };
  }
  void Start() {
    runner_ = std::thread([this] { run_ = platformRun(config_, Flags{}, options_); });
    sim_.WaitConnections(1, 20);
  }
  void Stop() {
    if (!runner_.joinable()) return;
    events_->Signal(SIGTERM);
    runner_.join();
  }
  // Every audit record as (command id, status[: error]).
  std::map<std::string, std::vector<std::string>> Audit() const {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(ReadText(dir_ / "audit" / "audit.log"));
    for (std::string line; std::getline(in, line);) {
      Json j = ParseJson(line).value();
      out[j["command_id"].get<std::string>()].push_back(
          j["status"].get<std::string>() + (j.contains("error") ? ": " + j["error"].get<std::string>() : ""));
    }
    return out;
  }

  testing_support::TempDir tmp_{"ostra-root"};
  const fs::path dir_ = tmp_.path();
  ostra::testing::CloudSimProcess sim_{[] {
    ostra::testing::CloudSimOptions o;
    o.devices = {"dev-root:secret-root"};
    return o;
  }()};
  TaskRunner tasks_;
  config::ConfigPtr config_;
  std::shared_ptr<StatusRecorder> status_;
  std::shared_ptr<StopEvents> events_ = std::make_shared<StopEvents>();
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  std::shared_ptr<testing_support::FakeMetrics> metrics_ = std::make_shared<testing_support::FakeMetrics>();
  ServiceOptions options_;
  std::thread runner_;
  Status run_ = Fail("not run");
};

TEST_F(ServiceRootTest, CommandsRefusalsAndTheirRecordsTakeOnePath) {
  Start();
  struct Case {
    nlohmann::json command;
    std::string status;
    std::string error;  // the answer's error text, prefix matched
    std::vector<std::string> audit;
  };
  const Case cases[] = {
      {{{"id", "disk"}, {"action", "DIAGNOSTIC_DISK_SPACE"}, {"payload", {{"drive", "/"}}}, {"timestamp", 1700000001}},
       "SUCCESS",
       "",
       {"received", "success"}},
      {{{"id", "script"}, {"action", "DEVICE_RUN_CUSTOM_SHELL"}, {"payload", Script("echo hi")}, {"timestamp", 0}},
       "SUCCESS",
       "",
       {"received", "success"}},
      {{{"id", "unknown"}, {"action", "NO_SUCH_ACTION"}, {"timestamp", 1700000003}},
       "ERROR",
       "validation failed: ",
       {"received", "error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.dump());
    const nlohmann::json answer = sim_.WaitResponse(sim_.SendCommand(c.command));
    EXPECT_EQ(answer["correlation_id"], c.command["id"]);
    EXPECT_EQ(answer["type"], "RESPONSE");
    EXPECT_EQ(answer["status"], c.status) << answer.dump();
    if (c.error.empty()) {
      EXPECT_FALSE(answer.contains("error")) << answer.dump();
    } else {
      EXPECT_TRUE(StartsWith(answer.value("error", ""), c.error)) << answer.dump();
    }
    // The answer is stamped once: with the command's own time, else now.
    if (c.command["timestamp"] != 0) {
      EXPECT_EQ(answer["timestamp"], c.command["timestamp"]);
    } else {
      EXPECT_GT(answer["timestamp"].get<int64_t>(), 1700000000);
    }
  }
  EXPECT_TRUE(shell_->Ran("echo hi"));
  EXPECT_EQ(sim_.WaitResponse("script")["data"]["output"], "ran: echo hi");

  // One script holds the only long-running slot; the next is refused by the
  // session and still takes the same path (audited, counted).
  sim_.SendCommand({{"id", "held"}, {"action", "DEVICE_RUN_CUSTOM_SHELL"}, {"payload", Script("block")}});
  ASSERT_TRUE(Eventually([&] { return shell_->Ran("block"); }));
  const nlohmann::json busy = sim_.WaitResponse(
      sim_.SendCommand({{"id", "busy"}, {"action", "DEVICE_RUN_CUSTOM_SHELL"}, {"payload", Script("never")}}));
  EXPECT_EQ(busy["status"], "ERROR");
  EXPECT_EQ(busy["correlation_id"], "busy");
  EXPECT_TRUE(StartsWith(busy.value("error", ""), "agent busy: ")) << busy.dump();
  EXPECT_FALSE(shell_->Ran("never"));
  shell_->Release();
  EXPECT_EQ(sim_.WaitResponse("held")["status"], "SUCCESS");

  Stop();
  ASSERT_TRUE(run_.has_value()) << run_.error().message;
  EXPECT_TRUE(Contains(ReadText(dir_ / "service.log"), "[INFO] Received signal terminated, shutting down..."));

  const auto audit = Audit();
  for (const auto& c : cases) EXPECT_EQ(audit.at(c.command["id"].get<std::string>()), c.audit) << c.command["id"];
  EXPECT_EQ(audit.at("held"), (std::vector<std::string>{"received", "success"}));
  EXPECT_EQ(audit.at("busy"), (std::vector<std::string>{"received", "error"}));
  EXPECT_EQ(audit.size(), 5u);

  const StatusRecord record = status_->Snapshot();
  EXPECT_EQ(record.commands,
            (CommandCounts{.received = 5, .succeeded = 3, .failed = 0, .refused_policy = 1, .refused_rate_limit = 1}));
  ASSERT_TRUE(record.last_command.has_value());
  EXPECT_TRUE(record.degraded.empty()) << record.degraded.front().name;
}

TEST_F(ServiceRootTest, AnIpcServerThatCannotStartIsRecordedAndCommandsStillRun) {
  // Its socket directory would be below a regular file.
  std::ofstream(dir_ / "not-a-dir") << "x";
  SetIpcDir(dir_ / "not-a-dir" / "ipc");
  Start();
  EXPECT_EQ(sim_.WaitResponse(sim_.SendCommand(
                {{"id", "disk"}, {"action", "DIAGNOSTIC_DISK_SPACE"}, {"payload", {{"drive", "/"}}}}))["status"],
            "SUCCESS");
  status_->Flush();
  auto on_disk = LoadStatusRecord((dir_ / "state" / "status.json").string());
  ASSERT_TRUE(on_disk.has_value() && on_disk->has_value());
  const StatusRecord& record = **on_disk;
  ASSERT_EQ(record.degraded.size(), 1u);
  EXPECT_EQ(record.degraded[0].name, kDegradedIpcServer);
  EXPECT_FALSE(record.degraded[0].reason.empty());
  EXPECT_GT(record.degraded[0].since, 0);
  EXPECT_EQ(record.commands.succeeded, 1);
  Stop();
  ASSERT_TRUE(run_.has_value()) << run_.error().message;
}

}  // namespace
}  // namespace ostra::agent
