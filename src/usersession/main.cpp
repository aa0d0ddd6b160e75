// The lean user-session helper program. `OstraDeviceAgent --user-session`
// hands over to it (exec, same process) once the agent program has checked
// the configuration, so that a helper in every login session carries only the
// helper's code: no TLS library, YAML reader or WebSocket stack is mapped or
// relocated in it.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "logger/logger.h"
#include "naming/naming.h"
#include "usersession/helper.h"

namespace {

ostra::logger::LogLevel levelNamed(std::string_view name) {
  if (name == "DEBUG") return ostra::logger::LogLevel::kDebug;
  if (name == "WARN") return ostra::logger::LogLevel::kWarn;
  if (name == "ERROR") return ostra::logger::LogLevel::kError;
  return ostra::logger::LogLevel::kInfo;
}

}  // namespace

int main(int argc, char** argv) {
  namespace us = ostra::usersession;
  std::signal(SIGCHLD, SIG_DFL);
  ostra::naming::CheckInstanceSuffixOrExit();
  std::signal(SIGPIPE, SIG_IGN);
  const std::string_view level = argc == 3 ? std::string_view(argv[2]) : std::string_view();
  if (argc != 3 || std::string_view(argv[1]) != us::kLeanHelperModeArg || !level.starts_with(us::kLeanHelperLevelArg)) {
    std::fprintf(stderr, "%s is started by %s --user-session\n", ostra::naming::HelperBinaryName().c_str(),
                 ostra::naming::BinaryName().c_str());
    return 2;
  }
#ifdef __GLIBC__
  // A few threads that mostly sleep: one malloc arena serves them all.
  mallopt(M_ARENA_MAX, 1);
#endif
  us::OpenHelperLog(nullptr);
  ostra::logger::SetLevel(levelNamed(level.substr(us::kLeanHelperLevelArg.size())));
  const ostra::Status st = us::RunHelper();
  if (!st) std::fprintf(stderr, "user session helper failed: %s\n", st.error().message.c_str());
  std::fflush(nullptr);
  std::_Exit(st ? 0 : 1);
}
