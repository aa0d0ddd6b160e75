/*
 * Finds executable paths on macOS, through dyld for this process and libproc for others.
 */
#include <libproc.h>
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
  // The first call fails on purpose and only stores the needed size.
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Fail("_NSGetExecutablePath failed");
  char resolved[PATH_MAX];
  // Resolves symbolic links and relative parts; if that fails, the path is returned as dyld gave
  // it.
  if (::realpath(buf.data(), resolved) != nullptr) return std::string(resolved);
  return std::string(buf.data());
}

Result<std::string> ProcessExecutablePath(int pid) {
  if (pid <= 0) return Failf("no process {}", pid);
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  int n = ::proc_pidpath(pid, buf, sizeof(buf));
  if (n <= 0) return Failf("proc_pidpath {}: failed", pid);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace ostra::platform
