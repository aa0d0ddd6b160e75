#pragma once

// The pieces of the device health check: parsers of tool output, issue rules,
// network probes and the section collectors. Pure parts take text and values
// so they can be tested on fixtures.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "diagnostics/device_state.h"
#include "platform/metrics.h"
#include "platform/tools.h"

namespace ostra::diagnostics {

inline constexpr std::chrono::seconds kTCPProbeTimeout{3};
inline constexpr std::chrono::seconds kLatencyProbeTimeout{5};
inline constexpr std::chrono::seconds kCPUSampleInterval{1};
inline constexpr size_t kHeavyProcessLimit = 5;
inline constexpr double kHeavyProcessMinPercent = 1.0;
inline constexpr char kWordInfoPlist[] = "/Applications/Microsoft Word.app/Contents/Info";

// The section collectors' tool runs take their time limit as an argument
// (DiagnosticsOptions::tool_timeout), the production kToolTimeout by default.

// ---- Parsers of tool output ----

// The IOPlatformUUID value of `ioreg -rd1 -c IOPlatformExpertDevice`; empty when absent.
std::string ParseIOPlatformUUID(std::string_view ioreg_output);
// The network name from `networksetup -getairportnetwork en0`: the rest of a
// line that begins "Current Wi-Fi Network:" (or the older "Current AirPort
// Network:"); empty for every other answer (not associated, not a Wi-Fi
// interface, an error) and when the name says "not associated".
std::string ParseWifiSSID(std::string_view networksetup_output);
// FileVault state from `fdesetup status`: "enabled", "disabled", "unknown", or
// "not_available" when the tool failed.
std::string FileVaultState(const Result<std::string>& fdesetup);
// Firewall state from `socketfilterfw --getglobalstate`: "enabled", "disabled"
// or "unknown". The "(State = N)" number decides when present: 0 off, 1 on,
// 2 (blocking all incoming connections) on, any other unknown. Without it,
// "block all incoming"/"blocking all" (any case) or "enabled" is on, then
// "disabled" off.
std::string FirewallState(const Result<std::string>& socketfilterfw);
// System Integrity Protection is on when the status line of `csrutil status`
// ("System Integrity Protection status: ...") says exactly "enabled." A
// custom configuration ("enabled (Custom Configuration).") and a missing
// status line are not on; the per-protection lines never count.
bool SIPEnabled(std::string_view csrutil_output);
// Gatekeeper is on when `spctl --status` succeeded and says "assessments enabled".
bool GatekeeperEnabled(const Result<std::string>& spctl);
// "healthy" (both on), "degraded" (one on) or "disabled" (neither).
std::string ProtectionStatus(bool sip, bool gatekeeper);
// XProtect's version from `system_profiler SPInstallHistoryDataType`; empty when not found.
std::string ParseXProtectVersion(std::string_view system_profiler_output);

// ---- Issue rules (strictly-greater thresholds) ----

std::vector<DetectedIssue> PerformanceIssues(double cpu_percent, double memory_percent, double disk_percent);
std::vector<DetectedIssue> NetworkIssues(const NetworkStatus& status);
std::vector<DetectedIssue> OfficeIssues(const OfficeAppsInfo& info);
std::vector<DetectedIssue> SecurityIssues(const SecurityStatus& status);

// ---- Network probes ----

// True when a TCP connection to host:port opens within `limit` (closed at once).
bool ProbeTCP(const std::string& host, const std::string& port, std::chrono::milliseconds limit);
// Whole milliseconds of a HEAD request (redirects followed, any status), -1 on failure.
int64_t ProbeLatency(const std::string& url, std::chrono::milliseconds limit, const http::ProxySetting& proxy = {});
// True when the system resolver finds addresses for `name`.
bool ProbeDNS(const std::string& name);

// ---- Collectors ----

std::string getLocalDeviceID(platform::SystemTools& tools, std::chrono::nanoseconds tool_timeout = kToolTimeout);
Result<DeviceInfo> getDeviceInfo(platform::MetricsProvider& provider, platform::SystemTools& tools,
                                 std::chrono::nanoseconds tool_timeout = kToolTimeout);
struct PerformanceSection {
  PerformanceInfo Info;
  std::vector<DetectedIssue> Issues;
};
Result<PerformanceSection> getPerformanceInfo(platform::MetricsProvider& provider);
Result<std::vector<HeavyProcess>> getHeavyProcesses(platform::MetricsProvider& provider, size_t limit);
std::pair<NetworkStatus, std::vector<DetectedIssue>> getNetworkStatus(
    const ProbeTargets& targets, platform::SystemTools& tools, std::chrono::nanoseconds tool_timeout = kToolTimeout);
std::pair<OfficeAppsInfo, std::vector<DetectedIssue>> getOfficeAppsInfo(
    platform::SystemTools& tools, std::chrono::nanoseconds tool_timeout = kToolTimeout);
std::pair<SecurityStatus, std::vector<DetectedIssue>> getSecurityStatus(
    platform::SystemTools& tools, std::chrono::nanoseconds tool_timeout = kToolTimeout);

}  // namespace ostra::diagnostics
