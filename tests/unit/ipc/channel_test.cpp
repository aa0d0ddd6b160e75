// The service's IPC server and the helper's client talking over real Unix
// sockets in a scratch directory, with shortened intervals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "ipc/conn.h"
#include "support/ipc_test_support.h"

namespace ostra::ipc {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the server and its clients inside one test process, so the peer is the user running the
// tests, and the expected UID 0 and name root hold only under root. The fixture owns the scratch
// directory, the captured log and the server; replies come back through the handler of Received,
// which tests wait on. RunningClient connects on the test's thread and then serves the link on a
// thread of its own. The usual order is to start the server, connect, poll until the session is
// listed and then send, since Connect may return before the server lists the session.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::tuple<std::string, std::string, ResponsePayload>> replies;

  CommandHandler Handler() {
    // Keeps a pointer to this object, so Received must outlive the server that holds the handler.
    return [this](const std::string& key, const std::string& id, const ResponsePayload& r) {
      std::lock_guard lock(mu);
      replies.emplace_back(key, id, r);
      cv.notify_all();
    };
  }
  // Waits for at least n replies, so extra ones pass here and must be caught by comparing the
  // contents. The caller must not hold mu, which is locked here. Gives false after 20 seconds.
  bool WaitCount(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return replies.size() >= n; });
  }
};

// Looks at the path itself, not at a link's target. The mask drops the file type, so a socket with
// st_mode 0140600 gives 0600. A missing path gives 0, which none of the expected modes equals.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A client of the test process's own user whose link is served on a thread.
struct RunningClient {
  std::unique_ptr<Client> client;
  std::thread loop;
  std::promise<Status> ended;
  // Initialised from ended, so it must be declared after it.
  std::future<Status> result = ended.get_future();

  RunningClient(ClientCommandHandler h, ClientOptions o) {
    auto c = NewClient(std::move(h), std::move(o));
    EXPECT_TRUE(c) << c.error().message;
    client = std::move(*c);
  }
  // Connects on the caller's thread so that a failure is returned directly. The serving thread
  // starts only on success; after a failure ended is never set, and a wait on result would run
  // into its time limit.
  Status ConnectAndServe() {
    auto st = client->Connect();
    if (!st) return st;
    loop = std::thread([this] { ended.set_value(client->Start()); });
    return Ok();
  }
  // Closing comes first because it makes Start return; joining before it could block. After a
  // failed Connect there is no thread to join.
  ~RunningClient() {
    (void)client->Close();
    if (loop.joinable()) loop.join();
  }
};

// Puts the id, action, parameters and timeout into Data, so a test can tell which command a reply
// belongs to and what reached the helper.
ResponsePayload echo(const std::string& id, const CommandPayload& c) {
  ResponsePayload r;
  r.Status = "success";
  r.Data = Json{{"id", id}, {"action", c.Action}, {"params", c.Parameters}, {"timeout", c.Timeout}};
  return r;
}

class ChannelTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  LogCapture log{dir};
  Received received;
  // Declared last and so destroyed first: its handler still points at received, and its sockets
  // lie in dir.
  std::unique_ptr<Server> server;

  void StartServer(ServerOptions o) {
    server = std::make_unique<Server>(received.Handler(), std::move(o));
    ASSERT_TRUE(server->Start());
  }
  void StartServer() { StartServer(FastServer(dir)); }
  std::string userSocket() const { return dir / "ipc/user-0.sock"; }
};

TEST_F(ChannelTest, HelperFindsItsSocketAndAnswersCommands) {
  StartServer();
  // Helpers of any user must reach discovery, so its socket is open to all, while the directory
  // lets only its owner add or remove files.
  EXPECT_EQ(modeOf(dir / "ipc/discovery.sock"), 0777u);
  EXPECT_EQ(modeOf(dir / "ipc"), 0755u);

  RunningClient helper(echo, FastClient(dir));
  ASSERT_TRUE(helper.ConnectAndServe());
  EXPECT_EQ(helper.client->PingInterval(), 30s);
  EXPECT_TRUE(helper.client->Connected());
  ASSERT_TRUE(Eventually([&] { return server->GetFirstConnectedSession().has_value(); }));
  EXPECT_EQ(modeOf(userSocket()), 0600u);

  auto s = *server->GetFirstConnectedSession();
  EXPECT_EQ(s.UserSID, "0");
  EXPECT_EQ(s.UserName, "root");
  EXPECT_EQ(s.SessionID, static_cast<int64_t>(::getpid()));
  EXPECT_EQ(s.ConnectedAt, s.LastPingAt);

  CommandPayload cmd{"mouse_click", Json{{"x", 1}}, 1234, 0};
  ASSERT_TRUE(server->SendCommand("0", "cmd-1", cmd));
  ASSERT_TRUE(server->SendCommandToUser("ROOT@corp.example", "cmd-2", cmd));
  ASSERT_TRUE(received.WaitCount(2));
  // Locked only after WaitCount, which takes the same mutex.
  std::lock_guard lock(received.mu);
  std::multiset<std::string> ids;
  for (const auto& [key, id, r] : received.replies) {
    ids.insert(id);
    EXPECT_EQ(key, "0");
    EXPECT_EQ(r.Status, "success");
    EXPECT_EQ(r.Data["id"], id);
    EXPECT_EQ(r.Data["action"], "mouse_click");
    EXPECT_EQ(r.Data["params"], (Json{{"x", 1.0}}));
    EXPECT_EQ(r.Data["timeout"], 1234);
    EXPECT_GE(r.DurationMs, 0);
  }
  EXPECT_EQ(ids, (std::multiset<std::string>{"cmd-1", "cmd-2"}));  // each answered once
  EXPECT_TRUE(log.Has("Discovery request from user: root (SID/UID: 0, Session: " + std::to_string(getpid())));
  EXPECT_TRUE(log.Has("Created user socket: " + userSocket() + " for UID: 0"));
  EXPECT_TRUE(log.Has("User session connected: root (UID: 0, Session: "));
  EXPECT_TRUE(log.Has("Found session for user ROOT@corp.example: root (UID: 0)"));
  EXPECT_TRUE(log.Has("Handshake accepted by service: OstraDeviceAgent v1.0.0"));
}

TEST_F(ChannelTest, CommandsRunConcurrentlyInTheHelper) {
  StartServer();
  // The first command waits until the second has reached the handler too.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  RunningClient helper(
      [&](const std::string& id, const CommandPayload& c) {
        std::unique_lock lock(mu);
        ++inside;
        cv.notify_all();
        // Both handlers pass once inside is 2. If the helper ran commands one at a time, the first
        // would sit here until the 20 seconds are over instead of blocking for good.
        cv.wait_for(lock, 20s, [&] { return inside >= 2; });
        return echo(id, c);
      },
      FastClient(dir));
  ASSERT_TRUE(helper.ConnectAndServe());
  ASSERT_TRUE(Eventually([&] { return server->GetFirstConnectedSession().has_value(); }));
  ASSERT_TRUE(server->SendCommand("0", "a", CommandPayload{"one", {}, 0, 0}));
  ASSERT_TRUE(server->SendCommand("0", "b", CommandPayload{"two", {}, 0, 0}));
  ASSERT_TRUE(received.WaitCount(2));
  std::lock_guard lock(received.mu);
  std::map<std::string, std::string> actionById;
  for (const auto& [key, id, r] : received.replies) actionById[id] = r.Data["action"];
  EXPECT_EQ(actionById, (std::map<std::string, std::string>{{"a", "one"}, {"b", "two"}}));
}

TEST_F(ChannelTest, ErrorsReturnedToCallers) {
  StartServer();
  CommandPayload cmd{"x", {}, 0, 0};
  // No helper is connected, so both lookups fail, and each error repeats the target just as the
  // caller gave it, domain included.
  auto st = server->SendCommand("501", "c", cmd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "no session found for UID: 501");
  st = server->SendCommandToUser("jdoe@corp.example", "c", cmd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "no session found for user: jdoe@corp.example");
  EXPECT_FALSE(server->GetFirstConnectedSession());
}

TEST(SessionMatchTest, ExactNamesWinOverContainedOnes) {
  struct Case {
    std::vector<std::string> sessions;
    std::string target;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {{"jdoe"}, "jdoe@corp.example", 0},
      {{"jdoe"}, "CORP\\JDoe", 0},
      {{"jdoe"}, "jd", std::nullopt},     // the session's name contains the target: someone else
      {{"jdoe"}, "jdoe2", std::nullopt},  // the target contains the session's name: someone else
      {{"qavic"}, "qavictim@corp.example", std::nullopt},
      {{"qavic", "qavictim"}, "QAVICTIM@corp.example", 1},
      {{"jdoe"}, "CORP\\JDOE@corp.example", std::nullopt},  // not an account name of its own
      {{"jdoe"}, "alice", std::nullopt},
      {{"jdoe2", "jdoe"}, "jdoe@corp.example", 1},  // its own session, not the longer name
      {{"jdoe", "jdoe2"}, "JDOE2", 1},
      {{"ann", "joanna"}, "anna@corp.example", std::nullopt},
      {{"@x"}, "@x", 0},  // "@" at the first position is part of the name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SelectSessionForUser(c.sessions, c.target), c.want) << c.target;
  }
  EXPECT_EQ(extractUsername("jdoe@corp"), "jdoe");
  EXPECT_EQ(extractUsername("CORP\\sub\\jdoe"), "jdoe");
  EXPECT_EQ(extractUsername("@corp"), "@corp");
}

TEST_F(ChannelTest, SecondHelperOfAUserReplacesTheFirst) {
  StartServer();
  RunningClient first(echo, FastClient(dir));
  ASSERT_TRUE(first.ConnectAndServe());
  ASSERT_TRUE(Eventually([&] { return server->Sessions().size() == 1; }));
  RunningClient second(echo, FastClient(dir));
  ASSERT_TRUE(second.ConnectAndServe());
  // The first link is closed by the service; its loop ends with a read error.
  ASSERT_EQ(first.result.wait_for(20s), std::future_status::ready);
  EXPECT_THAT(first.result.get().error().message, StartsWith("read error: "));
  ASSERT_TRUE(log.WaitFor("User session disconnected: root"));
  EXPECT_TRUE(log.Has("Replacing existing session for root (old session: "));
  // Both helpers share UID 0, so ending the first link must not take the second one's entry along.
  ASSERT_EQ(server->Sessions().size(), 1u);
  ASSERT_TRUE(server->SendCommand("0", "after", CommandPayload{"x", {}, 0, 0}));
  ASSERT_TRUE(received.WaitCount(1));
}

TEST_F(ChannelTest, ACommandSentTheMomentASessionIsListedFollowsItsAck) {
  StartServer();
  // A sender that fires as soon as the session can be found: its command must
  // reach the helper after the handshake's ack, never in its place, and be
  // answered.
  std::multiset<std::string> sent;
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> done{false};
    // Written by the sender alone and read here only after the join, so it needs no lock.
    std::vector<std::string> accepted;  // the sends the server took
    std::thread sender([&] {
      // Until the helper is connected and at least one send went through
      // (bounded, should the session never be listed).
      const auto limit = std::chrono::steady_clock::now() + 20s;
      for (int n = 0; (!done.load() || accepted.empty()) && std::chrono::steady_clock::now() < limit; ++n) {
        const std::string id = "race-" + std::to_string(round) + "-" + std::to_string(n);
        if (server->SendCommand("0", id, CommandPayload{"x", {}, 0, 0})) accepted.push_back(id);
      }
    });
    RunningClient helper(echo, FastClient(dir));
    // Kept rather than asserted at once: leaving the test while sender is still joinable would end
    // the whole process.
    auto st = helper.ConnectAndServe();
    done = true;
    sender.join();
    ASSERT_TRUE(st) << "round " << round << ": " << st.error().message;
    ASSERT_FALSE(accepted.empty()) << "round " << round << ": no command was sent";
    sent.insert(accepted.begin(), accepted.end());
    // Replies are not cleared between rounds, so the wait is for the total of all rounds so far.
    ASSERT_TRUE(received.WaitCount(sent.size())) << "round " << round;
    // The next round's sender must not reach this helper's session.
    ASSERT_TRUE(helper.client->Close());
    ASSERT_TRUE(Eventually([&] { return server->Sessions().empty(); })) << "round " << round;
  }
  std::lock_guard lock(received.mu);
  std::multiset<std::string> answered;
  for (const auto& [key, id, r] : received.replies) answered.insert(id);
  EXPECT_EQ(answered, sent);
}

TEST_F(ChannelTest, StopRemovesEverySocketFileAndEndsTheLinks) {
  StartServer();
  RunningClient helper(echo, FastClient(dir));
  ASSERT_TRUE(helper.ConnectAndServe());
  ASSERT_TRUE(Eventually([&] { return server->Sessions().size() == 1; }));
  ASSERT_TRUE(exists(userSocket()));
  server->Stop();
  // No polling here: the files and the sessions must be gone by the time Stop returns.
  EXPECT_FALSE(exists(dir / "ipc/discovery.sock"));
  EXPECT_FALSE(exists(userSocket()));
  EXPECT_TRUE(server->Sessions().empty());
  ASSERT_EQ(helper.result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(log.Has("IPC Server stopped"));
  server->Stop();  // a second stop does nothing
}

// The service's state record learns who is connected through this observer.
TEST_F(ChannelTest, ObserverHearsSessionsComeAndGo) {
  std::mutex mu;
  std::vector<std::vector<std::string>> seen;
  ServerOptions o = FastServer(dir);
  o.on_sessions_changed = [&](std::vector<std::string> names) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(names));
  };
  StartServer(std::move(o));
  auto calls = [&] {
    std::lock_guard lock(mu);
    return seen;
  };
  {
    // Leaving this block closes the link, which brings the second call, with an empty list.
    RunningClient helper(echo, FastClient(dir));
    ASSERT_TRUE(helper.ConnectAndServe());
    ASSERT_TRUE(Eventually([&] { return calls().size() == 1; }));
    EXPECT_EQ(calls()[0], std::vector<std::string>{"root"});
  }
  ASSERT_TRUE(Eventually([&] { return calls().size() == 2; }));
  EXPECT_EQ(calls()[1], std::vector<std::string>{});
  // Stopped here and not left to the fixture, because the observer refers to mu and seen, which
  // end before the fixture's server does. Stopping reports an empty list once more, even though no
  // session was left, and does so before it returns.
  server->Stop();
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_EQ(calls()[2], std::vector<std::string>{});
}

// A connection closed before its first byte is someone checking that the
// socket answers: not an error in the service log. A broken handshake still is.
TEST_F(ChannelTest, BareConnectionToDiscoveryIsNoError) {
  StartServer();
  {
    auto c = Dial(dir / "ipc/discovery.sock");
    ASSERT_TRUE(c) << c.error().message;
  }
  ASSERT_TRUE(log.WaitFor("Discovery connection closed before its handshake"));
  EXPECT_FALSE(log.Has("Failed to read discovery handshake")) << log.Text();
  {
    auto c = Dial(dir / "ipc/discovery.sock");
    ASSERT_TRUE(c) << c.error().message;
    // A started line without its line feed, followed by the close at the end of the block, makes
    // the end of input unexpected.
    ASSERT_TRUE((*c)->WriteAll("{\"type\":", After(2s)));
  }
  EXPECT_TRUE(log.WaitFor("[ERROR] Failed to read discovery handshake: unexpected EOF"));
}

TEST_F(ChannelTest, StartFailsWhenTheDirectoryCannotBeMade) {
  // A regular file cannot have entries beneath it, so creating the directory fails even for root,
  // whom permissions would not stop.
  std::ofstream(dir / "blocker") << "x";
  ServerOptions o = FastServer(dir);
  o.discovery_path = dir / "blocker/ipc/discovery.sock";
  Server s(nullptr, o);
  auto st = s.Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, StartsWith("failed to create socket directory " + dir / "blocker/ipc: "));
}

TEST_F(ChannelTest, SocketPathsTakenByOtherFiles) {
  // A regular file and a stale socket at the paths are replaced.
  std::filesystem::create_directories(dir / "ipc");
  std::ofstream(dir / "ipc/discovery.sock") << "not a socket";
  {
    // Binding leaves a socket file that outlives the listener, as after a service that ended
    // without tidying up.
    auto stale = Listener::Listen(userSocket());
    ASSERT_TRUE(stale);
  }  // closed, file left behind
  ASSERT_TRUE(exists(userSocket()));
  StartServer();
  RunningClient helper(echo, FastClient(dir));
  ASSERT_TRUE(helper.ConnectAndServe());
  ASSERT_TRUE(Eventually([&] { return server->Sessions().size() == 1; }));
  server->Stop();

  // A directory at the discovery path: the server runs without accepting.
  ScratchDir other;
  LogCapture otherLog(other);
  std::filesystem::create_directories(other / "ipc/discovery.sock");
  Server blocked(nullptr, FastServer(other));
  // Start succeeds even so; the failure shows only in the log and in the client's Connect.
  ASSERT_TRUE(blocked.Start());
  EXPECT_TRUE(otherLog.Has("Failed to create discovery socket: listen unix " + other / "ipc/discovery.sock"));
  auto c = NewClient(echo, FastClient(other));
  ASSERT_TRUE(c);
  auto st = (*c)->Connect();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message,
              StartsWith("discovery failed: failed to connect to discovery socket after 5 attempts: dial unix "));
  EXPECT_TRUE(otherLog.Has("Discovery socket not ready, retrying in 20ms... (attempt 5/5)"));
  blocked.Stop();
  // Replacing covers the regular file and the socket above, but this directory survives both start
  // and stop.
  EXPECT_TRUE(std::filesystem::is_directory(other / "ipc/discovery.sock"));
}

}  // namespace
}  // namespace ostra::ipc
