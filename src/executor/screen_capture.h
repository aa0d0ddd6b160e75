#pragma once

#include "executor/shell.h"

namespace ostra::executor {

// The service cannot reach a user's screen; capture goes through the
// user-session helper instead (computer-use action "screenshot").
class ServiceScreenCapture : public ScreenCapture {
 public:
  Result<Json> CaptureScreenshot(const std::string& deviceID, const std::string& initiatorUPN,
                                 const std::string& targetUPN, int64_t timeoutSeconds) override;
};

}  // namespace ostra::executor
