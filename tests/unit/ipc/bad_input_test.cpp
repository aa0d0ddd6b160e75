// What the two ends do with peers that misbehave: bad lines, wrong types,
// silence, lines cut short or too long, claims of another user's identity.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <future>
#include <limits>

#include "common/text.h"
#include "ipc/conn.h"
#include "support/ipc_test_support.h"

namespace ostra::ipc {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes `data` on its own thread (a peer that stops reading must not block
// the test); the write's outcome does not matter.
std::thread writeInBackground(const std::shared_ptr<Conn>& c, std::string data) {
  return std::thread([c, data = std::move(data)] { (void)c->WriteAll(data, After(20s)); });
}

class ServerBadInputTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  LogCapture log{dir};
  std::unique_ptr<Server> server;
  std::vector<std::pair<std::string, std::string>> replies;
  std::mutex mu;

  void SetUp() override {
    ServerOptions o = FastServer(dir);
    o.ping_interval = 1s;  // a session silent for 2 s is dropped
    server = std::make_unique<Server>(
        [this](const std::string&, const std::string& id, const ResponsePayload& r) {
          std::lock_guard lock(mu);
          replies.emplace_back(id, r.Status);
        },
        o);
    ASSERT_TRUE(server->Start());
  }

  // A handshaken raw session as root on the user-0 socket.
  std::shared_ptr<Conn> session() {
    auto d = dial(dir / "ipc/discovery.sock");
    EXPECT_TRUE(d->WriteAll(handshakeLine("0", "root"), After(5s)));
    auto answer = d->ReadLine(After(20s));
    EXPECT_TRUE(answer);
    auto c = dial(dir / "ipc/user-0.sock");
    EXPECT_TRUE(c->WriteAll(handshakeLine("0", "root"), After(5s)));
    auto ack = c->ReadLine(After(20s));
    EXPECT_TRUE(ack && ack->find("\"accepted\":true") != std::string::npos);
    return c;
  }
};

TEST_F(ServerBadInputTest, DiscoveryConnectionsAreLoggedAndDropped) {
  struct Case {
    std::string name;
    std::string send;  // then the writing side is shut
    bool shutWrite;
    std::string logged;
    std::string answer;  // part of the discovery answer; empty: none at all
  };
  const Case cases[] = {
      {"not JSON", "hello\n", false, "Failed to decode discovery message: ", ""},
      {"wrong type", *NewMessage("ping").Encode(), false, "Expected handshake message, got: ping", ""},
      {"wrong field type",
       R"({"type":"handshake","timestamp":1,"payload":{"session_id":"x"}})"
       "\n",
       false, "Failed to parse handshake payload: ", ""},
      {"says nothing", "", false, "Failed to read discovery handshake: read: i/o timeout", ""},
      {"closes mid-line", R"({"type":"hands)", true, "Failed to read discovery handshake: unexpected EOF", ""},
      {"SID with a slash", handshakeLine("../0", "root"), false, "Failed to create user socket for ../0: ",
       R"({"error":"Failed to create user socket: invalid user SID \"../0\": contains \"/\"","pipe_name":"","success":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dial(dir / "ipc/discovery.sock");
    std::thread writer = writeInBackground(conn, c.send);
    if (c.shutWrite) {
      writer.join();
      ::shutdown(conn->fd(), SHUT_WR);
    }
    auto line = conn->ReadLine(After(20s));
    if (c.answer.empty()) {
      EXPECT_FALSE(line) << *line;  // closed without an answer
    } else {
      ASSERT_TRUE(line);
      auto m = DecodeMessage(*line);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->Type, "discovery_response");
      EXPECT_EQ(m->Payload, c.answer);
    }
    EXPECT_TRUE(log.WaitFor(c.logged)) << log.Text();
    conn->Close();
    if (writer.joinable()) writer.join();
  }
  // Nothing was filed, no socket made, and the server still serves.
  EXPECT_FALSE(std::filesystem::exists(dir / "user-0.sock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "ipc/user-.."));
  EXPECT_TRUE(server->Sessions().empty());
  EXPECT_TRUE(session());
}

TEST_F(ServerBadInputTest, UserSocketRefusesAWrongIdentity) {
  session()->Close();
  struct Case {
    std::string name;
    std::string line;
    std::string logged;
    std::string error;
  };
  const Case cases[] = {
      {"other UID", handshakeLine("1", "daemon"), "UID mismatch: expected 0, got 1", "UID mismatch"},
      {"other name", handshakeLine("0", "daemon"), "User name mismatch for UID 0: expected root, got daemon",
       "user name mismatch"},
  };
  ASSERT_TRUE(Eventually([&] { return server->Sessions().empty(); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dial(dir / "ipc/user-0.sock");
    ASSERT_TRUE(conn->WriteAll(c.line, After(5s)));
    auto ack = conn->ReadLine(After(20s));
    ASSERT_TRUE(ack);
    auto m = DecodeMessage(*ack);
    ASSERT_TRUE(m);
    HandshakeAckPayload a;
    ASSERT_TRUE(m->ParsePayload(a));
    EXPECT_FALSE(a.Accepted);
    EXPECT_EQ(a.ErrorMessage, c.error);
    EXPECT_FALSE(conn->ReadLine(After(20s)));  // then closed
    EXPECT_TRUE(log.Has(c.logged)) << log.Text();
    EXPECT_TRUE(server->Sessions().empty());
  }
}

TEST_F(ServerBadInputTest, SessionSkipsBadLinesAndEndsOnSilence) {
  auto c = session();
  const std::string lines[] = {
      "garbage",
      R"({"type":"bogus","timestamp":1})",
      R"({"type":"response","id":"r1","timestamp":1,"payload":[1]})",
      R"({"type":"response","id":"r2","timestamp":1,"payload":{"status":"done"}})",
      *NewMessage("ping").Encode(),
  };
  for (const auto& l : lines) {
    ASSERT_TRUE(c->WriteAll(l.ends_with('\n') ? l : l + "\n", After(5s)));
  }
  auto pong = c->ReadLine(After(20s));  // the session is still up
  ASSERT_TRUE(pong);
  EXPECT_EQ(DecodeMessage(*pong)->Type, "pong");
  EXPECT_TRUE(log.Has("Failed to decode message from root: "));
  EXPECT_TRUE(log.Has("Unknown message type from root: bogus"));
  EXPECT_TRUE(log.Has("Failed to parse response from root: "));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(replies, (std::vector<std::pair<std::string, std::string>>{{"r2", "done"}}));
  }
  // Then silence: dropped after two ping intervals.
  EXPECT_FALSE(c->ReadLine(After(20s)));
  EXPECT_TRUE(log.WaitFor("Session root ping timeout"));
  EXPECT_TRUE(Eventually([&] { return server->Sessions().empty(); }));
}

// Lines beyond the bound, on both sockets. The server keeps its production
// time limits here: moving 16 MiB through a socket on a loaded machine may take
// longer than the short limits of the other tests, and the bound, not a
// time-out, must be what ends these connections.
class ServerLineBoundTest : public ServerBadInputTest {
 protected:
  void SetUp() override {
    ServerOptions o = FastServer(dir);
    o.handshake_limit = 60s;
    o.ping_interval = 60s;
    server = std::make_unique<Server>([](const std::string&, const std::string&, const ResponsePayload&) {}, o);
    ASSERT_TRUE(server->Start());
  }
};

TEST_F(ServerLineBoundTest, LongerLinesEndTheConnection) {
  // Before the peer is known, a handshake line may only be a few KiB long, on
  // either socket; the connection is closed without an answer.
  session()->Close();
  ASSERT_TRUE(Eventually([&] { return server->Sessions().empty(); }));
  const struct {
    std::string socket;
    std::string logged;
  } handshakes[] = {
      {"ipc/discovery.sock", "Failed to read discovery handshake: message line longer than 4096 bytes"},
      {"ipc/user-0.sock", "Failed to read user handshake: message line longer than 4096 bytes"},
  };
  for (const auto& c : handshakes) {
    SCOPED_TRACE(c.socket);
    auto conn = dial(dir / c.socket);
    std::thread writer = writeInBackground(conn, std::string(kMaxLineBytes + 10, 'x'));
    EXPECT_FALSE(conn->ReadLine(After(60s)));  // closed without an answer
    conn->Close();
    writer.join();
    EXPECT_TRUE(log.WaitFor(c.logged)) << log.Text();
  }
  EXPECT_TRUE(server->Sessions().empty());

  // An authenticated helper's lines are held to what its largest answer
  // needs: 1 MiB of output and of error output, all of it escaped text.
  auto big = session();
  std::thread bigWriter = writeInBackground(big, std::string(kMaxSessionLineBytes + 1, 'y'));
  EXPECT_FALSE(big->ReadLine(After(60s)));
  big->Close();
  bigWriter.join();
  EXPECT_TRUE(
      log.WaitFor(fmt::format("Session root read error: message line longer than {} bytes", kMaxSessionLineBytes)))
      << log.Text();
  EXPECT_TRUE(Eventually([&] { return server->Sessions().empty(); }));
  EXPECT_LT(kMaxSessionLineBytes, size_t{5} << 20);

  // Such an answer (every byte of output a quote, escaped) is read whole.
  auto helper = session();
  ResponsePayload largest;
  largest.Status = "success";
  largest.Data = Json::object();
  largest.Data["output"] = std::string(size_t{1} << 20, '"');
  largest.Data["error_output"] = std::string(size_t{1} << 20, '\\');
  largest.Data["exit_code"] = 0;
  auto line = NewMessage("response", "cmd-largest", largest).Encode();
  ASSERT_TRUE(line);
  ASSERT_LT(line->size(), kMaxSessionLineBytes);
  std::thread answer = writeInBackground(helper, *line + NewMessage("ping").Encode().value());
  auto pong = helper->ReadLine(After(60s));  // answered only when the answer before it was read
  answer.join();
  ASSERT_TRUE(pong) << log.Text();
  EXPECT_NE(pong->find("\"pong\""), std::string::npos) << *pong;
  EXPECT_EQ(server->Sessions().size(), 1u);
}

// A stand-in for the service that says exactly what a test scripts.
class ScriptedService {
 public:
  explicit ScriptedService(const ScratchDir& dir) : dir_(dir) {
    std::filesystem::create_directories(dir / "ipc");
    disc_ = std::move(*Listener::Listen(dir / "ipc/discovery.sock"));
    user_ = std::move(*Listener::Listen(dir / "ipc/user-x.sock"));
  }
  // Answers one discovery request with `payload`.
  void Discovery(const OrderedJson& payload) {
    auto c = accept(*disc_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->ReadLine(After(20s)));
    ASSERT_TRUE(WriteMessage(*c, NewMessage("discovery_response", "", payload), After(5s)));
    c->Close();
  }
  void DiscoveryOk() { Discovery(DiscoveryResponseJson(true, dir_ / "ipc/user-x.sock", "")); }
  // Accepts the user connection, reads its handshake and writes `first`.
  std::shared_ptr<Conn> Session(const std::string& first) {
    auto c = accept(*user_);
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    EXPECT_TRUE(c->ReadLine(After(20s)));
    EXPECT_TRUE(c->WriteAll(first, After(5s)));
    return c;
  }
  static std::string Ack(bool accepted, int64_t ping, const std::string& error = "") {
    return *NewMessage("handshake_ack", "", HandshakeAckPayload{accepted, "OstraDeviceAgent", "1.0.0", error, ping, 0})
                .Encode();
  }

 private:
  static std::shared_ptr<Conn> accept(Listener& l) {
    for (int i = 0; i < 200; ++i) {
      auto a = l.Accept(100ms);
      if (a && *a) return std::make_shared<Conn>(**a);
    }
    return nullptr;
  }
  const ScratchDir& dir_;
  std::unique_ptr<Listener> disc_;
  std::unique_ptr<Listener> user_;
};

TEST(ClientBadInputTest, FailedConnectionsCarryTheirCause) {
  struct Case {
    std::string name;
    std::function<void(ScriptedService&)> service;
    std::string error;
  };
  const Case cases[] = {
      {"discovery refused", [](ScriptedService& s) { s.Discovery(DiscoveryResponseJson(false, "", "boom")); },
       "discovery failed: discovery failed: boom"},
      {"discovery not JSON", [](ScriptedService& s) { s.Discovery(OrderedJson::array()); },
       "discovery failed: failed to parse discovery response: "},
      {"handshake rejected",
       [](ScriptedService& s) {
         s.DiscoveryOk();
         s.Session(ScriptedService::Ack(false, 30, "UID mismatch"));
       },
       "handshake ack failed: handshake rejected: UID mismatch"},
      {"not an ack",
       [](ScriptedService& s) {
         s.DiscoveryOk();
         s.Session(*NewMessage("pong").Encode());
       },
       "handshake ack failed: expected handshake_ack, got: pong"},
      {"ack not JSON",
       [](ScriptedService& s) {
         s.DiscoveryOk();
         s.Session("{oops\n");
       },
       "handshake ack failed: failed to decode handshake ack: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ScriptedService svc(dir);
    std::thread t([&] { c.service(svc); });
    auto client = NewClient(nullptr, FastClient(dir));
    ASSERT_TRUE(client);
    auto st = (*client)->Connect();
    t.join();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message, StartsWith(c.error));
    EXPECT_FALSE((*client)->Connected());
  }
}

TEST(ClientBadInputTest, LinkSurvivesBadMessagesAndAnswersUndecodableCommands) {
  ScratchDir dir;
  LogCapture log(dir);
  ScriptedService svc(dir);
  std::shared_ptr<Conn> link;
  std::thread t([&] {
    svc.DiscoveryOk();
    link = svc.Session(ScriptedService::Ack(true, 1));
  });
  auto client = NewClient(
      [](const std::string&, const CommandPayload& c) {
        ResponsePayload r;
        r.Status = "success";
        r.Data = Json{{"action", c.Action}};
        return r;
      },
      FastClient(dir));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Connect());
  t.join();
  ASSERT_TRUE(link);
  EXPECT_EQ((*client)->PingInterval(), 1s);
  auto loop = std::async(std::launch::async, [&] { return (*client)->Start(); });

  ASSERT_TRUE(link->WriteAll("garbage\n", After(5s)));
  ASSERT_TRUE(link->WriteAll(*NewMessage("weird").Encode(), After(5s)));
  ASSERT_TRUE(link->WriteAll(*NewMessage("pong").Encode(), After(5s)));
  ASSERT_TRUE(link->WriteAll(R"({"type":"command","id":"bad","timestamp":1,"payload":[1,2]})"
                             "\n",
                             After(5s)));
  ASSERT_TRUE(link->WriteAll(*NewMessage("command", "good", CommandPayload{"look", {}, 0, 0}).Encode(), After(5s)));

  std::map<std::string, ResponsePayload> responses;
  bool pinged = false;
  while (responses.size() < 2 || !pinged) {
    auto line = link->ReadLine(After(20s));
    ASSERT_TRUE(line) << line.error().message;
    auto m = DecodeMessage(*line);
    ASSERT_TRUE(m);
    if (m->Type == "ping") {
      pinged = true;
      continue;
    }
    ASSERT_EQ(m->Type, "response");
    ASSERT_TRUE(m->ParsePayload(responses[m->ID]));
  }
  EXPECT_EQ(responses["bad"].Status, "error");
  EXPECT_EQ(responses["bad"].ErrorCode, "PARSE_ERROR");
  EXPECT_THAT(responses["bad"].ErrorMessage, StartsWith("Failed to parse command: "));
  EXPECT_EQ(responses["bad"].DurationMs, 0);
  EXPECT_EQ(responses["good"].Data, (Json{{"action", "look"}}));
  EXPECT_TRUE(log.Has("Failed to decode message: "));
  EXPECT_TRUE(log.Has("Unknown message type: weird"));
  EXPECT_FALSE(log.Has("Unknown message type: pong"));

  // The service goes silent: after three ping intervals the link is given up.
  ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(loop.get().error().message, "read error: read: i/o timeout");
  // The ping task ended with the loop: a few pings went out over the silent
  // stretch, no stream of them afterwards.
  (void)(*client)->Close();
  int pings = 0;
  for (auto l = link->ReadLine(After(20s)); l; l = link->ReadLine(After(20s))) {
    if (DecodeMessage(*l)->Type == "ping") ++pings;
  }
  EXPECT_LE(pings, 10);
}

TEST(ClientBadInputTest, NoHandlerAndAcksWithoutOrWithAbsurdIntervals) {
  // The announced period sets the ping timer and the read deadline (three
  // periods): none, a negative one or one beyond the clock's range must leave
  // a link that still reads and answers commands.
  const struct {
    int64_t announced;
    std::chrono::milliseconds kept;
  } cases[] = {
      {0, 30s},  // none: the default stays
      {-5, 30s},       {std::numeric_limits<int64_t>::max(), kMaxPingInterval}, {int64_t{1} << 53, kMaxPingInterval},
      {86399, 86399s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    ScratchDir dir;
    ScriptedService svc(dir);
    std::shared_ptr<Conn> link;
    std::thread t([&] {
      svc.DiscoveryOk();
      link = svc.Session(ScriptedService::Ack(true, c.announced));
    });
    auto client = NewClient(nullptr, FastClient(dir));
    ASSERT_TRUE((*client)->Connect());
    t.join();
    EXPECT_EQ((*client)->PingInterval(), c.kept);
    auto loop = std::async(std::launch::async, [&] { return (*client)->Start(); });
    ASSERT_TRUE(link->WriteAll(*NewMessage("command", "c", CommandPayload{"x", {}, 0, 0}).Encode(), After(5s)));
    auto line = link->ReadLine(After(20s));
    ASSERT_TRUE(line);
    ResponsePayload r;
    ASSERT_TRUE(DecodeMessage(*line)->ParsePayload(r));
    EXPECT_EQ(r.ErrorCode, "NO_HANDLER");
    EXPECT_EQ(r.ErrorMessage, "No command handler registered");
    (void)(*client)->Close();  // from another thread: the loop ends at once
    ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(loop.get());
  }
}

TEST(ClientBadInputTest, ReconnectLoopEndsAfterClose) {
  ScratchDir dir;
  LogCapture log(dir);
  auto client = NewClient(nullptr, FastClient(dir));  // nobody listens
  ASSERT_TRUE(client);
  auto loop = std::async(std::launch::async, [&] { return (*client)->ReconnectLoop(50ms); });
  ASSERT_TRUE(log.WaitFor("retrying in 50ms"));
  EXPECT_TRUE(log.Has("Attempting to connect to IPC server..."));
  (void)(*client)->Close();
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(loop.get().error().message, "context canceled");
}

// A Close during a long pause between attempts ends the loop at once, not
// when the pause is over.
TEST(ClientBadInputTest, ReconnectLoopCloseCutsTheBackOffShort) {
  ScratchDir dir;
  LogCapture log(dir);
  auto client = NewClient(nullptr, FastClient(dir));  // nobody listens
  ASSERT_TRUE(client);
  const auto backOff = 60s;
  auto loop = std::async(std::launch::async, [&] { return (*client)->ReconnectLoop(backOff); });
  ASSERT_TRUE(log.WaitFor("retrying in " + DurationText(backOff)));
  (void)(*client)->Close();
  // Far less than the back-off, however loaded the machine.
  ASSERT_EQ(loop.wait_for(backOff / 6), std::future_status::ready);
  EXPECT_EQ(loop.get().error().code, ErrorCode::kCancelled);
}

// Identity claims checked against the kernel's peer credentials, with real
// processes of throw-away users.
class PeerCredentialTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  LogCapture log{dir};
  std::unique_ptr<Server> server;

  void SetUp() override {
    server = std::make_unique<Server>(nullptr, FastServer(dir));
    ASSERT_TRUE(server->Start());
  }

  ProcessResult runPeer(const ThrowawayUser& as, std::vector<std::string> extra) {
    ProcessOptions o;
    o.argv = {"runuser", "-u", as.name(), "--", OSTRA_IPC_PEER, dir / "ipc/discovery.sock"};
    for (auto& e : extra) o.argv.push_back(std::move(e));
    o.timeout = 60s;
    return RunProcess(o);
  }
};

TEST_F(PeerCredentialTest, HelpersMayOnlyBeThemselves) {
  ThrowawayUser alice("oipcu1"), bob("oipcu2");
  ASSERT_TRUE(alice.ok() && bob.ok());

  // Its own identity: connected, with a socket only that user may use.
  auto own = runPeer(alice, {});
  EXPECT_EQ(own.out, "connected\n") << own.err;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "ipc/user-" + alice.sid() + ".sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, alice.uid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another user's identity at discovery: refused, nothing made for bob.
  auto claim = runPeer(alice, {"--sid", bob.sid(), "--name", bob.name()});
  EXPECT_EQ(claim.out, "error: discovery failed: discovery failed: UID mismatch\n") << claim.err;
  EXPECT_TRUE(
      log.Has("UID mismatch: discovery request for UID " + bob.sid() + " from a process of UID " + alice.sid()));
  EXPECT_FALSE(std::filesystem::exists(dir / "ipc/user-" + bob.sid() + ".sock"));

  // Root may ask for bob's socket, but the socket admits bob alone.
  ClientOptions o = FastClient(dir);
  o.user_sid = bob.sid();
  o.user_name = bob.name();
  auto rootAsBob = NewClient(nullptr, o);
  ASSERT_TRUE(rootAsBob);
  auto st2 = (*rootAsBob)->Connect();
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message, "handshake ack failed: handshake rejected: UID mismatch");
  EXPECT_TRUE(log.Has("UID mismatch: socket of UID " + bob.sid() + " dialled by a process of UID 0"));
  for (const auto& s : server->Sessions()) EXPECT_NE(s.UserSID, bob.sid());
}

}  // namespace
}  // namespace ostra::ipc
