#pragma once

// Every path, label, socket name and managed-preference domain derives from
// the build's instance suffix here, and nowhere else.

#include <string>

namespace ostra::naming {

// The suffix fixed at build time (CMake cache variable OSTRA_INSTANCE_SUFFIX).
const std::string& InstanceSuffix();
// True when the suffix is empty or matches ^[a-z0-9][a-z0-9-]{0,15}$.
bool ValidSuffix(const std::string& suffix);
// At process start: on an invalid suffix writes
// naming: invalid InstanceSuffix "<s>" (must be lowercase alnum + dash, 1-16 chars)
// to stderr and exits non-zero.
void CheckInstanceSuffixOrExit();

std::string suffixDash();
std::string suffixDot();

std::string InstallDir();
std::string ConfigPath();
std::string BinaryName();
std::string LogDir();
std::string AuditDir();
std::string DaemonLabel();
std::string HelperLabel();
std::string DaemonPlistPath();
std::string HelperPlistPath();
std::string DaemonLogPath();
std::string DaemonErrPath();
std::string HelperLogPath();
std::string HelperErrPath();
std::string IPCSocketDir();
std::string IPCDiscoverySocket();
std::string IPCSocketPath(const std::string& user_sid);
std::string ManagedPrefsDomain();
std::string ManagedPrefsPath();

}  // namespace ostra::naming
