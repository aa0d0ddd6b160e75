// Cloud frames: decoding, then the dispatcher's validation and parameter
// reading, then the answer frame. Nothing real runs: the shell, the screen
// capture, the user-session relay and the metrics provider (the unit tests'
// FakeMetrics) are stand-ins that answer at once. The answer to every command
// is a JSON object.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/stop_token.h"
#include "config/config.h"
#include "executor/dispatcher.h"
#include "fuzz_support.h"
#include "protocol/protocol.h"
#include "security/rate_limiter.h"
#include "security/validator.h"
#include "support/fake_metrics.h"

using namespace ostra;

namespace {

class StandInShell : public executor::ShellExecutor {
 public:
  Result<executor::ShellResult> Execute(const std::string&) override {
    return executor::ShellResult{R"({"tmp_mb":1.50,"asl_logs_mb":0.25})", 0, "", "1ms"};
  }
  // Forwards to the other entry point and ignores the flag, so a script gets the same answer
  // whichever way the dispatcher runs it.
  Result<executor::CustomScriptResult> ExecuteAsUser(const executor::ScriptRequest& request, bool) override {
    return ExecuteWithTimeout(request);
  }
  Result<executor::CustomScriptResult> ExecuteWithTimeout(const executor::ScriptRequest& request) override {
    const std::string& script = request.script;
    // The script's length picks the outcome, so the fuzzer reaches both: 0, 3 or 6 bytes fail to
    // start, 4 or 5 succeed.
    if (script.size() % 3 == 0) return Fail("script failed to start");
    executor::CustomScriptResult r;
    r.Status = "success";
    // Cuts at 16 bytes, not characters. A script of 15 ASCII bytes and one two-byte character (17
    // bytes, so it succeeds) leaves half a character at the end, and the answer frame must still
    // be valid JSON.
    r.Output = script.substr(0, 16);
    r.Mode = request.mode;
    r.Intent = request.intent;
    r.InitiatorUserUPN = request.initiator_upn;
    r.DeviceID = request.device_id;
    return r;
  }
};

class StandInCapture : public executor::ScreenCapture {
 public:
  Result<Json> CaptureScreenshot(const std::string& deviceID, const std::string&, const std::string&,
                                 int64_t) override {
    return Json{{"device_id", deviceID}, {"image", "aGVsbG8="}};
  }
};

class StandInRelay : public executor::computeruse::Executor {
 public:
  bool HasConnectedSessions() override { return true; }
  Result<executor::computeruse::ResponsePayload> ExecuteAction(ostra::StopToken, const std::string& action,
                                                               const Json& parameters, const std::string&,
                                                               int64_t) override {
    if (action.size() % 2 == 0) return Fail("user session helper went away");
    return executor::computeruse::ResponsePayload{"success", Json{{"echo", parameters}}, "", "", 3};
  }
  Result<executor::computeruse::ResponsePayload> ExecutePowerShell(ostra::StopToken,
                                                                   const executor::ScriptRequest& request) override {
    return executor::computeruse::ResponsePayload{"error", Json(), "exit status 1", "SCRIPT_FAILED",
                                                  static_cast<int64_t>(request.script.size())};
  }
};

// Kept outside the dispatcher so that each input can refill the very bucket the validator draws
// on.
std::shared_ptr<security::TokenBucket> g_bucket;
// Built once, before the first input, and not deleted, so it stays valid until the process ends.
const executor::Dispatcher* g_dispatcher = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  auto config = std::make_shared<config::Config>();
  config->Security.AllowScripts = true;
  g_bucket = std::make_shared<security::TokenBucket>(1000);
  executor::DispatcherDeps deps;
  deps.validator = security::NewValidator(config, g_bucket);
  deps.computer_use_exec = std::make_shared<StandInRelay>();
  deps.shell = std::make_shared<StandInShell>();
  deps.screen_capture = std::make_shared<StandInCapture>();
  auto metrics = std::make_shared<testing_support::FakeMetrics>();
  metrics->cpu = std::vector<double>{12.5};
  metrics->partitions = std::vector<platform::Partition>{{"/dev/disk1s1", "/", "apfs"}};
  metrics->processes = std::vector<platform::ProcessSample>{{std::string("idle"), 0.5}};
  metrics->any_disk = platform::DiskUsageStat{1 << 30, 1 << 29, 1 << 29, 50.0};
  deps.diagnostics.provider = std::move(metrics);
  deps.cache_dirs = executor::CacheDirs{"/nonexistent-ostra-fuzz-tmp", "/nonexistent-ostra-fuzz-asl"};
  g_dispatcher = new executor::Dispatcher(std::move(deps));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = protocol::DecodeFrame(input);
  if (!decoded) return 0;
  const auto* command = std::get_if<protocol::Command>(&*decoded);
  if (command == nullptr) return 0;
  // The health check runs system tools and network probes, which a fuzzer
  // cannot run thousands of times a second; its parameter reading is the
  // same params:: helpers the other actions exercise.
  if (command->Action == "DEVICE_STATE_DIAGNOSTICS") return 0;
  g_bucket->Refill();
  protocol::CommandResponse response = g_dispatcher->HandleCommand(*command);
  response = protocol::CompleteResponse(std::move(response), std::nullopt, *command, 1700000000);
  const std::string frame = protocol::BuildResponseFrame(response);
  auto back = ParseJson(frame);
  fuzz::Require(back.has_value() && back->is_object(), "answer frame is not a JSON object");
  return 0;
}
