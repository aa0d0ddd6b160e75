#include "executor/commands/screenshot.h"

#include "common/text.h"
#include "logger/logger.h"
#include "protocol/params.h"

namespace ostra::executor::commands {

namespace p = protocol::params;

Result<ScreenshotRequest> ParseScreenshot(const Json* params, const config::Config*) {
  ScreenshotRequest request;
  request.initiator_upn = p::StringOr(params, "initiator_user_upn");
  if (request.initiator_upn.empty()) return Fail("initiator_user_upn parameter is required");
  const std::optional<double> secs = p::Number(params, "timeout_seconds");
  if (secs && !(*secs > 0 && *secs <= 60)) return Fail("timeout_seconds must be between 1 and 60 seconds");
  if (auto st = CheckTargetUPN(params); !st) return std::unexpected(st.error());
  request.device_id = p::StringOr(params, "device_id");
  request.target_upn = p::StringOr(params, "target_user_upn");
  request.timeout_seconds = TruncatedOr(secs, 30, 60);
  return request;
}

Result<OrderedJson> RunScreenshot(const ScreenshotRequest& request, const DispatcherDeps& deps) {
  if (!deps.screen_capture) return Fail("screenshot capture not available on this platform");
  logger::Info("Capturing screenshot: initiator={}, targetUser={}, timeout={}s", ClipForLog(request.initiator_upn),
               ClipForLog(request.target_upn), request.timeout_seconds);
  auto shot = deps.screen_capture->CaptureScreenshot(request.device_id, request.initiator_upn, request.target_upn,
                                                     request.timeout_seconds);
  if (!shot) return FailWrap("failed to capture screenshot", shot.error());
  return OrderedJson(*shot);
}

}  // namespace ostra::executor::commands
