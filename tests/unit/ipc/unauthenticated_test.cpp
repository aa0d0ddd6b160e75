// What a local peer gets from the server before its handshake is accepted:
// a bounded number of connections, a small handshake line, a log that
// summarises its refusals, and listeners that outlive running out of
// descriptors.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include "ipc/conn.h"
#include "support/ipc_test_support.h"

namespace ostra::ipc {
namespace {

using namespace testing_support;

// The type and payload of the one answer on `c`, or "closed".
std::string answer(Conn& c) {
  auto line = c.ReadLine(After(20s));
  if (!line) return "closed";
  auto m = DecodeMessage(*line);
  return m ? m->Type + " " + m->Payload : "undecodable";
}

// True while nothing has arrived on `c` and the peer has not closed it.
bool stillOpen(const Conn& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

const std::string kDiscoveryOk = R"({"error":"","pipe_name":")";

class UnauthenticatedTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  LogCapture log{dir};
  std::unique_ptr<Server> server;

  // Idle connections stay admitted for the whole test unless a bound says no.
  void StartServer(size_t max_pending, size_t maxPerUid, std::chrono::milliseconds summaryInterval = 60s) {
    ServerOptions o = FastServer(dir);
    o.handshake_limit = 60s;
    o.max_pending = max_pending;
    o.max_pending_per_uid = maxPerUid;
    o.accept_retry_pause = 50ms;
    o.refusal_summary_interval = summaryInterval;
    server = std::make_unique<Server>(nullptr, o);
    ASSERT_TRUE(server->Start());
  }

  // A discovery exchange of root for itself; the answer's type and payload.
  std::string discover(const std::string& line = handshakeLine("0", "root")) {
    auto c = dial(dir / "ipc/discovery.sock");
    if (!c || !c->WriteAll(line, After(5s))) return "write failed";
    return answer(*c);
  }
};

TEST_F(UnauthenticatedTest, ConnectionsBeyondTheBoundsAreClosedAtOnceWithoutAThread) {
  StartServer(64, 8);
  const int threadsBefore = threadCount();
  std::vector<std::shared_ptr<Conn>> admitted, extra;
  for (int i = 0; i < 8; ++i) admitted.push_back(dial(dir / "ipc/discovery.sock"));
  ASSERT_TRUE(Eventually([&] { return server->PendingConnections() == 8; }));
  for (int i = 0; i < 100; ++i) extra.push_back(dial(dir / "ipc/discovery.sock"));

  // The extra ones end long before the 60-second handshake limit, the first
  // eight wait for their handshake, and no thread was started for the extra.
  for (auto& c : extra) EXPECT_EQ(answer(*c), "closed");
  for (auto& c : admitted) EXPECT_TRUE(stillOpen(*c));
  EXPECT_LE(threadCount(), threadsBefore + 8);
  EXPECT_EQ(occurrences(log.Text(),
                        "Too many unauthenticated IPC connections from UID 0 (limit 8): closing new "
                        "ones at once"),
            1u)
      << log.Text();

  // A connection that ends gives its place back; the next one is served.
  admitted.back()->Close();
  admitted.pop_back();
  ASSERT_TRUE(log.WaitFor("Discovery connection closed before its handshake"));
  ASSERT_TRUE(Eventually([&] { return server->PendingConnections() == 7; }));
  EXPECT_TRUE(discover().starts_with("discovery_response " + kDiscoveryOk));
  for (auto& c : admitted) EXPECT_TRUE(stillOpen(*c));
  EXPECT_TRUE(Eventually([&] { return server->PendingConnections() == 7; }));
}

TEST_F(UnauthenticatedTest, BoundInTotalAndAuthenticatedSessionsDoNotCount) {
  StartServer(3, 8);
  // A helper's session is no longer unauthenticated once its handshake is
  // accepted, so three idle connections still fit beside it.
  ASSERT_TRUE(discover().starts_with("discovery_response " + kDiscoveryOk));
  auto session = dial(dir / "ipc/user-0.sock");
  ASSERT_TRUE(session->WriteAll(handshakeLine("0", "root"), After(5s)));
  ASSERT_TRUE(answer(*session).find("\"accepted\":true") != std::string::npos);
  ASSERT_TRUE(Eventually([&] { return server->PendingConnections() == 0; }));

  std::vector<std::shared_ptr<Conn>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(dial(dir / "ipc/discovery.sock"));
  ASSERT_TRUE(Eventually([&] { return server->PendingConnections() == 3; }));
  auto fourth = dial(dir / "ipc/discovery.sock");
  EXPECT_EQ(answer(*fourth), "closed");
  EXPECT_TRUE(log.WaitFor("Too many unauthenticated IPC connections in total (limit 3): closing one from UID 0"))
      << log.Text();
  for (auto& c : idle) EXPECT_TRUE(stillOpen(*c));
  EXPECT_EQ(server->Sessions().size(), 1u);
  // The session still answers.
  ASSERT_TRUE(session->WriteAll(*NewMessage("ping").Encode(), After(5s)));
  EXPECT_EQ(answer(*session).substr(0, 4), "pong");
}

TEST_F(UnauthenticatedTest, HandshakeLinesAreBoundedSmall) {
  StartServer(64, 8);
  const std::string base = handshakeLine("0", "root", "");
  const size_t pad = kMaxHandshakeLineBytes - (base.size() - 1);  // the line feed is not counted
  const std::string atBound = handshakeLine("0", "root", std::string(pad, 'm'));
  ASSERT_EQ(atBound.size(), kMaxHandshakeLineBytes + 1);
  EXPECT_TRUE(discover(atBound).starts_with("discovery_response " + kDiscoveryOk));
  EXPECT_EQ(discover(handshakeLine("0", "root", std::string(pad + 1, 'm'))), "closed");
  EXPECT_TRUE(log.WaitFor("Failed to read discovery handshake: message line longer than 4096 bytes")) << log.Text();
}

TEST_F(UnauthenticatedTest, RepeatedRefusalsOfOneUidAreSummarised) {
  StartServer(64, 8, 1s);
  ASSERT_TRUE(discover().starts_with("discovery_response " + kDiscoveryOk));
  // Six handshakes claiming another UID, each with a long name: refused, and
  // logged once, with the claim cut.
  for (int i = 0; i < 6; ++i) {
    auto c = dial(dir / "ipc/user-0.sock");
    ASSERT_TRUE(c->WriteAll(handshakeLine(std::string(3000, '7'), std::string(500, 'n')), After(5s)));
    EXPECT_NE(answer(*c).find(R"("accepted":false,"service_name":"OstraDeviceAgent","version":"1.0.0",)"
                              R"("error_message":"UID mismatch")"),
              std::string::npos);
  }
  ASSERT_TRUE(log.WaitFor("[WARN] Refused 5 more IPC connections from UID 0 (user socket: UID mismatch) in the last "))
      << log.Text();
  const std::string text = log.Text();
  EXPECT_EQ(occurrences(text, "UID mismatch: expected 0, got 7777"), 1u);
  EXPECT_EQ(occurrences(text, std::string(257, '7')), 0u);
  EXPECT_EQ(occurrences(text, "\xE2\x80\xA6[2744 bytes cut]"), 1u);
  EXPECT_TRUE(server->Sessions().empty());
}

TEST_F(UnauthenticatedTest, ListenersOutliveRunningOutOfDescriptors) {
  StartServer(64, 8);
  ASSERT_TRUE(discover().starts_with("discovery_response " + kDiscoveryOk));
  const struct {
    std::string socket;
    std::string logged;
    std::string served;  // part of the answer to a handshake
  } cases[] = {
      {"ipc/discovery.sock", "Discovery socket accept error: accept: too many open files", kDiscoveryOk},
      {"ipc/user-0.sock", "User socket " + (dir / "ipc/user-0.sock") + " accept error: accept: too many open files",
       "\"accepted\":true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket);
    // Earlier connections have ended, so none frees a descriptor meanwhile.
    ASSERT_TRUE(Eventually([&] { return server->PendingConnections() == 0; }));
    std::this_thread::sleep_for(100ms);
    // The log is read through a descriptor opened beforehand: none is left
    // while the listener fails.
    const int logFd = ::open((dir / "log/test.log").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(logFd, 0);
    auto logHas = [logFd](const std::string& what) {
      std::string text(1 << 20, '\0');
      ssize_t n = ::pread(logFd, text.data(), text.size(), 0);
      return n > 0 && text.substr(0, static_cast<size_t>(n)).find(what) != std::string::npos;
    };
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> fillers;
    {
      rlimit low = saved;
      low.rlim_cur = 256;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
      ASSERT_FALSE(fillers.empty());
      ::close(fillers.back());  // room for the test's end of the connection alone
      fillers.pop_back();
    }
    auto conn = Dial(dir / c.socket);
    // The listener fails to accept it, and keeps trying for a while.
    const bool failed = Eventually([&] { return logHas(c.logged); });
    std::this_thread::sleep_for(300ms);
    for (int fd : fillers) ::close(fd);
    ::close(logFd);
    ASSERT_TRUE(failed);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(conn) << conn.error().message;

    ASSERT_TRUE((*conn)->WriteAll(handshakeLine("0", "root"), After(5s)));
    EXPECT_NE(answer(**conn).find(c.served), std::string::npos);
    const std::string text = log.Text();
    EXPECT_EQ(occurrences(text, c.logged), 1u) << text;
    EXPECT_EQ(occurrences(text, "accept error: "), &c == &cases[0] ? 1u : 2u) << text;
    EXPECT_NE(text.find("IPC socket " + (dir / c.socket) + " accepts again after "), std::string::npos) << text;
    // The helper's session is served while its connection is open.
    if (&c == &cases[1]) {
      EXPECT_EQ(server->Sessions().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace ostra::ipc
