#include <limits.h>
#include <mach-o/dyld.h>
#include <stdlib.h>

#include <cstdint>
#include <vector>

#include "platform/host.h"

namespace ostra::platform {

Result<std::string> ExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // reports the needed size
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Fail("_NSGetExecutablePath failed");
  char resolved[PATH_MAX];
  if (::realpath(buf.data(), resolved) != nullptr) return std::string(resolved);
  return std::string(buf.data());
}

}  // namespace ostra::platform
