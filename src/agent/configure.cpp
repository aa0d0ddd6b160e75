#include "agent/configure.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <ostream>

#include "agent/modes.h"
#include "common/fs.h"
#include "common/text.h"
#include "naming/naming.h"

namespace ostra::agent {
namespace {

// ---- echo off while the token is typed ----

// The terminal settings to put back if a signal ends the process while echo
// is off; written before the handlers are installed, read only by them.
int g_tty_fd = -1;
struct termios g_tty_saved;

constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void RestoreTerminalAndReraise(int signo) {
  if (g_tty_fd >= 0) ::tcsetattr(g_tty_fd, TCSANOW, &g_tty_saved);
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

// Switches echo off on a terminal for its lifetime (the line feed that ends
// the answer is still echoed) and puts the settings back afterwards, also when
// a signal ends the process meanwhile.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    struct termios saved;
    if (::tcgetattr(fd, &saved) != 0) return;
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    g_tty_saved = saved;
    g_tty_fd = fd;
    struct sigaction sa {};
    sa.sa_handler = RestoreTerminalAndReraise;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) {
      ::sigaction(kRestoreSignals[i], &sa, &old_actions_[i]);
    }
    if (::tcsetattr(fd, TCSANOW, &quiet) == 0) {
      active_ = true;
    } else {
      RestoreHandlers();
    }
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(g_tty_fd, TCSANOW, &g_tty_saved);
    RestoreHandlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void RestoreHandlers() {
    for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) {
      ::sigaction(kRestoreSignals[i], &old_actions_[i], nullptr);
    }
    g_tty_fd = -1;
  }

  bool active_ = false;
  struct sigaction old_actions_[std::size(kRestoreSignals)]{};
};

}  // namespace

LineReader::Line LineReader::ReadLine() {
  Line line;
  for (;;) {
    // Take what the buffer holds, up to and including a line feed.
    const char* start = buf_ + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - begin_;
    if (line.text.size() + take > kMaxLine + 1) {
      line.error = Error("line too long");
      return line;
    }
    line.text.append(start, take);
    begin_ += take;
    if (nl) return line;

    begin_ = end_ = 0;
    ssize_t n;
    do {
      n = ::read(fd_, buf_, kBufferSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      line.error = Error(ErrnoText(errno));
      return line;
    }
    if (n == 0) {
      line.error = Error("EOF");
      return line;
    }
    end_ = static_cast<std::size_t>(n);
  }
}

Status RunConfigure(config::Config& config, const Flags& flags, const ConfigureEnv& env) {
  std::ostream& out = env.out ? *env.out : std::cout;
  const std::string default_path = env.default_config_path.empty() ? naming::ConfigPath() : env.default_config_path;
  const uid_t euid = env.effective_uid ? env.effective_uid() : ::geteuid();

  // 1. Only root may write the configuration.
  if (euid != 0) {
    return Failf(ErrorCode::kPermission, "--configure must be run as root (it writes {}); try with sudo", default_path);
  }

  std::string token;
  std::string base_url;
  std::string upn;
  // 2. Any of the three options turns the prompts off.
  const bool interactive = flags.ConfigureToken.empty() && flags.ConfigureURL.empty() && flags.ConfigureUPN.empty();
  if (interactive) {
    // 3. Prompts, each answered by one line of standard input.
    LineReader reader(env.in_fd);
    const bool terminal = env.is_terminal ? env.is_terminal(env.in_fd) : ::isatty(env.in_fd) == 1;

    LineReader::Line answer;
    {
      // The token is a secret: never shown on the screen.
      std::optional<EchoOff> quiet;
      if (terminal) quiet.emplace(env.in_fd);
      out << "Enrollment token: " << std::flush;
      answer = reader.ReadLine();
    }
    if (answer.error) return FailWrap("failed to read enrollment token", *answer.error);
    token = TrimSpace(answer.text);

    const std::string& current = config.CloudService.BaseURL;
    out << "Base URL [" << (current.empty() ? config::kDefaultBaseURL : current) << "]: " << std::flush;
    answer = reader.ReadLine();  // a failed read keeps whatever arrived
    base_url = TrimSpace(answer.text);
    if (base_url.empty()) base_url = current.empty() ? std::string(config::kDefaultBaseURL) : current;

    out << "User UPN override (optional, press Enter to skip): " << std::flush;
    answer = reader.ReadLine();
    upn = TrimSpace(answer.text);
  } else {
    token = flags.ConfigureToken;
    base_url = flags.ConfigureURL;
    upn = flags.ConfigureUPN;
  }

  // 4, 5. A token is required; the base URL has a default.
  if (token.empty()) return Fail("enrollment token is required");
  if (base_url.empty()) base_url = config::kDefaultBaseURL;

  // 6. The new record: enroll again with the new token, keep the identity.
  config::Config updated = config;
  updated.CloudService.BaseURL = base_url;
  updated.CloudService.EnrollmentToken = token;
  updated.Agent.UserUPNOverride = upn;
  updated.CloudService.DeviceSecret.clear();

  // 7. Save (atomically: a failure leaves the file as it was).
  const std::string target = flags.ConfigPath.empty() ? default_path : flags.ConfigPath;
  if (auto saved = config::SaveConfigForGroup(updated, target, env.config_group); !saved) {
    return FailWrap(fmt::format("failed to write {}", target), saved.error());
  }
  config = std::move(updated);

  // 8. Done.
  out << "\u2713 Wrote config to " << target << "\n";
  out << "\u2713 Daemon will pick up the new configuration on its next poll (within ~30s)\n" << std::flush;
  return Ok();
}

Status runConfigure(config::Config& config, const Flags& flags) { return RunConfigure(config, flags, ConfigureEnv{}); }

}  // namespace ostra::agent
