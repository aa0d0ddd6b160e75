#include "agent/startup.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/process.h"
#include "common/uuid.h"
#include "config/config.h"
#include "config/keys.h"
#include "naming/naming.h"
#include "usersession/helper.h"

namespace ostra::agent {

namespace {

// The user-session helper is the mode these flags run (the modes checked
// before it take precedence).
bool userSessionRuns(const Flags& flags) { return flags.UserSessionMode && !flags.HasConfig && !flags.Configure; }

void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// Why the helper's own log file could not be opened, told once the helper
// actually runs (a broken configuration is reported first, as in every mode).
std::string& helperLogProblem() {
  static std::string problem;
  return problem;
}

}  // namespace

void OpenHelperLog() { usersession::OpenHelperLog(&helperLogProblem()); }

bool ConfigFileUnreadable(const std::string& configPath) {
  const std::string path = configPath.empty() ? config::DefaultConfigPath() : configPath;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EACCES || errno == EPERM;
}

Result<config::ConfigPtr> LoadConfigWithoutFile(const std::string& configPath) {
  logger::Debug(
      "Configuration file {} is not readable by this user: using defaults, managed preferences and environment",
      configPath.empty() ? config::DefaultConfigPath() : configPath);
  auto c = std::make_shared<config::Config>(*config::GetDefaultConfig());
  config::applyManagedPrefs(*c);
  config::applyEnvOverrides(*c);
  return c;
}

ServiceFlagMode SelectServiceFlagMode(const Flags& flags) {
  if (flags.UserSessionMode) return ServiceFlagMode::kUserSession;
  if (flags.Install) return ServiceFlagMode::kInstall;
  if (flags.Uninstall) return ServiceFlagMode::kUninstall;
  if (flags.Start) return ServiceFlagMode::kStart;
  if (flags.Stop) return ServiceFlagMode::kStop;
  return ServiceFlagMode::kNone;
}

logger::LogLevel LogLevelFromConfig(std::string_view value) {
  if (value == "DEBUG") return logger::LogLevel::kDebug;
  if (value == "WARN") return logger::LogLevel::kWarn;
  if (value == "ERROR") return logger::LogLevel::kError;
  return logger::LogLevel::kInfo;
}

Result<bool> platformHandleServiceFlags(config::Config& config, const Flags& flags, const Modes& modes) {
  Status st;
  switch (SelectServiceFlagMode(flags)) {
    case ServiceFlagMode::kNone:
      return false;
    case ServiceFlagMode::kUserSession:
      if (!helperLogProblem().empty()) {
        logger::Warn("Helper log file not opened ({}): logging to standard error only", helperLogProblem());
      }
      st = modes.user_session();
      if (!st) return FailWrap("user session helper failed", st.error());
      return true;
    case ServiceFlagMode::kInstall:
      st = modes.install(config, flags);
      break;
    case ServiceFlagMode::kUninstall:
      st = modes.uninstall();
      break;
    case ServiceFlagMode::kStart:
      st = modes.start();
      break;
    case ServiceFlagMode::kStop:
      st = modes.stop();
      break;
  }
  if (!st) return std::unexpected(st.error());
  return true;
}

Status EnsureInstanceId(config::Config& config, const std::string& configPath, const Modes& modes) {
  if (!config.Agent.InstanceID.empty()) {
    logger::Info("Using existing instance ID: {}", config.Agent.InstanceID);
    return Ok();
  }
  auto id = modes.new_instance_id();
  if (!id) return FailWrap("failed to generate instance ID", id.error());
  config.Agent.InstanceID = *id;
  logger::Info("Generated new instance ID: {}", config.Agent.InstanceID);
  if (!config.CloudService.DeviceSecret.empty()) {
    logger::Info("Detected cloned VM (credentials exist but no instance ID) - forcing re-enrollment");
    config.Agent.DeviceID.clear();
    config.CloudService.DeviceSecret.clear();
  }
  if (auto saved = config::SaveConfig(config, configPath); !saved) {
    logger::Warn("Failed to save config with new instance ID: {}", saved.error());
  }
  return Ok();
}

Result<uint64_t> RaiseOpenFileLimit(uint64_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Failf("getrlimit: {}", ErrnoText(errno));
  rlim_t target = static_cast<rlim_t>(wanted);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < target) target = lim.rlim_max;
  // RLIM_INFINITY is the largest value: an unlimited soft limit stays.
  if (lim.rlim_cur >= target) return static_cast<uint64_t>(lim.rlim_cur);
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Failf("setrlimit: {}", ErrnoText(errno));
  logger::Debug("Open file limit raised from {} to {}", static_cast<uint64_t>(before), static_cast<uint64_t>(target));
  return static_cast<uint64_t>(target);
}

int Run(std::string_view program, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const Modes& modes) {
  // 1. Command line.
  ParseResult parsed = ParseFlags(args);
  switch (parsed.kind) {
    case ParseResult::Kind::kHelp:
      err << Usage(program) << std::flush;
      return 0;
    case ParseResult::Kind::kError:
      err << parsed.error << "\n" << Usage(program) << std::flush;
      return 2;
    case ParseResult::Kind::kOk:
      break;
  }
  const Flags& flags = parsed.flags;

  // 2. Version: the configuration is not read.
  if (flags.Version) {
    out << "Ostra Device Agent v" << kVersion << "\n" << std::flush;
    return 0;
  }

  // --status and --doctor read what they need themselves: the state file, and
  // for the doctor the configuration file, whose failure is one of its checks.
  if (flags.Status) return modes.status(flags, out, err);
  if (flags.Doctor) return modes.doctor(flags, out, err);

  // 3. Configuration: file (or defaults), managed preferences, environment.
  auto loaded = userSessionRuns(flags) && ConfigFileUnreadable(flags.ConfigPath)
                    ? LoadConfigWithoutFile(flags.ConfigPath)
                    : config::LoadConfig(flags.ConfigPath);
  if (!loaded || !*loaded) {
    err << "Failed to load configuration: "
        << (loaded ? std::string("no configuration record") : loaded.error().message) << "\n"
        << std::flush;
    return 1;
  }
  config::ConfigPtr cfg = *loaded;

  // 4. Is a token or a device secret configured from any source?
  if (flags.HasConfig) {
    return (!cfg->CloudService.EnrollmentToken.empty() || !cfg->CloudService.DeviceSecret.empty()) ? 0 : 1;
  }

  // 5. Command-line configuration.
  if (flags.Configure) {
    if (auto st = modes.configure(*cfg, flags); !st) {
      err << "Configuration failed: " << st.error().message << "\n" << std::flush;
      return 1;
    }
    return 0;
  }

  // 6. Log level.
  logger::SetLevel(LogLevelFromConfig(cfg->Agent.LogLevel));

  // 7. Service-flag modes.
  auto handled = platformHandleServiceFlags(*cfg, flags, modes);
  out << std::flush;
  if (!handled) {
    err << handled.error().message << "\n" << std::flush;
    return 1;
  }
  if (*handled) return 0;

  // 8. Instance identifier.
  if (auto st = EnsureInstanceId(*cfg, flags.ConfigPath, modes); !st) {
    logger::Error("Cannot start: {}", st.error());
    err << "Failed to start: " << st.error().message << "\n" << std::flush;
    return 1;
  }

  // 9. The service, with room for its sockets, pipes and files.
  if (auto raised = RaiseOpenFileLimit(); !raised) {
    logger::Warn("Cannot raise the open file limit: {}", raised.error());
  }
  if (auto st = modes.service(cfg, flags.ConfigPath, flags); !st) {
    logger::Error("Service failed: {}", st.error());
    return 1;
  }
  return 0;
}

int Main(int argc, char** argv) {
  // Descriptors 0-2 closed by whoever started us would be taken by the next
  // files opened (the log file would become standard output): hold them on
  // /dev/null first.
  OpenClosedStandardDescriptors();
  // An inherited "ignore" for SIGCHLD makes the kernel reap children itself and
  // their exit status would be lost.
  std::signal(SIGCHLD, SIG_DFL);
  naming::CheckInstanceSuffixOrExit();
  // A peer that goes away must never end the process through SIGPIPE; the
  // failed write reports the error instead. Child processes get the default back.
  // Set before the service log opens, which then needs no guard of its own.
  std::signal(SIGPIPE, SIG_IGN);
  // Credentials taken from the environment stay with the program: scripts and
  // tools get the environment without them. (The variables themselves stay
  // set: the service reads them again while it waits for credentials.)
  // The proxy variables that carry a password are withheld the same way.
  WithholdFromChildren(config::WithheldEnvironmentVariables());
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // `--version` prints a line and nothing else, and `--status` and `--doctor`
  // only look (the doctor's finding about the log directory must be its own,
  // not one this run made true): the service log (its directory and file) is
  // only set up for the runs that can write to it.
  if (ParseResult parsed = ParseFlags(args);
      parsed.kind != ParseResult::Kind::kOk || !(parsed.flags.Version || parsed.flags.Status || parsed.flags.Doctor)) {
    if (parsed.kind == ParseResult::Kind::kOk && userSessionRuns(parsed.flags)) {
      // The helper runs as its user and writes only that user's own file.
      OpenHelperLog();
    } else {
      logger::Init();
    }
  }
  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "OstraDeviceAgent";
#ifdef __GLIBC__
  // Every command runs on a thread of its own; without a cap glibc gives many
  // of those threads an arena of its own, and the service's memory creeps up.
  mallopt(M_ARENA_MAX, 2);
#endif
  int status = 1;
  try {
    status = Run(program, args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "Fatal error: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Fatal error: unknown exception" << std::endl;
  }
  // The service does not wait for its detached command and session tasks:
  // end the process here, without running static destructors under them.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace ostra::agent
