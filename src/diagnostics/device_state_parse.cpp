// Parsers of macOS tool output and the issue rules of the health check.

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "common/text.h"
#include "diagnostics/device_state_internal.h"

namespace ostra::diagnostics {

namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string TrimChar(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

constexpr std::string_view kWifiNetworkPrefix = "Current Wi-Fi Network:";
constexpr std::string_view kAirPortNetworkPrefix = "Current AirPort Network:";  // before OS X 10.7
constexpr std::string_view kSIPStatusPrefix = "System Integrity Protection status:";

DetectedIssue Issue(std::string type, std::string severity, std::string details = {}) {
  return DetectedIssue{std::move(type), std::move(severity), std::move(details)};
}

// The N of "(State = N)" in `socketfilterfw --getglobalstate`; none when absent.
std::optional<int> FirewallStateNumber(std::string_view out) {
  for (size_t at = out.find("State"); at != std::string_view::npos; at = out.find("State", at + 1)) {
    std::string_view rest = out.substr(at + 5);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') continue;
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    int value = 0;
    size_t digits = 0;
    while (digits < rest.size() && digits < 6 && rest[digits] >= '0' && rest[digits] <= '9') {
      value = value * 10 + (rest[digits] - '0');
      ++digits;
    }
    if (digits > 0 && (digits == rest.size() || rest[digits] < '0' || rest[digits] > '9')) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string ParseIOPlatformUUID(std::string_view ioreg_output) {
  for (std::string_view line : Lines(ioreg_output)) {
    if (!Contains(line, "IOPlatformUUID")) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string value = TrimChar(TrimSpace(line.substr(eq + 1)), '"');
    if (!value.empty()) return value;
  }
  return {};
}

std::string ParseWifiSSID(std::string_view out) {
  // Only this line names a network. Every other answer (not associated, "en0
  // is not a Wi-Fi interface.", "** Error: Error obtaining wireless
  // information.") is no name, colons or not.
  for (std::string_view line : Lines(out)) {
    for (std::string_view prefix : {kWifiNetworkPrefix, kAirPortNetworkPrefix}) {
      if (!StartsWith(line, prefix)) continue;
      std::string ssid = TrimSpace(line.substr(prefix.size()));
      if (ssid.empty() || Contains(ToLower(ssid), "not associated")) return {};
      return ssid;
    }
  }
  return {};
}

std::string FileVaultState(const Result<std::string>& fdesetup) {
  if (!fdesetup) return "not_available";
  if (Contains(*fdesetup, "FileVault is On")) return "enabled";
  if (Contains(*fdesetup, "FileVault is Off")) return "disabled";
  return "unknown";
}

std::string FirewallState(const Result<std::string>& socketfilterfw) {
  if (!socketfilterfw) return "unknown";
  const std::string& out = *socketfilterfw;
  // 0 off, 1 on, 2 on and blocking all incoming connections.
  if (auto state = FirewallStateNumber(out)) {
    if (*state == 0) return "disabled";
    if (*state == 1 || *state == 2) return "enabled";
    return "unknown";
  }
  const std::string lower = ToLower(out);
  if (Contains(lower, "block all incoming") || Contains(lower, "blocking all")) return "enabled";
  if (Contains(out, "enabled")) return "enabled";
  if (Contains(out, "disabled")) return "disabled";
  return "unknown";
}

bool SIPEnabled(std::string_view csrutil_output) {
  // Only the status line decides: the per-protection lines of a custom
  // configuration ("Kext Signing: enabled", ...) say nothing about SIP as a
  // whole, and "enabled (Custom Configuration)." is not fully on.
  for (std::string_view line : Lines(csrutil_output)) {
    std::string trimmed = TrimSpace(line);
    if (!StartsWith(trimmed, kSIPStatusPrefix)) continue;
    std::string state = TrimSpace(std::string_view(trimmed).substr(kSIPStatusPrefix.size()));
    return state == "enabled." || state == "enabled";
  }
  return false;
}

bool GatekeeperEnabled(const Result<std::string>& spctl) {
  return spctl.has_value() && Contains(*spctl, "assessments enabled");
}

std::string ProtectionStatus(bool sip, bool gatekeeper) {
  if (sip && gatekeeper) return "healthy";
  if (sip || gatekeeper) return "degraded";
  return "disabled";
}

std::string ParseXProtectVersion(std::string_view out) {
  std::vector<std::string_view> lines = Lines(out);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!Contains(lines[i], "XProtect")) continue;
    for (size_t j = i; j < lines.size() && j < i + 5; ++j) {
      if (!Contains(lines[j], "Version:")) continue;
      std::string_view l = lines[j];
      return TrimSpace(l.substr(l.find(':') + 1));
    }
    return {};
  }
  return {};
}

std::vector<DetectedIssue> PerformanceIssues(double cpu, double memory, double disk) {
  std::vector<DetectedIssue> issues;
  if (cpu > 90) {
    issues.push_back(Issue("high_cpu_usage", "high", fmt::format("CPU usage at {:.1f}%", cpu)));
  } else if (cpu > 80) {
    issues.push_back(Issue("high_cpu_usage", "medium", fmt::format("CPU usage at {:.1f}%", cpu)));
  }
  if (memory > 90) {
    issues.push_back(Issue("high_memory_usage", "high", fmt::format("Memory usage at {:.1f}%", memory)));
  } else if (memory > 85) {
    issues.push_back(Issue("high_memory_usage", "medium"));
  }
  // The disk level is judged on the whole percentage that the details show, so
  // "95% full" is never reported as high: 95.4 % used is medium, 95.6 % ("96%") high.
  if (std::nearbyint(disk) > 95) {
    issues.push_back(Issue("low_disk_space", "high", fmt::format("Root volume {:.0f}% full", disk)));
  } else if (disk > 90) {
    issues.push_back(Issue("low_disk_space", "medium", fmt::format("Root volume {:.0f}% full", disk)));
  }
  return issues;
}

std::vector<DetectedIssue> NetworkIssues(const NetworkStatus& s) {
  std::vector<DetectedIssue> issues;
  if (!s.Connected) {
    issues.push_back(Issue("network_disconnected", "high", "No active network connection"));
    return issues;
  }
  if (!s.DNSOk) issues.push_back(Issue("dns_failure", "high", "DNS resolution failed"));
  if (s.LatencyMsToM365 > 200) {
    issues.push_back(Issue("high_latency", "medium", fmt::format("High latency to M365: {}ms", s.LatencyMsToM365)));
  }
  return issues;
}

std::vector<DetectedIssue> OfficeIssues(const OfficeAppsInfo& info) {
  if (info.Installed) return {};
  return {Issue("office_not_installed", "medium", "Microsoft Office is not installed")};
}

std::vector<DetectedIssue> SecurityIssues(const SecurityStatus& s) {
  std::vector<DetectedIssue> issues;
  if (s.AVStatus == "disabled") {
    issues.push_back(
        Issue("antivirus_disabled", "high", "System Integrity Protection and Gatekeeper are both disabled"));
  } else if (s.AVStatus == "degraded") {
    issues.push_back(Issue("antivirus_degraded", "medium",
                           "SIP or Gatekeeper is disabled; macOS built-in protection is partially active"));
  }
  if (s.BitLocker == "disabled") {
    issues.push_back(Issue("bitlocker_disabled", "medium", "FileVault encryption is not enabled"));
  }
  if (s.Firewall == "disabled") {
    issues.push_back(Issue("firewall_disabled", "high", "macOS Application Firewall is disabled"));
  }
  return issues;
}

}  // namespace ostra::diagnostics
