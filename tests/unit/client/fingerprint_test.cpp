#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/hardware_fingerprint.h"
#include "fake_tools_env.h"
#include "platform/host.h"

namespace ostra::client {
namespace {

using ostra::testing::FakeTools;
using ostra::testing::IoregFixture;
using ostra::testing::kIoregArgs;
using ostra::testing::kSysctlArgs;

// Folds a failed lookup into an empty string so that it can be compared directly with a getter's
// result.
std::string HostnameOrEmpty() {
  auto h = platform::Hostname();
  return h ? *h : "";
}

TEST(FindRegistryValueTest, LineRules) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> want;
  };
  // The blanks around the value go before its outer quotes do: `" A B "` therefore keeps its inner
  // blanks. An empty value and a missing one differ, "" against nullopt.
  const Case cases[] = {
      {"quoted key and value", R"(    "IOPlatformUUID" = "ABC-123")", "ABC-123"},
      {"blanks and tabs around", "\t  \"IOPlatformUUID\"   =  \t \"ABC\"   \r", "ABC"},
      {"several quotes stripped", R"("IOPlatformUUID" = """X""")", "X"},
      {"inner blanks kept", R"("IOPlatformUUID" = " A B ")", " A B "},
      {"empty value is a value", R"("IOPlatformUUID" = "")", ""},
      {"only quotes", R"("IOPlatformUUID" = """")", ""},
      {"split at the first equals", R"("IOPlatformUUID" = "a=b")", "a=b"},
      {"key without equals passed over", "\"IOPlatformUUID\" : \"no\"\n\"IOPlatformUUID\" = \"yes\"", "yes"},
      {"first qualifying line wins", "IOPlatformUUID=one\nIOPlatformUUID=two", "one"},
      {"key anywhere in the line", "xxIOPlatformUUIDyy = v", "v"},
      {"no key", "\"IOPlatformSerialNumber\" = \"S\"", std::nullopt},
      {"key but no equals anywhere", "\"IOPlatformUUID\"", std::nullopt},
      {"empty output", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findRegistryValue(c.output, "IOPlatformUUID"), c.want) << c.name;
  }
}

class FingerprintTest : public ::testing::Test {
 protected:
  FakeTools tools_;
};

TEST_F(FingerprintTest, ProbesOverIoregOutputs) {
  const std::string host = HostnameOrEmpty();
  struct Case {
    const char* name;
    std::string out;
    int exit_code;
    std::string want_guid;  // "<host>" = the host name fallback
    std::string want_sn;
  };
  const Case cases[] = {
      {"realistic output", IoregFixture(), 0, "3F1C2A7B-9D4E-5F60-8A1B-2C3D4E5F6A7B", "C02XG4FHQ1W7"},
      {"quotes and blanks", "  \"IOPlatformUUID\"  =   \"U-1\"  \n\"IOPlatformSerialNumber\"=\"\"S-1\"\"\n", 0, "U-1",
       "S-1"},
      {"key lines without equals", "\"IOPlatformUUID\"\n\"IOPlatformSerialNumber\" is SN\n", 0, "<host>", ""},
      {"empty uuid value is kept", "\"IOPlatformUUID\" = \"\"\n", 0, "", ""},
      {"non-zero exit ignores output", IoregFixture(), 3, "<host>", ""},
      {"garbage", "garbage\x01 ====\n{}\nIOPlatform\n", 0, "<host>", ""},
  };
  for (const auto& c : cases) {
    tools_.Answer("ioreg", kIoregArgs, c.out, c.exit_code);
    EXPECT_EQ(getMachineGUID(kProbeTimeout, tools_.sys()), c.want_guid == "<host>" ? host : c.want_guid) << c.name;
    EXPECT_EQ(getMotherboardSerial(kProbeTimeout, tools_.sys()), c.want_sn) << c.name;
  }
  EXPECT_NE(tools_.Log().find("[WARN] Failed to read Hardware UUID: exit status 3"), std::string::npos);
}

TEST_F(FingerprintTest, EveryProbeIsBoundedByTheProbeLimits) {
  tools_.Answer("ioreg", kIoregArgs, IoregFixture());
  tools_.Answer("sysctl", kSysctlArgs, "Apple M2\n");
  (void)GetHardwareFingerprint("i", std::chrono::milliseconds(1234), tools_.sys());
  const auto calls = tools_.sys().Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.limits.timeout, std::chrono::milliseconds(1234)) << c.tool;
    EXPECT_EQ(c.limits.max_output_bytes, kProbeMaxOutput) << c.tool;
    EXPECT_FALSE(c.limits.combine_output) << c.tool;
  }
}

TEST_F(FingerprintTest, CpuBrandString) {
  tools_.Answer("sysctl", kSysctlArgs, "  Apple M1 Pro \n");
  EXPECT_EQ(getCPUID(kProbeTimeout, tools_.sys()), "Apple M1 Pro");
  tools_.Answer("sysctl", kSysctlArgs, "Apple M1 Pro\n", 1);
  EXPECT_EQ(getCPUID(kProbeTimeout, tools_.sys()), "");
}

TEST_F(FingerprintTest, FullFingerprintRunsEachToolByNameWithExactArguments) {
  tools_.Answer("ioreg", kIoregArgs, IoregFixture());
  tools_.Answer("sysctl", kSysctlArgs, "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz\n");
  HardwareFingerprint fp = GetHardwareFingerprint("inst-42", kProbeTimeout, tools_.sys());
  HardwareFingerprint want{"inst-42", "3F1C2A7B-9D4E-5F60-8A1B-2C3D4E5F6A7B",     "C02XG4FHQ1W7",
                           "",        "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz", "",
                           ""};
  EXPECT_EQ(fp, want);
  Json io = {{"tool", "ioreg"}, {"args", {"-rd1", "-c", "IOPlatformExpertDevice"}}};
  Json sc = {{"tool", "sysctl"}, {"args", {"-n", "machdep.cpu.brand_string"}}};
  EXPECT_EQ(tools_.Calls(), Json({io, io, sc}));  // ioreg runs twice, not shared
  EXPECT_NE(
      tools_.Log().find("[INFO] Hardware fingerprint collected - Machine GUID: 3F1C2A7B-9D4E-5F60-8A1B-2C3D4E5F6A7B"),
      std::string::npos);
}

TEST_F(FingerprintTest, MissingToolsFallBack) {
  tools_.HideTools();
  HardwareFingerprint fp = GetHardwareFingerprint("", kProbeTimeout, tools_.sys());
  EXPECT_EQ(fp.MachineGUID, HostnameOrEmpty());
  EXPECT_FALSE(fp.MachineGUID.empty());
  EXPECT_EQ(fp.MotherboardSN, "");
  EXPECT_EQ(fp.CPUID, "");
  EXPECT_NE(tools_.Log().find("[WARN] Failed to read Hardware UUID: "), std::string::npos);
}

TEST_F(FingerprintTest, HungToolIsKilledAtTheProbeDeadline) {
  tools_.Answer("ioreg", kIoregArgs, IoregFixture(), 0, std::chrono::seconds(30));
  const auto start = tools_.sys().clock().Now();
  EXPECT_EQ(getMachineGUID(std::chrono::milliseconds(300), tools_.sys()), HostnameOrEmpty());
  // The run ends at the probe's limit, not after the tool's 30 s.
  EXPECT_EQ(tools_.sys().clock().Now() - start, std::chrono::milliseconds(300));
  EXPECT_NE(tools_.Log().find("[WARN] Failed to read Hardware UUID: signal: killed"), std::string::npos);
}

}  // namespace
}  // namespace ostra::client
