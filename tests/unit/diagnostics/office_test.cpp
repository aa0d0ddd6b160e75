// The Office section with `defaults` answered in-process.

#include <gtest/gtest.h>

#include "diagnostics/device_state_internal.h"
#include "test_support.h"

namespace ostra::diagnostics {
namespace {

using diagtest::FakeTools;

// What `defaults read` prints for the Word bundle's version and the update channel.
void Word(FakeTools& tools, const std::string& version) {
  tools.Answer("defaults", "read /Applications/Microsoft Word.app/Contents/Info CFBundleShortVersionString",
               version + "\n");
}
void Channel(FakeTools& tools, const std::string& channel) {
  tools.Answer("defaults", "read com.microsoft.autoupdate2 ChannelName", channel + "\n");
}

class OfficeTest : public ::testing::Test {
 protected:
  FakeTools tools_;
};

TEST_F(OfficeTest, InstalledWithChannel) {
  Word(tools_, "16.83");
  Channel(tools_, "Current");
  auto [o, issues] = getOfficeAppsInfo(tools_.sys());
  EXPECT_TRUE(o.Installed);
  EXPECT_EQ(o.Version, "16.83");
  EXPECT_EQ(o.UpdateChannel, "Current");
  EXPECT_EQ(o.ActivationStatus, "unknown");
  EXPECT_TRUE(issues.empty());
  // The bundle path travels as one argument.
  auto calls = tools_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "defaults");
  EXPECT_EQ(calls[0].second, (std::vector<std::string>{"read", "/Applications/Microsoft Word.app/Contents/Info",
                                                       "CFBundleShortVersionString"}));
  EXPECT_EQ(calls[1].second, (std::vector<std::string>{"read", "com.microsoft.autoupdate2", "ChannelName"}));
}

TEST_F(OfficeTest, NotInstalledCases) {
  struct {
    const char* name;
    std::optional<std::string> word, channel;
  } cases[] = {
      {"nothing there", std::nullopt, std::nullopt},
      {"channel without Word", std::nullopt, "Preview"},
      {"empty version", "", std::nullopt},
      {"blank version", "  ", "Beta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    if (c.word) Word(tools, *c.word);
    if (c.channel) Channel(tools, *c.channel);
    auto [o, issues] = getOfficeAppsInfo(tools.sys());
    EXPECT_FALSE(o.Installed);
    EXPECT_EQ(o.Version, "");
    EXPECT_EQ(o.ActivationStatus, "");
    EXPECT_EQ(o.UpdateChannel, c.channel.value_or(""));
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].Type, "office_not_installed");
    EXPECT_EQ(issues[0].Severity, "medium");
    EXPECT_EQ(issues[0].Details, "Microsoft Office is not installed");
  }
}

}  // namespace
}  // namespace ostra::diagnostics
