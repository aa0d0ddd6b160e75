#include "naming/naming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ostra::naming {
namespace {

// One row of the table: how to fetch a name from a Names object, and the text expected for each of
// the two suffixes.
struct NameCase {
  const char* name;
  // std::function accepts a pointer to a const member function as well as a lambda, so getters
  // with and without an argument fit in one table.
  std::function<std::string(const Names&)> get;
  const char* unsuffixed;
  const char* lab2;
};

const std::vector<NameCase>& NameTable() {
  static const std::vector<NameCase> table = {
      {"suffixDash", &Names::suffixDash, "", "-lab2"},
      {"suffixDot", &Names::suffixDot, "", ".lab2"},
      {"InstallDir", &Names::InstallDir, "/Library/Application Support/OstraDeviceAgent",
       "/Library/Application Support/OstraDeviceAgent-lab2"},
      {"ConfigPath", &Names::ConfigPath, "/Library/Application Support/OstraDeviceAgent/config.yaml",
       "/Library/Application Support/OstraDeviceAgent-lab2/config.yaml"},
      {"BinaryName", &Names::BinaryName, "OstraDeviceAgent", "OstraDeviceAgent-lab2"},
      {"HelperBinaryName", &Names::HelperBinaryName, "OstraDeviceAgentHelper", "OstraDeviceAgentHelper-lab2"},
      {"LogDir", &Names::LogDir, "/Library/Logs/OstraDeviceAgent", "/Library/Logs/OstraDeviceAgent-lab2"},
      {"AuditDir", &Names::AuditDir, "/Library/Logs/OstraDeviceAgent/audit",
       "/Library/Logs/OstraDeviceAgent-lab2/audit"},
      {"DaemonLabel", &Names::DaemonLabel, "com.brennix.ostradeviceagent", "com.brennix.ostradeviceagent.lab2"},
      {"HelperLabel", &Names::HelperLabel, "com.brennix.ostradeviceagent.helper",
       "com.brennix.ostradeviceagent.lab2.helper"},
      {"DaemonPlistPath", &Names::DaemonPlistPath, "/Library/LaunchDaemons/com.brennix.ostradeviceagent.plist",
       "/Library/LaunchDaemons/com.brennix.ostradeviceagent.lab2.plist"},
      {"HelperPlistPath", &Names::HelperPlistPath, "/Library/LaunchAgents/com.brennix.ostradeviceagent.helper.plist",
       "/Library/LaunchAgents/com.brennix.ostradeviceagent.lab2.helper.plist"},
      {"DaemonLogPath", &Names::DaemonLogPath, "/var/log/ostradeviceagent.log", "/var/log/ostradeviceagent-lab2.log"},
      {"DaemonErrPath", &Names::DaemonErrPath, "/var/log/ostradeviceagent.err", "/var/log/ostradeviceagent-lab2.err"},
      {"HelperLogBaseName", &Names::HelperLogBaseName, "ostradeviceagent-helper", "ostradeviceagent-lab2-helper"},
      {"IPCSocketDir", &Names::IPCSocketDir, "/var/run/ostraagent", "/var/run/ostraagent-lab2"},
      {"IPCDiscoverySocket", &Names::IPCDiscoverySocket, "/var/run/ostraagent/discovery.sock",
       "/var/run/ostraagent-lab2/discovery.sock"},
      {"IPCSocketPath(501)", [](const Names& n) { return n.IPCSocketPath("501"); }, "/var/run/ostraagent/user-501.sock",
       "/var/run/ostraagent-lab2/user-501.sock"},
      {"ManagedPrefsDomain", &Names::ManagedPrefsDomain, "com.brennix.ostradeviceagent",
       "com.brennix.ostradeviceagent.lab2"},
      {"ManagedPrefsPath", &Names::ManagedPrefsPath, "/Library/Managed Preferences/com.brennix.ostradeviceagent.plist",
       "/Library/Managed Preferences/com.brennix.ostradeviceagent.lab2.plist"},
      {"StatusPath", &Names::StatusPath, "/Library/Application Support/OstraDeviceAgent/status.json",
       "/Library/Application Support/OstraDeviceAgent-lab2/status.json"},
      {"OutboxPath", &Names::OutboxPath, "/Library/Application Support/OstraDeviceAgent/outbox.dat",
       "/Library/Application Support/OstraDeviceAgent-lab2/outbox.dat"},
  };
  return table;
}

TEST(NamingTest, EmptyAndLab2SuffixGiveTheTableValues) {
  // ForSuffix takes the suffix as an argument, so both variants can be checked in one binary
  // whatever suffix the build has.
  const Names plain = ForSuffix("");
  const Names lab2 = ForSuffix("lab2");
  for (const auto& c : NameTable()) {
    EXPECT_EQ(c.get(plain), c.unsuffixed) << c.name;
    EXPECT_EQ(c.get(lab2), c.lab2) << c.name;
  }
}

// The free functions against the names written out, with the suffix the
// build was configured with put in.
TEST(NamingTest, FreeFunctionsFollowTheBuildSuffix) {
  const std::string suffix = OSTRA_INSTANCE_SUFFIX;
  const std::string dash = suffix.empty() ? "" : "-" + suffix;
  const std::string dot = suffix.empty() ? "" : "." + suffix;
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {suffixDash(), dash},
      {suffixDot(), dot},
      {InstallDir(), "/Library/Application Support/OstraDeviceAgent" + dash},
      {ConfigPath(), "/Library/Application Support/OstraDeviceAgent" + dash + "/config.yaml"},
      {BinaryName(), "OstraDeviceAgent" + dash},
      {HelperBinaryName(), "OstraDeviceAgentHelper" + dash},
      {LogDir(), "/Library/Logs/OstraDeviceAgent" + dash},
      {AuditDir(), "/Library/Logs/OstraDeviceAgent" + dash + "/audit"},
      {DaemonLabel(), "com.brennix.ostradeviceagent" + dot},
      {HelperLabel(), "com.brennix.ostradeviceagent" + dot + ".helper"},
      {DaemonPlistPath(), "/Library/LaunchDaemons/com.brennix.ostradeviceagent" + dot + ".plist"},
      {HelperPlistPath(), "/Library/LaunchAgents/com.brennix.ostradeviceagent" + dot + ".helper.plist"},
      {DaemonLogPath(), "/var/log/ostradeviceagent" + dash + ".log"},
      {DaemonErrPath(), "/var/log/ostradeviceagent" + dash + ".err"},
      {HelperLogBaseName(), "ostradeviceagent" + dash + "-helper"},
      {IPCSocketDir(), "/var/run/ostraagent" + dash},
      {IPCDiscoverySocket(), "/var/run/ostraagent" + dash + "/discovery.sock"},
      {IPCSocketPath("501"), "/var/run/ostraagent" + dash + "/user-501.sock"},
      {ManagedPrefsDomain(), "com.brennix.ostradeviceagent" + dot},
      {ManagedPrefsPath(), "/Library/Managed Preferences/com.brennix.ostradeviceagent" + dot + ".plist"},
      {StatusPath(), "/Library/Application Support/OstraDeviceAgent" + dash + "/status.json"},
      {OutboxPath(), "/Library/Application Support/OstraDeviceAgent" + dash + "/outbox.dat"},
  };
  for (size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(pairs[i].first, pairs[i].second) << "entry " << i;
  EXPECT_EQ(InstanceSuffix(), suffix);
  EXPECT_TRUE(ValidSuffix(InstanceSuffix()));
}

// A suffix is valid when it is empty, or when it has 1 to 16 lowercase ASCII letters, digits or
// dashes and does not start with a dash. A dash at the end is allowed.
TEST(NamingTest, SuffixValidity) {
  struct Case {
    // A std::string rather than a C string, so that a case can hold a NUL byte and the check must
    // look at the full length.
    std::string suffix;
    bool valid;
  };
  // "lab2\n" catches a check that overlooks a final newline, and the string with a NUL catches one
  // that stops at "a". The two UTF-8 bytes near the end form a letter outside ASCII.
  const std::vector<Case> cases = {
      {"", true},
      {"a", true},
      {"7", true},
      {"a-", true},
      {"lab2", true},
      {"0-x-1", true},
      {"abcdefghijklmnop", true},    // 16
      {"abcdefghijklmnopq", false},  // 17
      {"-a", false},
      {"Lab2", false},
      {"lab_2", false},
      {"lab.2", false},
      {"lab 2", false},
      {"lab2\n", false},
      {std::string("a\0b", 3), false},
      {"\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidSuffix(c.suffix), c.valid) << '"' << c.suffix << '"';
}

TEST(NamingTest, InvalidSuffixMessageQuotesWithEscapes) {
  EXPECT_EQ(InvalidSuffixMessage("Lab2"),
            "naming: invalid InstanceSuffix \"Lab2\" (must be lowercase alnum + dash, 1-16 chars)");
  // The quote and the newline come out as backslash escapes, so the message stays on one line and
  // the end of the quoted suffix remains clear.
  EXPECT_EQ(InvalidSuffixMessage("a\"b\n"),
            "naming: invalid InstanceSuffix \"a\\\"b\\n\" (must be lowercase alnum + dash, 1-16 chars)");
}

// EXPECT_EXIT runs its statement in a child process, so the exit does not end the test run, and
// matches the child's stderr against the pattern. In the last case std::_Exit(0) is reached only
// if all three checks return, and "^$" demands that they print nothing.
TEST(NamingDeathTest, InvalidSuffixStopsTheProcess) {
  // The pattern is anchored at both ends, so the message must be all that is printed. Parentheses
  // and plus are escaped because they are regular expression operators.
  EXPECT_EXIT(CheckSuffixOrExit("-bad"), testing::ExitedWithCode(1),
              "^naming: invalid InstanceSuffix \"-bad\" \\(must be lowercase alnum \\+ dash, 1-16 chars\\)\n$");
  // 17 characters, one more than allowed; here it is enough that the message contains the suffix.
  EXPECT_EXIT(CheckSuffixOrExit("abcdefghijklmnopq"), testing::ExitedWithCode(1), "abcdefghijklmnopq");
  // Valid suffixes (and the build's own) pass through.
  EXPECT_EXIT(
      {
        CheckSuffixOrExit("");
        CheckSuffixOrExit("lab2");
        CheckInstanceSuffixOrExit();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace ostra::naming
