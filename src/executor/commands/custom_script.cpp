#include "executor/commands/custom_script.h"

#include "common/stop_token.h"
#include "common/text.h"
#include "logger/logger.h"
#include "protocol/params.h"

namespace ostra::executor::commands {

namespace p = protocol::params;

namespace {

template <std::size_t N>
std::optional<std::string_view> firstListedIn(std::string_view script, const std::array<std::string_view, N>& list) {
  const std::string lowered = ToLower(script);
  for (std::string_view entry : list) {
    if (lowered.find(ToLower(entry)) != std::string::npos) return entry;
  }
  return std::nullopt;
}

// The text of a parameter that must be present and not empty.
std::optional<std::string> nonEmpty(const Json* params, const std::string& key) {
  auto s = p::String(params, key);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

Result<CustomScriptResult> executeScriptViaIPC(const ScriptRequest& request, const DispatcherDeps& deps) {
  if (!deps.computer_use_exec) return Fail("IPC script execution failed: computer use executor not available");
  auto reply = deps.computer_use_exec->ExecutePowerShell(ostra::StopToken{}, request);
  if (!reply) return FailWrap("IPC script execution failed", reply.error());
  return computeruse::ToScriptResult(*reply, request);
}

}  // namespace

Result<CustomScriptRequest> ParseCustomScript(const Json* params, const config::Config* config) {
  if (config == nullptr || !config->Security.AllowScripts) {
    return Fail("script execution is not allowed by security policy");
  }
  CustomScriptRequest request;
  ScriptRequest& s = request.script;
  auto script = nonEmpty(params, "script");
  if (!script) return Fail("script parameter is required");
  s.script = std::move(*script);
  auto mode = nonEmpty(params, "mode");
  if (!mode) return Fail("mode parameter is required (diagnostic_only or allow_changes)");
  if (*mode != "diagnostic_only" && *mode != "allow_changes") {
    return Failf("invalid mode: {} (must be 'diagnostic_only' or 'allow_changes')", *mode);
  }
  s.mode = std::move(*mode);
  const std::optional<double> secs = p::Number(params, "max_execution_seconds");
  if (secs && !(*secs > 0 && *secs <= 300)) return Fail("max_execution_seconds must be between 1 and 300 seconds");
  s.timeout_seconds = TruncatedOr(secs, 30, 300);
  auto initiator = nonEmpty(params, "initiator_user_upn");
  if (!initiator) return Fail("initiator_user_upn parameter is required");
  s.initiator_upn = std::move(*initiator);
  auto intent = nonEmpty(params, "intent");
  if (!intent) return Fail("intent parameter is required");
  s.intent = std::move(*intent);
  if (auto ctx = nonEmpty(params, "run_as_context")) {
    if (*ctx != "system" && *ctx != "logged_in_user") {
      return Failf("invalid run_as_context: {} (must be 'system' or 'logged_in_user')", *ctx);
    }
    request.run_as_context = std::move(*ctx);
  }
  if (const Json* v = p::Get(params, "run_in_user_session"); v != nullptr) {
    if (!v->is_boolean()) return Fail("run_in_user_session must be a boolean value");
    request.run_in_user_session = v->get<bool>();
  }
  if (auto st = CheckTargetUPN(params); !st) return std::unexpected(st.error());
  s.target_upn = p::StringOr(params, "target_user_upn");
  s.device_id = p::StringOr(params, "device_id");
  if (s.mode == "diagnostic_only") {
    if (auto st = CheckDiagnosticOnlyScript(s.script); !st) {
      return FailWrap("script validation failed for diagnostic_only mode", st.error());
    }
  }
  if (auto st = CheckScriptContent(s.script); !st) return FailWrap("script validation failed", st.error());
  return request;
}

Result<OrderedJson> RunCustomScript(const CustomScriptRequest& request, const DispatcherDeps& deps) {
  if (!deps.shell) return Fail("shell executor not available on this platform");
  const ScriptRequest& s = request.script;
  const bool inUserSession = request.run_in_user_session;
  logger::Info(
      "Executing custom script: mode={}, timeout={}s, initiator={}, intent={}, runAsContext={}, runInUserSession={}",
      ClipForLog(s.mode), s.timeout_seconds, ClipForLog(s.initiator_upn), ClipForLog(s.intent),
      ClipForLog(request.run_as_context), inUserSession);

  Result<CustomScriptResult> run = Fail("");
  if (request.run_as_context == "logged_in_user" || inUserSession) {
    if (deps.computer_use_exec && deps.computer_use_exec->HasConnectedSessions()) {
      logger::Info("Executing script via IPC to user session helper");
      run = executeScriptViaIPC(s, deps);
    } else {
      logger::Info("IPC not available, falling back to platform-specific user execution");
      run = deps.shell->ExecuteAsUser(s, inUserSession);
    }
  } else {
    run = deps.shell->ExecuteWithTimeout(s);
  }
  if (!run) return FailWrap("failed to execute custom script", run.error());
  return ToJson(std::move(*run));
}

Status CheckScriptContent(std::string_view script) {
  if (auto hit = firstListedIn(script, kDangerousCommands)) {
    return Failf("script contains potentially dangerous command: {}", *hit);
  }
  return Ok();
}

Status CheckDiagnosticOnlyScript(std::string_view script) {
  if (auto hit = firstListedIn(script, kDiagnosticOnlyBlocked)) {
    return Failf("command '{}' is not allowed in diagnostic_only mode", *hit);
  }
  return Ok();
}

}  // namespace ostra::executor::commands
