#pragma once

// Shared pieces of the executor tests: the fake metrics provider with fixed figures,
// an in-test computer-use relay (the IPC-backed one is not part of this
// module), a pass-through shell that records its calls and command builders.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "common/stop_token.h"
#include "config/config.h"
#include "executor/computeruse/executor.h"
#include "executor/dispatcher.h"
#include "executor/shell_executor.h"
#include "platform/metrics.h"
#include "protocol/protocol.h"
#include "security/rate_limiter.h"
#include "security/validator.h"
#include "support/fake_metrics.h"
#include "support/temp_dir.h"

namespace ostra::executor::testing {

inline constexpr uint64_t kMiB = 1048576;
inline constexpr uint64_t kGiB = 1073741824;

// The executor tests' figures: a 2 GiB disk at every path (about half used),
// 16 GiB of memory, half of it used.
inline std::shared_ptr<testing_support::FakeMetrics> FixedMetrics() {
  auto m = std::make_shared<testing_support::FakeMetrics>();
  m->cpu = std::vector<double>{12.5};
  m->memory = platform::VirtualMemory{16 * kGiB, 8 * kGiB, 8 * kGiB, 50.0};
  m->disks.clear();
  m->any_disk = platform::DiskUsageStat{2 * kGiB, 1000 * kMiB, 2 * kGiB - 1000 * kMiB, 51.171875};
  m->partitions = std::vector<platform::Partition>{{"/dev/disk1s1", "/", "apfs"}};
  m->processes = std::vector<platform::ProcessSample>{{std::string("idle"), 0.5}};
  m->host = platform::HostInfo{3600 * 5, "darwin", "darwin", "Standalone Workstation", "14.4", "23.4.0"};
  return m;
}

// The relay as the dispatcher sees it, answering from the test's script.
class FakeRelay : public computeruse::Executor {
 public:
  struct ActionCall {
    std::string action;
    Json parameters;
    std::string targetUPN;
    int64_t timeoutMs = 0;
  };
  bool sessions = true;
  Result<computeruse::ResponsePayload> reply = computeruse::ResponsePayload{"success", Json::object(), "", "", 0};
  std::vector<ActionCall> actions;
  std::vector<ScriptRequest> scripts;

  bool HasConnectedSessions() override { return sessions; }
  Result<computeruse::ResponsePayload> ExecuteAction(ostra::StopToken, const std::string& action,
                                                     const Json& parameters, const std::string& targetUPN,
                                                     int64_t timeoutMs) override {
    actions.push_back({action, parameters, targetUPN, timeoutMs});
    return reply;
  }
  Result<computeruse::ResponsePayload> ExecutePowerShell(ostra::StopToken, const ScriptRequest& request) override {
    scripts.push_back(request);
    return reply;
  }
};

// Delegates to the real shell executor and records how it was called.
class RecordingShell : public ShellExecutor {
 public:
  explicit RecordingShell(std::chrono::nanoseconds plain_limit = kPlainRunLimit) : real_(plain_limit) {}
  std::vector<std::string> calls;  // "Execute", "ExecuteWithTimeout:<t>", "ExecuteAsUser:<t>:<upn>:<flag>"

  Result<ShellResult> Execute(const std::string& script) override {
    calls.push_back("Execute");
    return real_.Execute(script);
  }
  Result<CustomScriptResult> ExecuteAsUser(const ScriptRequest& request, bool in_user_session) override {
    calls.push_back("ExecuteAsUser:" + std::to_string(request.timeout_seconds) + ":" + request.target_upn + ":" +
                    (in_user_session ? "true" : "false"));
    return real_.ExecuteAsUser(request, in_user_session);
  }
  Result<CustomScriptResult> ExecuteWithTimeout(const ScriptRequest& request) override {
    calls.push_back("ExecuteWithTimeout:" + std::to_string(request.timeout_seconds));
    return real_.ExecuteWithTimeout(request);
  }

 private:
  BashShellExecutor real_;
};

using ::ostra::testing_support::TempDir;

inline protocol::Command MakeCommand(const std::string& action, const std::string& payload_json,
                                     int64_t timestamp = 1700000000) {
  protocol::Command c;
  c.ID = "cmd-" + action;
  c.Type = "COMMAND";
  c.Action = action;
  c.Timestamp = timestamp;
  if (!payload_json.empty()) c.Payload = Json::parse(payload_json);
  return c;
}

// A script command payload with the required fields plus `extra` (a JSON object).
inline Json ScriptPayloadJson(const std::string& script, const std::string& extra_json = "{}") {
  Json p = {{"script", script},
            {"mode", "allow_changes"},
            {"initiator_user_upn", "admin@corp.example"},
            {"intent", "unit test"},
            {"device_id", "dev-42"}};
  const Json more = Json::parse(extra_json);
  for (const auto& [k, v] : more.items()) p[k] = v;
  return p;
}
inline std::string ScriptPayload(const std::string& script, const std::string& extra_json = "{}") {
  return ScriptPayloadJson(script, extra_json).dump();
}

struct Harness {
  std::shared_ptr<security::TokenBucket> bucket = std::make_shared<security::TokenBucket>(1000000);
  config::ConfigPtr config = [] {
    auto c = std::make_shared<config::Config>();
    c->Security.AllowScripts = true;
    return c;
  }();
  std::shared_ptr<testing_support::FakeMetrics> metrics = FixedMetrics();
  std::shared_ptr<FakeRelay> relay;  // null unless a test sets one
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<ScreenCapture> capture;
  CacheDirs cache_dirs{"/nonexistent-ostra-tmp", "/nonexistent-ostra-asl"};
  bool withShell = true;

  Dispatcher Build() const {
    DispatcherDeps d;
    d.validator = security::NewValidator(config, bucket);
    d.computer_use_exec = relay;
    if (withShell) d.shell = shell;
    d.screen_capture = capture;
    d.diagnostics.provider = metrics;
    // Network probes stay on this machine.
    d.diagnostics.targets.tcp_host = "127.0.0.1";
    d.diagnostics.targets.tcp_port = "9";
    d.diagnostics.targets.latency_url = "https://127.0.0.1:9/";
    d.diagnostics.targets.dns_name = "localhost";
    d.cache_dirs = cache_dirs;
    return Dispatcher(std::move(d));
  }
};

// The response data as the wire carries it, parsed back (must be valid JSON).
inline Json WireData(const protocol::CommandResponse& r) {
  std::string text = WriteJson(r.Data);
  auto parsed = ParseJson(text);
  EXPECT_TRUE(parsed.has_value()) << "response data is not valid JSON";
  return parsed ? *parsed : Json();
}

// A command parser's verdict: "" when it accepts, else its message.
template <class Request>
std::string ParseError(const Result<Request>& r) {
  return r ? std::string() : r.error().message;
}
// A parameter map from JSON text; "" gives no map at all (null).
inline std::unique_ptr<Json> ParamsFrom(const std::string& json_text) {
  return json_text.empty() ? nullptr : std::make_unique<Json>(Json::parse(json_text));
}

// Runs a helper command (touch, mkdir ...) through the process runner.
inline void RunTool(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = std::chrono::seconds(10);
  ProcessResult r = RunProcess(o);
  ASSERT_TRUE(r.Success()) << o.argv[0] << ": " << r.ErrorText() << " " << r.err;
}

}  // namespace ostra::executor::testing
