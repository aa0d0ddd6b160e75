// --user-session: the per-user helper (src/usersession) with its production
// settings. The agent program hands over to the lean helper program beside it
// when one is there (see usersession/main.cpp); otherwise, or when it cannot
// be started, the helper runs in this process.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "agent/modes.h"
#include "common/fs.h"
#include "logger/logger.h"
#include "naming/naming.h"
#include "platform/host.h"
#include "usersession/helper.h"

namespace ostra::agent {

namespace {

std::string_view levelName(logger::LogLevel level) {
  switch (level) {
    case logger::LogLevel::kDebug:
      return "DEBUG";
    case logger::LogLevel::kWarn:
      return "WARN";
    case logger::LogLevel::kError:
      return "ERROR";
    case logger::LogLevel::kInfo:
      break;
  }
  return "INFO";
}

}  // namespace

std::optional<std::string> LeanHelperBeside(const std::string& program) {
  const auto slash = program.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string lean = program.substr(0, slash + 1) + naming::HelperBinaryName();
  struct stat self {};
  struct stat st {};
  if (::stat(program.c_str(), &self) != 0) return std::nullopt;
  if (::stat(lean.c_str(), &st) != 0) {
    logger::Debug("No lean helper program at {}: the helper runs in this process", lean);
    return std::nullopt;
  }
  // It runs with this user's rights in place of the program launchd started:
  // only a file as trusted as the program itself (same owner, nobody else may
  // change it) is taken.
  if (!S_ISREG(st.st_mode) || st.st_uid != self.st_uid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      ::access(lean.c_str(), X_OK) != 0) {
    logger::Warn("Lean helper program {} not used (not a program owned like {} and writable only by its owner)", lean,
                 program);
    return std::nullopt;
  }
  return lean;
}

Status RunHelper() {
  if (auto program = platform::ExecutablePath()) {
    if (auto lean = LeanHelperBeside(*program)) {
      const std::string level = std::string(usersession::kLeanHelperLevelArg) + std::string(levelName(logger::Level()));
      const std::string mode(usersession::kLeanHelperModeArg);
      char* const argv[] = {const_cast<char*>(lean->c_str()), const_cast<char*>(mode.c_str()),
                            const_cast<char*>(level.c_str()), nullptr};
      ::execv(lean->c_str(), argv);
      logger::Warn("Lean helper program {} could not be started ({}): the helper runs in this process", *lean,
                   ErrnoText(errno));
    }
  }
  return usersession::RunHelper();
}

}  // namespace ostra::agent
