#include "security/audit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "logger/logger.h"
#include "support/manual_clock.h"
#include "support/read_text.h"

namespace ostra::security {
namespace {

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostra-audit-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const char* user = std::getenv("USERNAME");
    if (user != nullptr) saved_user_ = user;
  }
  // The audit file is closed before its directory is removed, and USERNAME is restored so later
  // tests see the original environment.
  void TearDown() override {
    CloseAuditLogger();
    if (saved_user_) {
      setenv("USERNAME", saved_user_->c_str(), 1);
    } else {
      unsetenv("USERNAME");
    }
    std::string cmd = "chmod -R u+w " + dir_ + " 2>/dev/null; rm -rf " + dir_;
    (void)!system(cmd.c_str());
  }
  // The payload holds a marker value; the exact record layouts below have no place for it, which
  // shows that arguments are left out of the audit log.
  protocol::Command Cmd(std::string id, std::string action) {
    protocol::Command c;
    c.ID = std::move(id);
    c.Type = "COMMAND";
    c.Action = std::move(action);
    c.Payload = Json{{"secret", "not-recorded"}};
    return c;
  }
  std::string dir_;
  // Empty optional means USERNAME was not set at all, which differs from set to an empty string:
  // TearDown then unsets it.
  std::optional<std::string> saved_user_;
};

TEST_F(AuditTest, RecordLayoutAndUser) {
  // None of a, b and audit exists yet, so the init has to create the whole chain.
  const std::string audit_dir = dir_ + "/a/b/audit";
  auto clock = std::make_shared<testing_support::ManualClock>();
  ASSERT_TRUE(InitAuditLoggerAt(audit_dir, clock).has_value());
  struct stat st {};
  ASSERT_EQ(stat(audit_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((audit_dir + "/audit.log").c_str(), &st), 0);
  // umask can only be read by setting it, hence the set to 0 and the immediate restore. The
  // expected file mode follows from it: 0644 stays 0644 under mask 022 and becomes 0600 under 077.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(mask));

  unsetenv("USERNAME");
  LogCommand(Cmd("c1", "A&B <x>"), "received", std::nullopt, "dev-1");
  setenv("USERNAME", "alice", 1);
  LogCommand(Cmd("c1", "A&B <x>"), "error", Error("denied: \"quote\""), "dev-1");
  // An empty USERNAME is treated like an unset one and gives SYSTEM, and an Error with an empty
  // message leaves out the error key.
  setenv("USERNAME", "", 1);
  LogCommand(Cmd("c2", "X"), "success", Error(""), "");

  auto lines = ReadLines(audit_dir + "/audit.log");
  ASSERT_EQ(lines.size(), 3u);
  const std::regex ts(R"re(^\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)",)re");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, ts)) << l;
  // Stamped by the clock the log was opened with.
  const std::string stamp = "{\"timestamp\":\"" + Rfc3339Local(clock->WallNow()) + "\",";
  for (const auto& l : lines) EXPECT_EQ(l.substr(0, stamp.size()), stamp);
  // Drops the timestamp, checked separately above, so the remainder can be compared exactly,
  // including key order and escaped characters.
  auto rest = [](const std::string& l) { return l.substr(l.find(",\"command_id\"")); };
  EXPECT_EQ(
      rest(lines[0]),
      R"(,"command_id":"c1","command_type":"COMMAND","action":"A\u0026B \u003cx\u003e","status":"received","user":"SYSTEM","device_id":"dev-1"})");
  EXPECT_EQ(
      rest(lines[1]),
      R"(,"command_id":"c1","command_type":"COMMAND","action":"A\u0026B \u003cx\u003e","status":"error","error":"denied: \"quote\"","user":"alice","device_id":"dev-1"})");
  EXPECT_EQ(
      rest(lines[2]),
      R"(,"command_id":"c2","command_type":"COMMAND","action":"X","status":"success","user":"SYSTEM","device_id":""})");
}

// The record as a general JSON object would give it, key by key in order.
std::string ObjectLine(const Clock& clock, const protocol::Command& c, const std::string& status,
                       const std::optional<Error>& error, const std::string& user, const std::string& device) {
  OrderedJson record = OrderedJson::object();
  record["timestamp"] = Rfc3339Local(clock.WallNow());
  record["command_id"] = c.ID;
  record["command_type"] = c.Type;
  record["action"] = c.Action;
  record["status"] = status;
  if (error && !error->message.empty()) record["error"] = error->message;
  record["user"] = user;
  record["device_id"] = device;
  return WriteJson(record);
}

TEST_F(AuditTest, RecordsAreTheBytesOfTheJsonObject) {
  auto clock = std::make_shared<testing_support::ManualClock>();
  clock->SetWall(std::chrono::system_clock::time_point(std::chrono::microseconds(1734000000123450)));
  ASSERT_TRUE(InitAuditLoggerAt(dir_, clock).has_value());
  struct Case {
    std::string id, type, action, status;
    std::optional<Error> error;
    std::optional<std::string> user;  // USERNAME; none: unset
    std::string device;
  };
  const std::vector<Case> cases = {
      {"c1", "COMMAND", "GET_SYSTEM_INFO", "received", std::nullopt, std::nullopt, "dev-1"},
      {"c1", "COMMAND", "GET_SYSTEM_INFO", "success", Error(""), "alice", "dev-1"},
      {"q\"b\\s/", "COMMAND", "A&B <x>", "error", Error("denied: \"quote\" <&>"), "", ""},
      {"ctl\x01\x1f\x7f", "T\n\r\t\b\f", "act", "error", Error("line1\nline2"), "bob", "d"},
      {"é-ü-ß", "COMMAND", "日本語", "success", Error("€ 😀"), "zoë", "Gerät"},
      {"bad\xff\xfe utf8", "COMMAND", "\xc3", "received", std::nullopt, "\xe2\x80\xa8", "\xed\xa0\x80"},
      {"", "", "", "", std::nullopt, std::nullopt, ""},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    if (c.user) {
      setenv("USERNAME", c.user->c_str(), 1);
    } else {
      unsetenv("USERNAME");
    }
    protocol::Command cmd;
    cmd.ID = c.id;
    cmd.Type = c.type;
    cmd.Action = c.action;
    ASSERT_TRUE(RecordCommand(cmd, c.status, c.error, c.device).has_value());
    want.push_back(
        ObjectLine(*clock, cmd, c.status, c.error, c.user && !c.user->empty() ? *c.user : "SYSTEM", c.device));
    clock->Advance(std::chrono::milliseconds(1500));
  }
  std::string expected;
  for (const auto& l : want) expected += l + "\n";
  EXPECT_EQ(testing_support::ReadText(dir_ + "/audit.log"), expected);
}

// Records that come while one is written go out together in one write, each
// whole, and no caller returns before its record is in the file.
TEST_F(AuditTest, ConcurrentRecordsShareWritesAndReturnOnceWritten) {
  std::mutex mu;
  std::set<std::string> written;  // ids whose line a write carried
  int64_t calls = 0;
  AuditOptions o;
  o.write = [&](int fd, const void* p, size_t n) -> ssize_t {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow disk: the others queue meanwhile
    const ssize_t done = ::write(fd, p, n);
    std::lock_guard lock(mu);
    ++calls;
    std::istringstream in(std::string(static_cast<const char*>(p), n));
    std::string line;
    while (std::getline(in, line)) written.insert(ParseJson(line).value().at("command_id").get<std::string>());
    return done;
  };
  ASSERT_TRUE(InitAuditLoggerAt(dir_, std::move(o)).has_value());
  constexpr int kThreads = 16;
  constexpr int kPerThread = 50;
  std::atomic<int> early{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = fmt::format("t{}-{}", t, i);
        if (!RecordCommand(Cmd(id, "A"), "received", std::nullopt, "dev").has_value()) ++early;
        std::lock_guard lock(mu);
        if (written.count(id) == 0) ++early;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(early.load(), 0);
  auto lines = ReadLines(dir_ + "/audit.log");
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::string> ids;
  for (const auto& l : lines) ids.insert(ParseJson(l).value().at("command_id").get<std::string>());
  EXPECT_EQ(ids.size(), lines.size());
  // Sixteen callers behind a 1 ms write: far fewer writes than records.
  EXPECT_LT(calls, kThreads * kPerThread / 4) << calls << " writes";
}

TEST_F(AuditTest, AppendsAcrossReopenAndIgnoresCallsWhenClosed) {
  ASSERT_TRUE(InitAuditLoggerAt(dir_).has_value());
  LogCommand(Cmd("c1", "A"), "received", std::nullopt, "d");
  CloseAuditLogger();
  LogCommand(Cmd("c2", "A"), "received", std::nullopt, "d");  // no writer: nothing happens
  // Opening again must append: c1 from the first session stays as line one, and c2, logged in
  // between, is absent.
  ASSERT_TRUE(InitAuditLoggerAt(dir_).has_value());
  LogCommand(Cmd("c3", "A"), "received", std::nullopt, "d");
  auto lines = ReadLines(dir_ + "/audit.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"c1\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"c3\""), std::string::npos);
}

TEST_F(AuditTest, ConcurrentWritersNeverInterleave) {
  ASSERT_TRUE(InitAuditLoggerAt(dir_).has_value());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  // Long actions make torn writes likely if a record were written in pieces.
  const std::string long_action(2000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The id names thread and index, from t0-0 to t7-99, so all 800 records can be told apart.
        LogCommand(Cmd(fmt::format("t{}-{}", t, i), long_action), "received", std::nullopt, "dev");
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = ReadLines(dir_ + "/audit.log");
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::string> ids;
  for (const auto& l : lines) {
    // A torn line would fail to parse or change the action. The set of ids then catches a record
    // written twice in place of another, which the line count alone would miss.
    auto parsed = ParseJson(l);
    ASSERT_TRUE(parsed.has_value()) << l.substr(0, 200);
    EXPECT_EQ((*parsed)["action"], long_action);
    ids.insert((*parsed)["command_id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(AuditTest, InitErrors) {
  // A regular file where a directory is needed.
  const std::string blocker = dir_ + "/file";
  std::ofstream(blocker) << "x";
  // The parent of the requested directory is a regular file, so creating it fails with ENOTDIR.
  auto st = InitAuditLoggerAt(blocker + "/audit");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message.rfind("failed to create audit log directory: ", 0), 0u) << st.error().message;
  EXPECT_NE(st.error().message.find("not a directory"), std::string::npos) << st.error().message;

  // audit.log is a directory: opening fails.
  ASSERT_EQ(mkdir((dir_ + "/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/d/audit.log").c_str(), 0755), 0);
  st = InitAuditLoggerAt(dir_ + "/d");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message.rfind("failed to open audit log file: ", 0), 0u) << st.error().message;

  // Nothing is written anywhere after a failed init.
  LogCommand(Cmd("c", "A"), "received", std::nullopt, "d");
  struct stat sb {};
  EXPECT_NE(stat((blocker + "/audit/audit.log").c_str(), &sb), 0);
}

TEST_F(AuditTest, WriteFailureIsLogged) {
  // The audit failure is reported through the service logger, so that is sent to svc.log in the
  // test directory.
  logger::InitForTest(dir_, "svc");
  ASSERT_TRUE(InitAuditLoggerAt(dir_ + "/full").has_value());
  // /dev/full rejects every write with ENOSPC: swap it in behind the writer.
  ASSERT_EQ(rmdir((dir_ + "/full/audit.log").c_str()) == 0 || unlink((dir_ + "/full/audit.log").c_str()) == 0, true);
  ASSERT_EQ(symlink("/dev/full", (dir_ + "/full/audit.log").c_str()), 0);
  // The first init opened the file that was just unlinked; only a new open follows the symlink to
  // /dev/full.
  ASSERT_TRUE(InitAuditLoggerAt(dir_ + "/full").has_value());
  LogCommand(Cmd("c", "A"), "received", std::nullopt, "d");
  const std::string log = testing_support::ReadText(dir_ + "/svc.log");
  EXPECT_NE(log.find("[ERROR] Failed to write audit log: no space left on device"), std::string::npos) << log;
}

TEST_F(AuditTest, RecordCutShortIsTakenBackWhole) {
  // A file size limit just past the end makes the kernel write part of the
  // record and fail the rest, as a full disk does.
  logger::InitForTest(dir_, "svc");
  ASSERT_TRUE(InitAuditLoggerAt(dir_).has_value());
  LogCommand(Cmd("c1", "A"), "received", std::nullopt, "d");
  struct stat before {};
  ASSERT_EQ(stat((dir_ + "/audit.log").c_str(), &before), 0);
  struct sigaction ign {
  }, saved_action{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ASSERT_EQ(sigaction(SIGXFSZ, &ign, &saved_action), 0);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = static_cast<rlim_t>(before.st_size) + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  LogCommand(Cmd("c2", "A"), "received", std::nullopt, "d");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  sigaction(SIGXFSZ, &saved_action, nullptr);
  LogCommand(Cmd("c3", "A"), "received", std::nullopt, "d");
  // The record that did not fit waited in memory and went out first, whole.
  auto lines = ReadLines(dir_ + "/audit.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"command_id\":\"c1\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"command_id\":\"c2\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"command_id\":\"c3\""), std::string::npos) << lines[2];
  const std::string log = testing_support::ReadText(dir_ + "/svc.log");
  EXPECT_NE(log.find("[ERROR] Failed to write audit log: file too large (short write: 10 of "), std::string::npos)
      << log;
  EXPECT_EQ(log.find("partial record remains"), std::string::npos) << log;
}

// A writer that fails while told to, as a full disk or a failing device does.
struct FailingWrites {
  std::mutex mu;
  int error = 0;  // errno to fail with; 0 = write
  int64_t calls = 0;
  AuditOptions Options(ClockPtr clock, size_t max_pending) {
    AuditOptions o;
    o.clock = std::move(clock);
    o.max_pending = max_pending;
    o.write = [this](int fd, const void* p, size_t n) -> ssize_t {
      std::lock_guard lock(mu);
      ++calls;
      if (error != 0) {
        errno = error;
        return -1;
      }
      return ::write(fd, p, n);
    };
    o.on_change = [this](const AuditHealth& h) {
      std::lock_guard lock(mu);
      changes.push_back(h);
    };
    return o;
  }
  void Fail(int e) {
    std::lock_guard lock(mu);
    error = e;
  }
  std::vector<AuditHealth> changes;
};

std::vector<std::string> Ids(const std::vector<std::string>& lines) {
  std::vector<std::string> ids;
  for (const auto& l : lines) ids.push_back(ParseJson(l).value().at("command_id").get<std::string>());
  return ids;
}

TEST_F(AuditTest, RecordsWaitInMemoryInOrderAndTheLostAreCounted) {
  logger::InitForTest(dir_, "svc");
  auto clock = std::make_shared<testing_support::ManualClock>();
  FailingWrites writes;
  ASSERT_TRUE(InitAuditLoggerAt(dir_, writes.Options(clock, 3)).has_value());
  EXPECT_TRUE(RecordCommand(Cmd("a", "X"), "received", std::nullopt, "d").has_value());

  struct Case {
    int error;
    std::string text;
  };
  for (const Case& c : {Case{ENOSPC, "no space left on device"}, Case{EIO, "input/output error"}}) {
    SCOPED_TRACE(c.text);
    writes.Fail(c.error);
    clock->Advance(std::chrono::seconds(5));
    const auto failed_at = clock->WallNow();
    for (const char* id : {"b", "c", "d", "e", "f"}) {
      auto st = RecordCommand(Cmd(id, "X"), "received", std::nullopt, "d");
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message, "audit log unavailable: " + c.text);
      clock->Advance(std::chrono::seconds(1));
    }
    FlushAuditBacklog();  // still failing: nothing changes
    AuditHealth h = GetAuditHealth();
    EXPECT_TRUE(h.configured);
    EXPECT_TRUE(h.failing);
    EXPECT_EQ(h.error, c.text);
    EXPECT_EQ(h.failing_since, failed_at);
    EXPECT_EQ(h.pending, 3u);  // b, c, d wait; e and f are past the bound
    EXPECT_EQ(h.lost, 2u);
    EXPECT_EQ(Ids(ReadLines(dir_ + "/audit.log")).back(), c.error == ENOSPC ? "a" : "g");

    writes.Fail(0);  // space returns: the waiting records go out first, in order
    FlushAuditBacklog();
    h = GetAuditHealth();
    EXPECT_FALSE(h.failing);
    EXPECT_EQ(h.pending, 0u);
    EXPECT_EQ(h.lost, 0u);
    EXPECT_TRUE(h.error.empty());
    EXPECT_TRUE(RecordCommand(Cmd("g", "X"), "success", std::nullopt, "d").has_value());
  }
  EXPECT_EQ(Ids(ReadLines(dir_ + "/audit.log")),
            (std::vector<std::string>{"a", "b", "c", "d", "g", "b", "c", "d", "g"}));
  // The failure is logged once per failing spell, the loss once space returns.
  const std::string log = testing_support::ReadText(dir_ + "/svc.log");
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[ERROR] Failed to write audit log: no space left on device"), 1u) << log;
  EXPECT_EQ(count("[ERROR] Failed to write audit log: input/output error"), 1u) << log;
  EXPECT_EQ(count("[INFO] Audit log written again: 3 waiting records written"), 2u) << log;
  EXPECT_EQ(count("[ERROR] Audit log: 2 records lost while it could not be written"), 2u) << log;
  // The observer saw every change, ending with a healthy log.
  std::lock_guard lock(writes.mu);
  ASSERT_FALSE(writes.changes.empty());
  EXPECT_FALSE(writes.changes.back().failing);
  EXPECT_EQ(writes.changes.back().pending, 0u);
}

TEST_F(AuditTest, ALogThatCannotBeOpenedIsTriedAgain) {
  const std::string blocker = dir_ + "/blocker";
  std::ofstream(blocker) << "x";
  auto st = InitAuditLoggerAt(blocker + "/audit");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(GetAuditHealth().failing);
  auto rec = RecordCommand(Cmd("a", "X"), "received", std::nullopt, "d");
  ASSERT_FALSE(rec.has_value());
  EXPECT_EQ(rec.error().message.rfind("audit log unavailable: failed to create audit log directory: ", 0), 0u)
      << rec.error().message;
  ASSERT_EQ(unlink(blocker.c_str()), 0);  // the way is clear now
  FlushAuditBacklog();
  EXPECT_FALSE(GetAuditHealth().failing);
  EXPECT_EQ(Ids(ReadLines(blocker + "/audit/audit.log")), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace ostra::security
