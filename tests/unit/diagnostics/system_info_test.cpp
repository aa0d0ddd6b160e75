/*
 * Checks GetSystemInfo and GetDiskUsage first against a FakeProvider, whose host, memory,
 * partition and disk answers each test sets by hand, and then against the platform's own provider.
 * The fake records the paths it is asked about, so the tests can pin which mounts were queried,
 * and in what order, besides the record that comes back. The finished record is compared as exact
 * JSON text, which also fixes field order and number formatting. Provider failures are compared by
 * their message.
 */
#include "diagnostics/system_info.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/json.h"
#include "test_support.h"

namespace ostra::diagnostics {
namespace {

using diagtest::FakeProvider;

TEST(SystemInfo, RecordFromProviderSkippingUnreadableMounts) {
  FakeProvider p;
  p.host = platform::HostInfo{100, "darwin", "darwin", "Standalone Workstation", "14.4.1", "23.4.0"};
  // The largest 64-bit value would lose its last digits on a detour through a double, and the JSON
  // below expects all twenty of them.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  p.memory = platform::VirtualMemory{max, max - 1, 1, 5.42101086242752217e-18};
  p.partitions = std::vector<platform::Partition>{{"/dev/disk3s1s1", "/", "apfs"},
                                                  {"devfs", "/dev", "devfs"},
                                                  {"map auto_home", "/System/Volumes/Data/home", "autofs"}};
  // The third mount has no entry, so its query fails and it must drop out of the list while the
  // call succeeds. For /dev, 512 * 8 gives the expected total of 4096; used and free are both 0,
  // and the percentage must then be 0, not NaN.
  p.disks = {{"/", platform::DiskUsageStat{500, 100, 400, 80}}, {"/dev", platform::ComputeDiskUsage(512, 8, 8, 0)}};

  auto info = GetSystemInfo(p);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(p.DiskCalls(), (std::vector<std::string>{"/", "/dev", "/System/Volumes/Data/home"}));
  ASSERT_EQ(info->Disk.size(), 2u);
  EXPECT_FALSE(info->Hostname.empty());
  EXPECT_EQ(info->Architecture, platform::BuildArchitecture());
  EXPECT_EQ(info->CPUCount, platform::LogicalCPUCount());

  // These three fields depend on the machine running the test, so they are overwritten before the
  // exact comparison.
  info->Hostname = "mac-01";
  info->Architecture = "arm64";
  info->CPUCount = 8;
  EXPECT_EQ(WriteJson(ToJson(*info)),
            R"({"hostname":"mac-01","os":"darwin","platform":"darwin","platform_family":"Standalone Workstation",)"
            R"("platform_version":"14.4.1","kernel_version":"23.4.0","architecture":"arm64","cpu_count":8,)"
            R"("memory":{"total":18446744073709551615,"available":18446744073709551614,"used":1,)"
            R"("used_percent":5.421010862427522e-18},)"
            R"("disk":[{"device":"/dev/disk3s1s1","mountpoint":"/","fstype":"apfs","total":500,"free":100,)"
            R"("used":400,"used_percent":80},)"
            R"({"device":"devfs","mountpoint":"/dev","fstype":"devfs","total":4096,"free":0,"used":0,)"
            R"("used_percent":0}]})");
}

TEST(SystemInfo, NoReadableMountGivesEmptyList) {
  FakeProvider p;
  p.partitions = std::vector<platform::Partition>{{"gone", "/vanished", "nfs"}};
  p.disks.clear();
  auto info = GetSystemInfo(p);
  ASSERT_TRUE(info.has_value());
  // An empty list must be written as an array, not as null.
  EXPECT_EQ(WriteJson(ToJson(*info)["disk"]), "[]");
}

TEST(SystemInfo, ProviderErrorsPassedUnchanged) {
  struct {
    const char* what;
    std::function<void(FakeProvider&)> breakit;
    const char* error;
  } cases[] = {
      {"host", [](FakeProvider& f) { f.host = Fail("sysctl kern.osrelease: bad"); }, "sysctl kern.osrelease: bad"},
      {"memory", [](FakeProvider& f) { f.memory = Fail("host_statistics64 failed"); }, "host_statistics64 failed"},
      {"partitions", [](FakeProvider& f) { f.partitions = Fail("getfsstat: io error"); }, "getfsstat: io error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fake for each case leaves exactly one broken answer, so the message can only come
    // from that one.
    FakeProvider f;
    c.breakit(f);
    auto r = GetSystemInfo(f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(DiskUsage, EmptyPathMeansRootAndErrorsPassThrough) {
  FakeProvider p;
  // The figures for /Users contradict each other, so a percentage worked out again from them would
  // not give the expected 4.
  p.disks = {{"/", platform::DiskUsageStat{10, 4, 6, 60}}, {"/Users", platform::DiskUsageStat{1, 2, 3, 4}}};
  auto root = GetDiskUsage(p, "");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->Total, 10u);
  EXPECT_EQ(root->Free, 4u);
  EXPECT_EQ(root->Used, 6u);
  EXPECT_EQ(root->UsedPercent, 60.0);
  auto users = GetDiskUsage(p, "/Users");
  ASSERT_TRUE(users.has_value());
  EXPECT_EQ(users->UsedPercent, 4.0);
  EXPECT_EQ(p.DiskCalls(), (std::vector<std::string>{"/", "/Users"}));

  auto missing = GetDiskUsage(p, "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "no such file or directory");
}

TEST(SystemInfo, WithTheRealProvider) {
  auto provider = platform::DefaultMetricsProvider();
  auto info = GetSystemInfo(*provider);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  // This expectation ties the test to Linux.
  EXPECT_EQ(info->OS, "linux");
  EXPECT_GT(info->Memory.Total, 0u);
  EXPECT_EQ(info->Memory.Used, info->Memory.Total - info->Memory.Available);
  bool root = false;
  // The other mounts vary by machine, so only the presence of "/" is checked.
  for (const auto& d : info->Disk) root = root || d.Mountpoint == "/";
  EXPECT_TRUE(root);

  auto usage = GetDiskUsage(*provider, "");
  ASSERT_TRUE(usage.has_value());
  EXPECT_GT(usage->Total, 0u);
  auto missing = GetDiskUsage(*provider, "/nonexistent/ostra");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "no such file or directory");
}

}  // namespace
}  // namespace ostra::diagnostics
