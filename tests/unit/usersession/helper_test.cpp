// The user session helper against a real IPC server on Unix sockets.

#include "usersession/helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "support/ipc_test_support.h"

namespace ostra::usersession {
namespace {

using namespace ipc::testing_support;

TEST(ActionsTest, EveryActionIsNotImplementedOnMacOS) {
  struct Case {
    std::string action;
    std::string message;
  };
  const Case cases[] = {
      {"powershell_execute", R"(computer use action "powershell_execute" not yet implemented on macOS)"},
      {"say \"hi\"", R"(computer use action "say \"hi\"" not yet implemented on macOS)"},
      {"tab\there", R"(computer use action "tab\there" not yet implemented on macOS)"},
      {"", R"(computer use action "" not yet implemented on macOS)"},
  };
  Actions a;
  for (const auto& c : cases) {
    ipc::CommandPayload cmd;
    cmd.Action = c.action;
    cmd.Parameters = Json{{"x", 1}};
    ipc::ResponsePayload r = a.HandleCommand("id", cmd);
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.ErrorCode, "NOT_IMPLEMENTED");
    EXPECT_EQ(r.ErrorMessage, c.message);
    EXPECT_TRUE(r.Data.is_null());
  }
}

TEST(HelperTest, AnswersRelayedCommandsAndStopsOnShutdown) {
  ScratchDir dir;
  LogCapture log(dir);
  std::promise<std::pair<std::string, ipc::ResponsePayload>> got;
  ipc::Server server(
      [&](const std::string&, const std::string& id, const ipc::ResponsePayload& r) {
        got.set_value({id, r});
      },
      FastServer(dir));
  ASSERT_TRUE(server.Start());

  HelperOptions o;
  o.client = FastClient(dir);
  o.retry_delay = 50ms;
  o.handle_signals = false;
  auto helper = NewHelper(o);
  ASSERT_TRUE(helper) << helper.error().message;
  auto run = std::async(std::launch::async, [&] { return (*helper)->Run(); });
  // A failed check below ends the test at once: the helper is shut down then,
  // or the future's destructor would wait for Run() forever.
  struct ShutdownOnExit {
    Helper& h;
    ~ShutdownOnExit() { (void)h.Shutdown(); }
  } shutdown_on_exit{**helper};
  ASSERT_TRUE(Eventually([&] { return server.GetFirstConnectedSession().has_value(); }));

  ASSERT_TRUE(server.SendCommandToUser("root", "cmd-7", ipc::CommandPayload{"left_click", {}, 30000, 0}));
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto [id, r] = fut.get();
  EXPECT_EQ(id, "cmd-7");
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.ErrorCode, "NOT_IMPLEMENTED");
  EXPECT_EQ(r.ErrorMessage, R"(computer use action "left_click" not yet implemented on macOS)");
  EXPECT_TRUE(log.Has("Handling action on macOS (stub): left_click"));
  EXPECT_TRUE(log.Has("Received command: ID=cmd-7, Action=left_click"));

  ASSERT_TRUE((*helper)->Shutdown());
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_TRUE(log.Has("User Session Helper starting..."));
  EXPECT_TRUE(log.Has("Context cancelled"));
  EXPECT_TRUE(log.Has("User Session Helper stopped"));
  EXPECT_TRUE(Eventually([&] { return !server.GetFirstConnectedSession().has_value(); }));
}

TEST(HelperTest, KeepsRetryingWhileNoServiceListens) {
  ScratchDir dir;
  LogCapture log(dir);
  HelperOptions o;
  o.client = FastClient(dir);
  o.client.discovery_attempts = 1;
  o.retry_delay = 20ms;
  o.handle_signals = false;
  auto helper = NewHelper(o);
  ASSERT_TRUE(helper);
  auto run = std::async(std::launch::async, [&] { return (*helper)->Run(); });
  // Several failed rounds, and the helper is still running.
  ASSERT_TRUE(Eventually([&] {
    const std::string t = log.Text();
    size_t n = 0;
    for (size_t p = t.find("Connection failed: discovery failed"); p != std::string::npos;
         p = t.find("Connection failed: discovery failed", p + 1)) {
      ++n;
    }
    return n >= 3;
  }));
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);

  // The service appears: the helper connects on its next round.
  ipc::Server server(nullptr, FastServer(dir));
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(Eventually([&] { return server.GetFirstConnectedSession().has_value(); }));
  ASSERT_TRUE((*helper)->Shutdown());
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(run.get());
}

}  // namespace
}  // namespace ostra::usersession
