// What a local account may cost the service once it is past the door, and the
// door itself: fairness among accounts, the rate of connections, bounded
// logging of what a peer causes, the socket directory, and the helper's check
// of who serves its sockets.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ipc/admission.h"
#include "ipc/client.h"
#include "ipc/server.h"
#include "support/ipc_test_support.h"

namespace ostra::ipc {
namespace {

using namespace testing_support;
using Verdict = AdmissionGate::Verdict;

size_t countOf(const std::string& text, const std::string& s) {
  size_t n = 0;
  for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
  return n;
}

TEST(AdmissionGateTest, NewcomerTakesTheOldestPlaceOfTheGreediestUid) {
  auto gate = std::make_shared<AdmissionGate>(4, 3);
  std::vector<int> evicted;
  uint64_t ids[6] = {};
  // UID 1000 holds three places, UID 1001 one: the door is full.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(gate->Enter(
                  1000, [&evicted, i] { evicted.push_back(i); }, ids[i]),
              Verdict::kAdmitted);
  }
  ASSERT_EQ(gate->Enter(
                1001, [&evicted] { evicted.push_back(100); }, ids[3]),
            Verdict::kAdmitted);
  // A newcomer of another UID: 1000's oldest connection makes room.
  EXPECT_EQ(gate->Enter(1002, nullptr, ids[4]), Verdict::kAdmitted);
  EXPECT_EQ(evicted, std::vector<int>{0});
  EXPECT_EQ(gate->Pending(), 4u);
  EXPECT_EQ(gate->PendingOf(1000), 2u);
  // The evicted one's own leaving later changes nothing.
  gate->LeaveEntry(ids[0]);
  EXPECT_EQ(gate->Pending(), 4u);
  // No UID holds more than one place above a newcomer of 1001: full.
  EXPECT_EQ(gate->Enter(1001, nullptr, ids[5]), Verdict::kTotalFull);
  // The greediest UID cannot evict itself.
  EXPECT_EQ(gate->Enter(1000, nullptr, ids[5]), Verdict::kTotalFull);
  EXPECT_EQ(evicted, std::vector<int>{0});
}

TEST(ConnectionRateTest, BurstThenRefillRootExempt) {
  ConnectionRate rate(3, 2);
  const auto t0 = ConnectionRate::SteadyClock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.Allow(1000, t0));
  EXPECT_FALSE(rate.Allow(1000, t0));
  EXPECT_TRUE(rate.Allow(1001, t0));  // another UID has a bucket of its own
  EXPECT_TRUE(rate.Allow(1000, t0 + std::chrono::milliseconds(500)));
  EXPECT_FALSE(rate.Allow(1000, t0 + std::chrono::milliseconds(600)));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(rate.Allow(0, t0));
}

TEST(RefusalLogTest, NotesAreWrittenAFewTimesThenSummarised) {
  ScratchDir dir;
  LogCapture log(dir);
  RefusalLog notes(std::chrono::seconds(60));
  const auto t0 = RefusalLog::SteadyClock::now();
  for (int i = 0; i < 1000; ++i) {
    notes.Note(1000, "unknown message type", logger::LogLevel::kWarn, "Unknown message type from x: y",
               t0 + std::chrono::milliseconds(i));
  }
  notes.Note(1001, "unknown message type", logger::LogLevel::kWarn, "Unknown message type from z: y", t0);
  EXPECT_EQ(countOf(log.Text(), "Unknown message type from x: y"), RefusalLog::kNoteBurst);
  EXPECT_EQ(countOf(log.Text(), "Unknown message type from z: y"), 1u);
  notes.Flush(t0 + std::chrono::seconds(61));
  EXPECT_TRUE(log.Has("Left out 997 more log lines from UID 1000 (unknown message type) in the last 1m1s"))
      << log.Text();
  // A flood that goes on is only summarised.
  for (int i = 0; i < 10; ++i) {
    notes.Note(1000, "unknown message type", logger::LogLevel::kWarn, "Unknown message type from x: y",
               t0 + std::chrono::seconds(62));
  }
  EXPECT_EQ(countOf(log.Text(), "Unknown message type from x: y"), RefusalLog::kNoteBurst);
}

class LocalPeersTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  LogCapture log{dir};
};

TEST_F(LocalPeersTest, SessionOfUnusableLinesIsClosedAndLoggedBriefly) {
  ServerOptions o = FastServer(dir);
  o.max_unusable_lines = 50;
  Server server(nullptr, o);
  ASSERT_TRUE(server.Start());
  auto d = dial(dir / "ipc/discovery.sock");
  ASSERT_TRUE(d->WriteAll(handshakeLine("0", "root"), After(5s)));
  ASSERT_TRUE(d->ReadLine(After(20s)));
  auto c = dial(dir / "ipc/user-0.sock");
  ASSERT_TRUE(c->WriteAll(handshakeLine("0", "root"), After(5s)));
  ASSERT_TRUE(c->ReadLine(After(20s)));
  std::string flood;
  for (int i = 0; i < 30; ++i) {
    flood += *NewMessage("ping").Encode();  // keeps the session alive, not in use
    flood += "not json\n";
    flood += *NewMessage("bogus_type").Encode();
    flood += *NewMessage("response", "no-such-command", ResponsePayload{"success", Json(), "", "", 1}).Encode();
  }
  (void)c->WriteAll(flood, After(5s));
  int answers = 0;  // the pings' pongs, then the end: closed by the service
  ReadFailure why = ReadFailure::kNone;
  while (answers <= 30 && c->ReadLine(After(20s), &why)) ++answers;
  EXPECT_LE(answers, 30);
  EXPECT_EQ(why, ReadFailure::kEnded);
  EXPECT_TRUE(log.WaitFor("Closing the session of root: 50 lines that could not be used since its last answer"))
      << log.Text();
  const std::string text = log.Text();
  EXPECT_LE(countOf(text, "Failed to decode message from root"), RefusalLog::kNoteBurst);
  EXPECT_LE(countOf(text, "Unknown message type from root"), RefusalLog::kNoteBurst);
  EXPECT_LE(countOf(text, "answers no command sent to it"), RefusalLog::kNoteBurst);
  EXPECT_TRUE(Eventually([&] { return server.Sessions().empty(); }));
}

TEST_F(LocalPeersTest, SocketDirectoryIsMadeTheServicesOwn) {
  const std::filesystem::path ipc = std::filesystem::path(dir.path()) / "ipc";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"loose mode", [&] { std::filesystem::create_directory(ipc), ::chmod(ipc.c_str(), 0777); }},
      {"another owner",
       [&] {
         std::filesystem::create_directory(ipc);
         ASSERT_EQ(::chown(ipc.c_str(), 4242, 4242), 0);
         ::chmod(ipc.c_str(), 0755);
       }},
      {"a link to another directory",
       [&] {
         std::filesystem::create_directory(dir / "elsewhere");
         ::chmod((dir / "elsewhere").c_str(), 0777);
         std::filesystem::create_directory_symlink(dir / "elsewhere", ipc);
       }},
      {"a file", [&] { std::ofstream(ipc.string()) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ipc);
    c.plant();
    {
      Server server(nullptr, FastServer(dir));
      ASSERT_TRUE(server.Start());
      struct stat st {};
      ASSERT_EQ(::lstat(ipc.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      EXPECT_TRUE(std::filesystem::exists(ipc / "discovery.sock"));
      server.Stop();
    }
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("ipc.untrusted-")) std::filesystem::remove_all(e.path());
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere/discovery.sock"));
}

TEST_F(LocalPeersTest, HelperSendsNothingToASocketServedByAnotherUid) {
  Server server(nullptr, FastServer(dir));
  ASSERT_TRUE(server.Start());
  ClientOptions o = FastClient(dir);
  o.server_uid = 4242;  // the service is expected to be UID 4242: root is an impostor here
  auto client = NewClient(nullptr, o);
  ASSERT_TRUE(client);
  auto st = (*client)->Connect();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("the discovery socket is served by UID 0, not by the service (UID 4242)"),
            std::string::npos)
      << st.error().message;
  EXPECT_FALSE(log.Has("Discovery request from user"));  // nothing was sent
  EXPECT_TRUE(server.Sessions().empty());
}

TEST_F(LocalPeersTest, RelayNamesOnlyItsOwnUserAndPrefersTheConsole) {
  ServerOptions o = FastServer(dir);
  o.console_uid = [] { return std::optional<uid_t>(0); };
  Server server(nullptr, o);
  ASSERT_TRUE(server.Start());
  EXPECT_FALSE(server.SessionForUser("root@example.com"));
  auto d = dial(dir / "ipc/discovery.sock");
  ASSERT_TRUE(d->WriteAll(handshakeLine("0", "root"), After(5s)));
  ASSERT_TRUE(d->ReadLine(After(20s)));
  auto c = dial(dir / "ipc/user-0.sock");
  ASSERT_TRUE(c->WriteAll(handshakeLine("0", "root"), After(5s)));
  ASSERT_TRUE(c->ReadLine(After(20s)));
  ASSERT_TRUE(Eventually([&] { return server.Sessions().size() == 1; }));
  EXPECT_EQ(server.SessionForUser("ROOT@example.com").value_or(""), "0");
  EXPECT_EQ(server.SessionForUser("CORP\\root").value_or(""), "0");
  for (const char* other : {"ro", "rootkit", "xroot@example.com"}) {
    auto r = server.SessionForUser(other);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error().message, std::string("no session found for user: ") + other);
  }
  EXPECT_EQ(server.GetFirstConnectedSession()->UserSID, "0");
}

}  // namespace
}  // namespace ostra::ipc
