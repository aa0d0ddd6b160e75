#include "naming/naming.h"

#include <cstdio>
#include <cstdlib>

#include "common/text.h"

// The suffix comes from the build, as a definition on this source alone.
#ifndef OSTRA_INSTANCE_SUFFIX
#error "OSTRA_INSTANCE_SUFFIX is not defined (src/naming/CMakeLists.txt defines it)"
#endif

namespace ostra::naming {

namespace {

bool LowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Created on the first call, which the language makes thread-safe, and never deleted, so names can
// still be built while other static objects are being destroyed.
const Names& BuildNames() {
  static const Names* names = new Names(InstanceSuffix());
  return *names;
}

}  // namespace

const std::string& InstanceSuffix() {
  static const std::string* suffix = new std::string(OSTRA_INSTANCE_SUFFIX);
  return *suffix;
}

// "lab-2" and "lab-" pass; "-lab", "Lab" and a 17-character suffix do not. Empty is valid and
// means the unsuffixed instance.
bool ValidSuffix(const std::string& suffix) {
  if (suffix.empty()) return true;
  if (suffix.size() > 16) return false;
  // Checked apart from the loop because a dash is allowed only after the first character.
  if (!LowerAlnum(suffix[0])) return false;
  for (size_t i = 1; i < suffix.size(); ++i) {
    if (!LowerAlnum(suffix[i]) && suffix[i] != '-') return false;
  }
  return true;
}

std::string InvalidSuffixMessage(const std::string& suffix) {
  return "naming: invalid InstanceSuffix " + Quote(suffix) + " (must be lowercase alnum + dash, 1-16 chars)";
}

void CheckSuffixOrExit(const std::string& suffix) {
  if (ValidSuffix(suffix)) return;
  std::string line = InvalidSuffixMessage(suffix) + "\n";
  // _Exit runs no atexit handlers or static destructors and need not flush stdio, so the message
  // is flushed explicitly before it.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

void CheckInstanceSuffixOrExit() { CheckSuffixOrExit(InstanceSuffix()); }

Names ForSuffix(std::string_view suffix) { return Names(std::string(suffix)); }

// The separator belongs to the result, so an empty suffix leaves no stray dash: "lab" turns
// OstraDeviceAgent into OstraDeviceAgent-lab, "" leaves it unchanged.
std::string Names::suffixDash() const { return suffix_.empty() ? "" : "-" + suffix_; }
// Labels join with a dot instead of a dash, keeping their reverse-DNS form.
std::string Names::suffixDot() const { return suffix_.empty() ? "" : "." + suffix_; }

std::string Names::InstallDir() const { return "/Library/Application Support/OstraDeviceAgent" + suffixDash(); }
std::string Names::ConfigPath() const { return InstallDir() + "/config.yaml"; }
std::string Names::BinaryName() const { return "OstraDeviceAgent" + suffixDash(); }
std::string Names::HelperBinaryName() const { return "OstraDeviceAgentHelper" + suffixDash(); }
std::string Names::LogDir() const { return "/Library/Logs/OstraDeviceAgent" + suffixDash(); }
std::string Names::AuditDir() const { return LogDir() + "/audit"; }
std::string Names::DaemonLabel() const { return "com.brennix.ostradeviceagent" + suffixDot(); }
std::string Names::HelperLabel() const { return DaemonLabel() + ".helper"; }
std::string Names::DaemonPlistPath() const { return "/Library/LaunchDaemons/" + DaemonLabel() + ".plist"; }
std::string Names::HelperPlistPath() const { return "/Library/LaunchAgents/" + HelperLabel() + ".plist"; }
std::string Names::DaemonLogPath() const { return "/var/log/ostradeviceagent" + suffixDash() + ".log"; }
std::string Names::DaemonErrPath() const { return "/var/log/ostradeviceagent" + suffixDash() + ".err"; }
std::string Names::HelperLogBaseName() const { return "ostradeviceagent" + suffixDash() + "-helper"; }
std::string Names::IPCSocketDir() const { return "/var/run/ostraagent" + suffixDash(); }
std::string Names::IPCDiscoverySocket() const { return IPCSocketDir() + "/discovery.sock"; }
std::string Names::IPCSocketPath(const std::string& user_sid) const {
  return IPCSocketDir() + "/user-" + user_sid + ".sock";
}
std::string Names::ManagedPrefsDomain() const { return DaemonLabel(); }
std::string Names::ManagedPrefsPath() const {
  return "/Library/Managed Preferences/" + ManagedPrefsDomain() + ".plist";
}

std::string Names::StatusPath() const { return InstallDir() + "/status.json"; }
std::string Names::OutboxPath() const { return InstallDir() + "/outbox.dat"; }

std::string suffixDash() { return BuildNames().suffixDash(); }
std::string suffixDot() { return BuildNames().suffixDot(); }
std::string InstallDir() { return BuildNames().InstallDir(); }
std::string ConfigPath() { return BuildNames().ConfigPath(); }
std::string BinaryName() { return BuildNames().BinaryName(); }
std::string HelperBinaryName() { return BuildNames().HelperBinaryName(); }
std::string LogDir() { return BuildNames().LogDir(); }
std::string AuditDir() { return BuildNames().AuditDir(); }
std::string DaemonLabel() { return BuildNames().DaemonLabel(); }
std::string HelperLabel() { return BuildNames().HelperLabel(); }
std::string DaemonPlistPath() { return BuildNames().DaemonPlistPath(); }
std::string HelperPlistPath() { return BuildNames().HelperPlistPath(); }
std::string DaemonLogPath() { return BuildNames().DaemonLogPath(); }
std::string DaemonErrPath() { return BuildNames().DaemonErrPath(); }
std::string HelperLogBaseName() { return BuildNames().HelperLogBaseName(); }
std::string IPCSocketDir() { return BuildNames().IPCSocketDir(); }
std::string IPCDiscoverySocket() { return BuildNames().IPCDiscoverySocket(); }
std::string IPCSocketPath(const std::string& user_sid) { return BuildNames().IPCSocketPath(user_sid); }
std::string ManagedPrefsDomain() { return BuildNames().ManagedPrefsDomain(); }
std::string ManagedPrefsPath() { return BuildNames().ManagedPrefsPath(); }
std::string StatusPath() { return BuildNames().StatusPath(); }
std::string OutboxPath() { return BuildNames().OutboxPath(); }

}  // namespace ostra::naming
