#pragma once

// The computer-use relay as the dispatcher sees it. The IPC-backed
// implementation lives beside this header; until it is wired in, the dispatcher
// holds none and answers computer use as unavailable.

#include <cstdint>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace ostra::executor::computeruse {

// An IPC response payload from a user-session helper.
struct ResponsePayload {
  std::string Status;
  Json Data;  // object or null
  std::string ErrorMessage;
  std::string ErrorCode;
  int64_t DurationMs = 0;
};

class Executor {
 public:
  virtual ~Executor() = default;
  virtual bool HasConnectedSessions() = 0;
  virtual Result<ResponsePayload> ExecuteAction(std::stop_token ctx, const std::string& action, const Json& parameters,
                                                const std::string& targetUPN, int64_t timeoutMs) = 0;
  virtual Result<ResponsePayload> ExecutePowerShell(std::stop_token ctx, const std::string& targetUPN,
                                                    const std::string& script, int64_t timeoutSeconds,
                                                    const std::string& mode, const std::string& intent,
                                                    const std::string& initiatorUPN, const std::string& deviceID) = 0;
};

}  // namespace ostra::executor::computeruse
