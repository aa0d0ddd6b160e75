#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace ostra::platform {

// The computer's host name; an error when it cannot be read.
Result<std::string> Hostname();

// The path of the running executable.
Result<std::string> ExecutablePath();

// Whether a process with this ID exists (also one this process may not signal).
bool ProcessExists(int pid);

// The path of the executable that process `pid` runs. On Linux a program file
// replaced since the process started is reported under its old path.
Result<std::string> ProcessExecutablePath(int pid);

}  // namespace ostra::platform
