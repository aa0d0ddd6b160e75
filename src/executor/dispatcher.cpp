#include "executor/dispatcher.h"

#include <exception>

#include "common/stop_token.h"
#include "common/text.h"
#include "diagnostics/system_info.h"
#include "logger/logger.h"
#include "protocol/params.h"

namespace ostra::executor {

namespace p = protocol::params;

namespace {

// Integer time-out from a number parameter: truncated when positive, the
// default otherwise, then capped.
int64_t truncatedOr(std::optional<double> value, int64_t fallback, int64_t cap) {
  int64_t t = fallback;
  if (value && *value > 0) t = *value >= static_cast<double>(cap) ? cap : p::TruncToInt64(*value);
  return t > cap ? cap : t;
}

}  // namespace

const std::array<CommandEntry, 8> Dispatcher::kCommands = {{
    {"DIAGNOSTIC_DISK_SPACE", security::validateDiskSpace, &Dispatcher::handleDiskSpaceDiagnostic, false, true},
    {"GET_SYSTEM_INFO", security::validateNoArguments, &Dispatcher::handleSystemInfo, false, true},
    {"CLEAN_CACHE", security::validateNoArguments, &Dispatcher::handleCleanCache, false, true},
    {"DEVICE_STATE_DIAGNOSTICS", security::validateNoArguments, &Dispatcher::handleDeviceStateDiagnostics, false, true},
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

bool MayRunWithoutAuditRecord(std::string_view action) {
  const CommandEntry* entry = Dispatcher::FindCommand(action);
  return entry != nullptr && entry->RunsUnaudited;
}

Dispatcher::Dispatcher(DispatcherDeps deps) : deps_(std::move(deps)) {}

protocol::CommandResponse Dispatcher::HandleCommand(const protocol::Command& command) const {
  return Handle(command).response;
}

HandledCommand Dispatcher::Handle(const protocol::Command& command) const {
  logger::Info("Handling command: ID={}, Type={}, Action={}", ClipForLog(command.ID), ClipForLog(command.Type),
               ClipForLog(command.Action));
  const Json* params = p::CommandArguments(command);

  HandledCommand handled;
  protocol::CommandResponse& response = handled.response;
  response.CorrelationID = command.ID;
  response.Type = "RESPONSE";
  response.Timestamp =
      command.Timestamp != 0 ? command.Timestamp : UnixSeconds(deps_.clock ? *deps_.clock : *SystemClock());

  auto fail = [&](CommandOutcome outcome, std::string reason, std::string_view prefix = {}) {
    response.Status = "ERROR";
    response.Error = std::string(prefix) + reason;
    response.Data = nullptr;
    handled.outcome = outcome;
    handled.reason = std::move(reason);
    return std::move(handled);
  };

  const CommandEntry* entry = FindCommand(command.Action);
  Status valid = deps_.validator ? deps_.validator->ValidateCommand(command, entry ? entry->Validate : nullptr)
                                 : Fail("validator not available");
  if (!valid) {
    logger::Error("Command validation failed: {}", ClipForLog(valid.error().message));
    return fail(valid.error().Is(ErrorCode::kRateLimited) ? CommandOutcome::kRefusedByRateLimit
                                                          : CommandOutcome::kRefusedByPolicy,
                valid.error().message, "validation failed: ");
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
    return fail(CommandOutcome::kFailed, outcome.error().message);
  }
  logger::Info("Command executed successfully: ID={}", ClipForLog(command.ID));
  response.Status = "SUCCESS";
  response.Data = std::move(*outcome);
  handled.outcome = CommandOutcome::kSucceeded;
  return handled;
}

Result<OrderedJson> Dispatcher::handleSystemInfo(const Json*) const {
  if (!deps_.diagnostics.provider) return Fail("system metrics provider not available");
  auto info = diagnostics::GetSystemInfo(*deps_.diagnostics.provider);
  if (!info) return std::unexpected(info.error());
  return diagnostics::ToJson(*info);
}

Result<OrderedJson> Dispatcher::handleDiskSpaceDiagnostic(const Json* params) const {
  std::string drive = p::StringOr(params, "drive");
  if (drive.empty()) drive = "/";
  const double threshold = p::Number(params, "threshold_mb").value_or(0);

  if (!deps_.diagnostics.provider)
    return Failf("failed to get disk usage for {}: system metrics provider not available", drive);
  auto usage = diagnostics::GetDiskUsage(*deps_.diagnostics.provider, drive);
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
  auto run = deps_.shell->Execute(CacheCleaningScript(deps_.cache_dirs));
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
  if (!deps_.diagnostics.provider) {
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
  ScriptRequest request;
  request.script = p::StringOr(params, "script");
  if (request.script.empty()) return Fail("script parameter is required");
  request.mode = p::StringOr(params, "mode");
  if (request.mode.empty()) return Fail("mode parameter is required");
  request.initiator_upn = p::StringOr(params, "initiator_user_upn");
  if (request.initiator_upn.empty()) return Fail("initiator_user_upn parameter is required");
  request.intent = p::StringOr(params, "intent");
  if (request.intent.empty()) return Fail("intent parameter is required");

  request.device_id = p::StringOr(params, "device_id");
  request.timeout_seconds = truncatedOr(p::Number(params, "max_execution_seconds"), 30, 300);
  std::string runAsContext = p::StringOr(params, "run_as_context");
  if (runAsContext.empty()) runAsContext = "system";
  const bool inUserSession = p::Bool(params, "run_in_user_session").value_or(false);
  request.target_upn = p::StringOr(params, "target_user_upn");

  logger::Info(
      "Executing custom script: mode={}, timeout={}s, initiator={}, intent={}, runAsContext={}, runInUserSession={}",
      ClipForLog(request.mode), request.timeout_seconds, ClipForLog(request.initiator_upn), ClipForLog(request.intent),
      ClipForLog(runAsContext), inUserSession);

  Result<CustomScriptResult> run = Fail("");
  if (runAsContext == "logged_in_user" || inUserSession) {
    if (deps_.computer_use_exec && deps_.computer_use_exec->HasConnectedSessions()) {
      logger::Info("Executing script via IPC to user session helper");
      run = executeScriptViaIPC(request);
    } else {
      logger::Info("IPC not available, falling back to platform-specific user execution");
      run = deps_.shell->ExecuteAsUser(request, inUserSession);
    }
  } else {
    run = deps_.shell->ExecuteWithTimeout(request);
  }
  if (!run) return FailWrap("failed to execute custom script", run.error());
  return run;
}

Result<CustomScriptResult> Dispatcher::executeScriptViaIPC(const ScriptRequest& request) const {
  if (!deps_.computer_use_exec) return Fail("IPC script execution failed: computer use executor not available");
  auto reply = deps_.computer_use_exec->ExecutePowerShell(ostra::StopToken{}, request);
  if (!reply) return FailWrap("IPC script execution failed", reply.error());
  return computeruse::ToScriptResult(*reply, request);
}

Result<OrderedJson> Dispatcher::handleCaptureScreenshot(const Json* params) const {
  if (!deps_.screen_capture) return Fail("screenshot capture not available on this platform");
  const std::string initiator = p::StringOr(params, "initiator_user_upn");
  if (initiator.empty()) return Fail("initiator_user_upn parameter is required");
  const std::string deviceID = p::StringOr(params, "device_id");
  const std::string targetUPN = p::StringOr(params, "target_user_upn");
  const int64_t timeout = truncatedOr(p::Number(params, "timeout_seconds"), 30, 60);

  logger::Info("Capturing screenshot: initiator={}, targetUser={}, timeout={}s", ClipForLog(initiator),
               ClipForLog(targetUPN), timeout);
  auto shot = deps_.screen_capture->CaptureScreenshot(deviceID, initiator, targetUPN, timeout);
  if (!shot) return FailWrap("failed to capture screenshot", shot.error());
  return OrderedJson(*shot);
}

Result<OrderedJson> Dispatcher::handleComputerUse(const Json* params) const {
  auto r = runComputerUse(params);
  if (!r) return std::unexpected(r.error());
  return computeruse::ToJson(*r);
}

Result<computeruse::ActionResult> Dispatcher::runComputerUse(const Json* params) const {
  if (!deps_.computer_use_exec) return Fail("computer use is not available (IPC server not initialized)");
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
  if (!deps_.computer_use_exec->HasConnectedSessions()) return Fail("no user sessions connected for computer use");

  auto reply = deps_.computer_use_exec->ExecuteAction(ostra::StopToken{}, action, actionParams, targetUPN, timeoutMs);
  if (!reply) return FailWrap("computer use action failed", reply.error());
  return computeruse::ToResult(*reply, targetUPN, initiator, deviceID, action);
}

}  // namespace ostra::executor
