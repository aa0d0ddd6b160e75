// The Office section through the `defaults` stand-in reading real property lists.

#include <gtest/gtest.h>

#include "diagnostics/device_state_internal.h"
#include "test_support.h"

namespace ostra::diagnostics {
namespace {

using diagtest::FakeTools;
namespace fs = std::filesystem;

void WritePlist(const fs::path& path, const std::string& key, const std::string& value) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                         "<plist version=\"1.0\"><dict><key>"
                      << key << "</key><string>" << value << "</string></dict></plist>\n";
}

// The scratch tree has one directory for application bundles and one for preferences, matching the
// two kinds of lookup.
class OfficeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tools_.dir() + "/root";
    prefs_ = tools_.dir() + "/prefs";
    fs::create_directories(root_);
    fs::create_directories(prefs_);
    setenv("OSTRA_FAKE_ROOT", root_.c_str(), 1);
    setenv("OSTRA_FAKE_DEFAULTS_DIR", prefs_.c_str(), 1);
  }
  // Environment variables belong to the whole process, so leaving them set would redirect lookups
  // in later tests.
  void TearDown() override {
    unsetenv("OSTRA_FAKE_ROOT");
    unsetenv("OSTRA_FAKE_DEFAULTS_DIR");
  }
  // The path below root_ mirrors the real one. The code under test still asks for /Applications,
  // as the recorded calls show.
  void Word(const std::string& version) {
    WritePlist(root_ + "/Applications/Microsoft Word.app/Contents/Info.plist", "CFBundleShortVersionString", version);
  }
  void Channel(const std::string& channel) {
    WritePlist(prefs_ + "/com.microsoft.autoupdate2.plist", "ChannelName", channel);
  }

  FakeTools tools_;
  std::string root_, prefs_;
};

TEST_F(OfficeTest, InstalledWithChannel) {
  Word("16.83");
  Channel("Current");
  auto [o, issues] = getOfficeAppsInfo();
  EXPECT_TRUE(o.Installed);
  EXPECT_EQ(o.Version, "16.83");
  EXPECT_EQ(o.UpdateChannel, "Current");
  // Activation is never looked up: the two recorded calls cover only version and channel.
  EXPECT_EQ(o.ActivationStatus, "unknown");
  EXPECT_TRUE(issues.empty());
  // The bundle path travels as one argument.
  auto calls = tools_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "defaults");
  EXPECT_EQ(calls[0].second, (std::vector<std::string>{"read", "/Applications/Microsoft Word.app/Contents/Info",
                                                       "CFBundleShortVersionString"}));
  // The channel is addressed by preference domain, not by file path.
  EXPECT_EQ(calls[1].second, (std::vector<std::string>{"read", "com.microsoft.autoupdate2", "ChannelName"}));
}

// A missing version and a blank one both mean not installed. The channel is still reported then,
// since it is read independently of Word.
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
    // All rows share one tree, so files from the previous row must go first. Removing a path that
    // does not exist is not an error here.
    fs::remove_all(root_ + "/Applications");
    fs::remove(prefs_ + "/com.microsoft.autoupdate2.plist");
    // nullopt writes no file at all, while an empty string writes a file with an empty value.
    if (c.word) Word(*c.word);
    if (c.channel) Channel(*c.channel);
    auto [o, issues] = getOfficeAppsInfo();
    EXPECT_FALSE(o.Installed);
    EXPECT_EQ(o.Version, "");
    // The activation state is empty here, not "unknown", which is kept for an installed Office.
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
