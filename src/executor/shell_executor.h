#pragma once

// Runs scripts under /bin/bash with time limits. Plain POSIX: the same code
// serves macOS and the Linux development machines.

#include <chrono>
#include <string>

#include "executor/shell.h"

namespace ostra::executor {

// Time limit of a plain run (cache cleaning).
inline constexpr std::chrono::minutes kPlainRunLimit{5};

class BashShellExecutor : public ShellExecutor {
 public:
  // `plain_limit` bounds Execute(); the default is the production 5 minutes.
  explicit BashShellExecutor(std::chrono::nanoseconds plain_limit = kPlainRunLimit);

  Result<ShellResult> Execute(const std::string& script) override;
  Result<CustomScriptResult> ExecuteAsUser(const ScriptRequest& request, bool in_user_session) override;
  Result<CustomScriptResult> ExecuteWithTimeout(const ScriptRequest& request) override;

 private:
  std::chrono::nanoseconds plainLimit_;
};

// SHA-256 of the script's bytes as 64 lower-case hex digits.
std::string computeScriptHash(const std::string& script);
// The form used in log lines: the first 16 digits and "...".
std::string shortHash(const std::string& hash);

}  // namespace ostra::executor
