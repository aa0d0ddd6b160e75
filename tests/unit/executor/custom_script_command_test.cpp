#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor/commands/custom_script.h"
#include "executor_test_support.h"

namespace ostra::executor::commands {
namespace {

using executor::testing::ParseError;

// A valid custom-script map with `extra` merged over it ("<remove>" removes a key).
Json scriptParams(const std::string& extra_json) {
  Json base = Json::parse(R"({"script":"echo hi","mode":"allow_changes","initiator_user_upn":"admin@corp.example",
                             "intent":"check"})");
  Json extra = Json::parse(extra_json.empty() ? "{}" : extra_json);
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (it.value().is_string() && it.value() == "<remove>") {
      base.erase(it.key());
    } else {
      base[it.key()] = it.value();
    }
  }
  return base;
}

config::Config scriptsAllowed(bool allowed) {
  config::Config cfg;
  cfg.Security.AllowScripts = allowed;
  return cfg;
}

struct Case {
  std::string name;
  std::string extra;  // merged over the valid map
  std::string want;   // "" = accepted
};

void runCases(const std::vector<Case>& cases) {
  const config::Config cfg = scriptsAllowed(true);
  for (const Case& c : cases) {
    const Json params = scriptParams(c.extra);
    EXPECT_EQ(ParseError(ParseCustomScript(&params, &cfg)), c.want) << c.name;
  }
}

TEST(CustomScriptCommandTest, ParameterRules) {
  runCases({
      {"valid", "", ""},
      {"script missing", R"({"script":"<remove>"})", "script parameter is required"},
      {"script empty", R"({"script":""})", "script parameter is required"},
      {"script a number", R"({"script":42})", "script parameter is required"},
      {"mode missing", R"({"mode":"<remove>"})", "mode parameter is required (diagnostic_only or allow_changes)"},
      {"mode wrong type", R"({"mode":true})", "mode parameter is required (diagnostic_only or allow_changes)"},
      {"mode capitalised", R"({"mode":"Diagnostic_Only"})",
       "invalid mode: Diagnostic_Only (must be 'diagnostic_only' or 'allow_changes')"},
      {"max 300", R"({"max_execution_seconds":300})", ""},
      {"max 300.5", R"({"max_execution_seconds":300.5})", "max_execution_seconds must be between 1 and 300 seconds"},
      {"max 0", R"({"max_execution_seconds":0})", "max_execution_seconds must be between 1 and 300 seconds"},
      {"max negative", R"({"max_execution_seconds":-3})", "max_execution_seconds must be between 1 and 300 seconds"},
      {"max 0.5 passes", R"({"max_execution_seconds":0.5})", ""},
      {"max as string untested", R"({"max_execution_seconds":"60000"})", ""},
      {"initiator missing", R"({"initiator_user_upn":"<remove>"})", "initiator_user_upn parameter is required"},
      {"initiator empty", R"({"initiator_user_upn":""})", "initiator_user_upn parameter is required"},
      {"intent missing", R"({"intent":null})", "intent parameter is required"},
      {"intent false", R"({"intent":false})", "intent parameter is required"},
      {"run_as_context empty", R"({"run_as_context":""})", ""},
      {"run_as_context user", R"({"run_as_context":"logged_in_user"})", ""},
      {"run_as_context System", R"({"run_as_context":"System"})",
       "invalid run_as_context: System (must be 'system' or 'logged_in_user')"},
      {"run_as_context number ignored", R"({"run_as_context":7})", ""},
      {"in session true", R"({"run_in_user_session":true})", ""},
      {"in session false", R"({"run_in_user_session":false})", ""},
      {"in session string", R"({"run_in_user_session":"true"})", "run_in_user_session must be a boolean value"},
      {"in session null", R"({"run_in_user_session":null})", "run_in_user_session must be a boolean value"},
      {"in session number", R"({"run_in_user_session":1})", "run_in_user_session must be a boolean value"},
      {"target bare name", R"({"target_user_upn":"alice"})",
       "target_user_upn must be a valid UPN (user@domain) or domain\\user format"},
      {"target domain backslash", R"({"target_user_upn":"CORP\\alice"})", ""},
      {"target upn", R"({"target_user_upn":"alice@corp.example"})", ""},
      {"target empty", R"({"target_user_upn":""})", ""},
      {"rules in order: script before mode", R"({"script":"","mode":"bad"})", "script parameter is required"},
      {"rules in order: bounds before initiator", R"({"max_execution_seconds":0,"initiator_user_upn":""})",
       "max_execution_seconds must be between 1 and 300 seconds"},
  });
}

TEST(CustomScriptCommandTest, NoParametersAndThePolicySwitch) {
  const config::Config allowed = scriptsAllowed(true);
  EXPECT_EQ(ParseError(ParseCustomScript(nullptr, &allowed)), "script parameter is required");
  const Json bad = scriptParams(R"({"script":42})");
  const config::Config refused = scriptsAllowed(false);
  EXPECT_EQ(ParseError(ParseCustomScript(&bad, &refused)), "script execution is not allowed by security policy")
      << "the switch comes before every parameter rule";
  EXPECT_EQ(ParseError(ParseCustomScript(&bad, nullptr)), "script execution is not allowed by security policy")
      << "no configuration: no scripts";
}

TEST(CustomScriptCommandTest, ScriptContentLists) {
  auto with = [](const std::string& mode, const std::string& script) {
    return Json{{"mode", mode}, {"script", script}}.dump();
  };
  const std::string diag = "script validation failed for diagnostic_only mode: ";
  const std::string dang = "script validation failed: script contains potentially dangerous command: ";
  runCases({
      {"2>&1 hits the last entry", with("diagnostic_only", "ls /nope 2>&1"),
       diag + "command '>' is not allowed in diagnostic_only mode"},
      {"2>&1 fine when changes allowed", with("allow_changes", "ls /nope 2>&1"), ""},
      {">> before >", with("diagnostic_only", "echo a >> /tmp/x"),
       diag + "command '>>' is not allowed in diagnostic_only mode"},
      {"Reset- contains Set-", with("diagnostic_only", "Reset-Thing -Now"),
       diag + "command 'Set-' is not allowed in diagnostic_only mode"},
      {"entry named as listed, matched lower-cased", with("diagnostic_only", "write-output hi"),
       diag + "command 'Write-Output' is not allowed in diagnostic_only mode"},
      {"list order decides", with("diagnostic_only", "Stop-Process; New-Item"),
       diag + "command 'New-' is not allowed in diagnostic_only mode"},
      {"shutdown in a comment (changes)", with("allow_changes", "# no shutdown here\necho ok"), dang + "shutdown"},
      {"shutdown in a comment (diagnostic)", with("diagnostic_only", "# no shutdown here\necho ok"), dang + "shutdown"},
      {"upper case still matches", with("allow_changes", "SHUTDOWN -h now"), dang + "shutdown"},
      {"multi-word entry", with("allow_changes", "remove-item -recurse -force C:\\x"),
       dang + "Remove-Item -Recurse -Force"},
      {"diagnostic list first", with("diagnostic_only", "Remove-Item -Recurse -Force C:\\x"),
       diag + "command 'Remove-' is not allowed in diagnostic_only mode"},
      {"windows del", with("allow_changes", "del /F /S /Q c:\\temp"), dang + "del /f /s /q"},
      {"harmless diagnostic", with("diagnostic_only", "uname -a; df -h | grep disk"), ""},
  });
}

TEST(CustomScriptCommandTest, RequestFields) {
  const config::Config cfg = scriptsAllowed(true);
  struct Case {
    std::string extra;
    int64_t timeout;
    std::string context;
    bool in_session;
  };
  const Case cases[] = {
      {"", 30, "system", false},
      {R"({"max_execution_seconds":45.9})", 45, "system", false},
      {R"({"max_execution_seconds":0.5})", 0, "system", false},
      {R"({"max_execution_seconds":"60"})", 30, "system", false},
      {R"({"run_as_context":"logged_in_user"})", 30, "logged_in_user", false},
      {R"({"run_as_context":"","run_in_user_session":true})", 30, "system", true},
  };
  for (const Case& c : cases) {
    const Json params = scriptParams(c.extra);
    Result<CustomScriptRequest> r = ParseCustomScript(&params, &cfg);
    ASSERT_TRUE(r.has_value()) << c.extra << ": " << r.error().message;
    EXPECT_EQ(r->script.timeout_seconds, c.timeout) << c.extra;
    EXPECT_EQ(r->run_as_context, c.context) << c.extra;
    EXPECT_EQ(r->run_in_user_session, c.in_session) << c.extra;
  }
  const Json params = scriptParams(R"({"device_id":"dev-9","target_user_upn":"bob@corp.example"})");
  Result<CustomScriptRequest> r = ParseCustomScript(&params, &cfg);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->script.script, "echo hi");
  EXPECT_EQ(r->script.mode, "allow_changes");
  EXPECT_EQ(r->script.initiator_upn, "admin@corp.example");
  EXPECT_EQ(r->script.intent, "check");
  EXPECT_EQ(r->script.device_id, "dev-9");
  EXPECT_EQ(r->script.target_upn, "bob@corp.example");
}

}  // namespace
}  // namespace ostra::executor::commands
