#include "executor/computeruse/ipc_executor.h"

#include "common/scope_guard.h"
#include "common/stop_token.h"
#include "common/text.h"
#include "common/uuid.h"
#include "logger/logger.h"

namespace ostra::executor::computeruse {

IPCExecutor::IPCExecutor(std::shared_ptr<ipc::Server> server, std::chrono::milliseconds defaultTimeout, ClockPtr clock)
    : ipcServer_(std::move(server)),
      defaultTimeout_(defaultTimeout),
      clock_(clock ? std::move(clock) : SystemClock()) {}

std::shared_ptr<IPCExecutor> NewExecutor(const std::shared_ptr<ipc::Server>& server) {
  auto exec = std::make_shared<IPCExecutor>(server);
  // The executor holds the server, so a strong pointer in the server's handler would keep both
  // alive for good. A reply that comes after the executor is gone is dropped.
  std::weak_ptr<IPCExecutor> weak = exec;
  server->SetCommandHandler(
      [weak](const std::string& sessionKey, const std::string& commandID, const ipc::ResponsePayload& reply) {
        if (auto e = weak.lock()) e->HandleResponse(sessionKey, commandID, reply);
      });
  return exec;
}

bool IPCExecutor::HasConnectedSessions() { return ipcServer_->GetFirstConnectedSession().has_value(); }

size_t IPCExecutor::PendingCount() const {
  std::lock_guard lock(pendingCmdsMu_);
  return pendingCmds_.size();
}

Result<ResponsePayload> IPCExecutor::ExecuteAction(ostra::StopToken ctx, const std::string& action,
                                                   const Json& parameters, const std::string& targetUPN,
                                                   int64_t timeoutMs) {
  auto id = NewUuidV4();
  if (!id) return FailWrap("failed to generate command ID", id.error());
  const std::string commandID = *id;

  const std::chrono::milliseconds timeout = timeoutMs >= 1 ? std::chrono::milliseconds(timeoutMs) : defaultTimeout_;

  ipc::CommandPayload payload;
  payload.Action = action;
  payload.Parameters = parameters;
  payload.Timeout = timeout.count();

  // The session the command goes to: only its answer will be taken.
  std::string sessionKey;
  if (!targetUPN.empty()) {
    auto uid = ipcServer_->SessionForUser(targetUPN);
    if (!uid) return FailWrap("failed to send command", uid.error());
    sessionKey = std::move(*uid);
  } else {
    auto session = ipcServer_->GetFirstConnectedSession();
    if (!session) return Fail("no user sessions connected");
    sessionKey = session->UserSID;
  }

  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(pendingCmdsMu_);
    pendingCmds_[commandID] = Pending{slot, sessionKey};
  }
  ScopeGuard unregister([&] {
    std::lock_guard lock(pendingCmdsMu_);
    pendingCmds_.erase(commandID);
  });

  if (auto sent = ipcServer_->SendCommand(sessionKey, commandID, payload); !sent) {
    return FailWrap("failed to send command", sent.error());
  }
  logger::Info("Sent computer use command: ID={}, Action={}, Target={}", commandID, ClipForLog(action),
               ClipForLog(targetUPN));

  std::optional<ResponsePayload> reply;
  {
    std::unique_lock lock(slot->mu);
    clock_->WaitUntil(slot->cv, lock, ctx, clock_->Now() + timeout, [&] { return slot->reply.has_value(); });
    reply = std::move(slot->reply);
  }
  if (reply) {
    logger::Info("Received response for command {}: status={}", commandID, ClipForLog(reply->Status));
    return std::move(*reply);
  }
  // A cancelled wait is the caller's own doing: it gets the cancellation as
  // the error (no caller in this program cancels).
  if (ctx.stop_requested()) return Fail(ErrorCode::kCancelled, "context canceled");
  ResponsePayload r;
  r.Status = "timeout";
  r.ErrorMessage = "Command timed out after " + DurationText(timeout);
  r.ErrorCode = std::string(ipc::kCodeTimeout);
  return r;
}

Result<ResponsePayload> IPCExecutor::ExecutePowerShell(ostra::StopToken ctx, const ScriptRequest& request) {
  Json params = Json::object();
  params["script"] = request.script;
  params["timeout_seconds"] = request.timeout_seconds;
  params["mode"] = request.mode;
  params["intent"] = request.intent;
  params["initiator_user_upn"] = request.initiator_upn;
  params["device_id"] = request.device_id;
  return ExecuteAction(ctx, "powershell_execute", params, request.target_upn, request.timeout_seconds * 1000 + 10000);
}

void IPCExecutor::HandleResponse(const std::string& sessionKey, const std::string& commandID,
                                 const ipc::ResponsePayload& reply) {
  std::shared_ptr<ReplySlot> slot;
  std::string sentTo;
  {
    std::lock_guard lock(pendingCmdsMu_);
    auto it = pendingCmds_.find(commandID);
    if (it != pendingCmds_.end()) {
      if (it->second.sessionKey == sessionKey) {
        slot = it->second.slot;
        pendingCmds_.erase(it);
      } else {
        sentTo = it->second.sessionKey;
      }
    }
  }
  // A helper decides how many of these there are: each kind is written a
  // few times a minute per UID, the rest counted.
  const uid_t peer = ipc::ParseUidText(sessionKey).value_or(ipc::kUnknownPeer);
  if (!sentTo.empty()) {
    ipcServer_->NotePeer(
        peer, "response for another session's command", logger::LogLevel::kWarn,
        fmt::format("Ignored a response for command {} from the session of UID {}: the command went to UID {}",
                    ClipForLog(commandID), ClipForLog(sessionKey), sentTo));
    return;
  }
  if (!slot) {
    ipcServer_->NotePeer(peer, "response for no pending command", logger::LogLevel::kWarn,
                         fmt::format("No pending command for response: {}", ClipForLog(commandID)));
    return;
  }
  {
    std::lock_guard lock(slot->mu);
    if (!slot->reply) slot->reply = reply;
  }
  slot->cv.notify_all();
}

}  // namespace ostra::executor::computeruse
