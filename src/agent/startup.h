#pragma once

// The entry point's start-up sequence: parse the command line, answer the
// one-shot modes, prepare the service (log level, instance identifier) and
// hand over to the service mode. Everything that leaves the process goes
// through the streams and mode functions passed in, so tests can drive it.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "agent/modes.h"
#include "agent/options.h"
#include "build_config.h"
#include "common/error.h"
#include "common/uuid.h"
#include "config/config.h"
#include "logger/logger.h"

namespace ostra::agent {

// The agent's version text.
inline constexpr std::string_view kVersion = OSTRA_VERSION;  // the project version in CMakeLists.txt

// The service-flag modes, in the priority in which they are chosen.
enum class ServiceFlagMode { kNone, kUserSession, kInstall, kUninstall, kStart, kStop };
ServiceFlagMode SelectServiceFlagMode(const Flags& flags);

// agent.log_level to the service log's level: "DEBUG", "WARN", "ERROR" exactly;
// anything else is INFO.
logger::LogLevel LogLevelFromConfig(std::string_view value);

// The modes the sequence hands over to; the defaults are the real ones.
struct Modes {
  std::function<Status(config::Config&, const Flags&)> configure = runConfigure;
  std::function<Status()> user_session = RunHelper;
  std::function<Status(config::Config&, const Flags&)> install = platformInstall;
  std::function<Status()> uninstall = platformUninstall;
  std::function<Status()> start = platformStart;
  std::function<Status()> stop = platformStop;
  std::function<Status(config::ConfigPtr, const std::string&, const Flags&)> service = RunService;
  std::function<int(const Flags&, std::ostream&, std::ostream&)> status = RunStatusMode;
  std::function<int(const Flags&, std::ostream&, std::ostream&)> doctor = RunDoctorMode;
  std::function<Result<std::string>()> new_instance_id = NewUuidV4;
};

// True when the configuration file exists but this process may not read it.
// Only the user-session helper, which needs nothing secret from the file,
// then runs on defaults, managed preferences and environment
// (LoadConfigWithoutFile); every other mode reports the error.
bool ConfigFileUnreadable(const std::string& configPath);

// Opens the user-session helper's log: ~/Library/Logs of the helper's user
// (from the user database), the file named by naming::HelperLogBaseName;
// standard error only when that is not the user's own.
void OpenHelperLog();
Result<config::ConfigPtr> LoadConfigWithoutFile(const std::string& configPath);

// Runs the one service-flag mode the flags select. Yields false when none is set.
Result<bool> platformHandleServiceFlags(config::Config& config, const Flags& flags, const Modes& modes);

// Gives the record an instance identifier if it has none (clearing the device
// credentials of a cloned machine) and saves it; a failed save is only logged.
// Fails only when no identifier can be generated.
Status EnsureInstanceId(config::Config& config, const std::string& configPath, const Modes& modes);

// The service's soft limit on open descriptors is raised towards its hard
// limit, to at most this many: launchd starts daemons with 256, which every
// local user could otherwise use up by dialling the discovery socket while
// scripts need pipes. (10240 is OPEN_MAX on macOS, the most setrlimit takes.)
inline constexpr uint64_t kOpenFilesWanted = 10240;

// Raises the soft RLIMIT_NOFILE to min(hard limit, `wanted`) when it is
// lower; never lowers it. Yields the soft limit in force afterwards, or the
// error of getrlimit/setrlimit.
Result<uint64_t> RaiseOpenFileLimit(uint64_t wanted = kOpenFilesWanted);

// The start-up sequence after the instance-suffix check and the opening of the
// service log. `args` are the arguments after the program name. Returns the
// process exit status.
int Run(std::string_view program, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const Modes& modes = Modes());

// The program's entry point.
int Main(int argc, char** argv);

}  // namespace ostra::agent
