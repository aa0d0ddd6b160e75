// Collection with the macOS tools answered in-process, real loopback sockets
// and an HTTP server on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "common/json.h"
#include "diagnostics/device_state_internal.h"
#include "support/loopback_http.h"
#include "test_support.h"

namespace ostra::diagnostics {
namespace {

using diagtest::FakeProvider;
using diagtest::FakeTools;
using diagtest::Fixture;
using diagtest::ProbeReply;
using testing_support::ClosedLoopbackPort;
using testing_support::LoopbackHttpServer;
using testing_support::LoopbackListener;

using platform::Tool;

TEST(RunCommandWithTimeout, OutputAndFailures) {
  FakeTools tools;
  tools.Answer("sw_vers", "-productVersion", "  14.4.1 \n");
  tools.Answer("fdesetup", "status", "partial out", 3, "  boom: not permitted \n");
  tools.Answer("spctl", "*", "\xff\xfe garbage \x01\n");

  auto ok = runCommandWithTimeout(tools.sys(), Tool::kSwVers, {"-productVersion"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(*ok, "14.4.1");

  auto failed = runCommandWithTimeout(tools.sys(), Tool::kFdesetup, {"status"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "fdesetup failed: exit status 3 (stderr: boom: not permitted)");

  // No answer for these arguments: the fake exits 1 with a message on stderr.
  auto unanswered = runCommandWithTimeout(tools.sys(), Tool::kSwVers, {"-buildVersion"});
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_EQ(unanswered.error().message,
            "sw_vers failed: exit status 1 (stderr: sw_vers: no canned answer for -buildVersion)");

  tools.sys().Missing("csrutil");
  auto missing = runCommandWithTimeout(tools.sys(), Tool::kCsrutil, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("csrutil failed: ")) << missing.error().message;
  EXPECT_TRUE(missing.error().message.ends_with(" (stderr: )")) << missing.error().message;

  auto garbage = runCommandWithTimeout(tools.sys(), Tool::kSpctl, {"--status"});
  ASSERT_TRUE(garbage.has_value());
  EXPECT_EQ(*garbage, "\xff\xfe garbage \x01");
  EXPECT_FALSE(GatekeeperEnabled(garbage));

  // Every run: the 5-second limit and the child-output cap.
  for (const auto& c : tools.sys().Calls()) {
    EXPECT_EQ(c.limits.timeout, std::chrono::nanoseconds(kToolTimeout)) << c.tool;
    EXPECT_EQ(c.limits.max_output_bytes, kMaxChildOutput) << c.tool;
  }
}

TEST(DeviceID, FromIoregAndFallbacks) {
  FakeTools tools;
  tools.Answer("ioreg", "-rd1 -c IOPlatformExpertDevice", Fixture("ioreg_platform_expert.txt"));
  EXPECT_EQ(getLocalDeviceID(tools.sys()), "0A1B2C3D-4E5F-6789-ABCD-EF0123456789");

  tools.Answer("ioreg", "-rd1 -c IOPlatformExpertDevice", Fixture("ioreg_no_uuid.txt"));
  EXPECT_EQ(getLocalDeviceID(tools.sys()), "unknown");

  tools.Answer("ioreg", "-rd1 -c IOPlatformExpertDevice", Fixture("ioreg_platform_expert.txt"), 2);
  EXPECT_EQ(getLocalDeviceID(tools.sys()), "unknown");
}

TEST(DeviceID, MissingIoregGivesUnknown) {
  FakeTools tools;
  tools.HideTools();
  EXPECT_EQ(getLocalDeviceID(tools.sys()), "unknown");
}

TEST(DeviceInfo, HostFiguresAndProviderFailure) {
  FakeTools tools;
  tools.Answer("ioreg", "*", Fixture("ioreg_platform_expert.txt"));
  FakeProvider p;
  p.host->UptimeSeconds = 3 * 3600 + 3599;
  auto d = getDeviceInfo(p, tools.sys());
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->OS, "darwin 14.4.1");
  EXPECT_EQ(d->UptimeHours, 3);
  EXPECT_EQ(d->DeviceID, "0A1B2C3D-4E5F-6789-ABCD-EF0123456789");
  EXPECT_FALSE(d->DeviceName.empty());

  p.host = Fail("sysctl kern.boottime: operation not permitted");
  auto bad = getDeviceInfo(p, tools.sys());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "sysctl kern.boottime: operation not permitted");
}

// Either value may be nullopt, which models a process whose name or CPU share could not be read.
platform::ProcessSample Proc(std::optional<std::string> name, std::optional<double> cpu) {
  return platform::ProcessSample{std::move(name), cpu};
}

// The list is filtered, sorted by falling CPU share and then cut to the limit. The nameless
// process at 99.0 would come second if it were not dropped, and 250.0 shows that shares above 100
// are kept as they are.
TEST(HeavyProcesses, FilterSortAndLimit) {
  FakeProvider p;
  p.processes = std::vector<platform::ProcessSample>{
      Proc("idle", 0.5), Proc("edge", 1.0), Proc("a", 3.0),  Proc(std::nullopt, 99.0), Proc("noinfo", std::nullopt),
      Proc("b", 250.0),  Proc("c", 1.01),   Proc("d", 40.0), Proc("e", 7.5),           Proc("f", 2.0),
  };
  // Six named processes exceed 1.0, so the limit of five removes the smallest of them, "c" at
  // 1.01.
  auto heavy = getHeavyProcesses(p, 5);
  ASSERT_TRUE(heavy.has_value());
  std::vector<std::pair<std::string, double>> got;
  for (const auto& h : *heavy) got.emplace_back(h.Name, h.CPUPercent);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{
                     {"b", 250.0}, {"d", 40.0}, {"e", 7.5}, {"a", 3.0}, {"f", 2.0}}));

  auto two = getHeavyProcesses(p, 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);

  // With nothing else competing for a place, "edge" shows that exactly 1.0 is not heavy. No match
  // is an empty list, not an error.
  p.processes = std::vector<platform::ProcessSample>{Proc("quiet", 0.2), Proc("edge", 1.0)};
  auto none = getHeavyProcesses(p, 5);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // A listing failure is an error at this level, and getPerformanceInfo is the one that tolerates
  // it.
  p.processes = Fail("proc_listpids: operation not permitted");
  auto failed = getHeavyProcesses(p, 5);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "proc_listpids: operation not permitted");
}

TEST(Performance, FiguresIssuesAndFailures) {
  FakeProvider p;
  // The expected load is 90.05, so the first element is used and not the average of the two, which
  // would be 46.525.
  p.cpu = std::vector<double>{90.05, 3.0};
  // 1000 in total with 125 available leaves 875 used, hence 87.5 %.
  p.memory = platform::ComputeVirtualMemory(1000, 125);  // 87.5 %
  // The ready-made percentage 95.4 is what gets reported. Recomputing it from 95 used out of 100
  // would give 95.0.
  p.disks["/"] = platform::DiskUsageStat{100, 5, 95, 95.4};
  p.processes = std::vector<platform::ProcessSample>{Proc("quiet", 0.9)};
  auto s = getPerformanceInfo(p);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  // The fake records how it was asked: a one-second CPU sample, and a single disk query for the
  // root volume.
  EXPECT_EQ(p.CpuInterval(), std::chrono::milliseconds(1000));
  EXPECT_EQ(p.DiskCalls(), std::vector<std::string>{"/"});
  EXPECT_DOUBLE_EQ(s->Info.CPULoadPercent, 90.05);
  EXPECT_DOUBLE_EQ(s->Info.MemoryUsedPercent, 87.5);
  EXPECT_DOUBLE_EQ(s->Info.DiskUsedPercent, 95.4);
  EXPECT_TRUE(s->Info.RunningHeavyProcesses.empty());
  ASSERT_EQ(s->Issues.size(), 3u);
  // Issues come in the order CPU, memory, disk. A load of 90.05 is just above the 90 that is still
  // medium.
  EXPECT_EQ(s->Issues[0].Severity, "high");
  // Memory at 87.5 % is reported without details, because that text comes only with high severity.
  EXPECT_EQ(s->Issues[1].Details, "");
  EXPECT_EQ(s->Issues[2].Details, "Root volume 95% full");

  p.cpu = std::vector<double>{};         // no value: 0
  p.processes = Fail("listing failed");  // heavy processes failing does not fail the section
  auto empty_cpu = getPerformanceInfo(p);
  ASSERT_TRUE(empty_cpu.has_value());
  EXPECT_EQ(empty_cpu->Info.CPULoadPercent, 0.0);
  EXPECT_TRUE(empty_cpu->Info.RunningHeavyProcesses.empty());

  // Each row breaks one required source. Unlike the process list, any of these three fails the
  // whole section, and the prefix tells which step it was.
  struct {
    const char* what;
    std::function<void(FakeProvider&)> breakit;
    const char* error;
  } failures[] = {
      {"cpu", [](FakeProvider& f) { f.cpu = Fail("counters unavailable"); },
       "failed to get CPU usage: counters unavailable"},
      {"memory", [](FakeProvider& f) { f.memory = Fail("no meminfo"); }, "failed to get memory info: no meminfo"},
      {"disk", [](FakeProvider& f) { f.disks.clear(); }, "failed to get disk usage: no such file or directory"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    // A new provider for each row keeps one row's failure from hiding the next.
    FakeProvider f;
    c.breakit(f);
    auto r = getPerformanceInfo(f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
}

// Probes report failure through their return value, false or -1, and never through an error
// object.
TEST(NetworkProbes, TcpLatencyAndDnsOnLoopback) {
  LoopbackListener listener;
  EXPECT_TRUE(ProbeTCP("127.0.0.1", std::to_string(listener.port()), std::chrono::milliseconds(3000)));
  // Nothing listens on this port, so the connection is refused at once instead of waiting for the
  // three seconds to run out.
  EXPECT_FALSE(ProbeTCP("127.0.0.1", std::to_string(ClosedLoopbackPort()), std::chrono::milliseconds(3000)));
  // The top-level domain .invalid is reserved and never resolves, which gives a name failure
  // without depending on the network.
  EXPECT_FALSE(ProbeTCP("name.invalid", "53", std::chrono::milliseconds(3000)));

  LoopbackHttpServer http(ProbeReply);
  int64_t ms = ProbeLatency(http.Url("/redirect"), std::chrono::milliseconds(5000));
  EXPECT_GE(ms, 0);
  // The redirect is followed, and the second hop is a HEAD request too; a 404 still counts.
  EXPECT_EQ(http.RequestLines(), (std::vector<std::string>{"HEAD /redirect HTTP/1.1", "HEAD /final HTTP/1.1"}));

  // -1 is the mark for "no measurement". It must stay apart from 0, which is a valid latency on
  // loopback.
  EXPECT_EQ(
      ProbeLatency("http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/", std::chrono::milliseconds(5000)),
      -1);
  // A URL that is not HTTP must give -1 even though the file exists on most systems, so the probe
  // cannot be used to open local files.
  EXPECT_EQ(ProbeLatency("file:///etc/passwd", std::chrono::milliseconds(5000)), -1);
  EXPECT_EQ(ProbeLatency("not a url", std::chrono::milliseconds(5000)), -1);

  EXPECT_TRUE(ProbeDNS("localhost"));
  EXPECT_FALSE(ProbeDNS("ostra-diagnostics.invalid"));
}

TEST(NetworkSection, ConnectedAndDisconnected) {
  FakeTools tools;
  tools.Answer("networksetup", "-getairportnetwork en0", Fixture("networksetup_associated.txt"));
  LoopbackListener listener;
  LoopbackHttpServer http(ProbeReply);
  ProbeTargets t{"127.0.0.1", std::to_string(listener.port()), http.Url("/"), "localhost"};
  auto [up, up_issues] = getNetworkStatus(t, tools.sys());
  EXPECT_TRUE(up.Connected);
  EXPECT_EQ(up.WifiSSID, "Office Wi-Fi: 5GHz");
  EXPECT_GE(up.LatencyMsToM365, 0);
  EXPECT_TRUE(up.DNSOk);
  EXPECT_TRUE(up_issues.empty());

  // Connected but the name does not resolve and the HEAD request fails.
  tools.Answer("networksetup", "-getairportnetwork en0", Fixture("networksetup_not_associated.txt"));
  ProbeTargets partly{"127.0.0.1", std::to_string(listener.port()),
                      "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/", "ostra-probe.invalid"};
  auto [dns, dns_issues] = getNetworkStatus(partly, tools.sys());
  EXPECT_TRUE(dns.Connected);
  EXPECT_EQ(dns.WifiSSID, "");
  EXPECT_EQ(dns.LatencyMsToM365, -1);
  EXPECT_FALSE(dns.DNSOk);
  ASSERT_EQ(dns_issues.size(), 1u);
  EXPECT_EQ(dns_issues[0].Type, "dns_failure");

  // en0 is Ethernet: the error text, colon and all, is no network name.
  tools.Answer("networksetup", "-getairportnetwork en0", Fixture("networksetup_not_wifi.txt"));
  auto [wired, wired_issues] = getNetworkStatus(partly, tools.sys());
  EXPECT_TRUE(wired.Connected);
  EXPECT_EQ(wired.WifiSSID, "");

  // Nothing reachable: only the disconnection is reported; networksetup failing leaves no SSID.
  tools.Answer("networksetup", "-getairportnetwork en0", "Current Wi-Fi Network: X", 1);
  ProbeTargets down{"127.0.0.1", std::to_string(ClosedLoopbackPort()), partly.latency_url, "ostra-probe.invalid"};
  auto [off, off_issues] = getNetworkStatus(down, tools.sys());
  EXPECT_FALSE(off.Connected);
  EXPECT_EQ(off.WifiSSID, "");
  ASSERT_EQ(off_issues.size(), 1u);
  EXPECT_EQ(off_issues[0].Type, "network_disconnected");
}

TEST(SecuritySection, ToolAnswers) {
  struct {
    const char* name;
    std::string fdesetup, firewall, csrutil, spctl;
    int csrutil_exit, spctl_exit;
    const char* av;
    const char* bitlocker;
    const char* fw;
    bool spctl_called;
    std::vector<std::string> issues;
  } cases[] = {
      {"all healthy",
       Fixture("fdesetup_on.txt"),
       Fixture("socketfilterfw_enabled.txt"),
       Fixture("csrutil_enabled.txt"),
       Fixture("spctl_enabled.txt"),
       0,
       0,
       "healthy",
       "enabled",
       "enabled",
       true,
       {}},
      {"all off",
       Fixture("fdesetup_off.txt"),
       Fixture("socketfilterfw_disabled.txt"),
       Fixture("csrutil_disabled.txt"),
       Fixture("spctl_disabled.txt"),
       0,
       0,
       "disabled",
       "disabled",
       "disabled",
       true,
       {"antivirus_disabled", "bitlocker_disabled", "firewall_disabled"}},
      {"spctl failing counts as off; blocking all is on",
       Fixture("fdesetup_in_progress.txt"),
       Fixture("socketfilterfw_block_all.txt"),
       Fixture("csrutil_enabled.txt"),
       Fixture("spctl_enabled.txt"),
       0,
       1,
       "degraded",
       "unknown",
       "enabled",
       true,
       {"antivirus_degraded"}},
      {"custom SIP configuration is not on",
       Fixture("fdesetup_on.txt"),
       Fixture("socketfilterfw_enabled.txt"),
       Fixture("csrutil_custom.txt"),
       Fixture("spctl_enabled.txt"),
       0,
       0,
       "degraded",
       "enabled",
       "enabled",
       true,
       {"antivirus_degraded"}},
      {"custom SIP configuration and Gatekeeper off",
       Fixture("fdesetup_on.txt"),
       Fixture("socketfilterfw_disabled.txt"),
       Fixture("csrutil_custom.txt"),
       Fixture("spctl_disabled.txt"),
       0,
       0,
       "disabled",
       "enabled",
       "disabled",
       true,
       {"antivirus_disabled", "firewall_disabled"}},
      {"csrutil failing: spctl not run",
       Fixture("fdesetup_on.txt"),
       Fixture("socketfilterfw_enabled.txt"),
       Fixture("csrutil_disabled.txt"),
       Fixture("spctl_disabled.txt"),
       1,
       0,
       "unknown",
       "enabled",
       "enabled",
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.Answer("fdesetup", "status", c.fdesetup);
    tools.Answer("socketfilterfw", "--getglobalstate", c.firewall);
    tools.Answer("csrutil", "status", c.csrutil, c.csrutil_exit);
    tools.Answer("spctl", "--status", c.spctl, c.spctl_exit);
    tools.Answer("system_profiler", "SPInstallHistoryDataType", Fixture("system_profiler_install_history.txt"));
    auto [s, issues] = getSecurityStatus(tools.sys());
    EXPECT_EQ(s.AVStatus, c.av);
    EXPECT_EQ(s.BitLocker, c.bitlocker);
    EXPECT_EQ(s.Firewall, c.fw);
    std::vector<std::string> types;
    for (const auto& i : issues) types.push_back(i.Type);
    EXPECT_EQ(types, c.issues);
    auto called = tools.CalledTools();
    EXPECT_EQ(std::count(called.begin(), called.end(), "spctl"), c.spctl_called ? 1 : 0);
    EXPECT_EQ(std::count(called.begin(), called.end(), "system_profiler"), 1);
  }
}

TEST(SecuritySection, MissingToolsDegrade) {
  FakeTools tools;
  tools.HideTools();
  auto [s, issues] = getSecurityStatus(tools.sys());
  EXPECT_EQ(s.AVStatus, "unknown");
  EXPECT_EQ(s.BitLocker, "not_available");
  EXPECT_EQ(s.Firewall, "unknown");
  EXPECT_TRUE(issues.empty());
}

// A tool that hangs is killed at the 5-second limit and its section falls
// back as for any failure.
TEST(SecuritySection, HangingToolIsCutAtTheLimit) {
  FakeTools tools;
  tools.Answer("fdesetup", "status", "FileVault is On.", 0, "", std::chrono::seconds(30));
  tools.Answer("socketfilterfw", "*", Fixture("socketfilterfw_enabled.txt"));
  tools.Answer("csrutil", "*", "", 1);
  tools.Answer("system_profiler", "*", "", 1);
  const auto start = tools.sys().clock().Now();
  auto [s, issues] = getSecurityStatus(tools.sys());
  EXPECT_EQ(s.BitLocker, "not_available");
  EXPECT_EQ(s.Firewall, "enabled");
  // The hung run took exactly its limit, not the tool's 30 seconds.
  EXPECT_EQ(tools.sys().clock().Now() - start, std::chrono::seconds(5));
}

class GetDiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.Answer("ioreg", "-rd1 -c IOPlatformExpertDevice", Fixture("ioreg_platform_expert.txt"));
    tools_.Answer("networksetup", "-getairportnetwork en0", Fixture("networksetup_not_associated.txt"));
    tools_.Answer("fdesetup", "status", Fixture("fdesetup_off.txt"));
    tools_.Answer("socketfilterfw", "--getglobalstate", Fixture("socketfilterfw_enabled.txt"));
    tools_.Answer("csrutil", "status", Fixture("csrutil_enabled.txt"));
    tools_.Answer("spctl", "--status", Fixture("spctl_disabled.txt"));
    tools_.Answer("system_profiler", "SPInstallHistoryDataType", Fixture("system_profiler_install_history.txt"));
    provider_->cpu = std::vector<double>{42.0};
    provider_->memory = platform::ComputeVirtualMemory(1000, 100);  // 90 %
    provider_->processes = std::vector<platform::ProcessSample>{Proc("WindowServer", 12.5), Proc("idle", 0.1)};
    opts_.provider = provider_;
    const std::string closed = std::to_string(ClosedLoopbackPort());
    opts_.targets = ProbeTargets{"127.0.0.1", closed, "http://127.0.0.1:" + closed + "/", "ostra-probe.invalid"};
    opts_.tools = tools_.ptr();
  }
  std::vector<std::string> Keys(const OrderedJson& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
  }

  FakeTools tools_;
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  DiagnosticsOptions opts_;
};

// Section names are matched without regard to case, and an unknown name next to a valid one is
// ignored instead of failing the call.
TEST_F(GetDiagnosticsTest, CapitalisedPerformanceRunsOnlyThatSection) {
  auto r = GetDeviceStateDiagnostics({"PERFORMANCE", "bogus"}, opts_);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  OrderedJson j = ToJson(*r);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"device", "performance", "detectedIssues"}));
  // The process at 0.1 is filtered out, and whole numbers are written without a decimal part, so
  // 42.0 becomes 42.
  EXPECT_EQ(WriteJson(j["performance"]), R"({"cpuLoadPercent":42,"memoryUsedPercent":90,"diskUsedPercent":50,)"
                                         R"("runningHeavyProcesses":[{"name":"WindowServer","cpuPercent":12.5}]})");
  EXPECT_EQ(WriteJson(j["detectedIssues"]), R"([{"type":"high_memory_usage","severity":"medium"}])");
  auto called = tools_.CalledTools();
  // Device data is collected although it was not requested, hence the ioreg call. No network or
  // security tool may run for sections that were not asked for.
  EXPECT_EQ(called, std::vector<std::string>{"ioreg"});
}

TEST_F(GetDiagnosticsTest, DeviceOnly) {
  auto r = GetDeviceStateDiagnostics({"device"}, opts_);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  OrderedJson j = ToJson(*r);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"device", "detectedIssues"}));
  // The issue list is written even when it is empty, so readers can rely on the key.
  EXPECT_EQ(WriteJson(j["detectedIssues"]), "[]");
  EXPECT_EQ(j["device"]["deviceId"], "0A1B2C3D-4E5F-6789-ABCD-EF0123456789");
  EXPECT_EQ(j["device"]["os"], "darwin 14.4.1");
  EXPECT_EQ(j["device"]["uptimeHours"], 2);
}

// An empty request selects every section, and the output order is fixed.
TEST_F(GetDiagnosticsTest, AllSectionsInOrderWithTheirIssues) {
  auto r = GetDeviceStateDiagnostics({}, opts_);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  OrderedJson j = ToJson(*r);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"device", "performance", "network", "office_apps", "security",
                                               "detectedIssues"}));
  // There is no wifiSsid key, because an empty network name is left out.
  EXPECT_EQ(WriteJson(j["network"]), R"({"connected":false,"latencyMsToM365":-1,"dnsOk":false})");
  EXPECT_EQ(WriteJson(j["security"]), R"({"avStatus":"degraded","bitlocker":"disabled","firewall":"enabled"})");
  std::vector<std::string> types;
  for (const auto& i : r->DetectedIssues) types.push_back(i.Type);
  // Office: the Word bundle cannot be read here (no plist), so Office counts as not installed.
  EXPECT_EQ(types, (std::vector<std::string>{"high_memory_usage", "network_disconnected", "office_not_installed",
                                             "antivirus_degraded", "bitlocker_disabled"}));
}

// The tools' limit is an option: every tool of every section runs within it,
// and a tool that hangs costs exactly that limit before its section falls back.
TEST_F(GetDiagnosticsTest, ToolLimitIsAnOption) {
  EXPECT_EQ(DiagnosticsOptions{}.tool_timeout, std::chrono::seconds(5));
  const std::chrono::milliseconds limit(250);
  opts_.tool_timeout = limit;
  const std::pair<const char*, const char*> runs[] = {{"ioreg", "-rd1 -c IOPlatformExpertDevice"},
                                                      {"networksetup", "-getairportnetwork en0"},
                                                      {"defaults", "*"},
                                                      {"fdesetup", "status"},
                                                      {"socketfilterfw", "--getglobalstate"},
                                                      {"csrutil", "status"},
                                                      {"spctl", "--status"},
                                                      {"system_profiler", "SPInstallHistoryDataType"}};
  for (const auto& [tool, args] : runs) tools_.sys().Hang(tool, args);
  const auto start = tools_.sys().clock().Now();
  auto r = GetDeviceStateDiagnostics({}, opts_);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->Device.DeviceID, "unknown");
  ASSERT_TRUE(r->Security.has_value());
  EXPECT_EQ(r->Security->BitLocker, "not_available");
  EXPECT_EQ(r->Security->Firewall, "unknown");
  EXPECT_EQ(r->Security->AVStatus, "unknown");
  ASSERT_TRUE(r->OfficeApps.has_value());
  EXPECT_FALSE(r->OfficeApps->Installed);
  const auto calls = tools_.sys().Calls();
  // ioreg, networksetup, defaults twice, fdesetup, socketfilterfw, csrutil, system_profiler (spctl only
  // after csrutil answers).
  ASSERT_EQ(calls.size(), 8u);
  for (const auto& c : calls) EXPECT_EQ(c.limits.timeout, std::chrono::nanoseconds(limit)) << c.tool;
  EXPECT_EQ(tools_.sys().clock().Now() - start, 8 * limit);
}

// A failing section other than device is dropped together with its issues, and the call still
// succeeds with the rest.
TEST_F(GetDiagnosticsTest, PerformanceFailureLeavesSectionOut) {
  provider_->memory = Fail("no meminfo");
  auto r = GetDeviceStateDiagnostics({"performance", "Security"}, opts_);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  OrderedJson j = ToJson(*r);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"device", "security", "detectedIssues"}));
  // These are antivirus_degraded and bitlocker_disabled. The memory issue seen in the other tests
  // has gone with its section.
  EXPECT_EQ(r->DetectedIssues.size(), 2u);  // security's only
}

// Device data is the one part the report cannot do without, so its failure ends the call.
TEST_F(GetDiagnosticsTest, DeviceFailureFailsTheCall) {
  provider_->host = Fail("kern.boottime unreadable");
  auto r = GetDeviceStateDiagnostics({}, opts_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "failed to get device info: kern.boottime unreadable");
  // Not even ioreg was run, so the host figures are read before the identifier and a failure there
  // stops everything after it.
  EXPECT_TRUE(tools_.CalledTools().empty());
}

TEST(DefaultTargets, ProductionValues) {
  ProbeTargets t = DefaultProbeTargets();
  EXPECT_EQ(t.tcp_host, "8.8.8.8");
  EXPECT_EQ(t.tcp_port, "53");
  EXPECT_EQ(t.latency_url, "https://outlook.office365.com");
  EXPECT_EQ(t.dns_name, "microsoft.com");
  EXPECT_EQ(DiagnosticsOptions{}.tools, platform::DefaultSystemTools());
}

}  // namespace
}  // namespace ostra::diagnostics
