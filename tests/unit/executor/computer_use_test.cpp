// The computer-use and relayed-script paths of the dispatcher, driven through
// an in-test relay (the IPC-backed relay is a separate component).

#include <gtest/gtest.h>

#include "executor/dispatcher.h"
#include "executor/screen_capture.h"
#include "executor_test_support.h"

namespace ostra::executor {
namespace {

using namespace testing;
using ipc::ResponsePayload;

// Keys in extra overwrite or join the two defaults, which by themselves form a valid request. The
// parsed object is kept in a named variable because items() refers to it, and a temporary could be
// gone before the loop ends.
std::string cuPayload(const std::string& extra = "{}") {
  Json p = {{"action", "mouse_click"}, {"initiator_user_upn", "admin@corp.example"}};
  const Json more = Json::parse(extra);
  for (const auto& [k, v] : more.items()) p[k] = v;
  return p.dump();
}

// Two refusals with different texts: no relay at all, and a relay with no session connected.
TEST(ComputerUseTest, UnavailableWithoutRelayOrSession) {
  Harness h;
  EXPECT_EQ(h.Build().HandleCommand(MakeCommand("COMPUTER_USE", cuPayload())).Error,
            "computer use is not available (IPC server not initialized)");
  h.relay = std::make_shared<FakeRelay>();
  h.relay->sessions = false;
  EXPECT_EQ(h.Build().HandleCommand(MakeCommand("COMPUTER_USE", cuPayload())).Error,
            "no user sessions connected for computer use");
  // The missing session must be noticed before sending, so the relay has recorded no action.
  EXPECT_TRUE(h.relay->actions.empty());
}

// Follows one request both ways: what the relay was handed, and how its reply is laid out in the
// result. The empty error texts of the reply are left out, and the target, initiator, device and
// action are added from the request.
TEST(ComputerUseTest, ReplyBecomesTheResultInFieldOrder) {
  Harness h;
  h.relay = std::make_shared<FakeRelay>();
  h.relay->reply = ResponsePayload{"success", Json::parse(R"({"y":2,"x":"<&>"})"), "", "", 12};
  protocol::CommandResponse r = h.Build().HandleCommand(MakeCommand(
      "COMPUTER_USE", cuPayload(R"({"device_id":"dev-9","target_user_upn":"bob@corp.example","timeout_ms":2500.9,
                                   "parameters":{"x":10,"y":20}})")));
  ASSERT_EQ(r.Status, "SUCCESS") << r.Error;
  EXPECT_EQ(WriteJson(r.Data),
            R"({"status":"success","data":{"x":"\u003c\u0026\u003e","y":2},"execution_time_ms":12,)"
            R"("target_user_upn":"bob@corp.example","initiator_user_upn":"admin@corp.example","device_id":"dev-9",)"
            R"("action":"mouse_click"})");
  // An assertion that stops the test is needed here, because the next line indexes the first
  // recorded call.
  ASSERT_EQ(h.relay->actions.size(), 1u);
  const auto& call = h.relay->actions[0];
  EXPECT_EQ(call.action, "mouse_click");
  EXPECT_EQ(call.parameters, Json::parse(R"({"x":10,"y":20})"));
  EXPECT_EQ(call.targetUPN, "bob@corp.example");
  // The requested 2500.9 loses its fraction and is not rounded up to 2501.
  EXPECT_EQ(call.timeoutMs, 2500);
}

// Covers how optional fields are read once validation has passed: a timeout that is missing or not
// a number becomes 30000 ms, and parameters that are not an object become an empty object.
TEST(ComputerUseTest, TimeoutAndParameterReading) {
  struct Case {
    std::string extra;
    int64_t timeoutMs;
    Json parameters;
  };
  const Case cases[] = {
      {"{}", 30000, Json::object()},
      // 0.4 truncates to 0; the relay then applies its own 30 s default.
      {R"({"timeout_ms":0.4})", 0, Json::object()},
      {R"({"timeout_ms":60000})", 60000, Json::object()},
      {R"({"timeout_ms":"100"})", 30000, Json::object()},
      {R"({"parameters":[1,2]})", 30000, Json::object()},
      {R"({"parameters":"text"})", 30000, Json::object()},
      {R"({"parameters":{"text":"hi"}})", 30000, Json::parse(R"({"text":"hi"})")},
  };
  for (const Case& c : cases) {
    Harness h;
    // A new relay for each row keeps its record of calls separate, so the size check below can
    // expect exactly one.
    h.relay = std::make_shared<FakeRelay>();
    protocol::CommandResponse r = h.Build().HandleCommand(MakeCommand("COMPUTER_USE", cuPayload(c.extra)));
    ASSERT_EQ(r.Status, "SUCCESS") << c.extra << ": " << r.Error;
    ASSERT_EQ(h.relay->actions.size(), 1u);
    EXPECT_EQ(h.relay->actions[0].timeoutMs, c.timeoutMs) << c.extra;
    EXPECT_EQ(h.relay->actions[0].parameters, c.parameters) << c.extra;
    EXPECT_EQ(h.relay->actions[0].targetUPN, "") << c.extra;
  }
  Harness h;
  h.relay = std::make_shared<FakeRelay>();
  // 120000 is over the limit, so validation refuses the command and the relay must not see it. The
  // same rule message is tested without the "validation failed: " prefix in the validator's own
  // tests.
  protocol::CommandResponse r =
      h.Build().HandleCommand(MakeCommand("COMPUTER_USE", cuPayload(R"({"timeout_ms":120000})")));
  EXPECT_EQ(r.Error, "validation failed: timeout_ms must be between 1 and 60000 milliseconds");
  EXPECT_TRUE(h.relay->actions.empty());
}

// Separates two kinds of failure. When a helper answers, even with a time-out or an error, the
// command itself is a SUCCESS and the trouble is described inside its data. When the relay cannot
// deliver the request, the command is an ERROR without data.
TEST(ComputerUseTest, HelperOutcomesAreSuccessfulCommands) {
  struct Case {
    std::string name;
    ResponsePayload reply;
    std::string wire;
  };
  // The first reply has null data and the second an empty object; both lead to a result without a
  // "data" key. A zero execution time is still written.
  const Case cases[] = {
      {"time-out", ResponsePayload{"timeout", nullptr, "Command timed out after 30s", "TIMEOUT", 0},
       R"({"status":"timeout","error_message":"Command timed out after 30s","error_code":"TIMEOUT",)"
       R"("execution_time_ms":0,"initiator_user_upn":"admin@corp.example","action":"mouse_click"})"},
      {"not implemented",
       ResponsePayload{"error", Json::object(), "computer use action \"mouse_click\" not yet implemented on macOS",
                       "NOT_IMPLEMENTED", 3},
       R"({"status":"error","error_message":"computer use action \"mouse_click\" not yet implemented on macOS",)"
       R"("error_code":"NOT_IMPLEMENTED","execution_time_ms":3,"initiator_user_upn":"admin@corp.example",)"
       R"("action":"mouse_click"})"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.relay = std::make_shared<FakeRelay>();
    h.relay->reply = c.reply;
    protocol::CommandResponse r = h.Build().HandleCommand(MakeCommand("COMPUTER_USE", cuPayload()));
    EXPECT_EQ(r.Status, "SUCCESS") << c.name;
    EXPECT_EQ(WriteJson(r.Data), c.wire) << c.name;
  }
  Harness h;
  h.relay = std::make_shared<FakeRelay>();
  // A failed result in place of a reply stands for a request that reached no helper.
  h.relay->reply = Fail("failed to send command: no session found for user: carol@corp.example");
  protocol::CommandResponse r =
      h.Build().HandleCommand(MakeCommand("COMPUTER_USE", cuPayload(R"({"target_user_upn":"carol@corp.example"})")));
  EXPECT_EQ(r.Status, "ERROR");
  EXPECT_EQ(r.Error,
            "computer use action failed: failed to send command: no session found for user: carol@corp.example");
  EXPECT_TRUE(r.Data.is_null());
}

TEST(ComputerUseTest, ScreenshotHandler) {
  Harness h;
  EXPECT_EQ(h.Build().HandleCommand(MakeCommand("DEVICE_CAPTURE_SCREENSHOT", R"({"initiator_user_upn":"a@b"})")).Error,
            "screenshot capture not available on this platform");

  // A capture that reports what it was asked for.
  struct Echo : ScreenCapture {
    // Returns its arguments as the result, so the wire text shows exactly what the handler passed
    // after reading the payload.
    Result<Json> CaptureScreenshot(const std::string& d, const std::string& i, const std::string& t,
                                   int64_t secs) override {
      return Json{{"device", d}, {"initiator", i}, {"target", t}, {"timeout", secs}};
    }
  };
  h.capture = std::make_shared<Echo>();
  struct Case {
    std::string payload;
    std::string wire;
  };
  // Absent device and target arrive as empty strings. A timeout of 59.9 is cut to 59, and the
  // string "45" is not converted but replaced by the default of 30.
  const Case cases[] = {
      {R"({"initiator_user_upn":"a@b"})", R"({"device":"","initiator":"a@b","target":"","timeout":30})"},
      {R"({"initiator_user_upn":"a@b","timeout_seconds":59.9,"device_id":"d1","target_user_upn":"x@y"})",
       R"({"device":"d1","initiator":"a@b","target":"x@y","timeout":59})"},
      {R"({"initiator_user_upn":"a@b","timeout_seconds":"45"})",
       R"({"device":"","initiator":"a@b","target":"","timeout":30})"},
  };
  for (const Case& c : cases) {
    protocol::CommandResponse r = h.Build().HandleCommand(MakeCommand("DEVICE_CAPTURE_SCREENSHOT", c.payload));
    ASSERT_EQ(r.Status, "SUCCESS") << r.Error;
    EXPECT_EQ(WriteJson(r.Data), c.wire);
  }
  // The service's own capture class always refuses here, and its reason must reach the caller in
  // the command's error.
  h.capture = std::make_shared<ServiceScreenCapture>();
  protocol::CommandResponse r =
      h.Build().HandleCommand(MakeCommand("DEVICE_CAPTURE_SCREENSHOT", R"({"initiator_user_upn":"a@b"})"));
  EXPECT_EQ(r.Error, "failed to capture screenshot: screenshot capture is not supported on macOS in v1");
}

// Either run_as_context "logged_in_user" or run_in_user_session true sends the script to the
// helper; "system" or false keeps it local.
TEST(RelayedScriptTest, RoutedToTheHelperWhenASessionIsConnected) {
  struct Case {
    std::string extra;
    bool relayed;
  };
  const Case cases[] = {
      {R"({"run_as_context":"logged_in_user"})", true},
      {R"({"run_in_user_session":true,"target_user_upn":"bob@corp.example"})", true},
      {R"({"run_as_context":"system"})", false},
      {R"({"run_in_user_session":false})", false},
  };
  for (const Case& c : cases) {
    Harness h;
    h.relay = std::make_shared<FakeRelay>();
    // The helper's answer is "remote" while the local echo gives "local\n", so the output tells
    // which route was taken.
    h.relay->reply = ResponsePayload{"success", Json::parse(R"({"status":"success","output":"remote"})"), "", "", 5};
    protocol::CommandResponse r =
        h.Build().HandleCommand(MakeCommand("DEVICE_RUN_CUSTOM_SHELL", ScriptPayload("echo local", c.extra)));
    ASSERT_EQ(r.Status, "SUCCESS") << c.extra << ": " << r.Error;
    EXPECT_EQ(h.relay->scripts.size(), c.relayed ? 1u : 0u) << c.extra;
    // Checking both counts catches a script that runs twice or not at all, which the output alone
    // might not show.
    EXPECT_EQ(h.shell->calls.size(), c.relayed ? 0u : 1u) << c.extra;
    EXPECT_EQ(r.Data["output"], c.relayed ? "remote" : "local\n") << c.extra;
  }

  Harness h;
  h.relay = std::make_shared<FakeRelay>();
  // The response is ignored because this part looks only at what the relay was handed. The limit
  // of 12.7 seconds must arrive as 12.
  h.Build().HandleCommand(
      MakeCommand("DEVICE_RUN_CUSTOM_SHELL",
                  ScriptPayload("id -un", R"({"run_in_user_session":true,"target_user_upn":"bob@corp.example",
                                  "max_execution_seconds":12.7})")));
  ASSERT_EQ(h.relay->scripts.size(), 1u);
  const auto& call = h.relay->scripts[0];
  EXPECT_EQ(call.target_upn, "bob@corp.example");
  EXPECT_EQ(call.script, "id -un");
  EXPECT_EQ(call.timeout_seconds, 12);
  // Mode, intent, initiator and device are not in the extra JSON above, so these values come from
  // the support code's default script payload.
  EXPECT_EQ(call.mode, "allow_changes");
  EXPECT_EQ(call.intent, "unit test");
  EXPECT_EQ(call.initiator_upn, "admin@corp.example");
  EXPECT_EQ(call.device_id, "dev-42");
}

// With a relay present but no session connected, the script runs locally and the relay is not
// called.
TEST(RelayedScriptTest, NoSessionFallsBackToALocalRun) {
  Harness h;
  h.relay = std::make_shared<FakeRelay>();
  h.relay->sessions = false;
  protocol::CommandResponse r = h.Build().HandleCommand(
      MakeCommand("DEVICE_RUN_CUSTOM_SHELL", ScriptPayload("echo here", R"({"run_as_context":"logged_in_user"})")));
  ASSERT_EQ(r.Status, "SUCCESS") << r.Error;
  EXPECT_TRUE(h.relay->scripts.empty());
  // Comparing the whole vector checks that there was a single call and that it went through
  // ExecuteAsUser, so the request for the user's context is kept in the fallback.
  EXPECT_EQ(h.shell->calls, std::vector<std::string>{"ExecuteAsUser:30::false"});
  EXPECT_EQ(r.Data["status"], "success");
  EXPECT_EQ(r.Data["output"], "here\n");
  // A local run fills in the hash of the script text itself; a relayed run takes whatever hash the
  // helper's data holds.
  EXPECT_EQ(r.Data["script_hash"], computeScriptHash("echo here"));
}

// A script command meant for a user's session, answered by a helper with
// `reply`.
protocol::CommandResponse RunRelayed(const ResponsePayload& reply) {
  // The harness lives only for this call; the response is returned by value for the caller to
  // inspect.
  Harness h;
  h.relay = std::make_shared<FakeRelay>();
  h.relay->reply = reply;
  return h.Build().HandleCommand(
      MakeCommand("DEVICE_RUN_CUSTOM_SHELL", ScriptPayload("echo x", R"({"run_in_user_session":true})")));
}

// Fixes how each reply status becomes a script result. "success" copies known fields out of the
// data, "timeout" and "error" give exit code -1 with the message as error output, and another
// status such as "cancelled" leaves the result fields empty or zero, ignoring its data.
TEST(RelayedScriptTest, ReplyMapping) {
  struct Case {
    std::string name;
    ResponsePayload reply;
    std::string wire;
  };
  // These fields describe the command, so they appear the same in every row whatever the helper
  // answered.
  const std::string tail = R"("mode":"allow_changes","intent":"unit test","initiator_user_upn":"admin@corp.example",)"
                           R"("device_id":"dev-42",)";
  // In the first row exit code 2.9 becomes 2 and 15.7 ms becomes 15, the reply's own time of 99 is
  // not used, and the unknown key "extra" is dropped. A key of the wrong type is not converted:
  // exit_code "3" gives 0.
  const Case cases[] = {
      {"success with data",
       ResponsePayload{"success", Json::parse(R"({"status":"failed","output":"o","error_output":"e","exit_code":2.9,
                                      "execution_time_ms":15.7,"timed_out":true,"script_hash":"h","extra":1})"),
                       "", "", 99},
       R"({"status":"failed","output":"o","error_output":"e","exit_code":2,"execution_time_ms":15,)"
       R"("timed_out":true,)" +
           tail + R"("script_hash":"h"})"},
      {"wrong-typed data keys stay zero",
       ResponsePayload{"success",
                       Json::parse(R"({"status":1,"output":null,"exit_code":"3","timed_out":"yes","script_hash":[]})"),
                       "", "", 0},
       R"({"status":"","output":"","error_output":"","exit_code":0,"execution_time_ms":0,"timed_out":false,)" + tail +
           R"("script_hash":""})"},
      {"success without data", ResponsePayload{"success", nullptr, "", "", 0},
       R"({"status":"","output":"","error_output":"","exit_code":0,"execution_time_ms":0,"timed_out":false,)" + tail +
           R"("script_hash":""})"},
      {"time-out", ResponsePayload{"timeout", nullptr, "Command timed out after 40s", "TIMEOUT", 0},
       R"({"status":"timeout","output":"","error_output":"Command timed out after 40s","exit_code":-1,)"
       R"("execution_time_ms":0,"timed_out":true,)" +
           tail + R"("script_hash":""})"},
      {"helper error",
       ResponsePayload{"error", nullptr, "computer use action \"powershell_execute\" not yet implemented on macOS",
                       "NOT_IMPLEMENTED", 1},
       R"({"status":"error","output":"","error_output":"computer use action \"powershell_execute\" not yet )"
       R"(implemented on macOS","exit_code":-1,"execution_time_ms":0,"timed_out":false,)" +
           tail + R"("script_hash":""})"},
      {"unknown status", ResponsePayload{"cancelled", Json::parse(R"({"status":"x"})"), "m", "C", 1},
       R"({"status":"","output":"","error_output":"","exit_code":0,"execution_time_ms":0,"timed_out":false,)" + tail +
           R"("script_hash":""})"},
  };
  for (const Case& c : cases) {
    protocol::CommandResponse r = RunRelayed(c.reply);
    // The command counts as a SUCCESS even where the script result says "failed" or "timeout";
    // callers have to read the status inside the data.
    ASSERT_EQ(r.Status, "SUCCESS") << c.name << ": " << r.Error;
    EXPECT_EQ(WriteJson(r.Data), c.wire) << c.name;
  }
}

TEST(RelayedScriptTest, HelperOutputIsHeldToTheLocalBound) {
  // A helper's answer is outside input: its output and error texts are cut
  // at the bound of a local run, with the same marker; the rest stays as sent.
  const std::size_t big = kMaxChildOutput + 5000;
  struct Case {
    std::string name;
    ResponsePayload reply;
    std::string output, errorOutput;
  };
  // The marker follows the kept bytes, so a cut text ends up longer than the bound by the marker's
  // length. Both numbers are written out: 5000 is the excess in big, and 1048576 has to change
  // along with kMaxChildOutput.
  const std::string marker = "\n[output cut at 1048576 bytes: 5000 more bytes discarded]";
  // The two output texts are cut separately, each with its own marker, and an error reply's
  // message is held to the same bound. The last row sits exactly on the bound and must come back
  // whole, without a marker.
  const Case cases[] = {
      {"success with long texts",
       ResponsePayload{"success",
                       Json{{"status", "success"},
                            {"output", std::string(big, 'o')},
                            {"error_output", std::string(big, 'e')},
                            {"exit_code", 0}},
                       "", "", 1},
       std::string(kMaxChildOutput, 'o') + marker, std::string(kMaxChildOutput, 'e') + marker},
      {"error with a long message", ResponsePayload{"error", nullptr, std::string(big, 'm'), "X", 1}, "",
       std::string(kMaxChildOutput, 'm') + marker},
      {"texts within the bound",
       ResponsePayload{"success", Json{{"output", std::string(kMaxChildOutput, 'k')}}, "", "", 1},
       std::string(kMaxChildOutput, 'k'), ""},
  };
  for (const Case& c : cases) {
    protocol::CommandResponse r = RunRelayed(c.reply);
    ASSERT_EQ(r.Status, "SUCCESS") << c.name << ": " << r.Error;
    EXPECT_EQ(r.Data["output"].get<std::string>(), c.output) << c.name;
    EXPECT_EQ(r.Data["error_output"].get<std::string>(), c.errorOutput) << c.name;
  }
}

// Unlike the case with no session at all, sessions are connected here but sending to the named
// user fails. The command then ends in an error, and the script must not run locally instead.
TEST(RelayedScriptTest, RelayErrorFailsTheCommandWithoutLocalFallback) {
  Harness h;
  h.relay = std::make_shared<FakeRelay>();
  h.relay->reply = Fail("failed to send command: no session found for user: bob@corp.example");
  protocol::CommandResponse r = h.Build().HandleCommand(
      MakeCommand("DEVICE_RUN_CUSTOM_SHELL",
                  ScriptPayload("echo x", R"({"run_in_user_session":true,"target_user_upn":"bob@corp.example"})")));
  EXPECT_EQ(r.Status, "ERROR");
  // The texts are chained from the outside in: the failed command, the relayed execution, then the
  // relay's own reason, which must survive unchanged.
  EXPECT_EQ(r.Error,
            "failed to execute custom script: IPC script execution failed: failed to send command: "
            "no session found for user: bob@corp.example");
  EXPECT_TRUE(r.Data.is_null());
  EXPECT_TRUE(h.shell->calls.empty());
}

}  // namespace
}  // namespace ostra::executor
