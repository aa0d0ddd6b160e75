#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace ostra::platform {

// The computer's host name; an error when it cannot be read.
Result<std::string> Hostname();

// The path of the running executable.
Result<std::string> ExecutablePath();

}  // namespace ostra::platform
