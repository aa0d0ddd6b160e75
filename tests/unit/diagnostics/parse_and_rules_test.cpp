// Parsers of tool output (on fixture texts) and the issue rules (as tables).

#include <gtest/gtest.h>

#include "common/json.h"
#include "diagnostics/device_state_internal.h"
#include "test_support.h"

namespace ostra::diagnostics {
namespace {

using diagtest::Fixture;

// Checks the pure functions of the diagnostics, which need no processes or sockets. Parsers turn
// tool text into a value or a state, rules turn section values into issues, and ToJson writes the
// result. The rule tests compare the issues as JSON text, so type, severity, details and order are
// all checked at once. Table values sit on and just beside the limits, because that is where a
// changed comparison would show.
TEST(ToolParsers, IOPlatformUUID) {
  EXPECT_EQ(ParseIOPlatformUUID(Fixture("ioreg_platform_expert.txt")), "0A1B2C3D-4E5F-6789-ABCD-EF0123456789");
  // A key that merely contains the name with an empty value does not count.
  EXPECT_EQ(ParseIOPlatformUUID(Fixture("ioreg_no_uuid.txt")), "");
  EXPECT_EQ(ParseIOPlatformUUID(""), "");
  // The first line names the key but has no equals sign, so it is skipped and the search goes on
  // to the next line.
  EXPECT_EQ(ParseIOPlatformUUID("\"IOPlatformUUID\" no equals sign\n\"IOPlatformUUID\" = \"abc-def\""), "abc-def");
  // Split at the first "=" only; quotes trimmed from both ends, case kept.
  EXPECT_EQ(ParseIOPlatformUUID("  \"IOPlatformUUID\" =  \"\"Ab=Cd\"\"  "), "Ab=Cd");
}

// Not being on a network, having a blank name and getting no output all give the empty string, so
// callers have a single case to handle.
TEST(ToolParsers, WifiSSID) {
  EXPECT_EQ(ParseWifiSSID(Fixture("networksetup_associated.txt")), "Office Wi-Fi: 5GHz");
  EXPECT_EQ(ParseWifiSSID(Fixture("networksetup_not_associated.txt")), "");
  EXPECT_EQ(ParseWifiSSID(Fixture("networksetup_not_associated_colon.txt")), "");
  EXPECT_EQ(ParseWifiSSID("Current Wi-Fi Network:   "), "");
  EXPECT_EQ(ParseWifiSSID(""), "");
}

// Every text goes through both parsers. Output that belongs to the other tool must give "unknown"
// and never a false "enabled" or "disabled".
TEST(ToolParsers, FileVaultFirewallProtection) {
  // The two parsers treat a failed command differently: FileVault becomes "not_available", while
  // the firewall stays "unknown".
  const Result<std::string> failed = Fail("fdesetup failed: exit status 1 (stderr: )");
  struct {
    Result<std::string> out;
    const char* filevault;
    const char* firewall;
  } cases[] = {
      {Fixture("fdesetup_on.txt"), "enabled", "unknown"},
      {Fixture("fdesetup_off.txt"), "disabled", "unknown"},
      {Fixture("fdesetup_in_progress.txt"), "unknown", "unknown"},
      {Fixture("socketfilterfw_enabled.txt"), "unknown", "enabled"},
      {Fixture("socketfilterfw_disabled.txt"), "unknown", "disabled"},
      {Fixture("socketfilterfw_block_all.txt"), "unknown", "unknown"},
      {failed, "not_available", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out ? *c.out : c.out.error().message);
    EXPECT_EQ(FileVaultState(c.out), c.filevault);
    EXPECT_EQ(FirewallState(c.out), c.firewall);
  }

  EXPECT_TRUE(SIPEnabled(Fixture("csrutil_enabled.txt")));
  EXPECT_FALSE(SIPEnabled(Fixture("csrutil_disabled.txt")));
  EXPECT_TRUE(GatekeeperEnabled(Fixture("spctl_enabled.txt")));
  EXPECT_FALSE(GatekeeperEnabled(Fixture("spctl_disabled.txt")));
  // A failed spctl counts as Gatekeeper being off, the same as an explicit answer that it is
  // disabled.
  EXPECT_FALSE(GatekeeperEnabled(Result<std::string>(Fail("spctl failed"))));
  // Both protections on is healthy, exactly one is degraded whichever it is, and none is disabled.
  EXPECT_EQ(ProtectionStatus(true, true), "healthy");
  EXPECT_EQ(ProtectionStatus(true, false), "degraded");
  EXPECT_EQ(ProtectionStatus(false, true), "degraded");
  EXPECT_EQ(ProtectionStatus(false, false), "disabled");
}

TEST(ToolParsers, XProtectVersion) {
  EXPECT_EQ(ParseXProtectVersion(Fixture("system_profiler_install_history.txt")), "2192");
  // "Version:" more than four lines below the first XProtect line is not taken.
  EXPECT_EQ(ParseXProtectVersion(Fixture("system_profiler_no_xprotect_version.txt")), "");
  // A version line counts only after an XProtect line has been seen.
  EXPECT_EQ(ParseXProtectVersion("Version: 1\nnothing else"), "");
  // The version may also stand on the XProtect line itself, and the space after it is trimmed.
  EXPECT_EQ(ParseXProtectVersion("XProtect Version: 5.2 \n"), "5.2");
}

// Wraps the issues in an otherwise empty response so that they pass through the real ToJson. That
// way the omission of empty details is tested too.
std::string IssuesJson(const std::vector<DetectedIssue>& issues) {
  DeviceStateDiagnosticsResponse r;
  r.DetectedIssues = issues;
  return WriteJson(ToJson(r)["detectedIssues"]);
}

// The limits are exclusive: 80 for CPU, 85 for memory and 90 for disk raise nothing. Severity
// follows the value and not the printed text, so CPU at 90.0 and 90.05 both print "90.0%" but are
// medium and high. Disk at 95.4 is still medium and prints 95, while 95.6 is high and prints 96.
// Memory at 93.25 prints 93.2, because an exact tie goes to the even digit.
TEST(IssueRules, PerformanceThresholds) {
  struct {
    double cpu, mem, disk;
    const char* json;
  } cases[] = {
      {80.0, 85.0, 90.0, "[]"},
      {90.0, 50, 50, R"([{"type":"high_cpu_usage","severity":"medium","details":"CPU usage at 90.0%"}])"},
      {90.05, 50, 50, R"([{"type":"high_cpu_usage","severity":"high","details":"CPU usage at 90.0%"}])"},
      {80.01, 50, 50, R"([{"type":"high_cpu_usage","severity":"medium","details":"CPU usage at 80.0%"}])"},
      {99.96, 50, 50, R"([{"type":"high_cpu_usage","severity":"high","details":"CPU usage at 100.0%"}])"},
      {10, 87.5, 50, R"([{"type":"high_memory_usage","severity":"medium"}])"},
      {10, 90.0, 50, R"([{"type":"high_memory_usage","severity":"medium"}])"},
      {10, 93.25, 50, R"([{"type":"high_memory_usage","severity":"high","details":"Memory usage at 93.2%"}])"},
      {10, 50, 95.4, R"([{"type":"low_disk_space","severity":"medium","details":"Root volume 95% full"}])"},
      {10, 50, 95.0, R"([{"type":"low_disk_space","severity":"medium","details":"Root volume 95% full"}])"},
      {10, 50, 95.6, R"([{"type":"low_disk_space","severity":"high","details":"Root volume 96% full"}])"},
      {10, 50, 90.2, R"([{"type":"low_disk_space","severity":"medium","details":"Root volume 90% full"}])"},
      {95, 95, 99,
       R"([{"type":"high_cpu_usage","severity":"high","details":"CPU usage at 95.0%"},)"
       R"({"type":"high_memory_usage","severity":"high","details":"Memory usage at 95.0%"},)"
       R"({"type":"low_disk_space","severity":"high","details":"Root volume 99% full"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cpu << " " << c.mem << " " << c.disk);
    EXPECT_EQ(IssuesJson(PerformanceIssues(c.cpu, c.mem, c.disk)), c.json);
  }
}

// Latency is an issue from 201 ms on, and -1 means unmeasured, so it raises nothing. DNS comes
// before latency. A lost connection suppresses both, as the last row shows with 900 ms and failed
// DNS.
TEST(IssueRules, Network) {
  struct {
    NetworkStatus s;
    const char* json;
  } cases[] = {
      {{true, "", 200, true}, "[]"},
      {{true, "", 201, true},
       R"([{"type":"high_latency","severity":"medium","details":"High latency to M365: 201ms"}])"},
      {{true, "", -1, true}, "[]"},
      {{true, "", 5, false}, R"([{"type":"dns_failure","severity":"high","details":"DNS resolution failed"}])"},
      {{true, "", 900, false},
       R"([{"type":"dns_failure","severity":"high","details":"DNS resolution failed"},)"
       R"({"type":"high_latency","severity":"medium","details":"High latency to M365: 900ms"}])"},
      {{false, "", 900, false},
       R"([{"type":"network_disconnected","severity":"high","details":"No active network connection"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.s.Connected << " " << c.s.LatencyMsToM365 << " " << c.s.DNSOk);
    EXPECT_EQ(IssuesJson(NetworkIssues(c.s)), c.json);
  }
}

TEST(IssueRules, OfficeAndSecurity) {
  // A default-constructed value means not installed, so a section that was never filled in reports
  // Office as missing.
  EXPECT_EQ(IssuesJson(OfficeIssues(OfficeAppsInfo{})),
            R"([{"type":"office_not_installed","severity":"medium","details":"Microsoft Office is not installed"}])");
  EXPECT_EQ(IssuesJson(OfficeIssues(OfficeAppsInfo{true, "16.83", "", "unknown"})), "[]");

  // Only definite states raise issues, so "unknown" and "not_available" stay silent. The type
  // bitlocker_disabled is used for FileVault, which only the details text names.
  struct {
    SecurityStatus s;
    const char* json;
  } cases[] = {
      {{"healthy", "enabled", "enabled"}, "[]"},
      {{"unknown", "unknown", "unknown"}, "[]"},
      {{"unknown", "not_available", "unknown"}, "[]"},
      {{"degraded", "enabled", "enabled"},
       R"([{"type":"antivirus_degraded","severity":"medium","details":"SIP or Gatekeeper is disabled; macOS built-in protection is partially active"}])"},
      {{"disabled", "disabled", "disabled"},
       R"([{"type":"antivirus_disabled","severity":"high","details":"System Integrity Protection and Gatekeeper are both disabled"},)"
       R"({"type":"bitlocker_disabled","severity":"medium","details":"FileVault encryption is not enabled"},)"
       R"({"type":"firewall_disabled","severity":"high","details":"macOS Application Firewall is disabled"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s.AVStatus + " " + c.s.BitLocker + " " + c.s.Firewall);
    EXPECT_EQ(IssuesJson(SecurityIssues(c.s)), c.json);
  }
}

TEST(DeviceStateJson, KeysOrderAndOmissions) {
  DeviceStateDiagnosticsResponse r;
  r.Device = {"UUID-1", "mac<1>", "darwin 14.4.1", 2};
  EXPECT_EQ(WriteJson(ToJson(r)),
            R"({"device":{"deviceId":"UUID-1","deviceName":"mac\u003c1\u003e","os":"darwin 14.4.1","uptimeHours":2},)"
            R"("detectedIssues":[]})");

  r.Performance = PerformanceInfo{12.5, 40, 60.25, {{"kernel_task", 30.5}}};
  // The empty network name is omitted, but -1 and false are written, since they carry meaning.
  r.Network = NetworkStatus{true, "", -1, false};
  // With every text empty, the Office section shrinks to its installed flag.
  r.OfficeApps = OfficeAppsInfo{false, "", "", ""};
  r.Security = SecurityStatus{"healthy", "enabled", "unknown"};
  // Empty details are left out in the same way, so the issue has only a type and a severity.
  r.DetectedIssues = {{"high_memory_usage", "medium", ""}};
  EXPECT_EQ(WriteJson(ToJson(r)),
            R"({"device":{"deviceId":"UUID-1","deviceName":"mac\u003c1\u003e","os":"darwin 14.4.1","uptimeHours":2},)"
            R"("performance":{"cpuLoadPercent":12.5,"memoryUsedPercent":40,"diskUsedPercent":60.25,)"
            R"("runningHeavyProcesses":[{"name":"kernel_task","cpuPercent":30.5}]},)"
            R"("network":{"connected":true,"latencyMsToM365":-1,"dnsOk":false},)"
            R"("office_apps":{"installed":false},)"
            R"("security":{"avStatus":"healthy","bitlocker":"enabled","firewall":"unknown"},)"
            R"("detectedIssues":[{"type":"high_memory_usage","severity":"medium"}]})");

  // An emptied process list is still written as [], unlike an empty string, which loses its key.
  r.Performance->RunningHeavyProcesses.clear();
  r.Network->WifiSSID = "Home";
  r.OfficeApps = OfficeAppsInfo{true, "16.83", "Current", "unknown"};
  auto j = ToJson(r);
  EXPECT_EQ(WriteJson(j["performance"]["runningHeavyProcesses"]), "[]");
  EXPECT_EQ(WriteJson(j["network"]), R"({"connected":true,"wifiSsid":"Home","latencyMsToM365":-1,"dnsOk":false})");
  EXPECT_EQ(WriteJson(j["office_apps"]),
            R"({"installed":true,"version":"16.83","updateChannel":"Current","activationStatus":"unknown"})");
}

}  // namespace
}  // namespace ostra::diagnostics
