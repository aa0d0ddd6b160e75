#pragma once

// The computer-use relay over the IPC server: sends a command to a helper and
// pairs the helper's reply with the waiting caller by command ID.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/bounded_queue.h"
#include "executor/computeruse/executor.h"
#include "ipc/protocol.h"
#include "ipc/server.h"

namespace ostra::executor::computeruse {

class IPCExecutor : public Executor, public std::enable_shared_from_this<IPCExecutor> {
 public:
  explicit IPCExecutor(std::shared_ptr<ipc::Server> server,
                       std::chrono::milliseconds defaultTimeout = std::chrono::seconds(30));

  bool HasConnectedSessions() override;
  Result<ResponsePayload> ExecuteAction(std::stop_token ctx, const std::string& action, const Json& parameters,
                                        const std::string& targetUPN, int64_t timeoutMs) override;
  Result<ResponsePayload> ExecutePowerShell(std::stop_token ctx, const std::string& targetUPN,
                                            const std::string& script, int64_t timeoutSeconds, const std::string& mode,
                                            const std::string& intent, const std::string& initiatorUPN,
                                            const std::string& deviceID) override;

  // The IPC server's command handler: delivers a helper's reply to the
  // command waiting for it; a reply nobody waits for is dropped, and so is a
  // reply from any session but the one (`sessionKey`, the UID) the command
  // went to: that command keeps waiting for its own helper's answer.
  void HandleResponse(const std::string& sessionKey, const std::string& commandID, const ipc::ResponsePayload& reply);

  // Commands waiting for their reply (for tests and diagnostics).
  size_t PendingCount() const;

 private:
  using ReplyQueue = BoundedQueue<ResponsePayload>;
  // A command waiting for its reply, and the session it was sent to.
  struct Pending {
    std::shared_ptr<ReplyQueue> queue;
    std::string sessionKey;
  };

  std::shared_ptr<ipc::Server> ipcServer_;
  mutable std::mutex pendingCmdsMu_;
  std::map<std::string, Pending> pendingCmds_;
  std::chrono::milliseconds defaultTimeout_;
};

// An executor over `server`, registered as its command handler.
std::shared_ptr<IPCExecutor> NewExecutor(const std::shared_ptr<ipc::Server>& server);

}  // namespace ostra::executor::computeruse
