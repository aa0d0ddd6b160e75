#include "platform/process_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/uuid.h"
#include "support/eventually.h"

namespace ostra::platform {
namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;

// ---- The walk, on a table the test drives ----

// Processes that die on SIGKILL and stop on SIGSTOP; `on_snapshot` may make
// new ones appear (a fork that races the walk).
class FakeTable : public ProcessTable {
 public:
  struct Proc {
    ProcessEntry entry;
    bool alive = true;
  };
  std::map<pid_t, Proc> procs;
  std::vector<std::pair<pid_t, int>> signals;
  std::function<void(FakeTable&, int)> on_snapshot;
  int snapshots = 0;

  void AddProc(pid_t pid, pid_t ppid, pid_t pgid, pid_t sid, std::string command) {
    procs[pid] = {ProcessEntry{pid, ppid, pgid, sid, false, false, std::move(command)}, true};
  }
  std::vector<ProcessEntry> Snapshot() override {
    if (on_snapshot) on_snapshot(*this, snapshots);
    ++snapshots;
    std::vector<ProcessEntry> out;
    for (auto& [pid, p] : procs) {
      if (p.alive) out.push_back(p.entry);
    }
    return out;
  }
  void Signal(pid_t pid, int signo) override {
    signals.emplace_back(pid, signo);
    auto it = procs.find(pid);
    if (it == procs.end()) return;
    if (signo == SIGKILL) it->second.alive = false;
    if (signo == SIGSTOP) it->second.entry.stopped = true;
  }
  void Pause() override {}

  std::set<pid_t> Signalled() const {
    std::set<pid_t> out;
    for (auto [pid, sig] : signals) out.insert(pid);
    return out;
  }
  // Every signalled process got SIGSTOP before its SIGKILL.
  bool StoppedBeforeKilled() const {
    std::map<pid_t, int> stop_at;
    for (std::size_t i = 0; i < signals.size(); ++i) {
      auto [pid, sig] = signals[i];
      if (sig == SIGSTOP && stop_at.count(pid) == 0) stop_at[pid] = static_cast<int>(i);
      if (sig == SIGKILL && (stop_at.count(pid) == 0 || stop_at[pid] > static_cast<int>(i))) return false;
    }
    return true;
  }
};

constexpr pid_t kSelf = 100, kOwnGroup = 90, kOwnSession = 80;

std::set<pid_t> Pids(const std::vector<KilledProcess>& killed) {
  std::set<pid_t> out;
  for (const auto& k : killed) out.insert(k.pid);
  return out;
}

TEST(KillTree, FindsChildrenAndWhatLedGroupsAndSessionsHoldButNothingElse) {
  FakeTable t;
  t.AddProc(1, 0, 1, 1, "init");
  t.AddProc(kSelf, 1, kOwnGroup, kOwnSession, "agent");
  t.AddProc(200, kSelf, 200, kOwnSession, "bash");              // the root: own group, the service's session
  t.AddProc(201, 200, 200, kOwnSession, "sleep");               // a child
  t.AddProc(202, 200, 202, 202, "setsid");                      // a setsid child, leads a session
  t.AddProc(203, 202, 202, 202, "sleep");                       // its child
  t.AddProc(204, 1, 202, 202, "orphan-in-session");             // re-parented away, still in that session
  t.AddProc(205, 1, 200, kOwnSession, "orphan-in-group");       // double fork that kept the group
  t.AddProc(300, kSelf, kOwnGroup, kOwnSession, "other-tool");  // same session as the root: untouched
  t.AddProc(301, 1, 301, 301, "unrelated");
  t.AddProc(302, 1, kOwnGroup, kOwnSession, "service-group-peer");

  const auto killed = KillTree(t, 200, kSelf, kOwnGroup, kOwnSession);
  EXPECT_EQ(Pids(killed), (std::set<pid_t>{200, 201, 202, 203, 204, 205}));
  ASSERT_FALSE(killed.empty());
  EXPECT_EQ(killed.front().pid, 200);
  EXPECT_EQ(killed.front().command, "bash");
  EXPECT_EQ(t.Signalled(), Pids(killed));
  EXPECT_TRUE(t.StoppedBeforeKilled());
  for (pid_t pid : Pids(killed)) EXPECT_FALSE(t.procs[pid].alive) << pid;
}

TEST(KillTree, CatchesForksThatRaceTheWalkAndChildrenThatAppearAfterTheKill) {
  FakeTable t;
  t.AddProc(200, kSelf, 200, kOwnSession, "bash");
  t.AddProc(201, 200, 200, kOwnSession, "loop");
  t.on_snapshot = [](FakeTable& table, int n) {
    // 201 forked while the first snapshot was taken, before its SIGSTOP
    // landed; then, after the first kill, a child it was still creating
    // shows up (a fork that finished while the kill was on its way).
    if (n == 1) table.AddProc(210, 201, 210, 210, "forked-late");
    if (table.procs[201].alive == false && table.procs.count(211) == 0) table.AddProc(211, 210, 211, 211, "last");
  };
  const auto killed = KillTree(t, 200, kSelf, kOwnGroup, kOwnSession);
  EXPECT_EQ(Pids(killed), (std::set<pid_t>{200, 201, 210, 211}));
  EXPECT_TRUE(t.StoppedBeforeKilled());
  for (auto& [pid, p] : t.procs) EXPECT_FALSE(p.alive) << pid;
}

TEST(KillTree, WaitsUntilTheTreeIsStoppedBeforeKilling) {
  FakeTable t;
  t.AddProc(200, kSelf, 200, kOwnSession, "bash");
  int stop_lag = 3;  // the stop takes a few snapshots to land
  struct LaggyTable : FakeTable {
    int* lag;
    void Signal(pid_t pid, int signo) override {
      FakeTable::Signal(pid, signo);
      if (signo == SIGSTOP) procs[pid].entry.stopped = false;
    }
    std::vector<ProcessEntry> Snapshot() override {
      if (--*lag <= 0) {
        for (auto& [pid, p] : procs) p.entry.stopped = true;
      }
      return FakeTable::Snapshot();
    }
  } laggy;
  laggy.lag = &stop_lag;
  laggy.procs = t.procs;
  const auto killed = KillTree(laggy, 200, kSelf, kOwnGroup, kOwnSession);
  EXPECT_EQ(Pids(killed), (std::set<pid_t>{200}));
  EXPECT_GE(laggy.snapshots, 3);
}

TEST(KillTree, NeverSignalsItselfOrInit) {
  for (pid_t root : {kSelf, pid_t{1}, pid_t{0}, pid_t{-5}}) {
    FakeTable t;
    t.AddProc(1, 0, 1, 1, "init");
    t.AddProc(kSelf, 1, kOwnGroup, kOwnSession, "agent");
    t.AddProc(400, kSelf, 400, 400, "child");
    EXPECT_TRUE(KillTree(t, root, kSelf, kOwnGroup, kOwnSession).empty()) << root;
    EXPECT_TRUE(t.signals.empty()) << root;
  }
  // A tree that holds the service's own pid as a member is walked around it.
  FakeTable t;
  t.AddProc(kSelf, 500, kOwnGroup, kOwnSession, "agent");
  t.AddProc(500, kSelf, 500, 500, "bash");
  t.AddProc(501, kSelf, 501, 500, "peer");
  EXPECT_EQ(Pids(KillTree(t, 500, kSelf, kOwnGroup, kOwnSession)), (std::set<pid_t>{500, 501}));
  EXPECT_EQ(t.Signalled().count(kSelf), 0u);
}

TEST(DescribeKilled, ListsPidsAndEscapedNamesWithinABound) {
  std::vector<KilledProcess> killed{{12, "bash"}, {13, "sl\x1b[2Jeep\n"}, {14, std::string(300, 'x')}};
  const std::string text = DescribeKilled(killed, 2);
  EXPECT_EQ(text, "12 \"bash\", 13 \"sl\\x1b[2Jeep\\n\" and 1 more");
  const std::string long_one = DescribeKilled({{14, std::string(300, 'x')}});
  EXPECT_LT(long_one.size(), 100u) << long_one;
  EXPECT_EQ(DescribeKilled({}), "");
}

// ---- Real processes ----

// Processes whose environment holds `marker` (everything a test script
// started, whatever group or session it moved to; zombies have none).
std::vector<pid_t> MarkedProcesses(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(entry.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (env.find(marker) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

void KillMarked(const std::string& marker) {
  for (pid_t pid : MarkedProcesses(marker)) ::kill(pid, SIGKILL);
}

// A script that leaves processes everywhere: setsid children, double forks
// with and without a new session, and a foreground sleep. Each of the five
// leftovers carries a tag of its own as its $0.
std::string Scattering(const std::string& marker) {
  return "export SK_MARK=" + marker + "\n" + "setsid bash -c 'sleep 300; :' " + marker +
         "-a &\n"
         "setsid bash -c 'sleep 300; :' " +
         marker +
         "-b &\n"
         "( setsid bash -c 'sleep 300; :' " +
         marker +
         "-c & )\n"
         "( ( bash -c 'sleep 300; :' " +
         marker +
         "-d & ) & )\n"
         "( ( setsid bash -c 'sleep 300; :' " +
         marker +
         "-e & ) & )\n"
         "sleep 300\n";
}

std::set<std::string> DistinctTags(const std::string& marker) {
  std::set<std::string> tags;
  for (pid_t pid : MarkedProcesses(marker)) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto at = cmd.find(marker + "-");
    if (at != std::string::npos) tags.insert(cmd.substr(at, marker.size() + 2));
  }
  return tags;
}

std::string NewMarker() { return "sk-" + NewUuidV4().value_or("0123456789").substr(0, 8); }

TEST(KillProcessTree, EndsSetsidChildrenAndDoubleForksOfARealShell) {
  const std::string marker = NewMarker();
  ProcessOptions o;
  o.argv = {"/bin/bash", "-c", Scattering(marker)};
  o.adopt_orphans = true;
  ProcessResult result;
  std::thread run([&] { result = RunProcess(o); });
  const bool all_started = Eventually([&] { return DistinctTags(marker).size() == 5; });
  // The root: the marked shell that is this process's child.
  pid_t root = 0;
  for (pid_t pid : MarkedProcesses(marker)) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && std::stoi(line.substr(close + 4)) == ::getpid()) root = pid;
  }
  const std::vector<pid_t> before = MarkedProcesses(marker);
  std::vector<KilledProcess> killed;
  if (root != 0) killed = KillProcessTree(root);
  const bool none_left = Eventually([&] { return MarkedProcesses(marker).empty(); }, 10s);
  KillMarked(marker);
  run.join();
  ASSERT_TRUE(all_started) << DistinctTags(marker).size();
  ASSERT_NE(root, 0);
  EXPECT_TRUE(none_left);
  EXPECT_EQ(result.signal, SIGKILL);
  ASSERT_FALSE(killed.empty());
  EXPECT_EQ(killed.front().pid, root);
  // The shell (which became its last command, the sleep), five tagged
  // shells and their sleeps, each named.
  const std::set<pid_t> got = Pids(killed);
  for (pid_t pid : before) EXPECT_EQ(got.count(pid), 1u) << pid << ": " << DescribeKilled(killed, 64);
  EXPECT_GE(killed.size(), 11u) << DescribeKilled(killed, 64);
  for (const auto& k : killed)
    EXPECT_TRUE(k.command == "bash" || k.command == "sleep" || k.command == "setsid") << k.command;
}

TEST(KillProcessTree, AtTheDeadlineTheRunnerEndsTheTree) {
  const std::string marker = NewMarker();
  ProcessOptions o;
  o.argv = {"/bin/bash", "-c", Scattering(marker)};
  o.adopt_orphans = true;
  o.timeout = 1500ms;
  std::vector<KilledProcess> killed;
  bool at_shutdown = true;
  std::vector<pid_t> before;
  o.end_tree = [&](pid_t child, bool shutdown) {
    at_shutdown = shutdown;
    before = MarkedProcesses(marker);
    killed = KillProcessTree(child);
  };
  const ProcessResult result = RunProcess(o);
  const bool none_left = Eventually([&] { return MarkedProcesses(marker).empty(); }, 10s);
  KillMarked(marker);
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(at_shutdown);
  EXPECT_TRUE(none_left);
  const std::set<pid_t> got = Pids(killed);
  EXPECT_GE(before.size(), 11u);
  for (pid_t pid : before) EXPECT_EQ(got.count(pid), 1u) << pid << ": " << DescribeKilled(killed, 64);
}

TEST(KillProcessTree, BackgroundChildrenOfAScriptThatEndsInTimeKeepRunning) {
  const std::string marker = NewMarker();
  ProcessOptions o;
  o.argv = {"/bin/bash", "-c",
            "export SK_MARK=" + marker + "\nsetsid bash -c 'sleep 300; :' " + marker + "-a &\n" +
                "( ( bash -c 'sleep 300; :' " + marker + "-b & ) & )\nsleep 0.3\n"};
  o.adopt_orphans = true;
  o.timeout = 20s;
  bool ended = false;
  o.end_tree = [&](pid_t, bool) { ended = true; };
  const ProcessResult result = RunProcess(o);
  std::this_thread::sleep_for(300ms);
  const std::set<std::string> left = DistinctTags(marker);
  KillMarked(marker);
  EXPECT_TRUE(result.Success()) << result.ErrorText();
  EXPECT_FALSE(ended);
  EXPECT_EQ(left.size(), 2u);
}

}  // namespace
}  // namespace ostra::platform
