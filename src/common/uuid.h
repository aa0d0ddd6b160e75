#pragma once

#include <string>

#include "common/error.h"

namespace ostra {

// A random version-4 UUID in its 36-character lower-case 8-4-4-4-12 form,
// from the system's random source. Fails only when that source fails.
Result<std::string> NewUuidV4();

}  // namespace ostra
