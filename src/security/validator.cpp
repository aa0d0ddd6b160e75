#include "security/validator.h"

#include "protocol/params.h"

namespace ostra::security {

namespace params = protocol::params;

Validator::Validator(config::ConfigPtr config, std::shared_ptr<RateLimiter> rate_limit)
    : config_(std::move(config)), rateLimit_(std::move(rate_limit)) {}

std::shared_ptr<Validator> NewValidator(config::ConfigPtr config, std::shared_ptr<RateLimiter> rate_limit) {
  return std::make_shared<Validator>(std::move(config), std::move(rate_limit));
}

Status Validator::ValidateCommand(const protocol::Command& command, const ArgumentRule& rule) const {
  // The token is spent by every command that reaches this point, whatever the
  // later rules decide.
  if (rateLimit_ && !rateLimit_->Allow()) return Fail(ErrorCode::kRateLimited, "rate limit exceeded");
  if (command.Type.empty()) return Fail("command type is required");
  if (command.Type != "COMMAND") return Failf("invalid command type: {}", command.Type);
  if (!rule) return Failf("invalid API action: {}", command.Action);
  return rule(params::CommandArguments(command), config_.get());
}

}  // namespace ostra::security
