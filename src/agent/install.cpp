#include "agent/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <ostream>
#include <vector>

#include "agent/modes.h"
#include "common/atomic_file.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/scope_guard.h"
#include "common/text.h"
#include "platform/host.h"
#include "platform/tools.h"

namespace ostra::agent {
namespace {

// A directory created here gets mode 0755 whatever the file-creation mask:
// the user-session helper runs as each logged-in user and must be able to
// reach the staged program. Existing directories are left as they are.
Status MkdirAll(const std::string& dir) { return MakeDirs(dir, 0755, /*exact_mode=*/true); }

std::unexpected<Error> PathFail(const char* op, const std::string& path, int err) {
  return std::unexpected(PathError(op, path, err));
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Status InstallPlist(const std::string& path, const std::string& text) {
  const std::string dir = DirOf(path);
  if (auto s = MkdirAll(dir); !s) return FailWrap(fmt::format("failed to create directory {}", dir), s.error());
  return WriteFileAtomically(path, text, 0644);
}

// "Does not exist" only when the system says so; any other answer counts as
// existing, so an existing file is never overwritten on a guess.
bool DefinitelyMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<std::string> MakeAbsolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() >= (1u << 20)) return Failf("getwd: {}", ErrnoText(errno));
    buf.resize(buf.size() * 2);
  }
  return JoinPath(buf.data(), path);
}

std::ostream& Out(const InstallEnv& env) { return env.out ? *env.out : std::cout; }
std::ostream& Err(const InstallEnv& env) { return env.err ? *env.err : std::cerr; }

LaunchctlOutcome Launchctl(const InstallEnv& env, const std::string& subcommand, const std::string& plist) {
  if (env.launchctl) return env.launchctl(subcommand, plist);
  return RunLaunchctl(subcommand, plist, kLaunchctlTimeout, env.tools ? *env.tools : *platform::DefaultSystemTools());
}

// A warning or failure on standard error after what standard output already has.
std::ostream& ErrAfterOut(const InstallEnv& env) {
  Out(env) << std::flush;
  return Err(env);
}

}  // namespace

InstallNames InstallNames::From(const naming::Names& n) {
  return InstallNames{n.InstallDir(),      n.BinaryName(),      n.DaemonLabel(),     n.HelperLabel(),
                      n.DaemonPlistPath(), n.HelperPlistPath(), n.DaemonLogPath(),   n.DaemonErrPath(),
                      "/dev/null",         "/dev/null",         n.HelperBinaryName()};
}

InstallNames InstallNames::Default() { return From(naming::ForSuffix(naming::InstanceSuffix())); }

std::string InstallNames::StagedProgramPath() const { return JoinPath(install_dir, binary_name); }

std::string InstallNames::DefaultInstallConfigPath() const { return JoinPath(install_dir, "config.yaml"); }

platform::LaunchdJob DaemonJob(const InstallNames& names, const std::string& programPath,
                               const std::string& configPath) {
  platform::LaunchdJob job;
  job.label = names.daemon_label;
  job.program_arguments = {programPath, "--config", configPath};
  job.run_at_load = true;
  job.keep_alive = true;
  job.standard_out_path = names.daemon_log;
  job.standard_error_path = names.daemon_err;
  job.working_directory = names.install_dir;
  return job;
}

platform::LaunchdJob HelperJob(const InstallNames& names, const std::string& programPath) {
  platform::LaunchdJob job;
  job.label = names.helper_label;
  job.program_arguments = {programPath, "--user-session"};
  job.run_at_load = true;
  job.keep_alive = true;
  job.limit_load_to_session_type = "Aqua";
  job.standard_out_path = names.helper_log;
  job.standard_error_path = names.helper_err;
  return job;
}

std::string DaemonPlistText(const InstallNames& names, const std::string& programPath, const std::string& configPath) {
  return platform::LaunchdPlistText(DaemonJob(names, programPath, configPath));
}

std::string HelperPlistText(const InstallNames& names, const std::string& programPath) {
  return platform::LaunchdPlistText(HelperJob(names, programPath));
}

LaunchctlOutcome RunLaunchctl(const std::string& subcommand, const std::string& plist, std::chrono::nanoseconds timeout,
                              platform::SystemTools& tools) {
  platform::ToolLimits limits;
  limits.timeout = timeout;
  limits.combine_output = true;
  limits.max_output_bytes = 64 * 1024;
  ProcessResult r = tools.Launchctl({subcommand, plist}, limits);
  LaunchctlOutcome o;
  o.output = TrimSpace(r.out);
  if (r.timed_out && r.started) {
    o.failure = "timed out after " + DurationText(timeout);
  } else if (!r.Success()) {
    o.failure = r.ErrorText();
  } else {
    o.ok = true;
  }
  return o;
}

Status copyExecutable(const std::string& source, const std::string& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return PathFail("open", source, errno);
  ScopeGuard closer([in] { ::close(in); });

  AtomicReplacement out(destination);
  if (auto s = out.Create(0755); !s) return s;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathFail("read", source, errno);
    }
    if (n == 0) break;
    if (auto s = out.Write(buf.data(), static_cast<std::size_t>(n)); !s) return s;
  }
  return out.Commit();
}

Status installDaemonPlist(const InstallNames& names, const std::string& programPath, const std::string& configPath) {
  return InstallPlist(names.daemon_plist, DaemonPlistText(names, programPath, configPath));
}

Status installHelperPlist(const InstallNames& names, const std::string& programPath) {
  return InstallPlist(names.helper_plist, HelperPlistText(names, programPath));
}

namespace {

// The lean helper program goes with the program it came with: staged when it
// lies beside the running program, removed otherwise (a helper of another
// build must never answer for this one; without it the helper runs in the
// agent program). A failure only costs the helper its lean form.
void stageLeanHelper(const InstallEnv& env, const std::string& self) {
  const InstallNames& names = env.names;
  if (names.helper_binary_name.empty()) return;
  const std::string staged = JoinPath(names.install_dir, names.helper_binary_name);
  const auto slash = self.rfind('/');
  const std::string beside = self.substr(0, slash + 1) + names.helper_binary_name;
  Status s = Ok();
  if (PathExists(beside)) {
    s = copyExecutable(beside, staged);
  } else if (::unlink(staged.c_str()) != 0 && errno != ENOENT) {
    s = Failf("failed to remove {}: {}", staged, ErrnoText(errno));
  }
  if (!s)
    ErrAfterOut(env) << "Warning: Failed to stage the helper program: " << s.error().message << "\n" << std::flush;
}

}  // namespace

Status handleInstall(config::Config& config, const Flags& flags, const InstallEnv& env) {
  const InstallNames& names = env.names;
  std::ostream& out = Out(env);

  // 1. The running program, as an absolute path.
  auto exe = env.executable_path ? env.executable_path() : platform::ExecutablePath();
  if (!exe) return FailWrap("failed to get executable path", exe.error());
  auto self = MakeAbsolute(*exe);
  if (!self) return FailWrap("failed to resolve executable path", self.error());

  // 2. Where it goes, and the configuration the daemon is given. A relative
  // --config is taken from the current directory: the daemon runs in the
  // install directory and must find the same file.
  const std::string staged = names.StagedProgramPath();
  std::string config_path = names.DefaultInstallConfigPath();
  if (!flags.ConfigPath.empty()) {
    auto abs = MakeAbsolute(flags.ConfigPath);
    if (!abs) return FailWrap("failed to resolve config path", abs.error());
    config_path = *abs;
  }

  // 3. Only root installs; anyone else gets the command to run.
  const uid_t uid = env.real_uid ? env.real_uid() : ::getuid();
  if (uid != 0) {
    out << "To install the Ostra Device Agent as a LaunchDaemon, run as root:\n\n"
        << "  sudo " << *self << " --install\n"
        << std::flush;
    return Ok();
  }

  // 4. The install directory.
  if (auto s = MkdirAll(names.install_dir); !s) {
    return FailWrap(fmt::format("failed to create install dir {}", names.install_dir), s.error());
  }

  // 5. A daemon that is already installed stops before its program is replaced.
  if (PathExists(names.daemon_plist)) (void)Launchctl(env, "unload", names.daemon_plist);

  // 6. Stage the program.
  if (*self == staged) {
    out << "Binary already at canonical path: " << staged << "\n";
  } else {
    if (auto s = copyExecutable(*self, staged); !s) {
      return FailWrap(fmt::format("failed to stage binary to {}", staged), s.error());
    }
    out << "Staged binary: " << *self << " -> " << staged << "\n";
    stageLeanHelper(env, *self);
  }

  // 7. An initial configuration only where there is none.
  if (DefinitelyMissing(config_path)) {
    if (auto s = config::SaveConfigForGroup(config, config_path, env.config_group); !s) {
      return FailWrap(fmt::format("failed to write initial config to {}", config_path), s.error());
    }
    out << "Wrote initial config: " << config_path << "\n";
  } else {
    out << "Config already exists, leaving in place: " << config_path << "\n";
  }

  // 8. The LaunchDaemon.
  if (auto s = installDaemonPlist(names, staged, config_path); !s) {
    return FailWrap("failed to install LaunchDaemon", s.error());
  }
  out << "LaunchDaemon installed: " << names.daemon_plist << "\n";

  // 9. The LaunchAgent (a failure is only a warning).
  if (auto s = installHelperPlist(names, staged); !s) {
    ErrAfterOut(env) << "Warning: Failed to install helper LaunchAgent: " << s.error().message << "\n" << std::flush;
  } else {
    out << "LaunchAgent installed: " << names.helper_plist << "\n";
  }

  // 10. Load the daemon (a failure is only a warning).
  LaunchctlOutcome load = Launchctl(env, "load", names.daemon_plist);
  if (!load.ok) {
    ErrAfterOut(env) << "Warning: Failed to load daemon: " << load.failure << " (" << load.output << ")\n"
                     << std::flush;
  } else {
    out << "LaunchDaemon loaded\n";
  }
  out << std::flush;
  return Ok();
}

void handleUninstall(const InstallEnv& env) {
  const InstallNames& names = env.names;
  (void)Launchctl(env, "unload", names.daemon_plist);
  ::unlink(names.daemon_plist.c_str());
  (void)Launchctl(env, "unload", names.helper_plist);
  ::unlink(names.helper_plist.c_str());
  Out(env) << "Service uninstalled successfully\n" << std::flush;
}

Status handleStart(const InstallEnv& env) {
  LaunchctlOutcome r = Launchctl(env, "load", env.names.daemon_plist);
  if (!r.ok) return Failf("Failed to start service: {} ({})", r.failure, r.output);
  Out(env) << "Service started successfully\n" << std::flush;
  return Ok();
}

Status handleStop(const InstallEnv& env) {
  LaunchctlOutcome r = Launchctl(env, "unload", env.names.daemon_plist);
  if (!r.ok) return Failf("Failed to stop service: {} ({})", r.failure, r.output);
  Out(env) << "Service stopped successfully\n" << std::flush;
  return Ok();
}

// The modes as the entry point runs them.
Status platformInstall(config::Config& config, const Flags& flags) {
  return handleInstall(config, flags, InstallEnv{});
}

Status platformUninstall() {
  handleUninstall(InstallEnv{});
  return Ok();
}

Status platformStart() { return handleStart(InstallEnv{}); }

Status platformStop() { return handleStop(InstallEnv{}); }

}  // namespace ostra::agent
