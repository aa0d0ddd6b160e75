#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace ostra::executor {

struct ShellResult {
  std::string Output;
  int64_t ExitCode = 0;
  std::string Error;  // omitted when empty
  std::string Duration;
};
OrderedJson ToJson(const ShellResult& r);

struct CustomScriptResult {
  std::string Status, Output, ErrorOutput;
  int64_t ExitCode = 0;
  int64_t ExecutionTimeMs = 0;
  bool TimedOut = false;
  std::string Mode, Intent, InitiatorUserUPN, DeviceID, ScriptHash;
};
OrderedJson ToJson(const CustomScriptResult& r);
// The same, moving the texts (a script's output can be megabytes).
OrderedJson ToJson(CustomScriptResult&& r);

class ShellExecutor {
 public:
  virtual ~ShellExecutor() = default;
  virtual Result<ShellResult> Execute(const std::string& script) = 0;
  virtual Result<CustomScriptResult> ExecuteAsUser(const std::string& script, int64_t timeoutSeconds,
                                                   const std::string& mode, const std::string& deviceID,
                                                   const std::string& intent, const std::string& initiatorUPN,
                                                   const std::string& targetUPN, bool inUserSession) = 0;
  virtual Result<CustomScriptResult> ExecuteWithTimeout(const std::string& script, int64_t timeoutSeconds,
                                                        const std::string& mode, const std::string& deviceID,
                                                        const std::string& intent, const std::string& initiatorUPN) = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual Result<Json> CaptureScreenshot(const std::string& deviceID, const std::string& initiatorUPN,
                                         const std::string& targetUPN, int64_t timeoutSeconds) = 0;
};

}  // namespace ostra::executor
