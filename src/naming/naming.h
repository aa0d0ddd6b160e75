#pragma once

// Every path, label, socket name and managed-preference domain derives from
// the build's instance suffix here, and nowhere else.

#include <string>
#include <string_view>
#include <utility>

namespace ostra::naming {

// The suffix fixed at build time (CMake cache variable OSTRA_INSTANCE_SUFFIX).
const std::string& InstanceSuffix();
// True when the suffix is empty or matches ^[a-z0-9][a-z0-9-]{0,15}$.
bool ValidSuffix(const std::string& suffix);
// At process start: on an invalid suffix writes
// naming: invalid InstanceSuffix "<s>" (must be lowercase alnum + dash, 1-16 chars)
// to stderr and exits non-zero.
void CheckInstanceSuffixOrExit();

// The message CheckInstanceSuffixOrExit writes for `suffix` (without newline).
std::string InvalidSuffixMessage(const std::string& suffix);
// CheckInstanceSuffixOrExit for an explicit suffix.
void CheckSuffixOrExit(const std::string& suffix);

// All names for one suffix. The free functions below are Names for the build's
// suffix; this form lets the rules be exercised with any suffix.
class Names {
 public:
  explicit Names(std::string suffix) : suffix_(std::move(suffix)) {}

  const std::string& Suffix() const { return suffix_; }
  std::string suffixDash() const;
  std::string suffixDot() const;

  std::string InstallDir() const;
  std::string ConfigPath() const;
  std::string BinaryName() const;
  // The lean program the helper mode hands over to, beside the agent program
  // (it holds only the helper's code: no TLS, no YAML, no WebSocket stack).
  std::string HelperBinaryName() const;
  std::string LogDir() const;
  std::string AuditDir() const;
  std::string DaemonLabel() const;
  std::string HelperLabel() const;
  std::string DaemonPlistPath() const;
  std::string HelperPlistPath() const;
  std::string DaemonLogPath() const;
  std::string DaemonErrPath() const;
  // The helper's own log file (this name and ".log"), in its user's ~/Library/Logs (the helper's
  // standard output and error go nowhere: no file is shared between users).
  std::string HelperLogBaseName() const;
  std::string IPCSocketDir() const;
  std::string IPCDiscoverySocket() const;
  std::string IPCSocketPath(const std::string& user_sid) const;
  std::string ManagedPrefsDomain() const;
  std::string ManagedPrefsPath() const;
  // The service's state record (read by --status and --doctor).
  std::string StatusPath() const;
  // Answers to the cloud not yet known to have arrived (kept across restarts).
  std::string OutboxPath() const;

 private:
  std::string suffix_;
};

Names ForSuffix(std::string_view suffix);

std::string suffixDash();
std::string suffixDot();

std::string InstallDir();
std::string ConfigPath();
std::string BinaryName();
std::string HelperBinaryName();
std::string LogDir();
std::string AuditDir();
std::string DaemonLabel();
std::string HelperLabel();
std::string DaemonPlistPath();
std::string HelperPlistPath();
std::string DaemonLogPath();
std::string DaemonErrPath();
std::string HelperLogBaseName();
std::string IPCSocketDir();
std::string IPCDiscoverySocket();
std::string IPCSocketPath(const std::string& user_sid);
std::string ManagedPrefsDomain();
std::string ManagedPrefsPath();
std::string StatusPath();
std::string OutboxPath();

}  // namespace ostra::naming
