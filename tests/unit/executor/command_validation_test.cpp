/*
 * Checks which commands the validator accepts and the exact error text it gives for those it
 * refuses. JSON text is built into a command, validate() pairs that command with the rule function
 * from the dispatcher's table, and outcome() turns the status into a string that is empty on
 * success. Table-driven tests hand their rows to runCases, which gives each row its own validator
 * and token bucket, so no row depends on an earlier one. The rate-limit test shares one small
 * bucket across calls instead, and there the order of calls matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/dispatcher.h"
#include "security/validator.h"

namespace ostra::executor {
namespace {

using security::TokenBucket;
using security::Validator;

// A command's validation as the dispatcher runs it: the generic rules, then
// the argument rules of the action's row in the command table.
Status validate(const Validator& v, const protocol::Command& c) {
  // An unknown action finds no row, so a null rule function is passed on; the validator is still
  // expected to answer with "invalid API action: ..." and not to call through it.
  const CommandEntry* entry = Dispatcher::FindCommand(c.Action);
  return v.ValidateCommand(c, entry != nullptr ? entry->Validate : nullptr);
}

// Empty payload_json leaves Payload as the command was constructed, which is not the same as
// passing "{}": with no payload the validator falls back to Parameters, while an empty object is
// used as it is.
protocol::Command apiCommand(const std::string& action, const std::string& payload_json) {
  protocol::Command c;
  c.ID = "cmd-1";
  c.Type = "COMMAND";
  c.Action = action;
  if (!payload_json.empty()) c.Payload = Json::parse(payload_json);
  return c;
}

config::ConfigPtr scriptsAllowed(bool allowed) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Security.AllowScripts = allowed;
  return cfg;
}

// Plenty of tokens: these tests are about the rules after the rate limit.
Validator makeValidator(bool allow_scripts = true) {
  // Each validator gets a new bucket, so tokens spent through one validator cannot affect another.
  return Validator(scriptsAllowed(allow_scripts), std::make_shared<TokenBucket>(1000000));
}

// A passing status becomes the empty string, so one EXPECT_EQ covers both results and an
// unexpected refusal prints its message.
std::string outcome(const Status& st) { return st ? std::string() : st.error().message; }

// A valid custom-script payload with `extra` merged over it (null removes a key).
std::string scriptPayload(const std::string& extra_json) {
  // The base object passes the script rules, so a row that changes one field can put the resulting
  // message down to that field.
  Json base = Json::parse(R"({"script":"echo hi","mode":"allow_changes","initiator_user_upn":"admin@corp.example",
                             "intent":"check"})");
  Json extra = Json::parse(extra_json.empty() ? "{}" : extra_json);
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    // Only the string "<remove>" erases a key. A JSON null is stored as a null value, so
    // {"intent":null} tests a present but null field, and {"mode":"<remove>"} tests a missing one.
    if (it.value().is_string() && it.value() == "<remove>") {
      base.erase(it.key());
    } else {
      base[it.key()] = it.value();
    }
  }
  return base.dump();
}

// Rows fill these fields by position. The first three are neighbouring strings, so a swapped pair
// would still compile.
struct Case {
  std::string name;
  std::string action;
  std::string payload;  // JSON text; empty = no payload at all
  std::string want;     // "" = passes
};

void runCases(const std::vector<Case>& cases, bool allow_scripts = true) {
  for (const Case& c : cases) {
    // Validation spends a token, so a new validator for each row keeps long tables from running
    // into the rate limit.
    Validator v = makeValidator(allow_scripts);
    EXPECT_EQ(outcome(validate(v, apiCommand(c.action, c.payload))), c.want) << c.name;
  }
}

// Type is compared exactly: "command" in lower case is refused just like "RESPONSE". The same
// object is reused with only Type changed, so the action and payload cannot be the cause of a
// failure.
TEST(CommandValidationTest, CommandTypeAndAction) {
  Validator v = makeValidator();
  protocol::Command c = apiCommand("GET_SYSTEM_INFO", "");
  EXPECT_EQ(outcome(validate(v, c)), "");
  c.Type = "";
  EXPECT_EQ(outcome(validate(v, c)), "command type is required");
  c.Type = "command";
  EXPECT_EQ(outcome(validate(v, c)), "invalid command type: command");
  c.Type = "RESPONSE";
  EXPECT_EQ(outcome(validate(v, c)), "invalid command type: RESPONSE");

  // Action names are case-sensitive too. The last three rows carry odd parameters, such as a
  // number for cache_type, and still pass, which fixes that these actions do not check them.
  runCases({
      {"unknown action", "REBOOT", "", "invalid API action: REBOOT"},
      {"action case matters", "get_system_info", "", "invalid API action: get_system_info"},
      {"empty action", "", "", "invalid API action: "},
      {"system info ignores params", "GET_SYSTEM_INFO", R"({"x":[1,2]})", ""},
      {"clean cache", "CLEAN_CACHE", R"({"cache_type":5})", ""},
      {"device state", "DEVICE_STATE_DIAGNOSTICS", R"({"checks":"performance"})", ""},
  });
}

// A drive is optional: a missing, empty or non-string value passes. Of the strings, 256 characters
// is the longest accepted and 257 is refused, as is a path containing "..", with the whole value
// repeated in the message.
TEST(CommandValidationTest, DriveRules) {
  const std::string d256(256, 'd');
  const std::string d257(257, 'd');
  // In the length rows the first raw literal ends just after the opening quote of the value and
  // the second begins with its closing quote, so the joined text is {"drive":"ddd..."}.
  runCases({
      {"no drive", "DIAGNOSTIC_DISK_SPACE", "", ""},
      {"256 chars", "DIAGNOSTIC_DISK_SPACE", R"({"drive":")" + d256 + R"("})", ""},
      {"257 chars", "DIAGNOSTIC_DISK_SPACE", R"({"drive":")" + d257 + R"("})", "invalid drive format: " + d257},
      {"dot dot", "DIAGNOSTIC_DISK_SPACE", R"({"drive":"/Volumes/../etc"})", "invalid drive format: /Volumes/../etc"},
      {"empty drive", "DIAGNOSTIC_DISK_SPACE", R"({"drive":""})", ""},
      {"drive not a string", "DIAGNOSTIC_DISK_SPACE", R"({"drive":12})", ""},
  });
}

// A required field of the wrong type gets the same message as a missing one, so script 42 reads as
// "script parameter is required". Optional fields differ: a non-string run_as_context or a string
// max_execution_seconds is passed over, while run_in_user_session must be a boolean whenever the
// key is present, and even null is refused.
TEST(CommandValidationTest, CustomScriptParameterRules) {
  const std::string A = "DEVICE_RUN_CUSTOM_SHELL";
  // The time limit is compared before any rounding: 300.5 is refused although it would truncate to
  // 300, and 0.5 passes although it would truncate to 0. In the backslash row the raw literal
  // holds a JSON escape, so the parsed name is CORP\alice with a single backslash.
  runCases({
      {"valid", A, scriptPayload(""), ""},
      {"powershell action same rules", "DEVICE_RUN_CUSTOM_POWERSHELL", scriptPayload(R"({"script":""})"),
       "script parameter is required"},
      {"no params at all", A, "", "script parameter is required"},
      {"script missing", A, scriptPayload(R"({"script":"<remove>"})"), "script parameter is required"},
      {"script a number", A, scriptPayload(R"({"script":42})"), "script parameter is required"},
      {"mode missing", A, scriptPayload(R"({"mode":"<remove>"})"),
       "mode parameter is required (diagnostic_only or allow_changes)"},
      {"mode wrong type", A, scriptPayload(R"({"mode":true})"),
       "mode parameter is required (diagnostic_only or allow_changes)"},
      {"mode capitalised", A, scriptPayload(R"({"mode":"Diagnostic_Only"})"),
       "invalid mode: Diagnostic_Only (must be 'diagnostic_only' or 'allow_changes')"},
      {"max 300", A, scriptPayload(R"({"max_execution_seconds":300})"), ""},
      {"max 300.5", A, scriptPayload(R"({"max_execution_seconds":300.5})"),
       "max_execution_seconds must be between 1 and 300 seconds"},
      {"max 0", A, scriptPayload(R"({"max_execution_seconds":0})"),
       "max_execution_seconds must be between 1 and 300 seconds"},
      {"max negative", A, scriptPayload(R"({"max_execution_seconds":-3})"),
       "max_execution_seconds must be between 1 and 300 seconds"},
      {"max 0.5 passes", A, scriptPayload(R"({"max_execution_seconds":0.5})"), ""},
      {"max as string untested", A, scriptPayload(R"({"max_execution_seconds":"60000"})"), ""},
      {"initiator missing", A, scriptPayload(R"({"initiator_user_upn":"<remove>"})"),
       "initiator_user_upn parameter is required"},
      {"initiator empty", A, scriptPayload(R"({"initiator_user_upn":""})"), "initiator_user_upn parameter is required"},
      {"intent missing", A, scriptPayload(R"({"intent":null})"), "intent parameter is required"},
      {"run_as_context empty", A, scriptPayload(R"({"run_as_context":""})"), ""},
      {"run_as_context user", A, scriptPayload(R"({"run_as_context":"logged_in_user"})"), ""},
      {"run_as_context System", A, scriptPayload(R"({"run_as_context":"System"})"),
       "invalid run_as_context: System (must be 'system' or 'logged_in_user')"},
      {"run_as_context number ignored", A, scriptPayload(R"({"run_as_context":7})"), ""},
      {"in session true", A, scriptPayload(R"({"run_in_user_session":true})"), ""},
      {"in session false", A, scriptPayload(R"({"run_in_user_session":false})"), ""},
      {"in session string", A, scriptPayload(R"({"run_in_user_session":"true"})"),
       "run_in_user_session must be a boolean value"},
      {"in session null", A, scriptPayload(R"({"run_in_user_session":null})"),
       "run_in_user_session must be a boolean value"},
      {"in session number", A, scriptPayload(R"({"run_in_user_session":1})"),
       "run_in_user_session must be a boolean value"},
      {"target bare name", A, scriptPayload(R"({"target_user_upn":"alice"})"),
       "target_user_upn must be a valid UPN (user@domain) or domain\\user format"},
      {"target domain backslash", A, scriptPayload(R"({"target_user_upn":"CORP\\alice"})"), ""},
      {"target upn", A, scriptPayload(R"({"target_user_upn":"alice@corp.example"})"), ""},
      {"target empty", A, scriptPayload(R"({"target_user_upn":""})"), ""},
  });
}

TEST(CommandValidationTest, ScriptsRefusedByPolicyBeforeAnythingElse) {
  // The script value 42 would by itself give "script parameter is required", so getting the policy
  // message shows that the policy is checked first. The second row shows that the setting does not
  // block an action that runs no script.
  runCases({{"policy", "DEVICE_RUN_CUSTOM_SHELL", scriptPayload(R"({"script":42})"),
             "script execution is not allowed by security policy"},
            {"other actions unaffected", "GET_SYSTEM_INFO", "", ""}},
           /*allow_scripts=*/false);
}

// Entries are matched as plain substrings without regard to case, so a word inside a comment
// counts, and "Reset-" hits "Set-". The message names the entry as listed, not as typed. In
// diagnostic_only mode that mode's list is tried first and the dangerous-command list after it.
TEST(CommandValidationTest, ScriptContentLists) {
  const std::string A = "DEVICE_RUN_CUSTOM_SHELL";
  // Building the JSON with dump() escapes the newlines and backslashes in a script, so rows can
  // hold the script text as it would be run.
  auto with = [](const std::string& mode, const std::string& script) {
    Json extra = {{"mode", mode}, {"script", script}};
    return scriptPayload(extra.dump());
  };
  const std::string diag = "script validation failed for diagnostic_only mode: ";
  const std::string dang = "script validation failed: script contains potentially dangerous command: ";
  // When several entries match, their order in the list decides, not their place in the script:
  // "Stop-Process; New-Item" reports 'New-'. Likewise ">>" must be listed ahead of ">", or the
  // append row would report '>' instead.
  runCases({
      {"2>&1 hits the last entry", A, with("diagnostic_only", "ls /nope 2>&1"),
       diag + "command '>' is not allowed in diagnostic_only mode"},
      {"2>&1 fine when changes allowed", A, with("allow_changes", "ls /nope 2>&1"), ""},
      {">> before >", A, with("diagnostic_only", "echo a >> /tmp/x"),
       diag + "command '>>' is not allowed in diagnostic_only mode"},
      {"Reset- contains Set-", A, with("diagnostic_only", "Reset-Thing -Now"),
       diag + "command 'Set-' is not allowed in diagnostic_only mode"},
      {"entry named as listed, matched lower-cased", A, with("diagnostic_only", "write-output hi"),
       diag + "command 'Write-Output' is not allowed in diagnostic_only mode"},
      {"list order decides", A, with("diagnostic_only", "Stop-Process; New-Item"),
       diag + "command 'New-' is not allowed in diagnostic_only mode"},
      {"shutdown in a comment (changes)", A, with("allow_changes", "# no shutdown here\necho ok"), dang + "shutdown"},
      {"shutdown in a comment (diagnostic)", A, with("diagnostic_only", "# no shutdown here\necho ok"),
       dang + "shutdown"},
      {"upper case still matches", A, with("allow_changes", "SHUTDOWN -h now"), dang + "shutdown"},
      {"multi-word entry", A, with("allow_changes", "remove-item -recurse -force C:\\x"),
       dang + "Remove-Item -Recurse -Force"},
      {"diagnostic list first", A, with("diagnostic_only", "Remove-Item -Recurse -Force C:\\x"),
       diag + "command 'Remove-' is not allowed in diagnostic_only mode"},
      {"windows del", A, with("allow_changes", "del /F /S /Q c:\\temp"), dang + "del /f /s /q"},
      {"harmless diagnostic", A, with("diagnostic_only", "uname -a; df -h | grep disk"), ""},
  });
}

TEST(CommandValidationTest, ScreenshotRules) {
  const std::string A = "DEVICE_CAPTURE_SCREENSHOT";
  runCases({
      {"valid", A, R"({"initiator_user_upn":"a@b"})", ""},
      {"no initiator", A, R"({"timeout_seconds":5})", "initiator_user_upn parameter is required"},
      {"initiator number", A, R"({"initiator_user_upn":5})", "initiator_user_upn parameter is required"},
      {"timeout 60", A, R"({"initiator_user_upn":"a@b","timeout_seconds":60})", ""},
      {"timeout 61", A, R"({"initiator_user_upn":"a@b","timeout_seconds":61})",
       "timeout_seconds must be between 1 and 60 seconds"},
      {"timeout 0", A, R"({"initiator_user_upn":"a@b","timeout_seconds":0})",
       "timeout_seconds must be between 1 and 60 seconds"},
      {"timeout string untested", A, R"({"initiator_user_upn":"a@b","timeout_seconds":"999"})", ""},
      {"bare target", A, R"({"initiator_user_upn":"a@b","target_user_upn":"bob"})",
       "target_user_upn must be a valid UPN (user@domain) or domain\\user format"},
  });
}

TEST(CommandValidationTest, ComputerUseRules) {
  const std::string A = "COMPUTER_USE";
  // The second row breaks several rules at once and still reports the missing action, which fixes
  // that rule as the first. The timeout is in milliseconds and compared unrounded, so 0.4 passes
  // while -1 does not.
  runCases({
      {"valid", A, R"({"action":"mouse_click","initiator_user_upn":"a@b"})", ""},
      {"no action whatever else", A, R"({"timeout_ms":999999,"target_user_upn":"x"})", "action parameter is required"},
      {"no params", A, "", "action parameter is required"},
      {"action number", A, R"({"action":3,"initiator_user_upn":"a@b"})", "action parameter is required"},
      {"unknown action", A, R"({"action":"Mouse_Click","initiator_user_upn":"a@b"})",
       "invalid computer use action: Mouse_Click"},
      {"no initiator", A, R"({"action":"clipboard_get"})", "initiator_user_upn parameter is required"},
      {"timeout 60000", A, R"({"action":"screenshot","initiator_user_upn":"a@b","timeout_ms":60000})", ""},
      {"timeout 0.4 passes", A, R"({"action":"screenshot","initiator_user_upn":"a@b","timeout_ms":0.4})", ""},
      {"timeout 120000", A, R"({"action":"screenshot","initiator_user_upn":"a@b","timeout_ms":120000})",
       "timeout_ms must be between 1 and 60000 milliseconds"},
      {"timeout negative", A, R"({"action":"screenshot","initiator_user_upn":"a@b","timeout_ms":-1})",
       "timeout_ms must be between 1 and 60000 milliseconds"},
      {"bare target", A, R"({"action":"screenshot","initiator_user_upn":"a@b","target_user_upn":"bob"})",
       "target_user_upn must be a valid UPN (user@domain) or domain\\user format"},
  });
  // Every action a helper knows, written out, and a plausible one it does not.
  const std::pair<std::string_view, std::string_view> actions[] = {
      {"screenshot", ""},      {"mouse_move", ""},
      {"mouse_click", ""},     {"mouse_down", ""},
      {"mouse_up", ""},        {"mouse_scroll", ""},
      {"keyboard_type", ""},   {"keyboard_key", ""},
      {"keyboard_down", ""},   {"keyboard_up", ""},
      {"get_window_info", ""}, {"list_windows", ""},
      {"focus_window", ""},    {"clipboard_get", ""},
      {"clipboard_set", ""},   {"mouse_drag", "invalid computer use action: mouse_drag"},
  };
  // A row with an empty want must pass. Adding or dropping an action in the validator's list means
  // changing this table as well.
  for (const auto& [action, want] : actions) {
    Validator v = makeValidator();
    Json p = {{"action", action}, {"initiator_user_upn", "a@b"}};
    EXPECT_EQ(outcome(validate(v, apiCommand("COMPUTER_USE", p.dump()))), want) << action;
  }
}

// One command is changed step by step: Parameters stay valid throughout, so each failure comes
// from the payload having replaced them.
TEST(CommandValidationTest, PayloadWinsOverParametersUnlessAbsent) {
  Validator v = makeValidator();
  protocol::Command c = apiCommand("COMPUTER_USE", "");
  c.Parameters = Json::parse(R"({"action":"screenshot","initiator_user_upn":"a@b"})");
  EXPECT_EQ(outcome(validate(v, c)), "") << "no payload: parameters are used";
  c.Payload = Json(nullptr);
  EXPECT_EQ(outcome(validate(v, c)), "") << "null payload counts as absent";
  c.Payload = Json::object();
  EXPECT_EQ(outcome(validate(v, c)), "action parameter is required") << "{} payload wins";
  // An array is neither null nor an object: it still displaces Parameters, and looking up a key in
  // it must report a missing action instead of throwing.
  c.Payload = Json::array({1, 2});
  EXPECT_EQ(outcome(validate(v, c)), "action parameter is required") << "non-object payload finds nothing";
}

TEST(CommandValidationTest, RateLimitTokenSpentFirstByEveryCommand) {
  auto bucket = std::make_shared<TokenBucket>(10);
  // The test keeps its own pointer to the bucket so that it can refill it and read the count while
  // the validator uses it.
  Validator v(scriptsAllowed(true), bucket);
  // Ten refused commands use up all ten tokens, which shows that a token is spent even when
  // validation fails. The next check relies on the bucket gaining none before Refill is called.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(outcome(validate(v, apiCommand("NOPE", ""))), "invalid API action: NOPE");
  }
  EXPECT_EQ(outcome(validate(v, apiCommand("GET_SYSTEM_INFO", ""))), "rate limit exceeded");
  protocol::Command untyped = apiCommand("GET_SYSTEM_INFO", "");
  // With a token left, an empty type would give "command type is required"; the rate-limit message
  // shows which check runs first.
  untyped.Type = "";
  EXPECT_EQ(outcome(validate(v, untyped)), "rate limit exceeded") << "the limit comes before every rule";
  bucket->Refill();
  EXPECT_EQ(outcome(validate(v, apiCommand("GET_SYSTEM_INFO", ""))), "");
  // Refill brings the bucket back to its full 10, and the one command after it leaves 9.
  EXPECT_EQ(bucket->Available(), 9);
}

}  // namespace
}  // namespace ostra::executor
