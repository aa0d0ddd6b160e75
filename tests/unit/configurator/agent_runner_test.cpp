#include "configurator/agent_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "configurator/fake_agent.h"

namespace ostra::configurator {
namespace {

using testing::FakeInstall;

TEST(ConfigureCommand, QuotesEveryWordForTheShell) {
  EXPECT_EQ(ConfigureCommand("/Apps/OstraDeviceAgent", "tok", "https://h", ""),
            "'/Apps/OstraDeviceAgent' --configure --token 'tok' --base-url 'https://h' --upn-override ''");
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word reopened: t'k becomes 't'\''k'. The empty URL still needs its '' or the
  // next flag would be taken as its value.
  EXPECT_EQ(ConfigureCommand("/A B/OstraDeviceAgent-beta", "t'k", "", "me@x"),
            "'/A B/OstraDeviceAgent-beta' --configure --token 't'\\''k' --base-url '' --upn-override 'me@x'");
}

TEST(ConfigureCommand, EscapesTheCommandForAnAppleScriptString) {
  // Backslashes first, then double quotes: a quote's new backslash is not doubled.
  EXPECT_EQ(AppleScriptEscape(R"(a\b"c)"), R"(a\\b\"c)");
  // Two characters become four: the backslash is doubled and the quote gains one of its own. In
  // the other order there would be five.
  EXPECT_EQ(AppleScriptEscape(R"(\")"), R"(\\\")");
  // Both layers together. Inside single quotes the shell needs no change to a"b\c, so the added
  // backslashes belong to the AppleScript string alone and are gone before the shell reads the
  // command.
  EXPECT_EQ(AdministratorScript(ConfigureCommand("/x/OstraDeviceAgent", R"(a"b\c)", "u", "")),
            R"(do shell script "'/x/OstraDeviceAgent' --configure --token 'a\"b\\c' --base-url 'u' )"
            R"(--upn-override ''" with administrator privileges)");
}

TEST(ConfigureError, Descriptions) {
  struct Case {
    ConfigureError error;
    const char* text;
  };
  // Either mark is enough for a cancellation, "User canceled" or "(-128)". The closing parenthesis
  // is part of the second, which is why "(-1280)" stays an ordinary failure.
  const Case cases[] = {
      {ConfigureError::binaryMissing("/Apps/OstraDeviceAgent-beta"),
       "Agent binary not found at /Apps/OstraDeviceAgent-beta. Re-install the package and try again."},
      {ConfigureError::osascriptFailed(1, "0:10: execution error: User canceled. (-128)"), "Authorization canceled."},
      {ConfigureError::osascriptFailed(1, "something User canceled something"), "Authorization canceled."},
      {ConfigureError::osascriptFailed(1, "error (-128)"), "Authorization canceled."},
      // Case-sensitive substring tests.
      {ConfigureError::osascriptFailed(1, "user canceled"), "Configuration command failed:\nuser canceled"},
      {ConfigureError::osascriptFailed(1, "(-1280)"), "Configuration command failed:\n(-1280)"},
      {ConfigureError::osascriptFailed(1, "(- 128)"), "Configuration command failed:\n(- 128)"},
      {ConfigureError::osascriptFailed(3, "line one\nline two"), "Configuration command failed:\nline one\nline two"},
      {ConfigureError::osascriptFailed(1, ""), "Configuration command failed:\n(no error output)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.description(), c.text);
    EXPECT_EQ(ConfigureFailure{c.error}.description(), c.text);
  }
  // A system error keeps its own text, without the "Configuration command failed:" heading.
  EXPECT_EQ(ConfigureFailure{Error("fork/exec /nowhere: no such file or directory")}.description(),
            "fork/exec /nowhere: no such file or directory");
}

TEST(Trim, WhitespaceAndLineBreaksAtBothEnds) {
  // Trimming goes by whole UTF-8 characters. U+200B (E2 80 8B) differs from U+2028 (E2 80 A8) and
  // U+2009 (E2 80 89) only in its last byte, so a match on leading bytes would strip too much.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  tok en \n", "tok en"},
      {"\xC2\xA0nbsp\xE2\x80\xA8", "nbsp"},        // U+00A0, U+2028
      {"\xE3\x80\x80wide\xE2\x80\x89", "wide"},    // U+3000, U+2009
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // letters stay
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},          // U+200B is no white space
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(TrimWhitespaceAndNewlines(in), out);
  }
}

// The values reach the agent's command line byte for byte, through the
// AppleScript string and the shell.
TEST(RunConfigure, ValuesReachTheAgentUnchanged) {
  FakeInstall install;
  // The rows cover both kinds of quotes, backslashes, shell expansion, non-ASCII text, line breaks
  // and outer spaces. The spaces survive because runConfigure does not trim; ConfigState does that
  // before it calls the runner.
  const std::vector<std::array<std::string, 3>> values = {
      {"plain-token", "https://cloud.example", ""},
      {R"(it's a "quoted" \back\slash\ token)", "https://h/p?a=1&b='2'", R"(o'brien@example.com)"},
      {"$(touch /tmp/ostra-pwned) `id` ${HOME} ;|&<>*?", "\\\\\"\"''",
       "J\xC3\xBCrgen \xC3\x98stra \xE6\x97\xA5\xE6\x9C\xAC"},
      {"line\nbreak\ttab", " spaces kept ", "\\"},
  };
  for (const auto& [token, url, upn] : values) {
    SCOPED_TRACE(token);
    auto r = install.Runner().runConfigure(token, url, upn);
    ASSERT_TRUE(r.has_value()) << r.error().description();
    EXPECT_EQ(install.ConfigureArgs(),
              (std::vector<std::string>{"--configure", "--token", token, "--base-url", url, "--upn-override", upn}));
  }
  // stat has to fail here: had the shell expanded the third token, touch would have created the
  // file.
  struct stat st {};
  EXPECT_NE(::stat("/tmp/ostra-pwned", &st), 0) << "a token was run as a command";
}

TEST(RunConfigure, FailuresBecomeTheirMessages) {
  FakeInstall install;
  // The agent's own failure, as the runner reports it.
  install.Write("configure-stderr", "Configuration failed: enrollment token is required\n");
  install.Write("configure-status", "1");
  auto r = install.Runner().runConfigure("t", "u", "");
  ASSERT_FALSE(r.has_value());
  const auto& own = std::get<ConfigureError>(r.error().error);
  EXPECT_EQ(own.kind, ConfigureError::Kind::osascriptFailed);
  EXPECT_EQ(own.code, 1);
  // The message contains the length of the script as the end of a range, so the script is rebuilt
  // from the same arguments to know that number.
  const std::string script = AdministratorScript(ConfigureCommand(install.agent(), "t", "u", ""));
  EXPECT_EQ(r.error().description(), "Configuration command failed:\n0:" + std::to_string(script.size()) +
                                         ": execution error: Configuration failed: enrollment token is required (1)");

  struct Case {
    const char* answer;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {R"({"answer": "cancel"})", 1, "Authorization canceled."},
      {R"({"answer": "fail", "stderr": "\n  execution error: denied (-128)\n\n", "exit": 1})", 1,
       "Authorization canceled."},
      {R"({"answer": "fail", "stdout": "only output", "exit": 1})", 1,
       "Configuration command failed:\n(no error output)"},
      {R"({"answer": "fail", "stderr": "  first line\nsecond line\n", "exit": 7})", 7,
       "Configuration command failed:\nfirst line\nsecond line"},
      // Error output that is not UTF-8 counts as none.
      {R"({"answer": "fail", "stderr": "bad \udcff byte", "exit": 2})", 2,
       "Configuration command failed:\n(no error output)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    install.Osascript(c.answer);
    auto res = install.Runner().runConfigure("t", "u", "");
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(std::get<ConfigureError>(res.error().error).code, c.code);
    EXPECT_EQ(res.error().description(), c.text);
  }
}

TEST(RunConfigure, MissingAgentOrRunner) {
  FakeInstall install;
  // Not there, not executable, a directory: nothing is run.
  install.Remove("OstraDeviceAgent");
  auto r = install.Runner().runConfigure("t", "u", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().description(),
            "Agent binary not found at " + install.agent() + ". Re-install the package and try again.");

  // The content is a working agent again, so the missing execute bit is the only reason left to
  // refuse it.
  testing_support::WriteFile(install.agent(), testing::kFakeAgentScript);
  ::chmod(install.agent().c_str(), 0644);
  r = install.Runner().runConfigure("t", "u", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::get<ConfigureError>(r.error().error).kind, ConfigureError::Kind::binaryMissing);
  // The file has to go before a directory can take its name. Directories normally carry execute
  // bits, so a test of the permission alone would accept this one.
  std::filesystem::remove(install.agent());
  std::filesystem::create_directory(install.agent());
  r = install.Runner().runConfigure("t", "u", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::get<ConfigureError>(r.error().error).kind, ConfigureError::Kind::binaryMissing);
  // Nothing clears the log in between, so its absence speaks for all three attempts above.
  EXPECT_FALSE(std::filesystem::exists(install.state() + "/calls.log"));

  // The agent is there but the runner cannot be started: the system's error.
  FakeInstall other;
  // A fresh installation, because the agent of the first one is now a directory. Only the runner's
  // path is wrong here, which must give an Error and not binaryMissing.
  AgentRunner runner(AgentPaths(other.app()), other.dir() + "/no-osascript");
  r = runner.runConfigure("t", "u", "");
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<Error>(r.error().error));
  EXPECT_NE(r.error().description().find("no-osascript"), std::string::npos) << r.error().description();
  EXPECT_NE(r.error().description().find("no such file or directory"), std::string::npos);
}

TEST(RunConfigure, ANulInAValueIsAnErrorNotACrash) {
  FakeInstall install;
  // The explicit length keeps the text after the NUL; without it the string would end at "to".
  // Program arguments end at a NUL, so such a value cannot be passed on and has to be refused
  // before the agent runs.
  auto r = install.Runner().runConfigure(std::string("to\0ken", 6), "u", "");
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<Error>(r.error().error));
  EXPECT_NE(r.error().description().find("invalid argument"), std::string::npos) << r.error().description();
  EXPECT_FALSE(install.Exists("args"));
}

TEST(AgentHasConfig, ExitStatusDecides) {
  FakeInstall install;
  EXPECT_FALSE(install.Runner().agentHasConfig());  // status 1
  install.Write("has-config-status", "0");
  EXPECT_TRUE(install.Runner().agentHasConfig());
  install.Write("has-config-status", "3");
  EXPECT_FALSE(install.Runner().agentHasConfig());

  // An agent that never answers counts as not configured once the bound passes.
  install.Write("has-config-status", "0");
  // The status is 0 again, so a false answer can only come from the time bound.
  install.Write("hold-check", "");
  EXPECT_FALSE(install.Runner(std::chrono::milliseconds(300)).agentHasConfig());
  install.Remove("hold-check");

  // A missing program: not configured.
  install.Remove("OstraDeviceAgent");
  // The status file still says 0, so the answer follows from the missing program alone.
  EXPECT_FALSE(install.Runner().agentHasConfig());
}

TEST(AgentHasConfig, FindsTheAgentOfTheSameInstance) {
  FakeInstall install("OstraAgentConfigurator-beta", "OstraDeviceAgent-beta");
  install.Write("has-config-status", "0");
  // The plain agent name is not looked at by the -beta app.
  testing_support::WriteFile(install.dir() + "/OstraDeviceAgent", "#!/bin/sh\nexit 1\n");
  ::chmod((install.dir() + "/OstraDeviceAgent").c_str(), 0755);
  // The plain agent written above exits with 1, so true proves that the -beta agent was asked.
  EXPECT_TRUE(install.Runner().agentHasConfig());
  ASSERT_TRUE(install.Runner().runConfigure("tok", "url", "").has_value());
  EXPECT_EQ(install.ConfigureArgs().at(2), "tok");
}

}  // namespace
}  // namespace ostra::configurator
