#include "executor/dispatcher.h"

#include <exception>

#include "common/process.h"
#include "common/text.h"
#include "diagnostics/system_info.h"
#include "executor/screen_capture.h"
#include "executor/shell_executor.h"
#include "logger/logger.h"
#include "platform/metrics.h"
#include "protocol/params.h"

namespace ostra::executor {

namespace p = protocol::params;

namespace {

// Single-quotes a path for bash.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// Integer time-out from a number parameter: truncated when positive, the
// default otherwise, then capped.
int64_t truncatedOr(std::optional<double> value, int64_t fallback, int64_t cap) {
  int64_t t = fallback;
  if (value && *value > 0) t = *value >= static_cast<double>(cap) ? cap : p::TruncToInt64(*value);
  return t > cap ? cap : t;
}

}  // namespace

std::string CacheCleaningScript(const CacheDirs& dirs) {
  std::string s;
  s += "#!/bin/bash\n";
  s += "set -u\n";
  s += "kib_of() {\n";
  s += "  local kib\n";
  s += "  kib=$(du -sHk \"$1\" 2>/dev/null | awk 'NR==1 {print $1}')\n";
  s += "  echo \"${kib:-0}\"\n";
  s += "}\n";
  s += "freed_mb() {\n";
  s += "  local dir=\"$1\" before after\n";
  s += "  if [ ! -d \"$dir\" ]; then\n";
  s += "    echo \"0.00\"\n";
  s += "    return\n";
  s += "  fi\n";
  s += "  before=$(kib_of \"$dir\")\n";
  s += "  find -H \"$dir\" -type f -mtime +1 -delete 2>/dev/null || true\n";
  s += "  after=$(kib_of \"$dir\")\n";
  s += "  awk -v b=\"$before\" -v a=\"$after\" 'BEGIN { d = (b + 0) - (a + 0); if (d < 0) d = 0; printf \"%.2f\", d / "
       "1024 }'\n";
  s += "}\n";
  s += "tmp_mb=$(freed_mb " + shellQuote(dirs.Tmp) + ")\n";
  s += "asl_mb=$(freed_mb " + shellQuote(dirs.AslLogs) + ")\n";
  s += "printf '{\"tmp_mb\":%s,\"asl_logs_mb\":%s}\\n' \"$tmp_mb\" \"$asl_mb\"\n";
  return s;
}

const std::array<CommandEntry, 8> Dispatcher::kCommands = {{
    {"DIAGNOSTIC_DISK_SPACE", security::validateDiskSpace, &Dispatcher::handleDiskSpaceDiagnostic},
    {"GET_SYSTEM_INFO", security::validateNoArguments, &Dispatcher::handleSystemInfo},
    {"CLEAN_CACHE", security::validateNoArguments, &Dispatcher::handleCleanCache},
    {"DEVICE_STATE_DIAGNOSTICS", security::validateNoArguments, &Dispatcher::handleDeviceStateDiagnostics},
    {"DEVICE_RUN_CUSTOM_POWERSHELL", security::validateCustomScript, &Dispatcher::handleCustomScript, true},
    {"DEVICE_RUN_CUSTOM_SHELL", security::validateCustomScript, &Dispatcher::handleCustomScript, true},
    {"DEVICE_CAPTURE_SCREENSHOT",
     [](const Json* args, const config::Config*) { return security::validateCaptureScreenshot(args); },
     &Dispatcher::handleCaptureScreenshot},
    {"COMPUTER_USE", [](const Json* args, const config::Config*) { return security::validateComputerUse(args); },
     &Dispatcher::handleComputerUse, true},
}};

const CommandEntry* Dispatcher::FindCommand(std::string_view action) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.Action == action) return &entry;
  }
  return nullptr;
}

const std::array<CommandEntry, 8>& Dispatcher::Commands() { return kCommands; }

bool IsLongRunningCommand(std::string_view action) {
  const CommandEntry* entry = Dispatcher::FindCommand(action);
  return entry != nullptr && entry->LongRunning;
}

Dispatcher::Dispatcher(DispatcherDeps deps) : deps_(std::move(deps)) {}

std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<security::Validator> validator,
                                          std::shared_ptr<computeruse::Executor> executor) {
  DispatcherDeps deps;
  deps.validator = std::move(validator);
  deps.computerUseExec = std::move(executor);
  deps.shell = std::make_shared<DarwinShellExecutor>();
  deps.screenCapture = std::make_shared<DarwinScreenCapture>();
  deps.diagnostics.Provider = platform::DefaultMetricsProvider();
  deps.diagnostics.Targets = diagnostics::DefaultProbeTargets();
  return std::make_shared<Dispatcher>(std::move(deps));
}

protocol::CommandResponse Dispatcher::HandleCommand(const protocol::Command& command) const {
  logger::Info("Handling command: ID={}, Type={}, Action={}", ClipForLog(command.ID), ClipForLog(command.Type),
               ClipForLog(command.Action));
  const Json* params = p::CommandArguments(command);

  protocol::CommandResponse response;
  response.CorrelationID = command.ID;
  response.Type = "RESPONSE";
  response.Timestamp =
      command.Timestamp != 0 ? command.Timestamp : UnixSeconds(deps_.clock ? *deps_.clock : *SystemClock());

  auto fail = [&](std::string text) {
    response.Status = "ERROR";
    response.Error = std::move(text);
    response.Data = nullptr;
    return response;
  };

  const CommandEntry* entry = FindCommand(command.Action);
  Status valid = deps_.validator ? deps_.validator->ValidateCommand(command, entry ? entry->Validate : nullptr)
                                 : Fail("validator not available");
  if (!valid) {
    logger::Error("Command validation failed: {}", ClipForLog(valid.error().message));
    return fail("validation failed: " + valid.error().message);
  }

  Result<OrderedJson> outcome = Fail("");
  try {
    // Validation passed, so the type is COMMAND and the action is in the table.
    outcome = entry != nullptr ? (this->*entry->Handle)(params) : Failf("unknown API action: {}", command.Action);
  } catch (const std::exception& e) {
    // Nothing a handler calls should throw; if it does, the command fails
    // instead of the task.
    outcome = Failf("internal error: {}", e.what());
  }

  if (!outcome) {
    logger::Error("Command execution failed: {}", ClipForLog(outcome.error().message));
    return fail(outcome.error().message);
  }
  logger::Info("Command executed successfully: ID={}", ClipForLog(command.ID));
  response.Status = "SUCCESS";
  response.Data = std::move(*outcome);
  return response;
}

Result<OrderedJson> Dispatcher::handleSystemInfo(const Json*) const {
  if (!deps_.diagnostics.Provider) return Fail("system metrics provider not available");
  auto info = diagnostics::GetSystemInfo(*deps_.diagnostics.Provider);
  if (!info) return std::unexpected(info.error());
  return diagnostics::ToJson(*info);
}

Result<OrderedJson> Dispatcher::handleDiskSpaceDiagnostic(const Json* params) const {
  std::string drive = p::StringOr(params, "drive");
  if (drive.empty()) drive = "/";
  const double threshold = p::Number(params, "threshold_mb").value_or(0);

  if (!deps_.diagnostics.Provider)
    return Failf("failed to get disk usage for {}: system metrics provider not available", drive);
  auto usage = diagnostics::GetDiskUsage(*deps_.diagnostics.Provider, drive);
  if (!usage) return FailWrap(fmt::format("failed to get disk usage for {}", drive), usage.error());

  const double freeBytes = static_cast<double>(usage->Free);
  const bool low = threshold > 0 && threshold * 1024 * 1024 > freeBytes;
  constexpr double kGiB = 1073741824.0;
  constexpr double kMiB = 1048576.0;

  // Keys in ascending byte order.
  OrderedJson m = OrderedJson::object();
  m["drive"] = drive;
  m["free_space_gb"] = freeBytes / kGiB;
  m["free_space_mb"] = freeBytes / kMiB;
  m["status"] = low ? "LOW" : "OK";
  m["threshold_mb"] = threshold;
  m["total_space_gb"] = static_cast<double>(usage->Total) / kGiB;
  m["used_percent"] = usage->UsedPercent;
  m["used_space_gb"] = static_cast<double>(usage->Used) / kGiB;
  return m;
}

Result<OrderedJson> Dispatcher::handleCleanCache(const Json* params) const {
  if (!deps_.shell) return Fail("shell executor not available on this platform");
  const std::string cacheType = p::StringOr(params, "cache_type");
  auto run = deps_.shell->Execute(CacheCleaningScript(deps_.cacheDirs));
  if (!run) return FailWrap("failed to clean cache", run.error());

  // Keys in ascending byte order.
  OrderedJson m = OrderedJson::object();
  m["cache_type"] = cacheType;
  m["details"] = ToJson(*run);
  m["message"] = "Cache cleaned successfully";
  m["status"] = "SUCCESS";
  return m;
}

Result<OrderedJson> Dispatcher::handleDeviceStateDiagnostics(const Json* params) const {
  std::vector<std::string> checks;
  if (const Json* list = p::Get(params, "checks"); list != nullptr && list->is_array()) {
    for (const Json& item : *list) {
      if (item.is_string()) checks.push_back(item.get<std::string>());
    }
  }
  logger::Info("Executing device state diagnostics on local device, checks: {}", ClipForLog(ListText(checks)));
  if (!deps_.diagnostics.Provider) {
    return Fail("failed to get device state diagnostics: system metrics provider not available");
  }
  auto r = diagnostics::GetDeviceStateDiagnostics(checks, deps_.diagnostics);
  if (!r) return FailWrap("failed to get device state diagnostics", r.error());
  return diagnostics::ToJson(*r);
}

Result<OrderedJson> Dispatcher::handleCustomScript(const Json* params) const {
  auto r = runCustomScript(params);
  if (!r) return std::unexpected(r.error());
  return ToJson(std::move(*r));
}

Result<CustomScriptResult> Dispatcher::runCustomScript(const Json* params) const {
  if (!deps_.shell) return Fail("shell executor not available on this platform");
  const std::string script = p::StringOr(params, "script");
  if (script.empty()) return Fail("script parameter is required");
  const std::string mode = p::StringOr(params, "mode");
  if (mode.empty()) return Fail("mode parameter is required");
  const std::string initiator = p::StringOr(params, "initiator_user_upn");
  if (initiator.empty()) return Fail("initiator_user_upn parameter is required");
  const std::string intent = p::StringOr(params, "intent");
  if (intent.empty()) return Fail("intent parameter is required");

  const std::string deviceID = p::StringOr(params, "device_id");
  const int64_t timeout = truncatedOr(p::Number(params, "max_execution_seconds"), 30, 300);
  std::string runAsContext = p::StringOr(params, "run_as_context");
  if (runAsContext.empty()) runAsContext = "system";
  const bool inUserSession = p::Bool(params, "run_in_user_session").value_or(false);
  const std::string targetUPN = p::StringOr(params, "target_user_upn");

  logger::Info(
      "Executing custom script: mode={}, timeout={}s, initiator={}, intent={}, runAsContext={}, runInUserSession={}",
      ClipForLog(mode), timeout, ClipForLog(initiator), ClipForLog(intent), ClipForLog(runAsContext), inUserSession);

  Result<CustomScriptResult> run = Fail("");
  if (runAsContext == "logged_in_user" || inUserSession) {
    if (deps_.computerUseExec && deps_.computerUseExec->HasConnectedSessions()) {
      logger::Info("Executing script via IPC to user session helper");
      run = executeScriptViaIPC(script, timeout, mode, deviceID, intent, initiator, targetUPN);
    } else {
      logger::Info("IPC not available, falling back to platform-specific user execution");
      run = deps_.shell->ExecuteAsUser(script, timeout, mode, deviceID, intent, initiator, targetUPN, inUserSession);
    }
  } else {
    run = deps_.shell->ExecuteWithTimeout(script, timeout, mode, deviceID, intent, initiator);
  }
  if (!run) return FailWrap("failed to execute custom script", run.error());
  return run;
}

Result<CustomScriptResult> Dispatcher::executeScriptViaIPC(const std::string& script, int64_t timeoutSeconds,
                                                           const std::string& mode, const std::string& deviceID,
                                                           const std::string& intent, const std::string& initiatorUPN,
                                                           const std::string& targetUPN) const {
  if (!deps_.computerUseExec) return Fail("IPC script execution failed: computer use executor not available");
  auto reply = deps_.computerUseExec->ExecutePowerShell(std::stop_token{}, targetUPN, script, timeoutSeconds, mode,
                                                        intent, initiatorUPN, deviceID);
  if (!reply) return FailWrap("IPC script execution failed", reply.error());

  CustomScriptResult result;
  result.Mode = mode;
  result.Intent = intent;
  result.InitiatorUserUPN = initiatorUPN;
  result.DeviceID = deviceID;

  const computeruse::ResponsePayload& r = *reply;
  if (r.Status == "success" && r.Data.is_object()) {
    const Json* data = &r.Data;
    if (auto v = p::String(data, "status")) result.Status = *v;
    if (auto v = p::String(data, "output")) result.Output = *v;
    if (auto v = p::String(data, "error_output")) result.ErrorOutput = *v;
    if (auto v = p::Number(data, "exit_code")) result.ExitCode = p::TruncToInt64(*v);
    if (auto v = p::Number(data, "execution_time_ms")) result.ExecutionTimeMs = p::TruncToInt64(*v);
    if (auto v = p::Bool(data, "timed_out")) result.TimedOut = *v;
    if (auto v = p::String(data, "script_hash")) result.ScriptHash = *v;
  } else if (r.Status == "timeout") {
    result.Status = "timeout";
    result.TimedOut = true;
    result.ExitCode = -1;
    result.ErrorOutput = r.ErrorMessage;
  } else if (r.Status == "error") {
    result.Status = "error";
    result.ExitCode = -1;
    result.ErrorOutput = r.ErrorMessage;
  }
  // A helper's answer is held to the bound of a local run's output.
  CapOutput(result.Output, kMaxChildOutput);
  CapOutput(result.ErrorOutput, kMaxChildOutput);
  return result;
}

Result<OrderedJson> Dispatcher::handleCaptureScreenshot(const Json* params) const {
  if (!deps_.screenCapture) return Fail("screenshot capture not available on this platform");
  const std::string initiator = p::StringOr(params, "initiator_user_upn");
  if (initiator.empty()) return Fail("initiator_user_upn parameter is required");
  const std::string deviceID = p::StringOr(params, "device_id");
  const std::string targetUPN = p::StringOr(params, "target_user_upn");
  const int64_t timeout = truncatedOr(p::Number(params, "timeout_seconds"), 30, 60);

  logger::Info("Capturing screenshot: initiator={}, targetUser={}, timeout={}s", ClipForLog(initiator),
               ClipForLog(targetUPN), timeout);
  auto shot = deps_.screenCapture->CaptureScreenshot(deviceID, initiator, targetUPN, timeout);
  if (!shot) return FailWrap("failed to capture screenshot", shot.error());
  return OrderedJson(*shot);
}

Result<OrderedJson> Dispatcher::handleComputerUse(const Json* params) const {
  auto r = runComputerUse(params);
  if (!r) return std::unexpected(r.error());
  return computeruse::ToJson(*r);
}

Result<computeruse::ActionResult> Dispatcher::runComputerUse(const Json* params) const {
  if (!deps_.computerUseExec) return Fail("computer use is not available (IPC server not initialized)");
  const std::string action = p::StringOr(params, "action");
  if (action.empty()) return Fail("action parameter is required");
  const std::string initiator = p::StringOr(params, "initiator_user_upn");
  if (initiator.empty()) return Fail("initiator_user_upn parameter is required");

  const std::string deviceID = p::StringOr(params, "device_id");
  const std::string targetUPN = p::StringOr(params, "target_user_upn");
  const int64_t timeoutMs = truncatedOr(p::Number(params, "timeout_ms"), 30000, 60000);
  Json actionParams = Json::object();
  if (const Json* v = p::Get(params, "parameters"); v != nullptr && v->is_object()) actionParams = *v;

  logger::Info("Computer use: action={}, initiator={}, targetUser={}, timeout={}ms", ClipForLog(action),
               ClipForLog(initiator), ClipForLog(targetUPN), timeoutMs);
  if (!deps_.computerUseExec->HasConnectedSessions()) return Fail("no user sessions connected for computer use");

  auto reply = deps_.computerUseExec->ExecuteAction(std::stop_token{}, action, actionParams, targetUPN, timeoutMs);
  if (!reply) return FailWrap("computer use action failed", reply.error());
  return computeruse::ToResult(*reply, targetUPN, initiator, deviceID, action);
}

}  // namespace ostra::executor
