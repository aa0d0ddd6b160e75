#include "platform/host.h"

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

}  // namespace ostra::platform
