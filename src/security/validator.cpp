#include "security/validator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace ostra::security {

namespace params {

const Json* CommandArguments(const protocol::Command& command) {
  if (command.Payload.has_value() && !command.Payload->is_null()) return &*command.Payload;
  if (command.Parameters.has_value() && !command.Parameters->is_null()) return &*command.Parameters;
  return nullptr;
}

const Json* Get(const Json* args, const std::string& key) {
  if (args == nullptr || !args->is_object()) return nullptr;
  auto it = args->find(key);
  if (it == args->end()) return nullptr;
  return &*it;
}

bool Has(const Json* args, const std::string& key) { return Get(args, key) != nullptr; }

std::optional<std::string> String(const Json* args, const std::string& key) {
  const Json* v = Get(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string StringOr(const Json* args, const std::string& key, std::string fallback) {
  auto s = String(args, key);
  return s ? std::move(*s) : std::move(fallback);
}

std::optional<double> Number(const Json* args, const std::string& key) {
  const Json* v = Get(args, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> Bool(const Json* args, const std::string& key) {
  const Json* v = Get(args, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace params

namespace {

bool nonEmptyString(const Json* args, const std::string& key) {
  auto s = params::String(args, key);
  return s.has_value() && !s->empty();
}

Status validateTargetUPN(const Json* args) {
  auto upn = params::String(args, "target_user_upn");
  if (upn && !upn->empty() && upn->find('@') == std::string::npos && upn->find('\\') == std::string::npos) {
    return Fail(ErrorCode::kInvalidInput, "target_user_upn must be a valid UPN (user@domain) or domain\\user format");
  }
  return Ok();
}

template <std::size_t N>
std::optional<std::string_view> firstListedIn(std::string_view script, const std::array<std::string_view, N>& list) {
  const std::string lowered = ToLower(script);
  for (std::string_view entry : list) {
    if (lowered.find(ToLower(entry)) != std::string::npos) return entry;
  }
  return std::nullopt;
}

template <std::size_t N>
bool listed(std::string_view value, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

Validator::Validator(config::ConfigPtr config, std::shared_ptr<RateLimiter> rate_limit)
    : config_(std::move(config)), rateLimit_(std::move(rate_limit)) {}

std::shared_ptr<Validator> NewValidator(config::ConfigPtr config, std::shared_ptr<RateLimiter> rate_limit) {
  return std::make_shared<Validator>(std::move(config), std::move(rate_limit));
}

Status Validator::ValidateCommand(const protocol::Command& command) const {
  // The token is spent by every command that reaches this point, whatever the
  // later rules decide.
  if (rateLimit_ && !rateLimit_->Allow()) return Fail(ErrorCode::kInvalidInput, "rate limit exceeded");
  if (command.Type.empty()) return Fail(ErrorCode::kInvalidInput, "command type is required");
  if (command.Type == "COMMAND") return validateAPICommand(command);
  return Failf(ErrorCode::kInvalidInput, "invalid command type: {}", command.Type);
}

Status Validator::validateAPICommand(const protocol::Command& command) const {
  const std::string& action = command.Action;
  if (!listed(action, kAPIActions)) return Failf(ErrorCode::kInvalidInput, "invalid API action: {}", action);
  const Json* args = params::CommandArguments(command);
  if (action == "DIAGNOSTIC_DISK_SPACE") {
    auto drive = params::String(args, "drive");
    if (drive && !drive->empty() && (drive->size() > 256 || drive->find("..") != std::string::npos)) {
      return Failf(ErrorCode::kInvalidInput, "invalid drive format: {}", *drive);
    }
    return Ok();
  }
  if (action == "DEVICE_RUN_CUSTOM_POWERSHELL" || action == "DEVICE_RUN_CUSTOM_SHELL") {
    return validateCustomPowerShell(args);
  }
  if (action == "DEVICE_CAPTURE_SCREENSHOT") return validateCaptureScreenshot(args);
  if (action == "COMPUTER_USE") return validateComputerUse(args);
  return Ok();
}

Status Validator::validateCustomPowerShell(const Json* args) const {
  if (!config_ || !config_->Security.AllowScripts)
    return Fail(ErrorCode::kPermission, "script execution is not allowed by security policy");
  auto script = params::String(args, "script");
  if (!script || script->empty()) return Fail(ErrorCode::kInvalidInput, "script parameter is required");
  auto mode = params::String(args, "mode");
  if (!mode || mode->empty())
    return Fail(ErrorCode::kInvalidInput, "mode parameter is required (diagnostic_only or allow_changes)");
  if (*mode != "diagnostic_only" && *mode != "allow_changes") {
    return Failf(ErrorCode::kInvalidInput, "invalid mode: {} (must be 'diagnostic_only' or 'allow_changes')", *mode);
  }
  if (auto secs = params::Number(args, "max_execution_seconds"); secs && !(*secs > 0 && *secs <= 300)) {
    return Fail(ErrorCode::kInvalidInput, "max_execution_seconds must be between 1 and 300 seconds");
  }
  if (!nonEmptyString(args, "initiator_user_upn"))
    return Fail(ErrorCode::kInvalidInput, "initiator_user_upn parameter is required");
  if (!nonEmptyString(args, "intent")) return Fail(ErrorCode::kInvalidInput, "intent parameter is required");
  if (auto ctx = params::String(args, "run_as_context");
      ctx && !ctx->empty() && *ctx != "system" && *ctx != "logged_in_user") {
    return Failf(ErrorCode::kInvalidInput, "invalid run_as_context: {} (must be 'system' or 'logged_in_user')", *ctx);
  }
  if (const Json* v = params::Get(args, "run_in_user_session"); v != nullptr && !v->is_boolean()) {
    return Fail(ErrorCode::kInvalidInput, "run_in_user_session must be a boolean value");
  }
  if (auto st = validateTargetUPN(args); !st) return st;
  if (*mode == "diagnostic_only") {
    if (auto st = validateDiagnosticOnlyScript(*script); !st) {
      return FailWrap("script validation failed for diagnostic_only mode", st.error());
    }
  }
  if (auto st = validateScriptContent(*script); !st) return FailWrap("script validation failed", st.error());
  return Ok();
}

Status validateCaptureScreenshot(const Json* args) {
  if (!nonEmptyString(args, "initiator_user_upn"))
    return Fail(ErrorCode::kInvalidInput, "initiator_user_upn parameter is required");
  if (auto secs = params::Number(args, "timeout_seconds"); secs && !(*secs > 0 && *secs <= 60)) {
    return Fail(ErrorCode::kInvalidInput, "timeout_seconds must be between 1 and 60 seconds");
  }
  return validateTargetUPN(args);
}

Status validateComputerUse(const Json* args) {
  auto action = params::String(args, "action");
  if (!action || action->empty()) return Fail(ErrorCode::kInvalidInput, "action parameter is required");
  if (!listed(*action, kComputerUseActions))
    return Failf(ErrorCode::kInvalidInput, "invalid computer use action: {}", *action);
  if (!nonEmptyString(args, "initiator_user_upn"))
    return Fail(ErrorCode::kInvalidInput, "initiator_user_upn parameter is required");
  if (auto ms = params::Number(args, "timeout_ms"); ms && !(*ms > 0 && *ms <= 60000)) {
    return Fail(ErrorCode::kInvalidInput, "timeout_ms must be between 1 and 60000 milliseconds");
  }
  return validateTargetUPN(args);
}

Status validateScriptContent(std::string_view script) {
  if (auto hit = firstListedIn(script, kDangerousCommands)) {
    return Failf(ErrorCode::kInvalidInput, "script contains potentially dangerous command: {}", *hit);
  }
  return Ok();
}

Status validateDiagnosticOnlyScript(std::string_view script) {
  if (auto hit = firstListedIn(script, kDiagnosticOnlyBlocked)) {
    return Failf(ErrorCode::kInvalidInput, "command '{}' is not allowed in diagnostic_only mode", *hit);
  }
  return Ok();
}

}  // namespace ostra::security
