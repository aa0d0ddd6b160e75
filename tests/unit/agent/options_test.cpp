/*
 * Pins down the command line: the table of options, the usage text built from it, and the parser
 * that turns arguments into a ParseResult. That result says whether parsing succeeded, failed or
 * met a request for help, and carries the flags, the arguments left over and the error text.
 * Accepted and rejected command lines are kept as tables and run through the same parser. The
 * spellings allowed for boolean values are also tested on their own.
 */
#include "agent/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace ostra::agent {
namespace {

using Kind = ParseResult::Kind;
using Args = std::vector<std::string>;

TEST(OptionsTest, RegistrationOrderAndHelpTexts) {
  const std::vector<std::pair<std::string, bool>> expected = {
      {"install", true},       {"uninstall", true},    {"start", true},     {"stop", true},   {"config", false},
      {"version", true},       {"user-session", true}, {"configure", true}, {"token", false}, {"base-url", false},
      {"upn-override", false}, {"has-config", true},   {"status", true},    {"doctor", true}, {"json", true}};
  const auto& opts = Options();
  // The loop below indexes `expected` by position in the option table, so unequal sizes must end
  // the test here.
  ASSERT_EQ(opts.size(), expected.size());
  for (size_t i = 0; i < opts.size(); ++i) {
    EXPECT_EQ(opts[i].name, expected[i].first) << i;
    EXPECT_EQ(opts[i].is_bool, expected[i].second) << opts[i].name;
  }
  // Help texts are picked by position, which relies on the order checked just above; a new option
  // inserted in the middle shifts these indexes.
  EXPECT_EQ(opts[0].help, "Install the service");
  EXPECT_EQ(opts[4].help, "Path to configuration file");
  EXPECT_EQ(opts[6].help, "Run as user session helper (internal use)");
  EXPECT_EQ(opts[7].help, "Interactively configure enrollment token / base URL / UPN override");
  EXPECT_EQ(opts[8].help, "Enrollment token (with --configure, skips the prompt)");
  // Built from the constant, so the expected text follows a change of the default URL.
  EXPECT_EQ(opts[9].help,
            std::string("Cloud service base URL (with --configure, defaults to ") + config::kDefaultBaseURL + ")");
  EXPECT_EQ(opts[10].help, "Optional user UPN override (with --configure)");
  EXPECT_EQ(opts[11].help, "Exit 0 iff an enrollment token is configured from any source");
  EXPECT_EQ(opts[12].help,
            "Show whether the service runs and what it does (exit 0 connected, 3 not running, 4 not connected)");
  EXPECT_EQ(opts[13].help, "Check the installation, configuration and the way to the cloud (exit 0 all pass)");
  EXPECT_EQ(opts[14].help, "With --status or --doctor: print JSON");
}

TEST(OptionsTest, UsageListsEveryOptionInOrder) {
  std::string usage = Usage("prog");
  // rfind() with position 0 can only match at the very start, so this is a starts-with test.
  EXPECT_EQ(usage.rfind("Usage of prog:\n", 0), 0u);
  size_t last = 0;
  for (const auto& o : Options()) {
    // String options show their type and booleans don't: `  -config string` against `  -install`,
    // each followed by an indented help line.
    std::string line = "  -" + o.name + (o.is_bool ? "\n" : " string\n") + "    \t" + o.help + "\n";
    size_t pos = usage.find(line);
    ASSERT_NE(pos, std::string::npos) << o.name;
    // Starting from 0 works for the first option too, because the heading takes up position 0 and
    // pushes every option line beyond it.
    EXPECT_GT(pos, last) << o.name << " out of order";
    last = pos;
  }
}

// `rest` holds the arguments that the parser must hand back unread once the options have ended.
struct OkCase {
  const char* name;
  Args args;
  Flags want;
  Args rest;
};

// Applies the setters from left to right to default flags, so a case names only what differs from
// the defaults.
Flags With(auto&&... setters) {
  Flags f;
  (setters(f), ...);
  return f;
}

TEST(OptionsTest, AcceptedCommandLines) {
  auto install = [](Flags& f) { f.Install = true; };
  auto version = [](Flags& f) { f.Version = true; };
  // The inner lambda keeps its own copy of the value, so the setter does not depend on how long
  // the argument string lives.
  auto config = [](const std::string& v) { return [v](Flags& f) { f.ConfigPath = v; }; };
  // A string option takes its value after `=` or from the next argument, even one with dashes; a
  // boolean takes a value only after `=`. The first argument that is not an option ends parsing
  // and stays in the rest, as does a lone `-`, whereas `--` ends parsing and is dropped.
  const std::vector<OkCase> cases = {
      {"empty", {}, Flags{}, {}},
      {"one dash", {"-install"}, With(install), {}},
      {"two dashes", {"--install"}, With(install), {}},
      {"string with equals", {"--config=/tmp/a.yaml"}, With(config("/tmp/a.yaml")), {}},
      {"string one dash equals", {"-config=/x"}, With(config("/x")), {}},
      {"string next arg", {"--config", "/tmp/b.yaml"}, With(config("/tmp/b.yaml")), {}},
      {"string empty value", {"--config="}, Flags{}, {}},
      {"value with equals inside", {"--token=a=b"}, With([](Flags& f) { f.ConfigureToken = "a=b"; }), {}},
      {"next arg taken even if dashed", {"--config", "--version"}, With(config("--version")), {}},
      {"bool =true", {"--version=true"}, With(version), {}},
      {"bool =false", {"--version=false"}, Flags{}, {}},
      {"bool =1", {"--install=1"}, With(install), {}},
      {"bool =t", {"--install=t"}, With(install), {}},
      {"bool =TRUE", {"--install=TRUE"}, With(install), {}},
      {"bool =True", {"--install=True"}, With(install), {}},
      {"bool =0 after set", {"--install", "--install=0"}, Flags{}, {}},
      {"bool =F", {"--install", "--install=F"}, Flags{}, {}},
      {"last value wins", {"--config=a", "--config=b"}, With(config("b")), {}},
      {"stops at non-option", {"--install", "run", "--bogus"}, With(install), {"run", "--bogus"}},
      {"lone dash is a non-option", {"-", "--install"}, Flags{}, {"-", "--install"}},
      {"double dash ends options", {"--version", "--", "--install"}, With(version), {"--install"}},
      {"status as JSON", {"--status", "--json"}, With([](Flags& f) { f.Status = f.JSON = true; }), {}},
      {"doctor, JSON off", {"-doctor", "-json=false"}, With([](Flags& f) { f.Doctor = true; }), {}},
      {"all twelve",
       {"--install", "--uninstall", "--start", "--stop", "--config", "c", "--version", "--user-session", "--configure",
        "--token", "t", "--base-url", "u", "--upn-override", "p", "--has-config"},
       With([](Flags& f) {
         f.Install = f.Uninstall = f.Start = f.Stop = f.Version = f.UserSessionMode = f.Configure = f.HasConfig = true;
         f.ConfigPath = "c";
         f.ConfigureToken = "t";
         f.ConfigureURL = "u";
         f.ConfigureUPN = "p";
       }),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = ParseFlags(c.args);
    // Stops the test on a parse error, since comparing flags would then only add noise; the
    // parser's message is printed instead.
    ASSERT_EQ(r.kind, Kind::kOk) << r.error;
    const Flags& g = r.flags;
    // Flags are compared one by one, so a new field needs its own line here or a wrong value in it
    // goes unnoticed.
    const Flags& w = c.want;
    EXPECT_EQ(g.Install, w.Install);
    EXPECT_EQ(g.Uninstall, w.Uninstall);
    EXPECT_EQ(g.Start, w.Start);
    EXPECT_EQ(g.Stop, w.Stop);
    EXPECT_EQ(g.ConfigPath, w.ConfigPath);
    EXPECT_EQ(g.Version, w.Version);
    EXPECT_EQ(g.UserSessionMode, w.UserSessionMode);
    EXPECT_EQ(g.Configure, w.Configure);
    EXPECT_EQ(g.ConfigureToken, w.ConfigureToken);
    EXPECT_EQ(g.ConfigureURL, w.ConfigureURL);
    EXPECT_EQ(g.ConfigureUPN, w.ConfigureUPN);
    EXPECT_EQ(g.HasConfig, w.HasConfig);
    EXPECT_EQ(g.Status, w.Status);
    EXPECT_EQ(g.Doctor, w.Doctor);
    EXPECT_EQ(g.JSON, w.JSON);
    EXPECT_EQ(r.rest, c.rest);
  }
}

TEST(OptionsTest, RejectedCommandLines) {
  struct Case {
    Args args;
    std::string error;
  };
  // Messages show the name with a single dash however it was typed, so `--bogus` is reported as
  // `-bogus`; only syntax errors repeat the argument as given. Names are case-sensitive, and an
  // empty boolean value is an error although an empty string value is accepted.
  const std::vector<Case> cases = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"--install", "--Version"}, "flag provided but not defined: -Version"},
      {{"--version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"--install="}, "invalid boolean value \"\" for -install: parse error"},
      {{"--install=yes"}, "invalid boolean value \"yes\" for -install: parse error"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"--install", "--token"}, "flag needs an argument: -token"},
      {{"---install"}, "bad flag syntax: ---install"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    // Labels the case with its last argument, so a case here must have at least one.
    SCOPED_TRACE(c.args.back());
    ParseResult r = ParseFlags(c.args);
    EXPECT_EQ(r.kind, Kind::kError);
    EXPECT_EQ(r.error, c.error);
  }
}

// Help ends parsing at once: in the last case the unknown `--bogus` after it is not reported, and
// the `--install` before it does not matter.
TEST(OptionsTest, HelpInAnySpelling) {
  for (const Args& args :
       {Args{"-h"}, Args{"--h"}, Args{"-help"}, Args{"--help"}, Args{"--install", "--help", "--bogus"}}) {
    EXPECT_EQ(ParseFlags(args).kind, Kind::kHelp) << args.front();
  }
  // After the options end, -h is just an argument.
  EXPECT_EQ(ParseFlags({"x", "-h"}).kind, Kind::kOk);
}

TEST(OptionsTest, ParseBoolTextMatchesGo) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts as the opposite of the expected result, so a parser that reports success without
    // storing a value is caught. The second loop does the same with true.
    bool v = false;
    EXPECT_TRUE(ParseBoolText(t, v)) << t;
    EXPECT_TRUE(v) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    EXPECT_TRUE(ParseBoolText(f, v)) << f;
    EXPECT_FALSE(v) << f;
  }
  // Only the listed spellings count: mixed case, surrounding spaces and other numbers are refused.
  // The output variable is not examined after a failure, so nothing is promised about it.
  for (const char* bad : {"", "tRuE", "yes", "2", " true", "on"}) {
    bool v = false;
    EXPECT_FALSE(ParseBoolText(bad, v)) << bad;
  }
}

}  // namespace
}  // namespace ostra::agent
