#include "executor/computeruse/ipc_executor.h"

#include "common/text.h"
#include "common/uuid.h"
#include "logger/logger.h"

namespace ostra::executor::computeruse {

namespace {

ResponsePayload fromIPC(const ipc::ResponsePayload& r) {
  return ResponsePayload{r.Status, r.Data, r.ErrorMessage, r.ErrorCode, r.DurationMs};
}

}  // namespace

IPCExecutor::IPCExecutor(std::shared_ptr<ipc::Server> server, std::chrono::milliseconds defaultTimeout)
    : ipcServer_(std::move(server)), defaultTimeout_(defaultTimeout) {}

std::shared_ptr<IPCExecutor> NewExecutor(const std::shared_ptr<ipc::Server>& server) {
  auto exec = std::make_shared<IPCExecutor>(server);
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

Result<ResponsePayload> IPCExecutor::ExecuteAction(std::stop_token ctx, const std::string& action,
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

  auto queue = std::make_shared<ReplyQueue>(1);
  {
    std::lock_guard lock(pendingCmdsMu_);
    pendingCmds_[commandID] = Pending{queue, sessionKey};
  }
  struct Unregister {
    IPCExecutor* self;
    const std::string& id;
    ~Unregister() {
      std::lock_guard lock(self->pendingCmdsMu_);
      self->pendingCmds_.erase(id);
    }
  } unregister{this, commandID};

  if (auto sent = ipcServer_->SendCommand(sessionKey, commandID, payload); !sent) {
    return FailWrap("failed to send command", sent.error());
  }
  logger::Info("Sent computer use command: ID={}, Action={}, Target={}", commandID, ClipForLog(action),
               ClipForLog(targetUPN));

  auto reply = queue->PopUntil(std::chrono::steady_clock::now() + timeout, ctx);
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

Result<ResponsePayload> IPCExecutor::ExecutePowerShell(std::stop_token ctx, const std::string& targetUPN,
                                                       const std::string& script, int64_t timeoutSeconds,
                                                       const std::string& mode, const std::string& intent,
                                                       const std::string& initiatorUPN, const std::string& deviceID) {
  Json params = Json::object();
  params["script"] = script;
  params["timeout_seconds"] = timeoutSeconds;
  params["mode"] = mode;
  params["intent"] = intent;
  params["initiator_user_upn"] = initiatorUPN;
  params["device_id"] = deviceID;
  return ExecuteAction(ctx, "powershell_execute", params, targetUPN, timeoutSeconds * 1000 + 10000);
}

void IPCExecutor::HandleResponse(const std::string& sessionKey, const std::string& commandID,
                                 const ipc::ResponsePayload& reply) {
  std::shared_ptr<ReplyQueue> queue;
  std::string sentTo;
  {
    std::lock_guard lock(pendingCmdsMu_);
    auto it = pendingCmds_.find(commandID);
    if (it != pendingCmds_.end()) {
      if (it->second.sessionKey == sessionKey) {
        queue = it->second.queue;
        pendingCmds_.erase(it);
      } else {
        sentTo = it->second.sessionKey;
      }
    }
  }
  if (!sentTo.empty()) {
    logger::Warn("Ignored a response for command {} from the session of UID {}: the command went to UID {}",
                 ClipForLog(commandID), ClipForLog(sessionKey), sentTo);
    return;
  }
  if (!queue) {
    logger::Warn("No pending command for response: {}", ClipForLog(commandID));
    return;
  }
  (void)queue->TryPush(fromIPC(reply));
}

}  // namespace ostra::executor::computeruse
