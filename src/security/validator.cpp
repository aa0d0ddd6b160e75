/*
 * Decides whether a command is accepted before it is handled. ValidateCommand applies the rules
 * common to all commands, then passes the argument map and the configuration to the rule its
 * caller supplies for the action. The rules read arguments through params and stop at the first
 * failure, so the sender learns of one problem at a time. Script rules finish with a search of the
 * text against fixed lists.
 */
#include "security/validator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/text.h"
#include "protocol/params.h"

namespace ostra::security {

namespace params = protocol::params;

namespace {

// Absent, wrongly typed and empty values all count as missing.
bool nonEmptyString(const Json* args, const std::string& key) {
  auto s = params::String(args, key);
  return s.has_value() && !s->empty();
}

// The field is optional, so absent or empty passes. Otherwise one '@' or one backslash anywhere is
// enough: "anna@corp" and "corp\anna" pass, "anna" does not.
Status validateTargetUPN(const Json* args) {
  auto upn = params::String(args, "target_user_upn");
  if (upn && !upn->empty() && upn->find('@') == std::string::npos && upn->find('\\') == std::string::npos) {
    return Fail("target_user_upn must be a valid UPN (user@domain) or domain\\user format");
  }
  return Ok();
}

// A plain substring search with both sides lowered, so letter case does not matter and a hit
// inside a longer word counts. The entry is returned in the list's own spelling, for the error
// message.
template <std::size_t N>
std::optional<std::string_view> firstListedIn(std::string_view script, const std::array<std::string_view, N>& list) {
  const std::string lowered = ToLower(script);
  for (std::string_view entry : list) {
    if (lowered.find(ToLower(entry)) != std::string::npos) return entry;
  }
  return std::nullopt;
}

// Matches the whole value and respects letter case, unlike firstListedIn.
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

Status Validator::ValidateCommand(const protocol::Command& command, ArgumentRule rule) const {
  // The token is spent by every command that reaches this point, whatever the
  // later rules decide.
  if (rateLimit_ && !rateLimit_->Allow()) return Fail(ErrorCode::kRateLimited, "rate limit exceeded");
  if (command.Type.empty()) return Fail("command type is required");
  if (command.Type != "COMMAND") return Failf("invalid command type: {}", command.Type);
  // A null rule stands for an action the caller has no rule for.
  if (rule == nullptr) return Failf("invalid API action: {}", command.Action);
  return rule(params::CommandArguments(command), config_.get());
}

Status validateNoArguments(const Json*, const config::Config*) { return Ok(); }

// The drive is optional. A value that is given may have up to 256 bytes and must not contain "..".
Status validateDiskSpace(const Json* args, const config::Config*) {
  auto drive = params::String(args, "drive");
  if (drive && !drive->empty() && (drive->size() > 256 || drive->find("..") != std::string::npos)) {
    return Failf("invalid drive format: {}", *drive);
  }
  return Ok();
}

// Policy comes first: without a configuration, or with scripts switched off, the command is
// refused before its arguments are looked at.
Status validateCustomScript(const Json* args, const config::Config* config) {
  if (config == nullptr || !config->Security.AllowScripts) {
    return Fail("script execution is not allowed by security policy");
  }
  auto script = params::String(args, "script");
  if (!script || script->empty()) return Fail("script parameter is required");
  auto mode = params::String(args, "mode");
  if (!mode || mode->empty()) return Fail("mode parameter is required (diagnostic_only or allow_changes)");
  if (*mode != "diagnostic_only" && *mode != "allow_changes") {
    return Failf("invalid mode: {} (must be 'diagnostic_only' or 'allow_changes')", *mode);
  }
  // An absent limit passes. The range is above 0 up to and including 300, so 300 is accepted while
  // 0 and 301 are refused.
  if (auto secs = params::Number(args, "max_execution_seconds"); secs && !(*secs > 0 && *secs <= 300)) {
    return Fail("max_execution_seconds must be between 1 and 300 seconds");
  }
  if (!nonEmptyString(args, "initiator_user_upn")) return Fail("initiator_user_upn parameter is required");
  if (!nonEmptyString(args, "intent")) return Fail("intent parameter is required");
  if (auto ctx = params::String(args, "run_as_context");
      ctx && !ctx->empty() && *ctx != "system" && *ctx != "logged_in_user") {
    return Failf("invalid run_as_context: {} (must be 'system' or 'logged_in_user')", *ctx);
  }
  // Uses Get rather than Bool, because Bool would read the string "true" as absent and let it
  // pass. An explicit null is refused too.
  if (const Json* v = params::Get(args, "run_in_user_session"); v != nullptr && !v->is_boolean()) {
    return Fail("run_in_user_session must be a boolean value");
  }
  if (auto st = validateTargetUPN(args); !st) return st;
  // Diagnostic scripts must pass both lists, this one first; with allow_changes only the general
  // content check below applies. Each wrapper text shows which check refused the script.
  if (*mode == "diagnostic_only") {
    if (auto st = validateDiagnosticOnlyScript(*script); !st) {
      return FailWrap("script validation failed for diagnostic_only mode", st.error());
    }
  }
  if (auto st = validateScriptContent(*script); !st) return FailWrap("script validation failed", st.error());
  return Ok();
}

// Takes no configuration, unlike the script rule, so the outcome depends on the arguments alone.
Status validateCaptureScreenshot(const Json* args) {
  if (!nonEmptyString(args, "initiator_user_upn")) return Fail("initiator_user_upn parameter is required");
  if (auto secs = params::Number(args, "timeout_seconds"); secs && !(*secs > 0 && *secs <= 60)) {
    return Fail("timeout_seconds must be between 1 and 60 seconds");
  }
  return validateTargetUPN(args);
}

Status validateComputerUse(const Json* args) {
  auto action = params::String(args, "action");
  if (!action || action->empty()) return Fail("action parameter is required");
  // The action must equal a listed name exactly, so a different letter case is refused.
  if (!listed(*action, kComputerUseActions)) return Failf("invalid computer use action: {}", *action);
  if (!nonEmptyString(args, "initiator_user_upn")) return Fail("initiator_user_upn parameter is required");
  // This limit is in milliseconds: 60000 passes and 60001 does not, the same one-minute ceiling as
  // for screenshots.
  if (auto ms = params::Number(args, "timeout_ms"); ms && !(*ms > 0 && *ms <= 60000)) {
    return Fail("timeout_ms must be between 1 and 60000 milliseconds");
  }
  return validateTargetUPN(args);
}

// Applied in both script modes. The error names the first match in list order, which need not be
// the first one in the script.
Status validateScriptContent(std::string_view script) {
  if (auto hit = firstListedIn(script, kDangerousCommands)) {
    return Failf("script contains potentially dangerous command: {}", *hit);
  }
  return Ok();
}

Status validateDiagnosticOnlyScript(std::string_view script) {
  if (auto hit = firstListedIn(script, kDiagnosticOnlyBlocked)) {
    return Failf("command '{}' is not allowed in diagnostic_only mode", *hit);
  }
  return Ok();
}

}  // namespace ostra::security
