#pragma once

#include <memory>

#include "client/protocol.h"
#include "common/error.h"
#include "config/config.h"
#include "security/rate_limiter.h"

namespace ostra::security {

class Validator {
 public:
  Validator(config::ConfigPtr config, std::shared_ptr<RateLimiter> rate_limit);
  // No error: the command may run. Otherwise the first failed rule's message.
  Status ValidateCommand(const client::Command& command) const;

 private:
  config::ConfigPtr config_;
  std::shared_ptr<RateLimiter> rateLimit_;
};

std::shared_ptr<Validator> NewValidator(config::ConfigPtr config, std::shared_ptr<RateLimiter> rate_limit);

}  // namespace ostra::security
