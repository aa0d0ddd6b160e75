#pragma once

#include <functional>
#include <memory>

#include "common/error.h"
#include "common/json.h"
#include "config/config.h"
#include "protocol/protocol.h"
#include "security/rate_limiter.h"

namespace ostra::security {

// The checks of one action's arguments (the executor's command table supplies
// them). `config` is the agent's configuration (may be null); only rules that
// depend on policy read it.
using ArgumentRule = std::function<Status(const Json* args, const config::Config* config)>;

class Validator {
 public:
  Validator(config::ConfigPtr config, std::shared_ptr<RateLimiter> rate_limit);
  // No error: the command may run. Otherwise the first failed rule's message.
  // The rules are the rate limit, the command type, the action being known,
  // then the action's own: `rule` is the action's argument check, run on the
  // command's argument map; empty when the action is not one the agent runs.
  Status ValidateCommand(const protocol::Command& command, const ArgumentRule& rule) const;

 private:
  config::ConfigPtr config_;
  std::shared_ptr<RateLimiter> rateLimit_;
};

std::shared_ptr<Validator> NewValidator(config::ConfigPtr config, std::shared_ptr<RateLimiter> rate_limit);

}  // namespace ostra::security
