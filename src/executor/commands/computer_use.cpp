#include "executor/commands/computer_use.h"

#include <algorithm>

#include "common/stop_token.h"
#include "common/text.h"
#include "logger/logger.h"
#include "protocol/params.h"

namespace ostra::executor::commands {

namespace p = protocol::params;

Result<ComputerUseRequest> ParseComputerUse(const Json* params, const config::Config*) {
  ComputerUseRequest request;
  request.action = p::StringOr(params, "action");
  if (request.action.empty()) return Fail("action parameter is required");
  if (std::find(kComputerUseActions.begin(), kComputerUseActions.end(), request.action) == kComputerUseActions.end()) {
    return Failf("invalid computer use action: {}", request.action);
  }
  request.initiator_upn = p::StringOr(params, "initiator_user_upn");
  if (request.initiator_upn.empty()) return Fail("initiator_user_upn parameter is required");
  const std::optional<double> ms = p::Number(params, "timeout_ms");
  if (ms && !(*ms > 0 && *ms <= 60000)) return Fail("timeout_ms must be between 1 and 60000 milliseconds");
  if (auto st = CheckTargetUPN(params); !st) return std::unexpected(st.error());
  request.device_id = p::StringOr(params, "device_id");
  request.target_upn = p::StringOr(params, "target_user_upn");
  request.timeout_ms = TruncatedOr(ms, 30000, 60000);
  if (const Json* v = p::Get(params, "parameters"); v != nullptr && v->is_object()) request.parameters = *v;
  return request;
}

Result<OrderedJson> RunComputerUse(const ComputerUseRequest& request, const DispatcherDeps& deps) {
  if (!deps.computer_use_exec) return Fail("computer use is not available (IPC server not initialized)");
  logger::Info("Computer use: action={}, initiator={}, targetUser={}, timeout={}ms", ClipForLog(request.action),
               ClipForLog(request.initiator_upn), ClipForLog(request.target_upn), request.timeout_ms);
  if (!deps.computer_use_exec->HasConnectedSessions()) return Fail("no user sessions connected for computer use");

  auto reply = deps.computer_use_exec->ExecuteAction(ostra::StopToken{}, request.action, request.parameters,
                                                     request.target_upn, request.timeout_ms);
  if (!reply) return FailWrap("computer use action failed", reply.error());
  return computeruse::ToJson(
      computeruse::ToResult(*reply, request.target_upn, request.initiator_upn, request.device_id, request.action));
}

}  // namespace ostra::executor::commands
