#pragma once

// --install, --uninstall, --start, --stop: registering the agent program with
// launchd. Install stages the running program in the install directory,
// writes an initial configuration file when there is none, writes the
// LaunchDaemon (the root service) and LaunchAgent (the per-user session
// helper) property lists and loads the daemon. The other three drive
// `launchctl load` / `launchctl unload` on the daemon's property list.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "agent/options.h"
#include "common/error.h"
#include "config/config.h"
#include "naming/naming.h"
#include "platform/launchd_plist.h"
#include "platform/tools.h"

namespace ostra::agent {

// The paths and labels the install works with (from the naming functions).
struct InstallNames {
  std::string install_dir;
  std::string binary_name;
  std::string daemon_label;
  std::string helper_label;
  std::string daemon_plist;
  std::string helper_plist;
  std::string daemon_log;
  std::string daemon_err;
  std::string helper_log;
  std::string helper_err;
  // The lean helper program the helper mode hands over to; staged beside the
  // program when it lies beside the running one (none when empty).
  std::string helper_binary_name;

  static InstallNames From(const naming::Names& names);
  // The build's own names.
  static InstallNames Default();

  // Where the program is staged: the install directory joined with the binary name.
  std::string StagedProgramPath() const;
  // The configuration file the daemon is given when --config is not.
  std::string DefaultInstallConfigPath() const;
};

// The launchd jobs of the service and of the user-session helper.
platform::LaunchdJob DaemonJob(const InstallNames& names, const std::string& programPath,
                               const std::string& configPath);
platform::LaunchdJob HelperJob(const InstallNames& names, const std::string& programPath);

// Their property lists (platform::LaunchdPlistText).
std::string DaemonPlistText(const InstallNames& names, const std::string& programPath, const std::string& configPath);
std::string HelperPlistText(const InstallNames& names, const std::string& programPath);

// One `launchctl <subcommand> <plist>` run.
struct LaunchctlOutcome {
  bool ok = false;
  std::string failure;  // "exit status 1", "timed out after 30s", the start error
  std::string output;   // standard output and error together, trimmed
};
using LaunchctlRunner = std::function<LaunchctlOutcome(const std::string& subcommand, const std::string& plist)>;

// The longest a single launchctl run may take; past it the run is killed and failed.
inline constexpr std::chrono::seconds kLaunchctlTimeout{30};

// Runs `launchctl <subcommand> <plist>` with exactly those two arguments.
LaunchctlOutcome RunLaunchctl(const std::string& subcommand, const std::string& plist,
                              std::chrono::nanoseconds timeout = kLaunchctlTimeout,
                              platform::SystemTools& tools = *platform::DefaultSystemTools());

// What the modes work with; empty members mean the process's own.
struct InstallEnv {
  InstallNames names = InstallNames::Default();
  std::function<Result<std::string>()> executable_path;  // platform::ExecutablePath
  std::function<uid_t()> real_uid;                       // getuid
  LaunchctlRunner launchctl;                             // RunLaunchctl with `tools`
  platform::SystemToolsPtr tools = platform::DefaultSystemTools();
  std::ostream* out = nullptr;                          // std::cout
  std::ostream* err = nullptr;                          // std::cerr
  std::string config_group = config::kConfigFileGroup;  // may read the initial configuration file
};

Status handleInstall(config::Config& config, const Flags& flags, const InstallEnv& env);
// Never fails.
void handleUninstall(const InstallEnv& env);
// A failure comes back as the message to show ("Failed to start service: ...").
Status handleStart(const InstallEnv& env);
Status handleStop(const InstallEnv& env);

// Copies `source` to `destination` as a new file of mode 0755: written to a
// temporary file in the destination's directory and renamed over it, so a
// running copy at the destination is never written in place and a failure
// never leaves a half-written program behind.
Status copyExecutable(const std::string& source, const std::string& destination);

// Write the property lists (mode 0644, replacing an existing file), creating
// their directory first.
Status installDaemonPlist(const InstallNames& names, const std::string& programPath, const std::string& configPath);
Status installHelperPlist(const InstallNames& names, const std::string& programPath);

}  // namespace ostra::agent
