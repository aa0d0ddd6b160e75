#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace ostra::executor {

// A custom script to run and who asked for it, as the command carried it.
struct ScriptRequest {
  std::string script;
  int64_t timeout_seconds = 0;
  std::string mode;  // "diagnostic_only" or "allow_changes"
  std::string device_id;
  std::string intent;
  std::string initiator_upn;
  std::string target_upn;  // whose login session it is meant for; empty = none named
};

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
  // Runs the script as the user `request.target_upn` names, in that user's
  // login session when `in_user_session`, with the time limit clamped to
  // 1..300 s (0 = 30 s).
  virtual Result<CustomScriptResult> ExecuteAsUser(const ScriptRequest& request, bool in_user_session) = 0;
  // Runs the script under the service's account with its time limit.
  virtual Result<CustomScriptResult> ExecuteWithTimeout(const ScriptRequest& request) = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual Result<Json> CaptureScreenshot(const std::string& deviceID, const std::string& initiatorUPN,
                                         const std::string& targetUPN, int64_t timeoutSeconds) = 0;
};

}  // namespace ostra::executor
