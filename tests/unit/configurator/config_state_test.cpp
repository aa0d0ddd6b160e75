#include "configurator/config_state.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <thread>

#include "configurator/fake_agent.h"
#include "support/eventually.h"

namespace ostra::configurator {
namespace {

using testing::FakeInstall;
using Kind = Phase::Kind;

// One application object for the whole program: it carries the posted outcomes.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The application object keeps references to argc and argv, so they must live as long as it
    // does; locals of SetUp would be gone after the return.
    static int argc = 1;
    static char name[] = "test_configurator";
    static char* argv[] = {name, nullptr};
    // Qt allows one application object per process, so an existing one is used as it is.
    if (!QCoreApplication::instance()) app_ = new QCoreApplication(argc, argv);
  }

 private:
  QCoreApplication* app_ = nullptr;
};
// The variable exists only to make the registration run before main, in time for the first test.
// Google Test takes ownership of the environment.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Runs the event loop until `done` holds; false after a generous bound.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60)) {
  // The runner reports through queued signals: the event loop runs between polls.
  return testing_support::Eventually(done, bound, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
}

// A ConfigState that has reached the form.
struct AtForm {
  // Must stay declared before state, whose initializer uses it. Destruction runs the other way
  // round, so the installation outlives the state that works with it.
  FakeInstall install;
  ConfigState state{install.Runner()};
  AtForm() {
    state.startInitialCheck();
    EXPECT_TRUE(WaitFor([&] { return state.phase().kind == Kind::form; }));
  }
};

TEST(ConfigState, InitialValues) {
  FakeInstall install;
  ConfigState state(install.Runner());
  EXPECT_EQ(state.phase(), Phase::checking());
  EXPECT_EQ(state.token(), "");
  EXPECT_EQ(state.baseURL(), "https://cloud.ostra.example");
  // The line above fixes the literal and this one ties it to the function, so a new default has to
  // be changed here as well.
  EXPECT_EQ(state.baseURL(), DefaultBaseURL());
  EXPECT_EQ(state.upnOverride(), "");
}

TEST(ConfigState, InitialCheckRunsOffTheMainThread) {
  FakeInstall install;
  install.Write("has-config-status", "0");
  install.Write("hold-check", "");
  ConfigState state(install.Runner());
  int changes = 0;
  QObject::connect(&state, &ConfigState::phaseChanged, [&] { ++changes; });
  state.startInitialCheck();  // returns while the agent is still held
  QCoreApplication::processEvents();
  EXPECT_EQ(state.phase(), Phase::checking());
  install.Remove("hold-check");
  ASSERT_TRUE(WaitFor([&] { return state.phase().kind != Kind::checking; }));
  EXPECT_EQ(state.phase(), Phase::alreadyConfigured());
  // Only the step to alreadyConfigured is signalled; starting the check leaves the phase at
  // checking and emits nothing.
  EXPECT_EQ(changes, 1);
}

TEST(ConfigState, InitialCheckOutcomes) {
  {
    FakeInstall install;  // --has-config exits 1
    ConfigState state(install.Runner());
    state.startInitialCheck();
    ASSERT_TRUE(WaitFor([&] { return state.phase().kind != Kind::checking; }));
    EXPECT_EQ(state.phase(), Phase::form());
  }
  {
    FakeInstall install;  // no agent at all: the form, no error shown
    install.Remove("OstraDeviceAgent");
    ConfigState state(install.Runner());
    state.startInitialCheck();
    ASSERT_TRUE(WaitFor([&] { return state.phase().kind != Kind::checking; }));
    EXPECT_EQ(state.phase(), Phase::form());
  }
  {
    FakeInstall install;  // an agent that hangs: the bound passes, the form follows
    // Status 0 would lead to alreadyConfigured if the agent got to answer, so reaching the form
    // proves that the bound ended the check.
    install.Write("has-config-status", "0");
    install.Write("hold-check", "");
    ConfigState state(install.Runner(std::chrono::milliseconds(300)));
    state.startInitialCheck();
    ASSERT_TRUE(WaitFor([&] { return state.phase().kind != Kind::checking; }));
    EXPECT_EQ(state.phase(), Phase::form());
    install.Remove("hold-check");
  }
}

TEST(ConfigState, SubmitTrimsAndFillsTheDefaultURL) {
  struct Case {
    QString token, url, upn;
    std::vector<std::string> args;
  };
  // The third row trims Unicode white space at both ends but keeps the space inside the token. A
  // URL of white space counts as empty and gets the default, while a blank UPN is passed as an
  // empty argument.
  const Case cases[] = {
      {"  tok-1 \n",
       "  https://h.example/  ",
       "  me@example.com\t",
       {"--configure", "--token", "tok-1", "--base-url", "https://h.example/", "--upn-override", "me@example.com"}},
      {"tok-2",
       "",
       "",
       {"--configure", "--token", "tok-2", "--base-url", "https://cloud.ostra.example", "--upn-override", ""}},
      {QString::fromUtf8("\xE2\x80\xA8t\xC3\xB6k 3\xC2\xA0"),
       " \n\t ",
       "   ",
       {"--configure", "--token", "t\xC3\xB6k 3", "--base-url", "https://cloud.ostra.example", "--upn-override", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.toStdString());
    AtForm f;
    f.state.setToken(c.token);
    f.state.setBaseURL(c.url);
    f.state.setUpnOverride(c.upn);
    // Holding the agent keeps the phase at submitting, so the second submit below really meets a
    // run in progress.
    f.install.Write("hold-configure", "");
    f.state.submit();
    EXPECT_EQ(f.state.phase(), Phase::submitting());
    f.state.submit();  // a second submit while running starts nothing
    // The arguments appear while the agent is still held, so the run has begun before it is
    // released.
    ASSERT_TRUE(WaitFor([&] { return f.install.Exists("args"); }));
    f.install.Remove("hold-configure");
    ASSERT_TRUE(WaitFor([&] { return f.state.phase().kind != Kind::submitting; }));
    EXPECT_EQ(f.state.phase(), Phase::success());
    EXPECT_EQ(f.install.ConfigureArgs(), c.args);
    // The properties keep what was typed.
    EXPECT_EQ(f.state.token(), c.token);
    EXPECT_EQ(f.state.baseURL(), c.url);
    EXPECT_EQ(f.state.upnOverride(), c.upn);
    // Exactly one run.
    const std::string calls = testing_support::ReadText(f.install.state() + "/calls.log");
    // The check in AtForm has already run the agent, so a count of one also shows that the log
    // leaves that check out.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
  }
}

TEST(ConfigState, BlankTokenFailsWithoutRunning) {
  for (const QString& token : {QString(), QString("   "), QString(" \n\t\r ")}) {
    AtForm f;
    f.state.setToken(token);
    EXPECT_TRUE(f.state.tokenBlank());
    f.state.submit();
    // Set within submit() itself, so no waiting is needed.
    EXPECT_EQ(f.state.phase(), Phase::failure("Enrollment token is required."));
    QCoreApplication::processEvents();
    EXPECT_FALSE(f.install.Exists("args"));
    EXPECT_FALSE(std::filesystem::exists(f.install.state() + "/calls.log"));
  }
}

TEST(ConfigState, FailureThenTryAgainKeepsTheValues) {
  AtForm f;
  f.install.Write("configure-stderr", "Configuration failed: failed to write /x: permission denied\n");
  f.install.Write("configure-status", "1");
  f.state.setToken("tok");
  f.state.setBaseURL("https://other.example");
  f.state.setUpnOverride("me@example.com");
  f.state.submit();
  ASSERT_TRUE(WaitFor([&] { return f.state.phase().kind == Kind::failure; }));
  const QString message = f.state.phase().message;
  // The number after "0:" depends on the length of the script and with it on the installation's
  // path, so only the start and the end are compared.
  EXPECT_TRUE(message.startsWith("Configuration command failed:\n0:")) << message.toStdString();
  EXPECT_TRUE(message.endsWith(": execution error: Configuration failed: failed to write /x: permission denied (1)"))
      << message.toStdString();

  f.state.tryAgain();
  EXPECT_EQ(f.state.phase(), Phase::form());

  // A second fixture, so that the cancellation starts from a form without the agent failure set up
  // above.
  AtForm g;
  g.install.Osascript(R"({"answer": "cancel"})");
  g.state.setToken("tok");
  g.state.setBaseURL("https://other.example");
  g.state.setUpnOverride("me@example.com");
  g.state.submit();
  ASSERT_TRUE(WaitFor([&] { return g.state.phase().kind == Kind::failure; }));
  EXPECT_EQ(g.state.phase().message, "Authorization canceled.");
  g.state.tryAgain();
  EXPECT_EQ(g.state.phase(), Phase::form());
  EXPECT_EQ(g.state.token(), "tok");
  EXPECT_EQ(g.state.baseURL(), "https://other.example");
  EXPECT_EQ(g.state.upnOverride(), "me@example.com");
}

TEST(ConfigState, MissingAgentAtSubmit) {
  AtForm f;
  // Removed only after the initial check has passed: the agent is looked for again at submit, not
  // remembered.
  f.install.Remove("OstraDeviceAgent");
  f.state.setToken("tok");
  f.state.submit();
  ASSERT_TRUE(WaitFor([&] { return f.state.phase().kind == Kind::failure; }));
  EXPECT_EQ(f.state.phase().message.toStdString(),
            "Agent binary not found at " + f.install.agent() + ". Re-install the package and try again.");
}

TEST(ConfigState, ReconfigureClearsTokenAndUpnKeepsURL) {
  FakeInstall install;
  install.Write("has-config-status", "0");
  ConfigState state(install.Runner());
  state.startInitialCheck();
  ASSERT_TRUE(WaitFor([&] { return state.phase().kind == Kind::alreadyConfigured; }));
  state.setToken("old");
  state.setBaseURL("https://kept.example");
  state.setUpnOverride("old@example.com");
  int token_changes = 0, upn_changes = 0, url_changes = 0;
  // Connected after the values are set, so the counters see only what reconfigure() emits. The URL
  // must not be signalled at all, because it is kept.
  QObject::connect(&state, &ConfigState::tokenChanged, [&] { ++token_changes; });
  QObject::connect(&state, &ConfigState::upnOverrideChanged, [&] { ++upn_changes; });
  QObject::connect(&state, &ConfigState::baseURLChanged, [&] { ++url_changes; });
  state.reconfigure();
  EXPECT_EQ(state.phase(), Phase::form());
  EXPECT_EQ(state.token(), "");
  EXPECT_EQ(state.upnOverride(), "");
  EXPECT_EQ(state.baseURL(), "https://kept.example");
  EXPECT_EQ(token_changes, 1);
  EXPECT_EQ(upn_changes, 1);
  EXPECT_EQ(url_changes, 0);
}

}  // namespace
}  // namespace ostra::configurator
