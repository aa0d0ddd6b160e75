#pragma once

// The run modes that the entry point hands over to. Each is implemented in a
// file of its own (configure, install/launchd control, the user session
// helper, the service); until a mode is built, its pending version returns an
// error saying so.

#include <iosfwd>
#include <optional>
#include <string>

#include "agent/options.h"
#include "common/error.h"
#include "config/config.h"

namespace ostra::agent {

// --configure: store token, base URL and UPN override in the configuration file.
Status runConfigure(config::Config& config, const Flags& flags);

// --user-session: the per-user helper; runs until SIGINT/SIGTERM.
Status RunHelper();
// The lean helper program beside `program` (naming::HelperBinaryName), when
// it is there and as trusted as the program itself.
std::optional<std::string> LeanHelperBeside(const std::string& program);

// --install, --uninstall, --start, --stop: staging and launchd control.
Status platformInstall(config::Config& config, const Flags& flags);
Status platformUninstall();
Status platformStart();
Status platformStop();

// The service mode: audit log, credential wait, then the service until a signal.
Status RunService(config::ConfigPtr config, const std::string& configPath, const Flags& flags);

// --status: what the service is doing, from its state file; returns the exit status.
int RunStatusMode(const Flags& flags, std::ostream& out, std::ostream& err);

// --doctor: the checks of the installation, configuration and the way to the
// cloud; returns the exit status (0 when every check passes).
int RunDoctorMode(const Flags& flags, std::ostream& out, std::ostream& err);

}  // namespace ostra::agent
