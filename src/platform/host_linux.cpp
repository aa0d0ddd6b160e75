#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/fs.h"
#include "platform/host.h"

namespace ostra::platform {

Result<std::string> ExecutablePath() {
  std::vector<char> buf(1024);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Failf("readlink /proc/self/exe: {}", ErrnoText(errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 20)) return Fail("readlink /proc/self/exe: path too long");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace ostra::platform
