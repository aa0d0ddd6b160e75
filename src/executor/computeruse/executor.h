#pragma once

// The computer-use relay as the dispatcher sees it, and the decoding of a
// helper's answer into the results the cloud gets. The IPC-backed
// implementation lives beside this header; a dispatcher that holds none
// answers computer use as unavailable.

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "common/stop_token.h"
#include "executor/shell.h"
#include "ipc/protocol.h"

namespace ostra::executor::computeruse {

// A helper's answer is the IPC record itself.
using ipc::ResponsePayload;

class Executor {
 public:
  virtual ~Executor() = default;
  virtual bool HasConnectedSessions() = 0;
  virtual Result<ResponsePayload> ExecuteAction(ostra::StopToken ctx, const std::string& action, const Json& parameters,
                                                const std::string& targetUPN, int64_t timeoutMs) = 0;
  // Relays a custom script to the helper of `request.target_upn` (or the
  // first connected one) and waits for its answer.
  virtual Result<ResponsePayload> ExecutePowerShell(ostra::StopToken ctx, const ScriptRequest& request) = 0;
};

// The outcome of a COMPUTER_USE command as it reaches the cloud. (Named
// ActionResult: `Result` is the error-or-value template in this code base.)
struct ActionResult {
  std::string Status;
  Json Data;  // object; left out when null or empty
  std::string ErrorMessage;
  std::string ErrorCode;
  int64_t ExecutionTimeMs = 0;
  std::string TargetUserUPN;
  std::string InitiatorUserUPN;
  std::string DeviceID;
  std::string Action;
};

// Keys in field order: status, data, error_message, error_code,
// execution_time_ms, target_user_upn, initiator_user_upn, device_id, action;
// the optional ones are left out when empty.
OrderedJson ToJson(const ActionResult& r);

ActionResult ToResult(const ResponsePayload& reply, const std::string& targetUPN, const std::string& initiatorUPN,
                      const std::string& deviceID, const std::string& action);

// A helper's answer to a relayed script run as the script's result: a
// success carries the result's fields in its data (fields of the wrong type
// are left out), a time-out or error becomes exit code -1 with the message as
// error output; output and error output are held to the bound of a local
// run's output (kMaxChildOutput).
CustomScriptResult ToScriptResult(const ResponsePayload& reply, const ScriptRequest& request);

}  // namespace ostra::executor::computeruse
