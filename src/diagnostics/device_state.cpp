// The device health check: identity, performance, network, Office and
// security sections, each with its detected issues.

#include "diagnostics/device_state.h"

#include <algorithm>
#include <set>

#include "common/process.h"
#include "common/text.h"
#include "diagnostics/device_state_internal.h"
#include "logger/logger.h"
#include "platform/host.h"
#include "platform/tools.h"

namespace ostra::diagnostics {

ProbeTargets DefaultProbeTargets() {
  ProbeTargets t;
  t.tcp_host = "8.8.8.8";
  t.tcp_port = "53";
  t.latency_url = "https://outlook.office365.com";
  t.dns_name = "microsoft.com";
  return t;
}

Result<std::string> runCommandWithTimeout(platform::SystemTools& tools, platform::Tool tool,
                                          const std::vector<std::string>& args, std::chrono::nanoseconds timeout) {
  platform::ToolLimits limits;
  limits.timeout = timeout;
  limits.max_output_bytes = kMaxChildOutput;
  ProcessResult r = tools.Run(tool, args, limits);
  if (!r.Success()) {
    return Failf("{} failed: {} (stderr: {})", platform::ToolName(tool), r.ErrorText(), ClipForLog(TrimSpace(r.err)));
  }
  return TrimSpace(r.out);
}

std::string getLocalDeviceID(platform::SystemTools& tools, std::chrono::nanoseconds tool_timeout) {
  auto out =
      runCommandWithTimeout(tools, platform::Tool::kIoreg, {"-rd1", "-c", "IOPlatformExpertDevice"}, tool_timeout);
  if (!out) {
    logger::Warn("Failed to get macOS device ID via ioreg: {}", out.error());
    return "unknown";
  }
  std::string id = ParseIOPlatformUUID(*out);
  if (id.empty()) {
    logger::Warn("IOPlatformUUID not found in ioreg output");
    return "unknown";
  }
  return id;
}

Result<DeviceInfo> getDeviceInfo(platform::MetricsProvider& provider, platform::SystemTools& tools,
                                 std::chrono::nanoseconds tool_timeout) {
  DeviceInfo d;
  auto host_name = platform::Hostname();
  d.DeviceName = host_name ? *host_name : "unknown";
  auto host = provider.Host();
  if (!host) return std::unexpected(host.error());
  d.OS = fmt::format("{} {}", host->Platform, host->PlatformVersion);
  d.DeviceID = getLocalDeviceID(tools, tool_timeout);
  d.UptimeHours = static_cast<int64_t>(host->UptimeSeconds / 3600);
  return d;
}

Result<std::vector<HeavyProcess>> getHeavyProcesses(platform::MetricsProvider& provider, size_t limit) {
  auto procs = provider.Processes();
  if (!procs) return std::unexpected(procs.error());
  std::vector<HeavyProcess> heavy;
  for (const auto& p : *procs) {
    if (!p.Name || !p.CPUPercent) continue;
    if (!(*p.CPUPercent > kHeavyProcessMinPercent)) continue;
    heavy.push_back(HeavyProcess{*p.Name, *p.CPUPercent});
  }
  std::sort(heavy.begin(), heavy.end(),
            [](const HeavyProcess& a, const HeavyProcess& b) { return a.CPUPercent > b.CPUPercent; });
  if (heavy.size() > limit) heavy.resize(limit);
  return heavy;
}

Result<PerformanceSection> getPerformanceInfo(platform::MetricsProvider& provider) {
  PerformanceSection s;
  auto cpu = provider.CPUPercent(std::chrono::duration_cast<std::chrono::milliseconds>(kCPUSampleInterval));
  if (!cpu) return FailWrap("failed to get CPU usage", cpu.error());
  s.Info.CPULoadPercent = cpu->empty() ? 0.0 : cpu->front();
  auto mem = provider.Memory();
  if (!mem) return FailWrap("failed to get memory info", mem.error());
  s.Info.MemoryUsedPercent = mem->UsedPercent;
  auto disk = provider.DiskUsage("/");
  if (!disk) return FailWrap("failed to get disk usage", disk.error());
  s.Info.DiskUsedPercent = disk->UsedPercent;
  auto heavy = getHeavyProcesses(provider, kHeavyProcessLimit);
  if (!heavy) {
    logger::Warn("Failed to get heavy processes: {}", heavy.error());
  } else {
    s.Info.RunningHeavyProcesses = std::move(*heavy);
  }
  s.Issues = PerformanceIssues(s.Info.CPULoadPercent, s.Info.MemoryUsedPercent, s.Info.DiskUsedPercent);
  return s;
}

std::pair<NetworkStatus, std::vector<DetectedIssue>> getNetworkStatus(const ProbeTargets& targets,
                                                                      platform::SystemTools& tools,
                                                                      std::chrono::nanoseconds tool_timeout) {
  NetworkStatus n;
  n.Connected = ProbeTCP(targets.tcp_host, targets.tcp_port,
                         std::chrono::duration_cast<std::chrono::milliseconds>(kTCPProbeTimeout));
  auto wifi = runCommandWithTimeout(tools, platform::Tool::kNetworksetup, {"-getairportnetwork", "en0"}, tool_timeout);
  if (wifi) n.WifiSSID = ParseWifiSSID(*wifi);
  n.LatencyMsToM365 = ProbeLatency(
      targets.latency_url, std::chrono::duration_cast<std::chrono::milliseconds>(kLatencyProbeTimeout), targets.proxy);
  n.DNSOk = ProbeDNS(targets.dns_name);
  auto issues = NetworkIssues(n);
  return {std::move(n), std::move(issues)};
}

std::pair<OfficeAppsInfo, std::vector<DetectedIssue>> getOfficeAppsInfo(platform::SystemTools& tools,
                                                                        std::chrono::nanoseconds tool_timeout) {
  OfficeAppsInfo o;
  auto version = runCommandWithTimeout(tools, platform::Tool::kDefaults,
                                       {"read", kWordInfoPlist, "CFBundleShortVersionString"}, tool_timeout);
  if (version && !version->empty()) {
    o.Installed = true;
    o.Version = *version;
    o.ActivationStatus = "unknown";
  }
  auto channel = runCommandWithTimeout(tools, platform::Tool::kDefaults,
                                       {"read", "com.microsoft.autoupdate2", "ChannelName"}, tool_timeout);
  if (channel && !channel->empty()) o.UpdateChannel = *channel;
  auto issues = OfficeIssues(o);
  return {std::move(o), std::move(issues)};
}

std::pair<SecurityStatus, std::vector<DetectedIssue>> getSecurityStatus(platform::SystemTools& tools,
                                                                        std::chrono::nanoseconds tool_timeout) {
  SecurityStatus s{"unknown", "unknown", "unknown"};
  s.BitLocker = FileVaultState(runCommandWithTimeout(tools, platform::Tool::kFdesetup, {"status"}, tool_timeout));
  s.Firewall =
      FirewallState(runCommandWithTimeout(tools, platform::Tool::kSocketfilterfw, {"--getglobalstate"}, tool_timeout));
  auto csrutil = runCommandWithTimeout(tools, platform::Tool::kCsrutil, {"status"}, tool_timeout);
  if (csrutil) {
    bool sip = SIPEnabled(*csrutil);
    bool gatekeeper =
        GatekeeperEnabled(runCommandWithTimeout(tools, platform::Tool::kSpctl, {"--status"}, tool_timeout));
    s.AVStatus = ProtectionStatus(sip, gatekeeper);
  }
  auto history =
      runCommandWithTimeout(tools, platform::Tool::kSystemProfiler, {"SPInstallHistoryDataType"}, tool_timeout);
  if (history) {
    std::string xprotect = ParseXProtectVersion(*history);
    if (!xprotect.empty()) logger::Info("XProtect version detected: {}", xprotect);
  }
  auto issues = SecurityIssues(s);
  return {std::move(s), std::move(issues)};
}

Result<DeviceStateDiagnosticsResponse> GetDeviceStateDiagnostics(const std::vector<std::string>& checks,
                                                                 const DiagnosticsOptions& options) {
  logger::Info("Starting device state diagnostics on local device, checks: {}", ListText(checks));
  if (!options.provider) return Fail("failed to get device info: no metrics provider");
  if (!options.tools) return Fail("failed to get device info: no system tools");
  platform::SystemTools& tools = *options.tools;
  DeviceStateDiagnosticsResponse resp;
  auto device = getDeviceInfo(*options.provider, tools, options.tool_timeout);
  if (!device) {
    logger::Error("Failed to get device info: {}", device.error());
    return FailWrap("failed to get device info", device.error());
  }
  resp.Device = std::move(*device);

  std::set<std::string> wanted;
  for (const auto& c : checks) wanted.insert(ToLower(c));
  auto runs = [&](const char* name) { return checks.empty() || wanted.count(name) > 0; };
  auto append = [&](std::vector<DetectedIssue>& issues) {
    for (auto& i : issues) resp.DetectedIssues.push_back(std::move(i));
  };

  if (runs("performance")) {
    auto perf = getPerformanceInfo(*options.provider);
    if (!perf) {
      logger::Warn("Failed to get performance info: {}", perf.error());
    } else {
      resp.Performance = std::move(perf->Info);
      append(perf->Issues);
    }
  }
  if (runs("network")) {
    auto [status, issues] = getNetworkStatus(options.targets, tools, options.tool_timeout);
    resp.Network = std::move(status);
    append(issues);
  }
  if (runs("office_apps")) {
    auto [office, issues] = getOfficeAppsInfo(tools, options.tool_timeout);
    resp.OfficeApps = std::move(office);
    append(issues);
  }
  if (runs("security")) {
    auto [security, issues] = getSecurityStatus(tools, options.tool_timeout);
    resp.Security = std::move(security);
    append(issues);
  }
  logger::Info("Device state diagnostics completed with {} detected issues", resp.DetectedIssues.size());
  return resp;
}

OrderedJson ToJson(const DeviceStateDiagnosticsResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["device"] = OrderedJson{{"deviceId", r.Device.DeviceID},
                            {"deviceName", r.Device.DeviceName},
                            {"os", r.Device.OS},
                            {"uptimeHours", r.Device.UptimeHours}};
  if (r.Performance) {
    OrderedJson heavy = OrderedJson::array();
    for (const auto& p : r.Performance->RunningHeavyProcesses) {
      heavy.push_back(OrderedJson{{"name", p.Name}, {"cpuPercent", p.CPUPercent}});
    }
    OrderedJson perf = OrderedJson::object();
    perf["cpuLoadPercent"] = r.Performance->CPULoadPercent;
    perf["memoryUsedPercent"] = r.Performance->MemoryUsedPercent;
    perf["diskUsedPercent"] = r.Performance->DiskUsedPercent;
    perf["runningHeavyProcesses"] = std::move(heavy);
    j["performance"] = std::move(perf);
  }
  if (r.Network) {
    OrderedJson n = OrderedJson::object();
    n["connected"] = r.Network->Connected;
    if (!r.Network->WifiSSID.empty()) n["wifiSsid"] = r.Network->WifiSSID;
    n["latencyMsToM365"] = r.Network->LatencyMsToM365;
    n["dnsOk"] = r.Network->DNSOk;
    j["network"] = std::move(n);
  }
  if (r.OfficeApps) {
    OrderedJson o = OrderedJson::object();
    o["installed"] = r.OfficeApps->Installed;
    if (!r.OfficeApps->Version.empty()) o["version"] = r.OfficeApps->Version;
    if (!r.OfficeApps->UpdateChannel.empty()) o["updateChannel"] = r.OfficeApps->UpdateChannel;
    if (!r.OfficeApps->ActivationStatus.empty()) o["activationStatus"] = r.OfficeApps->ActivationStatus;
    j["office_apps"] = std::move(o);
  }
  if (r.Security) {
    OrderedJson s = OrderedJson::object();
    s["avStatus"] = r.Security->AVStatus;
    s["bitlocker"] = r.Security->BitLocker;
    s["firewall"] = r.Security->Firewall;
    j["security"] = std::move(s);
  }
  OrderedJson issues = OrderedJson::array();
  for (const auto& i : r.DetectedIssues) {
    OrderedJson o = OrderedJson::object();
    o["type"] = i.Type;
    o["severity"] = i.Severity;
    if (!i.Details.empty()) o["details"] = i.Details;
    issues.push_back(std::move(o));
  }
  j["detectedIssues"] = std::move(issues);
  return j;
}

}  // namespace ostra::diagnostics
