#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "http/proxy.h"
#include "platform/metrics.h"
#include "platform/tools.h"

namespace ostra::diagnostics {

struct DeviceInfo {
  std::string DeviceID, DeviceName, OS;
  int64_t UptimeHours = 0;
};
struct HeavyProcess {
  std::string Name;
  double CPUPercent = 0;
};
struct PerformanceInfo {
  double CPULoadPercent = 0, MemoryUsedPercent = 0, DiskUsedPercent = 0;
  std::vector<HeavyProcess> RunningHeavyProcesses;
};
struct NetworkStatus {
  bool Connected = false;
  std::string WifiSSID;
  int64_t LatencyMsToM365 = -1;
  bool DNSOk = false;
};
struct OfficeAppsInfo {
  bool Installed = false;
  std::string Version, UpdateChannel, ActivationStatus;
};
struct SecurityStatus {
  std::string AVStatus, BitLocker, Firewall;
};
struct DetectedIssue {
  std::string Type, Severity, Details;
};
struct DeviceStateDiagnosticsResponse {
  DeviceInfo Device;
  std::optional<PerformanceInfo> Performance;
  std::optional<NetworkStatus> Network;
  std::optional<OfficeAppsInfo> OfficeApps;
  std::optional<SecurityStatus> Security;
  std::vector<DetectedIssue> DetectedIssues;
};

OrderedJson ToJson(const DeviceStateDiagnosticsResponse& r);

// Fixed probe targets; injectable for tests.
struct ProbeTargets {
  std::string tcp_host = "8.8.8.8";
  std::string tcp_port = "53";
  std::string latency_url;  // HTTPS URL of the Microsoft 365 mail service
  std::string dns_name;     // a Microsoft domain
  // The proxy of the latency probe's HTTPS request (unset: direct).
  http::ProxySetting proxy{};
};
ProbeTargets DefaultProbeTargets();

// How long one macOS tool the checks ask (ioreg, networksetup, defaults,
// fdesetup, socketfilterfw, csrutil, spctl, system_profiler) may run.
inline constexpr std::chrono::seconds kToolTimeout{5};

struct DiagnosticsOptions {
  std::shared_ptr<platform::MetricsProvider> provider;  // required
  ProbeTargets targets = DefaultProbeTargets();
  // The macOS tools the checks ask (tests answer them in-process).
  platform::SystemToolsPtr tools = platform::DefaultSystemTools();
  // The limit of each of those tools' runs; a run past it counts as failed.
  std::chrono::nanoseconds tool_timeout = kToolTimeout;
};

Result<DeviceStateDiagnosticsResponse> GetDeviceStateDiagnostics(const std::vector<std::string>& checks,
                                                                 const DiagnosticsOptions& options);

// One tool run within `timeout`; trimmed stdout, or
// "<name> failed: <cause> (stderr: <trimmed stderr>)".
Result<std::string> runCommandWithTimeout(platform::SystemTools& tools, platform::Tool tool,
                                          const std::vector<std::string>& args,
                                          std::chrono::nanoseconds timeout = kToolTimeout);

}  // namespace ostra::diagnostics
