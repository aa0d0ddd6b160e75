#include "platform/tools.h"

namespace ostra::platform {
namespace {

struct ToolEntry {
  std::string_view name;
  std::string_view path;
};

// The macOS locations, as the tools' manual pages give them.
ToolEntry Entry(Tool tool) {
  switch (tool) {
    case Tool::kCsrutil:
      return {"csrutil", "/usr/bin/csrutil"};
    case Tool::kDefaults:
      return {"defaults", "/usr/bin/defaults"};
    case Tool::kDscl:
      return {"dscl", "/usr/bin/dscl"};
    case Tool::kFdesetup:
      return {"fdesetup", "/usr/bin/fdesetup"};
    case Tool::kIoreg:
      return {"ioreg", "/usr/sbin/ioreg"};
    case Tool::kLaunchctl:
      return {"launchctl", "/bin/launchctl"};
    case Tool::kNetworksetup:
      return {"networksetup", "/usr/sbin/networksetup"};
    case Tool::kPlutil:
      return {"plutil", "/usr/bin/plutil"};
    case Tool::kScutil:
      return {"scutil", "/usr/sbin/scutil"};
    case Tool::kSocketfilterfw:
      return {"socketfilterfw", "/usr/libexec/ApplicationFirewall/socketfilterfw"};
    case Tool::kSpctl:
      return {"spctl", "/usr/sbin/spctl"};
    case Tool::kSqlite3:
      return {"sqlite3", "/usr/bin/sqlite3"};
    case Tool::kSwVers:
      return {"sw_vers", "/usr/bin/sw_vers"};
    case Tool::kSysctl:
      return {"sysctl", "/usr/sbin/sysctl"};
    case Tool::kSystemProfiler:
      return {"system_profiler", "/usr/sbin/system_profiler"};
    case Tool::kWho:
      return {"who", "/usr/bin/who"};
  }
  return {"", ""};
}

}  // namespace

std::string_view ToolName(Tool tool) { return Entry(tool).name; }

std::string_view ToolPath(Tool tool) { return Entry(tool).path; }

std::string ToolProgram(Tool tool) {
#ifdef __APPLE__
  return std::string(ToolPath(tool));
#else
  return std::string(ToolName(tool));
#endif
}

ProcessResult ProcessSystemTools::Run(Tool tool, const std::vector<std::string>& args, const ToolLimits& limits) {
  ProcessOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back(ToolProgram(tool));
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.timeout = limits.timeout;
  options.max_output_bytes = limits.max_output_bytes;
  options.stop = limits.stop;
  options.combine_output = limits.combine_output;
  return RunProcess(options);
}

SystemToolsPtr DefaultSystemTools() {
  static const SystemToolsPtr tools = std::make_shared<ProcessSystemTools>();
  return tools;
}

}  // namespace ostra::platform
