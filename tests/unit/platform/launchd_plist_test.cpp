#include "platform/launchd_plist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/plist_text.h"

namespace ostra::platform {
namespace {

TEST(LaunchdPlistText, ByteForByte) {
  // label, arguments, RunAtLoad, KeepAlive, session type, out, err, directory
  const LaunchdJob job{"com.example.job", {"/opt/a b/prog", "--flag"}, true, false, "", "/dev/null", "", ""};
  EXPECT_EQ(LaunchdPlistText(job), testing_support::PlistDocument("<dict>\n"
                                                                  "\t<key>Label</key>\n"
                                                                  "\t<string>com.example.job</string>\n"
                                                                  "\t<key>ProgramArguments</key>\n"
                                                                  "\t<array>\n"
                                                                  "\t\t<string>/opt/a b/prog</string>\n"
                                                                  "\t\t<string>--flag</string>\n"
                                                                  "\t</array>\n"
                                                                  "\t<key>RunAtLoad</key>\n"
                                                                  "\t<true/>\n"
                                                                  "\t<key>KeepAlive</key>\n"
                                                                  "\t<false/>\n"
                                                                  "\t<key>StandardOutPath</key>\n"
                                                                  "\t<string>/dev/null</string>\n"
                                                                  "</dict>\n"));
}

// Whatever is written reads back as the same job: markup characters and
// quotes in every string, empty arguments, each flag both ways.
TEST(LaunchdPlist, RoundTrip) {
  const LaunchdJob jobs[] = {
      {"com.example.a<b>&c", {"/opt/A & B/agent", "--config", "/etc/c<1>.yaml"}, false, false, "", "", "", ""},
      {"q\"uote's",
       {"say \"hi\"", "it's", "&amp; stays literal", "]]>", ""},
       true,
       true,
       "Aqua",
       "/var/log/a&b.log",
       "/var/log/<err>.log",
       "/Library/Application Support/X \"Y\""},
      {"x", {}, false, true, "", "", "", ""},
      {"", {"\t spaced \n lines \t"}, true, false, "", "", "", ""},
      {"utf8 \xc3\xa9\xe2\x82\xac", {"\xf0\x9f\x98\x80"}, false, false, "", "", "", ""},
  };
  for (const auto& job : jobs) {
    const std::string text = LaunchdPlistText(job);
    auto back = ParseLaunchdPlist(text);
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().message;
    EXPECT_EQ(*back, job) << text;
    // No markup character of a value reaches the file unescaped.
    for (const auto& arg : job.program_arguments) {
      if (arg.find_first_of("<&") != std::string::npos) {
        EXPECT_EQ(text.find("<string>" + arg + "</string>"), std::string::npos) << text;
      }
    }
  }
  EXPECT_NE(LaunchdPlistText(jobs[0]).find("<string>/opt/A &amp; B/agent</string>"), std::string::npos);
  EXPECT_NE(LaunchdPlistText(jobs[0]).find("<string>/etc/c&lt;1&gt;.yaml</string>"), std::string::npos);
  EXPECT_NE(LaunchdPlistText(jobs[1]).find("<string>say \"hi\"</string>"), std::string::npos);
}

// A property list another tool wrote (plutil, an editor): no prolog, comments,
// entities for quotes, empty-element forms, keys and values of other kinds.
TEST(LaunchdPlist, ReadsOtherWritersForms) {
  const std::string xml =
      "<plist version=\"1.0\"><!-- edited -->\n"
      "<dict>\n"
      "  <key>Disabled</key><false/>\n"
      "  <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/><key>Paths</key><array/></dict>\n"
      "  <key>ThrottleInterval</key><integer>10</integer>\n"
      "  <key>Label</key>  <string>&quot;quoted&apos; &lt;label&gt;</string>\n"
      "  <key>ProgramArguments</key>\n  <array>\n  <!-- the program -->\n  <string>/bin/x</string><string/>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>Label</key><string>second label is ignored</string>\n"
      "  <key>WorkingDirectory</key><integer>3</integer>\n"
      "  <key>Data</key><data>AAEC</data><key>When</key><date>2024-01-01T00:00:00Z</date><key>R</key><real>1.5</real>\n"
      "</dict>\n</plist>\n";
  auto job = ParseLaunchdPlist(xml);
  ASSERT_TRUE(job.has_value()) << job.error().message;
  EXPECT_EQ(job->label, "\"quoted' <label>");
  EXPECT_EQ(job->program_arguments, (std::vector<std::string>{"/bin/x", ""}));
  EXPECT_TRUE(job->run_at_load);
  EXPECT_FALSE(job->keep_alive);  // a dictionary, not a flag
  EXPECT_EQ(job->working_directory, "");
}

// Files that are not a job's property list, or are damaged, give an error
// that says what is wrong (and never crash or hang).
TEST(LaunchdPlist, BadFilesGiveClearErrors) {
  const std::string deep = std::string("<plist><dict><key>Label</key><string>x</string><key>K</key>") + [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "<array>";
    return s;
  }() + "</dict></plist>";
  const struct {
    std::string xml;
    std::string error;
  } cases[] = {
      {"bplist00\x01\x02", "a binary property list (plutil -convert xml1 makes it readable)"},
      {"hello", "not an XML property list"},
      {"", "not an XML property list"},
      {"<plist version=\"1.0\"></plist>", "not an XML property list"},
      {"<plist><dict><key>Label</key><integer>1</integer></dict></plist>", "no Label string"},
      {"<plist><dict></dict></plist>", "no Label string"},
      {"<plist><dict><key>Label</key><string>x</string></dict></plist>", "no ProgramArguments array"},
      {"<plist><dict><key>Label</key><string>x</string><key>ProgramArguments</key><string>/bin/x</string>"
       "</dict></plist>",
       "no ProgramArguments array"},
      {"<plist><dict><key>Label</key><string>x</string><key>ProgramArguments</key><array><true/></array></dict>"
       "</plist>",
       "ProgramArguments holds something other than strings"},
      {"<plist><dict><key>Label</key><string>x", "damaged XML property list: <string> is not closed at byte 29"},
      {"<plist><dict><key>Label</key><string>x</string>", "damaged XML property list: <dict> is not closed at byte 47"},
      {"<plist><dict><key>Label", "damaged XML property list: <key> is not closed at byte 13"},
      {"<plist><dict><key>L</key>", "damaged XML property list: a value is missing at byte 25"},
      {"<plist><dict><string>x</string></dict></plist>",
       "damaged XML property list: a <dict> entry without <key> at byte 13"},
      {"<plist><dict><key>Label</key><strong>x</strong></dict></plist>",
       "damaged XML property list: an element that is not a property list value at byte 29"},
      {"<plist><dict><key>Label</key><string>a<b/>c</string></dict></plist>",
       "damaged XML property list: <string> holds markup at byte 29"},
      {"<plist><dict><key>A</key><array><string>x</string></dict></plist>",
       "damaged XML property list: an element that is not a property list value at byte 50"},
      {deep, "damaged XML property list: elements nested too deeply at byte 283"},
  };
  for (const auto& c : cases) {
    auto job = ParseLaunchdPlist(c.xml);
    ASSERT_FALSE(job.has_value()) << c.xml.substr(0, 200);
    EXPECT_EQ(job.error().message, c.error) << c.xml.substr(0, 200);
  }

  // A file cut short anywhere is refused: every proper prefix of a real one.
  const std::string whole = LaunchdPlistText({"com.example.cut", {"/bin/prog", "--x"}, true, true, "", "", "", "/tmp"});
  const size_t dict_end = whole.rfind("</dict>");
  for (size_t n = 0; n < dict_end + 7; ++n) {
    auto job = ParseLaunchdPlist(whole.substr(0, n));
    EXPECT_FALSE(job.has_value()) << n << ": " << whole.substr(0, n);
  }
  EXPECT_TRUE(ParseLaunchdPlist(whole.substr(0, dict_end + 7)).has_value());
}

}  // namespace
}  // namespace ostra::platform
