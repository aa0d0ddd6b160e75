#pragma once

#include <cstdint>
#include <string>

#include "executor/commands/command.h"

namespace ostra::executor::commands {

// "DEVICE_CAPTURE_SCREENSHOT": a picture of a user's screen.
struct ScreenshotRequest {
  std::string initiator_upn;
  std::string device_id;
  std::string target_upn;
  int64_t timeout_seconds = 30;  // from "timeout_seconds", at most 60
};

Result<ScreenshotRequest> ParseScreenshot(const Json* params, const config::Config* config);
Result<OrderedJson> RunScreenshot(const ScreenshotRequest& request, const DispatcherDeps& deps);

inline constexpr CommandEntry kScreenshotCommand{
    .Action = "DEVICE_CAPTURE_SCREENSHOT",
    .Prepare = Prepare<ScreenshotRequest, ParseScreenshot, RunScreenshot>,
};

}  // namespace ostra::executor::commands
