/*
 * Reads the host name and probes for processes using POSIX calls.
 */
#include "platform/host.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.h"

namespace ostra::platform {

Result<std::string> Hostname() {
  char buf[1025] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) {
    return Failf("gethostname: {}", ErrnoText(errno));
  }
  buf[sizeof(buf) - 1] = '\0';
  return std::string(buf);
}

bool ProcessExists(int pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing; EPERM still proves that the process exists.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace ostra::platform
