#include "executor/commands/command.h"

#include "protocol/params.h"

namespace ostra::executor::commands {

namespace p = protocol::params;

Status CheckTargetUPN(const Json* params) {
  auto upn = p::String(params, "target_user_upn");
  if (upn && !upn->empty() && upn->find('@') == std::string::npos && upn->find('\\') == std::string::npos) {
    return Fail("target_user_upn must be a valid UPN (user@domain) or domain\\user format");
  }
  return Ok();
}

int64_t TruncatedOr(std::optional<double> value, int64_t fallback, int64_t cap) {
  int64_t t = fallback;
  if (value && *value > 0) t = *value >= static_cast<double>(cap) ? cap : p::TruncToInt64(*value);
  return t > cap ? cap : t;
}

}  // namespace ostra::executor::commands
