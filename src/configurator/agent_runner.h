#pragma once

// Running the agent program from the configurator: its configure mode with
// administrator rights through the AppleScript runner, and its configuration
// check as the current user.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "common/error.h"
#include "configurator/agent_paths.h"

namespace ostra::configurator {

inline constexpr char kOsascriptPath[] = "/usr/bin/osascript";
// Longest time the configuration check may take; past it the agent counts as
// not configured.
inline constexpr std::chrono::seconds kHasConfigTimeout{15};

// The failures that runConfigure reports itself.
struct ConfigureError {
  enum class Kind { osascriptFailed, binaryMissing };

  Kind kind = Kind::osascriptFailed;
  int32_t code = 0;        // osascriptFailed: the runner's exit status (kept, not shown)
  std::string stderrText;  // osascriptFailed: the runner's error output, trimmed
  std::string path;        // binaryMissing: where the agent was looked for

  static ConfigureError osascriptFailed(int32_t code, std::string stderr_text);
  static ConfigureError binaryMissing(std::string path);

  // The text shown to the administrator.
  std::string description() const;
};

// Any failure of runConfigure: one of its own, or the system's error when the
// AppleScript runner cannot be started.
struct ConfigureFailure {
  std::variant<ConfigureError, Error> error;
  std::string description() const;
};

using ConfigureResult = std::expected<void, ConfigureFailure>;

// Escaped for an AppleScript string literal: \ first, then ".
std::string AppleScriptEscape(const std::string& text);
// The shell command that runs the agent's configure mode with the three values.
std::string ConfigureCommand(const std::string& agent_path, const std::string& token, const std::string& base_url,
                             const std::string& upn_override);
// The AppleScript that runs `command` with administrator privileges.
std::string AdministratorScript(const std::string& command);

// Removes white space and line breaks (Unicode White_Space) at both ends of
// UTF-8 text.
std::string TrimWhitespaceAndNewlines(const std::string& text);

class AgentRunner {
 public:
  explicit AgentRunner(AgentPaths paths, std::string osascript_path = kOsascriptPath,
                       std::chrono::milliseconds has_config_timeout = kHasConfigTimeout)
      : paths_(std::move(paths)), osascript_path_(std::move(osascript_path)), has_config_timeout_(has_config_timeout) {}

  const AgentPaths& paths() const { return paths_; }

  // Runs the agent's configure mode with administrator rights and waits for
  // it. Blocks: never call it on the main thread.
  ConfigureResult runConfigure(const std::string& token, const std::string& base_url,
                               const std::string& upn_override) const;

  // Runs the agent with --has-config as the current user: true exactly when it
  // exits with status 0. A program that cannot be started, or that does not
  // answer within the time-out, counts as not configured. Blocks.
  bool agentHasConfig() const;

 private:
  AgentPaths paths_;
  std::string osascript_path_;
  std::chrono::milliseconds has_config_timeout_;
};

}  // namespace ostra::configurator
