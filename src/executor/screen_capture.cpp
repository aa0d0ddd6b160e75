/*
 * Refuses every screenshot request with a fixed error, which the dispatcher wraps into its
 * failed-command answer.
 */
#include "executor/screen_capture.h"

namespace ostra::executor {

Result<Json> ServiceScreenCapture::CaptureScreenshot(const std::string&, const std::string&, const std::string&,
                                                     int64_t) {
  return Fail("screenshot capture is not supported on macOS in v1");
}

}  // namespace ostra::executor
