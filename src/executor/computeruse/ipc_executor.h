#pragma once

// The computer-use relay over the IPC server: sends a command to a helper and
// pairs the helper's reply with the waiting caller by command ID.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/stop_token.h"
#include "executor/computeruse/executor.h"
#include "ipc/admission.h"
#include "ipc/protocol.h"
#include "ipc/server.h"

namespace ostra::executor::computeruse {

class IPCExecutor : public Executor, public std::enable_shared_from_this<IPCExecutor> {
 public:
  explicit IPCExecutor(std::shared_ptr<ipc::Server> server,
                       std::chrono::milliseconds defaultTimeout = std::chrono::seconds(30),
                       ClockPtr clock = SystemClock());

  bool HasConnectedSessions() override;
  Result<ResponsePayload> ExecuteAction(ostra::StopToken ctx, const std::string& action, const Json& parameters,
                                        const std::string& targetUPN, int64_t timeoutMs) override;
  Result<ResponsePayload> ExecutePowerShell(ostra::StopToken ctx, const ScriptRequest& request) override;

  // The IPC server's command handler: delivers a helper's reply to the
  // command waiting for it; a reply nobody waits for is dropped, and so is a
  // reply from any session but the one (`sessionKey`, the UID) the command
  // went to: that command keeps waiting for its own helper's answer.
  void HandleResponse(const std::string& sessionKey, const std::string& commandID, const ipc::ResponsePayload& reply);

  // Commands waiting for their reply (for tests and diagnostics).
  size_t PendingCount() const;

 private:
  // Where a command's reply lands; the first one counts.
  struct ReplySlot {
    std::mutex mu;
    ostra::ConditionVariableAny cv;
    std::optional<ResponsePayload> reply;
  };
  // A command waiting for its reply, and the session it was sent to.
  struct Pending {
    std::shared_ptr<ReplySlot> slot;
    std::string sessionKey;
  };

  std::shared_ptr<ipc::Server> ipcServer_;
  mutable std::mutex pendingCmdsMu_;
  std::map<std::string, Pending> pendingCmds_;
  std::chrono::milliseconds defaultTimeout_;
  ClockPtr clock_;  // the reply deadline
};

// An executor over `server`, registered as its command handler.
std::shared_ptr<IPCExecutor> NewExecutor(const std::shared_ptr<ipc::Server>& server);

}  // namespace ostra::executor::computeruse
