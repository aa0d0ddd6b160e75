#pragma once

// The one door to the macOS command-line tools. Every module that asks a
// system tool for an answer goes through a SystemTools it is given, so the
// program paths live in one place and tests answer in-process.
//
// On macOS each tool runs by its absolute path (a service running as root
// must not take a program from a directory on PATH); elsewhere by its bare
// name on PATH, where the test stand-ins answer.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "common/stop_token.h"

namespace ostra::platform {

enum class Tool {
  kCsrutil,
  kDefaults,
  kDscl,
  kFdesetup,
  kIoreg,
  kLaunchctl,
  kNetworksetup,
  kPlutil,
  kScutil,
  kSocketfilterfw,
  kSpctl,
  kSqlite3,
  kSwVers,
  kSysctl,
  kSystemProfiler,
  kWho,
};

// Every tool, in the order of the enumeration.
inline constexpr Tool kAllTools[] = {
    Tool::kCsrutil, Tool::kDefaults,       Tool::kDscl,           Tool::kFdesetup,
    Tool::kIoreg,   Tool::kLaunchctl,      Tool::kNetworksetup,   Tool::kPlutil,
    Tool::kScutil,  Tool::kSocketfilterfw, Tool::kSpctl,          Tool::kSqlite3,
    Tool::kSwVers,  Tool::kSysctl,         Tool::kSystemProfiler, Tool::kWho,
};

// The tool's command name ("dscl", "sw_vers", "socketfilterfw").
std::string_view ToolName(Tool tool);
// Where macOS keeps it ("/usr/bin/dscl", "/usr/libexec/ApplicationFirewall/socketfilterfw").
std::string_view ToolPath(Tool tool);

// How one tool run is bounded, as for RunProcess.
struct ToolLimits {
  // Limit for the whole run; none = wait for ever.
  std::optional<std::chrono::nanoseconds> timeout;
  // Most bytes kept of each of stdout and stderr; 0 = no limit.
  std::size_t max_output_bytes = 0;
  // Cancels the run like a deadline that passes now.
  ostra::StopToken stop;
  // Standard error goes into standard output.
  bool combine_output = false;
};

class SystemTools {
 public:
  virtual ~SystemTools() = default;

  // Runs `tool` with `args` (argv[1..]) within `limits`.
  virtual ProcessResult Run(Tool tool, const std::vector<std::string>& args, const ToolLimits& limits) = 0;

  ProcessResult Csrutil(const std::vector<std::string>& args, const ToolLimits& limits) {
    return Run(Tool::kCsrutil, args, limits);
  }
  ProcessResult Defaults(const std::vector<std::string>& args, const ToolLimits& limits) {
    return Run(Tool::kDefaults, args, limits);
  }
  ProcessResult Dscl(const std::vector<std::string>& args, const ToolLimits& limits) {
    return Run(Tool::kDscl, args, limits);
  }
  ProcessResult Fdesetup(const std::vector<std::string>& args, const ToolLimits& limits) {
    return Run(Tool::kFdesetup, args, limits);
  }
  ProcessResult Ioreg(const std::vector<std::string>& args, const ToolLimits& limits) {
    return Run(Tool::kIoreg, args, limits);
  }
  ProcessResult Launchctl(const std::vector<std::string>& args, const ToolLimits& limits) {
    return Run(Tool::kLaunchctl, args, limits);
  }
  ProcessResult Networksetup(const std::vector<std::string>& args, const ToolLimits& limits) {
    return Run(Tool::kNetworksetup, args, limits);
  }
  ProcessResult Plutil(const std::vector<std::string>& args, const ToolLimits& limits) {
    return Run(Tool::kPlutil, args, limits);
  }
  ProcessResult Scutil(const std::vector<std::string>& args, const ToolLimits& limits) {
    return Run(Tool::kScutil, args, limits);
  }
  ProcessResult Socketfilterfw(const std::vector<std::string>& args, const ToolLimits& limits) {
    return Run(Tool::kSocketfilterfw, args, limits);
  }
  ProcessResult Spctl(const std::vector<std::string>& args, const ToolLimits& limits) {
    return Run(Tool::kSpctl, args, limits);
  }
  ProcessResult Sqlite3(const std::vector<std::string>& args, const ToolLimits& limits) {
    return Run(Tool::kSqlite3, args, limits);
  }
  ProcessResult SwVers(const std::vector<std::string>& args, const ToolLimits& limits) {
    return Run(Tool::kSwVers, args, limits);
  }
  ProcessResult Sysctl(const std::vector<std::string>& args, const ToolLimits& limits) {
    return Run(Tool::kSysctl, args, limits);
  }
  ProcessResult SystemProfiler(const std::vector<std::string>& args, const ToolLimits& limits) {
    return Run(Tool::kSystemProfiler, args, limits);
  }
  ProcessResult Who(const std::vector<std::string>& args, const ToolLimits& limits) {
    return Run(Tool::kWho, args, limits);
  }
};

using SystemToolsPtr = std::shared_ptr<SystemTools>;

// The program a ProcessSystemTools starts for `tool`: ToolPath on macOS,
// ToolName elsewhere.
std::string ToolProgram(Tool tool);

// Runs the real tools as child processes (RunProcess, own process group).
class ProcessSystemTools final : public SystemTools {
 public:
  ProcessResult Run(Tool tool, const std::vector<std::string>& args, const ToolLimits& limits) override;
};

// The process-wide ProcessSystemTools.
SystemToolsPtr DefaultSystemTools();

}  // namespace ostra::platform
