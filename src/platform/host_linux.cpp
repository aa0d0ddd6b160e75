/*
 * Finds executable paths on Linux by reading the /proc exe links, for this process and for others.
 */
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "platform/host.h"

namespace ostra::platform {

namespace {

Result<std::string> ReadLink(const std::string& link) {
  std::vector<char> buf(1024);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return Failf("readlink {}: {}", link, ErrnoText(errno));
    // readlink truncates silently and adds no terminator, so a completely filled buffer counts as
    // truncated and is retried at twice the size.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 20)) return Failf("readlink {}: path too long", link);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<std::string> ExecutablePath() { return ReadLink("/proc/self/exe"); }

Result<std::string> ProcessExecutablePath(int pid) {
  if (pid <= 0) return Failf("no process {}", pid);
  auto path = ReadLink("/proc/" + std::to_string(pid) + "/exe");
  if (!path) return path;
  // The kernel marks a program file that was removed or replaced since.
  constexpr std::string_view kDeleted = " (deleted)";
  // Without this, a daemon whose binary was upgraded in place would not match its install path.
  if (path->ends_with(kDeleted)) path->resize(path->size() - kDeleted.size());
  return path;
}

}  // namespace ostra::platform
