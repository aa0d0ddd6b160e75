// The IPC-backed computer-use relay: a real IPC server, a real helper-side
// client on Unix sockets, and the dispatcher on top.

#include "executor/computeruse/ipc_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "common/stop_token.h"
#include "executor_test_support.h"
#include "support/ipc_test_support.h"
#include "usersession/helper.h"

namespace ostra::executor {
namespace {

using namespace ipc::testing_support;
using namespace ostra::executor::testing;
using computeruse::IPCExecutor;

// A service-side server and a helper of the test's own user (root) whose
// answers the test controls.
class RelayTest : public ::testing::Test {
 protected:
  // Declared first because the log and the server are built from it. Members are constructed in
  // declaration order and destroyed in reverse, so the directory outlives both.
  ScratchDir dir;
  LogCapture log{dir};
  std::shared_ptr<ipc::Server> server = std::make_shared<ipc::Server>(nullptr, FastServer(dir));
  // Holds the same server the fixture starts and stops. The fixture sets no reply handler of its
  // own.
  std::shared_ptr<IPCExecutor> exec = computeruse::NewExecutor(server);

  // Guards seen and hold, which the test thread and the helper's callback share. The callback also
  // calls answer under it, so a test replaces answer only while no command is being handled.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ipc::CommandPayload> seen;
  bool hold = false;  // helper answers only once released
  // Echoes the action name, so a test can tell which command a reply belongs to.
  std::function<ipc::ResponsePayload(const ipc::CommandPayload&)> answer = [](const ipc::CommandPayload& c) {
    ipc::ResponsePayload r;
    r.Status = "success";
    r.Data = Json{{"action", c.Action}};
    r.DurationMs = 999;  // overwritten by the client
    return r;
  };
  std::unique_ptr<ipc::Client> helper;
  std::thread helperLoop;

  // Starts the server but leaves the helper unconnected, so a test can first look at the state
  // without sessions.
  void SetUp() override {
    ASSERT_TRUE(server->Start());
    auto c = ipc::NewClient(
        [this](const std::string&, const ipc::CommandPayload& cmd) {
          // Held for the whole callback except while wait_for sleeps. That gap lets a test read
          // seen or clear hold while a command is being held back.
          std::unique_lock lock(mu);
          seen.push_back(cmd);
          cv.notify_all();
          // Passes at once when hold is false. The 30 s cap keeps a held callback from blocking
          // its thread for good.
          cv.wait_for(lock, 30s, [&] { return !hold; });
          return answer(cmd);
        },
        FastClient(dir));
    ASSERT_TRUE(c);
    helper = std::move(*c);
  }
  // Start runs on its own thread while the test goes on. The server learns of the session on its
  // own side, so the method polls until the relay reports it.
  void ConnectHelper() {
    ASSERT_TRUE(helper->Connect());
    helperLoop = std::thread([this] { (void)helper->Start(); });
    ASSERT_TRUE(Eventually([&] { return exec->HasConnectedSessions(); }));
  }
  // The order matters: a held callback is released first, then Close ends the helper's loop so
  // that the join can return, and the server stops last.
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
    (void)helper->Close();
    // Not joinable if the test ended before ConnectHelper started the thread.
    if (helperLoop.joinable()) helperLoop.join();
    server->Stop();
  }
};

TEST_F(RelayTest, ReplyIsPairedWithItsCommand) {
  EXPECT_FALSE(exec->HasConnectedSessions());
  // With no session the call fails with an error straight away, instead of waiting out its 1000
  // ms.
  auto none = exec->ExecuteAction({}, "type_text", Json::object(), "", 1000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no user sessions connected");

  ConnectHelper();
  // A timeout of 0 selects the default wait, which the helper sees as 30000 ms.
  auto r = exec->ExecuteAction({}, "type_text", Json{{"text", "hi"}}, "", 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Status, "success");
  EXPECT_EQ(r->Data, (Json{{"action", "type_text"}}));
  // The helper's callback claimed 999 ms; a smaller figure shows that the claim was replaced.
  EXPECT_LT(r->DurationMs, 999);
  // Readable without the lock: the callback pushes the command before it answers, and the answer
  // has already arrived.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Timeout, 30000);  // the default wait
  EXPECT_EQ(seen[0].Parameters, (Json{{"text", "hi"}}));
  EXPECT_EQ(exec->PendingCount(), 0u);
  EXPECT_TRUE(log.Has("Sent computer use command: ID="));
  EXPECT_TRUE(log.Has(", Action=type_text, Target="));
  EXPECT_TRUE(log.Has("status=success"));

  // A script travels as an ordinary command with its own action name. The wait is longer than the
  // script's limit: 30 s becomes 30000 + 10000 = 40000 ms, so the helper can still report a script
  // that used up its time.
  auto script = exec->ExecutePowerShell({}, ScriptRequest{.script = "id",
                                                          .timeout_seconds = 30,
                                                          .mode = "diagnostic_only",
                                                          .device_id = "dev-1",
                                                          .intent = "look",
                                                          .initiator_upn = "admin@corp.example",
                                                          .target_upn = "root@corp.example"});
  ASSERT_TRUE(script);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Action, "powershell_execute");
  EXPECT_EQ(seen[1].Timeout, 40000);
  // The target user is absent from the parameters; it only picks the session.
  EXPECT_EQ(seen[1].Parameters, (Json{{"script", "id"},
                                      {"timeout_seconds", 30.0},
                                      {"mode", "diagnostic_only"},
                                      {"intent", "look"},
                                      {"initiator_user_upn", "admin@corp.example"},
                                      {"device_id", "dev-1"}}));

  // A failed send must also take back its pending entry, or the count below would stay at 1.
  auto other = exec->ExecuteAction({}, "x", Json::object(), "bob@corp.example", 1000);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "failed to send command: no session found for user: bob@corp.example");
  EXPECT_EQ(exec->PendingCount(), 0u);
}

TEST_F(RelayTest, LateDuplicateAndUnknownRepliesAreDropped) {
  ConnectHelper();
  hold = true;
  // The held helper outlasts the 300 ms wait. A time-out comes back as a value with status
  // "timeout", not as an error.
  auto r = exec->ExecuteAction({}, "slow", Json::object(), "", 300);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "timeout");
  EXPECT_EQ(r->ErrorCode, "TIMEOUT");
  EXPECT_EQ(r->ErrorMessage, "Command timed out after 300ms");
  EXPECT_EQ(r->DurationMs, 0);
  EXPECT_EQ(exec->PendingCount(), 0u);
  {
    // Changing hold under the lock keeps the wake-up from falling between the helper's check of
    // hold and its sleep.
    std::lock_guard lock(mu);
    hold = false;
  }
  cv.notify_all();  // the helper answers now, too late
  // This wait also shows that the callback is done with answer, which is replaced further down.
  ASSERT_TRUE(log.WaitFor("No pending command for response: "));

  exec->HandleResponse("0", "never-sent", ipc::ResponsePayload{"success", {}, "", "", 1});
  EXPECT_TRUE(log.Has("No pending command for response: never-sent"));

  // A helper that answers one command twice: the second copy is dropped.
  answer = [](const ipc::CommandPayload&) { return ipc::ResponsePayload{"success", {}, "", "", 0}; };
  std::string commandID;
  // Takes the place of the handler in use and passes each reply on twice. The first copy completes
  // the command and removes its entry, so the second finds nothing to match.
  server->SetCommandHandler([&](const std::string& key, const std::string& id, const ipc::ResponsePayload& reply) {
    commandID = id;
    exec->HandleResponse(key, id, reply);
    exec->HandleResponse(key, id, reply);
  });
  auto twice = exec->ExecuteAction({}, "dup", Json::object(), "", 5000);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->Status, "success");
  // Waits for the line, since ExecuteAction may return after the first copy while the second is
  // still being handled.
  ASSERT_TRUE(log.WaitFor("No pending command for response: " + commandID));
}

TEST_F(RelayTest, OnlyTheSessionACommandWentToMayAnswerIt) {
  ConnectHelper();
  hold = true;
  // ExecuteAction blocks until the reply, so it runs on another thread while the test plays the
  // wrong session.
  auto waiting =
      std::async(std::launch::async, [&] { return exec->ExecuteAction({}, "look", Json::object(), "", 20000); });
  // ExecuteAction does not hand out the ID, so it is cut from the log: the 36 characters after the
  // tag.
  std::string id;
  ASSERT_TRUE(Eventually([&] {
    const std::string text = log.Text();
    const std::string tag = "Sent computer use command: ID=";
    auto at = text.find(tag);
    if (at == std::string::npos) return false;
    id = text.substr(at + tag.size(), 36);
    return true;
  }));

  // Another user's session answers with the command's ID: ignored, and the
  // command still waits for its own helper.
  exec->HandleResponse("1001", id, ipc::ResponsePayload{"success", Json{{"forged", true}}, "", "", 1});
  // Sessions are keyed by UID as text: the command went to "0", so a reply under "1001" is refused
  // even with the right ID.
  EXPECT_TRUE(
      log.Has("Ignored a response for command " + id + " from the session of UID 1001: the command went to UID 0"))
      << log.Text();
  EXPECT_EQ(exec->PendingCount(), 1u);
  // A zero wait only asks for the state; timeout means the call is still blocked.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

  {
    std::lock_guard lock(mu);
    hold = false;
  }
  cv.notify_all();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Status, "success");
  EXPECT_EQ(r->Data, (Json{{"action", "look"}}));
  EXPECT_EQ(exec->PendingCount(), 0u);
  // The refused reply must not use up the entry, or the real one would be logged as unmatched.
  EXPECT_FALSE(log.Has("No pending command for response: " + id));
}

TEST_F(RelayTest, CancelledWaitEndsAtOnce) {
  ConnectHelper();
  hold = true;
  ostra::StopSource stop;
  auto waiting = std::async(std::launch::async,
                            [&] { return exec->ExecuteAction(stop.get_token(), "slow", Json::object(), "", 60000); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context canceled");
  EXPECT_EQ(exec->PendingCount(), 0u);
}

TEST_F(RelayTest, DispatcherRelaysToTheSessionHelper) {
  usersession::Actions actions;
  // Puts the helper's real action handler behind the socket, in place of the scripted answer.
  answer = [&actions](const ipc::CommandPayload& c) { return actions.HandleCommand("", c); };
  ConnectHelper();
  // Only parts of the harness are used: its Build would wire in the fake relay, while this test
  // needs the real one.
  Harness h;
  DispatcherDeps d;
  d.validator = security::NewValidator(h.config, h.bucket);
  d.computer_use_exec = exec;
  d.shell = h.shell;
  d.diagnostics.provider = h.metrics;
  Dispatcher dispatcher(std::move(d));

  auto cu = dispatcher.HandleCommand(MakeCommand(
      "COMPUTER_USE",
      R"({"action":"screenshot","initiator_user_upn":"admin@corp.example","target_user_upn":"root@corp.example"})"));
  // There are two levels of status: the outer SUCCESS says the command was relayed and answered,
  // the inner "error" is the helper's own refusal.
  ASSERT_EQ(cu.Status, "SUCCESS") << cu.Error;
  EXPECT_EQ(cu.Data["status"], "error");
  EXPECT_EQ(cu.Data["error_code"], "NOT_IMPLEMENTED");
  EXPECT_EQ(cu.Data["error_message"], R"(computer use action "screenshot" not yet implemented on macOS)");
  EXPECT_EQ(cu.Data["target_user_upn"], "root@corp.example");
  EXPECT_EQ(cu.Data["action"], "screenshot");

  auto script = dispatcher.HandleCommand(
      MakeCommand("DEVICE_RUN_CUSTOM_SHELL", ScriptPayload("id", R"({"run_in_user_session":true})")));
  ASSERT_EQ(script.Status, "SUCCESS") << script.Error;
  EXPECT_EQ(script.Data["status"], "error");
  EXPECT_EQ(script.Data["exit_code"], -1);
  EXPECT_EQ(script.Data["error_output"], R"(computer use action "powershell_execute" not yet implemented on macOS)");
  EXPECT_EQ(script.Data["script_hash"], "");
  // A script for the user session goes through the relay and does not fall back to the local
  // shell, even when the helper refuses it.
  EXPECT_TRUE(h.shell->calls.empty());

  // Here nothing could be delivered, so the outer status itself is ERROR. The text gains a prefix
  // at each layer on its way out, with the relay's own message last.
  auto elsewhere = dispatcher.HandleCommand(MakeCommand(
      "DEVICE_RUN_CUSTOM_SHELL", ScriptPayload("id", R"({"run_in_user_session":true,"target_user_upn":"zed@x"})")));
  EXPECT_EQ(elsewhere.Status, "ERROR");
  EXPECT_EQ(elsewhere.Error,
            "failed to execute custom script: IPC script execution failed: failed to send command: "
            "no session found for user: zed@x");
}

}  // namespace
}  // namespace ostra::executor
