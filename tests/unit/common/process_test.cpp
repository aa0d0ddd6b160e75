#include "common/process.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/stop_token.h"
#include "common/text.h"
#include "support/stopped_runner.h"
#include "support/temp_dir.h"

namespace ostra {
namespace {

using namespace std::chrono_literals;

ProcessResult Exec(std::vector<std::string> argv, std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = timeout;
  return RunProcess(o);
}

ProcessResult Sh(const std::string& script, std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
  return Exec({"/bin/sh", "-c", script}, timeout);
}

int CountOpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Kills a process the test left behind (by the pid it printed).
void KillPid(const std::string& text) {
  const std::string t = TrimSpace(text);
  if (t.empty()) return;
  const pid_t pid = static_cast<pid_t>(std::stol(t));
  if (pid > 1) ::kill(pid, SIGKILL);
}

TEST(RunProcess, ExitStatusesAndErrorTexts) {
  const struct {
    const char* script;
    bool success;
    int exit_code;
    const char* error;
    int signal;
  } cases[] = {
      {"exit 0", true, 0, "", 0},
      {"exit 3", false, 3, "exit status 3", 0},
      {"exit 255", false, 255, "exit status 255", 0},
      {"kill -TERM $$", false, -1, "signal: terminated", SIGTERM},
      {"kill -KILL $$", false, -1, "signal: killed", SIGKILL},
      {"kill -SEGV $$", false, -1, "signal: segmentation fault", SIGSEGV},
      {"kill -USR1 $$", false, -1, "signal: user defined signal 1", SIGUSR1},
  };
  for (const auto& c : cases) {
    ProcessResult r = Sh(c.script);
    SCOPED_TRACE(c.script);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.Success(), c.success);
    EXPECT_EQ(r.ExitCode(), c.exit_code);
    EXPECT_EQ(r.ErrorText(), c.error);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.exited, c.signal == 0);
    EXPECT_GT(r.elapsed.count(), 0);
  }
}

// With SIGCHLD ignored the kernel reaps children itself and their status is
// gone: that is a failure with a reason, never a success with status 0.
TEST(RunProcess, UnreadableStatusIsAFailure) {
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ign, &old), 0);
  ProcessResult r = Sh("exit 0");
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.Success());
  EXPECT_EQ(r.ExitCode(), -1);
  EXPECT_EQ(r.ErrorText(), "waitpid: no child processes");
  // With the default back, the same child succeeds.
  EXPECT_TRUE(Sh("exit 0").Success());
}

// The shutdown's clean-up ends every running child's group, grandchildren too,
// and a child that ignores SIGTERM gets SIGKILL after the grace.
TEST(RunProcess, EndStartedProcessGroupsEndsRunningGroups) {
  ASSERT_EQ(RunningProcessGroups(), 0u);
  const std::string dir = std::filesystem::temp_directory_path() / ("ostra-pg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::thread> runs;
  std::vector<ProcessResult> results(2);
  const std::vector<std::string> scripts = {
      "sleep 300 & echo $! > " + dir + "/bg0; wait",
      "trap '' TERM; sleep 300 & echo $! > " + dir + "/bg1; while :; do sleep 1; done",
  };
  for (size_t i = 0; i < scripts.size(); ++i) {
    runs.emplace_back([&, i] { results[i] = Sh(scripts[i], 600s); });
  }
  auto ready = [&] {
    return RunningProcessGroups() == 2 && std::filesystem::exists(dir + "/bg0") &&
           std::filesystem::exists(dir + "/bg1") && std::filesystem::file_size(dir + "/bg1") > 0 &&
           std::filesystem::file_size(dir + "/bg0") > 0;
  };
  for (int i = 0; i < 3000 && !ready(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ready());
  EXPECT_EQ(EndStartedProcessGroups(500ms), 2u);
  for (auto& t : runs) t.join();
  EXPECT_EQ(RunningProcessGroups(), 0u);
  EXPECT_EQ(results[0].signal, SIGTERM) << results[0].ErrorText();
  EXPECT_EQ(results[1].signal, SIGKILL) << results[1].ErrorText();
  EXPECT_FALSE(results[0].timed_out);
  for (const char* bg : {"/bg0", "/bg1"}) {
    std::ifstream f(dir + bg);
    pid_t pid = 0;
    f >> pid;
    ASSERT_GT(pid, 1);
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      gone = !std::getline(stat, line) || line.find(") Z") != std::string::npos;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "grandchild " << pid << " survived";
    if (!gone) ::kill(pid, SIGKILL);
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(EndStartedProcessGroups(10ms), 0u);  // nothing left to end
}

TEST(RunProcess, ArgumentsAreNotInterpretedByAShell) {
  ProcessResult r = Exec({"printf", "%s|%s|", "$HOME; echo injected", "a b"});
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.out, "$HOME; echo injected|a b|");
}

TEST(RunProcess, SeparatesStdoutAndStderrAndReadsNothingFromStdin) {
  ProcessResult r = Sh("echo out1; echo err1 >&2; cat; echo out2; echo err2 >&2; exit 4");
  EXPECT_EQ(r.out, "out1\nout2\n");
  EXPECT_EQ(r.err, "err1\nerr2\n");
  EXPECT_EQ(r.ExitCode(), 4);
}

TEST(RunProcess, CombinedOutputKeepsTheOrderOfBothStreams) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo one; echo two >&2; echo three; echo four >&2; exit 3"};
  o.combine_output = true;
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.out, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.ErrorText(), "exit status 3");
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 50 MB on stdout and 50 MB on stderr, written at the same time.
  ProcessResult r = Sh("head -c 52428800 /dev/zero & head -c 52428800 /dev/zero >&2; wait", 60s);
  ASSERT_TRUE(r.Success()) << r.ErrorText();
  EXPECT_EQ(r.out.size(), 52428800u);
  EXPECT_EQ(r.err.size(), 52428800u);
  EXPECT_EQ(r.out.find_first_not_of('\0'), std::string::npos);
  EXPECT_FALSE(r.out_truncated);
  EXPECT_FALSE(r.err_truncated);
}

TEST(RunProcess, OutputLimitKeepsTheStartAndLetsTheChildFinish) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' a; echo -n 0123456789 >&2; exit 5"};
  o.max_output_bytes = 1000;
  o.timeout = 60s;
  ProcessResult r = RunProcess(o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.ExitCode(), 5);
  EXPECT_EQ(r.out, std::string(1000, 'a'));
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err, "0123456789");
  EXPECT_FALSE(r.err_truncated);

  o.max_output_bytes = 10;
  r = RunProcess(o);
  EXPECT_EQ(r.err, "0123456789");
  EXPECT_FALSE(r.err_truncated);
  o.max_output_bytes = 9;
  r = RunProcess(o);
  EXPECT_EQ(r.err, "012345678");
  EXPECT_TRUE(r.err_truncated);
}

TEST(RunProcess, OutputPastTheLimitIsReadCountedAndDropped) {
  // 20 MiB on each stream against the 1 MiB bound: the child is never held up
  // by a full pipe, runs to its end, and the run says how much was dropped.
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "head -c 20971520 /dev/zero & head -c 20971521 /dev/zero >&2; wait; exit 4"};
  o.max_output_bytes = kMaxChildOutput;
  o.timeout = 60s;
  ProcessResult r = RunProcess(o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.ExitCode(), 4);
  EXPECT_EQ(r.out.size(), kMaxChildOutput);
  EXPECT_EQ(r.err.size(), kMaxChildOutput);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_TRUE(r.err_truncated);
  EXPECT_EQ(r.out_dropped, 20971520u - kMaxChildOutput);
  EXPECT_EQ(r.err_dropped, 20971521u - kMaxChildOutput);
  // Each cut stream holds the bound and room for its marker, no more, and
  // takes the marker in place: no second megabyte while the answer is built.
  for (std::string* kept : {&r.out, &r.err}) {
    EXPECT_GE(kept->capacity(), kMaxChildOutput + kCutMarkerRoom);
    EXPECT_LE(kept->capacity(), kMaxChildOutput + 2 * kCutMarkerRoom);
    const char* before = kept->data();
    MarkOutputCut(*kept, 20971520u - kMaxChildOutput);
    EXPECT_EQ(kept->data(), before);
    EXPECT_TRUE(kept->ends_with("\n[output cut at 1048576 bytes: 19922944 more bytes discarded]"));
  }

  // Within the bound nothing is dropped.
  o.argv = {"/bin/sh", "-c", "printf 12345"};
  r = RunProcess(o);
  EXPECT_EQ(r.out, "12345");
  EXPECT_FALSE(r.out_truncated);
  EXPECT_EQ(r.out_dropped, 0u);
}

TEST(RunProcess, WithheldVariablesReachNoChild) {
  ::setenv("OSTRA_TEST_SECRET", "s3cret-value", 1);
  ::setenv("OSTRA_TEST_SECRET_SUFFIXED", "kept-1", 1);
  ::setenv("OSTRA_TEST_PLAIN", "kept-2", 1);
  WithholdFromChildren({"OSTRA_TEST_SECRET", "OSTRA_TEST_NOT_SET"});
  ProcessResult withheld = Exec({"env"});
  const char* seen = std::getenv("OSTRA_TEST_SECRET");
  const std::string ours = seen != nullptr ? seen : "";
  WithholdFromChildren({});
  ProcessResult whole = Exec({"env"});
  ::unsetenv("OSTRA_TEST_SECRET");
  ::unsetenv("OSTRA_TEST_SECRET_SUFFIXED");
  ::unsetenv("OSTRA_TEST_PLAIN");

  ASSERT_TRUE(withheld.Success()) << withheld.ErrorText();
  EXPECT_FALSE(Contains(withheld.out, "s3cret-value")) << withheld.out;
  // Only the whole name counts; the rest of the environment is passed on,
  // and the program itself still sees the variable.
  EXPECT_TRUE(Contains(withheld.out, "\nOSTRA_TEST_SECRET_SUFFIXED=kept-1\n") ||
              StartsWith(withheld.out, "OSTRA_TEST_SECRET_SUFFIXED=kept-1\n"))
      << withheld.out;
  EXPECT_TRUE(Contains(withheld.out, "OSTRA_TEST_PLAIN=kept-2")) << withheld.out;
  EXPECT_TRUE(Contains(withheld.out, "PATH=")) << withheld.out;
  EXPECT_EQ(ours, "s3cret-value");
  // An empty list passes everything on again.
  EXPECT_TRUE(Contains(whole.out, "OSTRA_TEST_SECRET=s3cret-value")) << whole.out;
}

TEST(RunProcess, BinaryOutputKeptExactly) {
  ProcessResult r = Exec({"printf", "a\\000b\\377\\n"});
  EXPECT_EQ(r.out, std::string("a\0b\xff\n", 5));
}

TEST(RunProcess, StartFailures) {
  {
    ProcessResult r = Exec({"ostra-no-such-program-xyz", "arg"});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.start_error, "exec: \"ostra-no-such-program-xyz\": executable file not found in $PATH");
    EXPECT_EQ(r.ErrorText(), r.start_error);
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_FALSE(r.Success());
  }
  {
    ProcessResult r = Exec({"/nonexistent/dir/prog"});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.start_error, "fork/exec /nonexistent/dir/prog: no such file or directory");
  }
  {
    const std::string dir = ::testing::TempDir() + "/ostra_proc_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/not_executable";
    std::ofstream(file) << "#!/bin/sh\necho hi\n";
    ::chmod(file.c_str(), 0644);
    ProcessResult r = Exec({file});
    EXPECT_FALSE(r.started);
    // As root the kernel still refuses a file without any execute bit.
    EXPECT_EQ(r.start_error, "fork/exec " + file + ": permission denied");
    const std::string garbage = dir + "/garbage";
    std::ofstream(garbage) << "\x7f"
                              "ELF garbage";
    ::chmod(garbage.c_str(), 0755);
    r = Exec({garbage});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.start_error, "fork/exec " + garbage + ": exec format error");
    std::filesystem::remove_all(dir);
  }
  {
    ProcessResult r = Exec({});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.start_error.empty());
  }
  {
    ProcessResult r = Exec({"/bin/echo", std::string("a\0b", 3)});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.start_error, "fork/exec /bin/echo: invalid argument");
  }
}

// Points PATH (and optionally the working directory) somewhere else for the
// lifetime of the object.
class ScopedPathAndCwd {
 public:
  ScopedPathAndCwd(const std::string& path, const std::string& cwd) {
    if (const char* p = getenv("PATH")) old_path_ = p;
    old_cwd_ = std::filesystem::current_path();
    setenv("PATH", path.c_str(), 1);
    std::filesystem::current_path(cwd);
  }
  ~ScopedPathAndCwd() {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::current_path(old_cwd_);
  }

 private:
  std::string old_path_;
  std::filesystem::path old_cwd_;
};

TEST(RunProcess, ProgramLookupOnPath) {
  const std::string dir = ::testing::TempDir() + "/ostra_path_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/bin");
  std::filesystem::create_directories(dir + "/plain");
  const std::string prog = dir + "/bin/ostra-test-prog";
  std::ofstream(prog) << "#!/bin/sh\necho \"argv0=$0 args=$*\"\n";
  ::chmod(prog.c_str(), 0755);
  // Same name but not executable, earlier on PATH: skipped.
  std::ofstream(dir + "/plain/ostra-test-prog") << "not a program\n";
  ::chmod((dir + "/plain/ostra-test-prog").c_str(), 0644);
  {
    ScopedPathAndCwd env(dir + "/plain:" + dir + "/bin:/usr/bin:/bin", dir);
    ProcessResult r = Exec({"ostra-test-prog", "a", "b"});
    ASSERT_TRUE(r.started) << r.start_error;
    EXPECT_EQ(r.out, "argv0=" + prog + " args=a b\n");
  }
  {
    // Found only through a relative PATH entry: refused.
    ScopedPathAndCwd env("bin:/usr/bin:/bin", dir);
    ProcessResult r = Exec({"ostra-test-prog"});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.start_error, "exec: \"ostra-test-prog\": cannot run executable found relative to current directory");
    // An explicit relative path is the caller's choice and works.
    r = Exec({"./bin/ostra-test-prog"});
    EXPECT_TRUE(r.Success()) << r.ErrorText();
  }
  {
    ScopedPathAndCwd env("", dir);
    ProcessResult r = Exec({"sh", "-c", "true"});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.start_error, "exec: \"sh\": executable file not found in $PATH");
  }
  {
    ProcessResult r = Exec({"", "x"});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.start_error, "exec: \"\": executable file not found in $PATH");
  }
  std::filesystem::remove_all(dir);
}

TEST(RunProcess, DeadlineKillsTheWholeGroup) {
  const auto t0 = std::chrono::steady_clock::now();
  // The shell prints the pid of its background child, then both sleep.
  ProcessResult r = Sh("sleep 30 & echo $!; sleep 30", 300ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.ExitCode(), -1);
  EXPECT_EQ(r.ErrorText(), "signal: killed");
  EXPECT_FALSE(r.Success());
  EXPECT_LT(took, 10s);
  EXPECT_GE(r.elapsed, 300ms);
  const pid_t bg = static_cast<pid_t>(std::stol(TrimSpace(r.out)));
  // The background sleep was in the group and is gone (it may be a zombie of
  // init for a moment).
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(bg) + "/stat");
    std::string line;
    gone = !std::getline(stat, line) || line.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "background child " << bg << " survived the deadline";
  if (!gone) ::kill(bg, SIGKILL);
}

TEST(RunProcess, DeadlineWithoutGroupKillsOnlyTheChild) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 30 & echo $!; sleep 30"};
  o.timeout = 300ms;
  o.new_process_group = false;
  const auto t0 = std::chrono::steady_clock::now();
  ProcessResult r = RunProcess(o);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.ErrorText(), "signal: killed");
  const pid_t bg = static_cast<pid_t>(std::stol(TrimSpace(r.out)));
  EXPECT_TRUE(ProcessAlive(bg));
  ::kill(bg, SIGKILL);
}

TEST(RunProcess, ReturnsAtDeadlineWhileAnOrphanHoldsThePipes) {
  // The grandchild leaves the process group (setsid), so the group kill does
  // not reach it, and it keeps stdout and stderr open.
  const auto t0 = std::chrono::steady_clock::now();
  ProcessResult r = Sh("setsid sleep 30 & echo $!; sleep 30", 300ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  KillPid(r.out);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.ExitCode(), -1);
  EXPECT_LT(took, 5s);
}

TEST(RunProcess, ReturnsSoonAfterExitWhileABackgroundChildHoldsThePipes) {
  const auto t0 = std::chrono::steady_clock::now();
  ProcessResult r = Sh("sleep 30 & echo $!; echo done >&2; exit 0");
  const auto took = std::chrono::steady_clock::now() - t0;
  KillPid(r.out);
  EXPECT_TRUE(r.Success()) << r.ErrorText();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.err, "done\n");
  EXPECT_LT(took, 5s);
}

TEST(RunProcess, ChildThatClosesItsPipesIsStillAwaited) {
  ProcessResult r = Sh("exec >&- 2>&-; sleep 0.2; exit 7", 10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.ExitCode(), 7);
  EXPECT_GE(r.elapsed, 200ms);
}

TEST(RunProcess, ChildThatClosesItsPipesStillMeetsTheDeadline) {
  const auto t0 = std::chrono::steady_clock::now();
  ProcessResult r = Sh("exec >&- 2>&-; sleep 30", 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(RunProcess, OutputBeforeTheDeadlineIsKept) {
  ProcessResult r = Sh("echo partial; echo warn >&2; sleep 30", 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_EQ(r.err, "warn\n");
}

TEST(RunProcess, ExpiredDeadlineDoesNotStart) {
  ProcessResult r = Sh("echo should-not-run", 0ns);
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.ExitCode(), 0);
  EXPECT_FALSE(r.Success());
}

TEST(RunProcess, StopTokenEndsTheRun) {
  // The script says it has begun by making a file; the run is stopped then.
  const std::string started = ::testing::TempDir() + "/ostra_stop_" + std::to_string(::getpid());
  std::filesystem::remove(started);
  ostra::StopSource source;
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo begun; : > \"$0\"; sleep 30", started};
  o.stop = source.get_token();
  ostra::JThread stopper([&] {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(5ms);
    }
    source.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  ProcessResult r = RunProcess(o);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.ErrorText(), "signal: killed");
  EXPECT_EQ(r.out, "begun\n");

  // A token stopped before the call prevents the start.
  std::filesystem::remove(started);
  ProcessResult again = RunProcess(o);
  EXPECT_FALSE(again.started);
  EXPECT_TRUE(again.timed_out);
  EXPECT_FALSE(std::filesystem::exists(started));
}

TEST(RunProcess, ChildGetsDefaultSignalStateAndNoInheritedFds) {
  // Block SIGTERM in this thread and ignore SIGPIPE; the child must see neither.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore_pipe {
  }, old_pipe{};
  ignore_pipe.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore_pipe, &old_pipe);

  ProcessResult r = Exec({"/bin/sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; echo FDS; ls /proc/self/fd"});

  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.Success()) << r.ErrorText() << r.err;
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;
  // SIGPIPE is not ignored in the child (the C library may keep its own
  // internal real-time signals ignored; those are not looked at).
  const std::size_t ign = r.out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  const unsigned long long ignored = std::stoull(r.out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << r.out;
  EXPECT_EQ(ignored & (1ULL << (SIGTERM - 1)), 0u) << r.out;
  // ls sees 0, 1, 2 and its own directory handle: nothing else leaked.
  const auto fds = Split(TrimSpace(r.out.substr(r.out.find("FDS\n") + 4)), '\n');
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"})) << r.out;
}

TEST(RunProcess, NewProcessGroupIsItsOwn) {
  ProcessResult own = Exec({"/bin/sh", "-c", "cut -d' ' -f5 /proc/$$/stat; echo $$"});
  ASSERT_TRUE(own.Success()) << own.err;
  auto lines = Split(TrimSpace(own.out), '\n');
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(TrimSpace(lines[0]), TrimSpace(lines[1]));

  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "cut -d' ' -f5 /proc/$$/stat"};
  o.new_process_group = false;
  ProcessResult shared = RunProcess(o);
  ASSERT_TRUE(shared.Success()) << shared.err;
  EXPECT_EQ(std::stol(TrimSpace(shared.out)), static_cast<long>(::getpgrp()));
}

TEST(RunProcess, ManyRunsLeakNoDescriptors) {
  const int before = CountOpenFds();
  for (int i = 0; i < 100; ++i) {
    ProcessResult r = i % 3 == 0 ? Exec({"ostra-no-such-program-xyz"}) : Sh("echo x; echo y >&2", 5s);
    if (i % 3 != 0) {
      ASSERT_TRUE(r.Success()) << r.ErrorText();
    }
  }
  for (int i = 0; i < 5; ++i) {
    ProcessResult r = Sh("echo $$; sleep 5", 20ms);
    EXPECT_TRUE(r.timed_out);
  }
  // An orphan that keeps the pipes open does not keep our ends open.
  ProcessResult orphan = Sh("setsid sleep 5 & echo $!", 5s);
  KillPid(orphan.out);
  EXPECT_EQ(CountOpenFds(), before);
}

TEST(RunProcess, ConcurrentRunsFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 10;
  std::vector<std::string> failures(kThreads);
  {
    std::vector<ostra::JThread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &failures] {
        for (int i = 0; i < kRuns; ++i) {
          const std::string tag = std::to_string(t) + "-" + std::to_string(i);
          ProcessResult r =
              Exec({"/bin/sh", "-c", "echo out-$0; echo err-$0 >&2; exit $1", tag, std::to_string(i)}, 20s);
          if (r.out != "out-" + tag + "\n" || r.err != "err-" + tag + "\n" || r.ExitCode() != i) {
            failures[t] += "run " + tag + ": out=" + Quote(r.out) + " err=" + Quote(r.err) +
                           " code=" + std::to_string(r.ExitCode()) + "\n";
          }
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
}  // namespace ostra

namespace ostra {
namespace {

// The runner is stopped (SIGSTOP) from just before its child ends until well
// past the deadline: the child's own end is the result, not the deadline.
TEST(RunProcess, ChildThatEndedWhileTheRunnerWasStoppedIsNotATimeout) {
  struct Case {
    std::string tail;  // how the script ends
    bool exited;
    int status;
    int signal;
  };
  const Case cases[] = {
      {"echo done", true, 0, 0}, {"echo done; exit 3", true, 3, 0}, {"kill -TERM $$", false, 0, SIGTERM}};
  for (const auto& c : cases) {
    testing_support::TempDir dir("ostra-stop");
    const std::string started = dir / "started", finished = dir / "finished";
    const std::string script = "echo begin; touch " + started + "; sleep 0.3; touch " + finished + "; " + c.tail;
    auto run = testing_support::RunStoppedAcross(
        [&] {
          ProcessResult r = Sh(script, 1s);
          return fmt::format("{}|{}|{}|{}|{}", r.timed_out, r.exited, r.exit_status, r.signal, r.out);
        },
        started, finished, 2000ms);
    ASSERT_TRUE(run.stopped_before) << "the runner was stopped only after the script ended";
    ASSERT_TRUE(run.finished_while) << "the script did not end while the runner was stopped";
    EXPECT_EQ(run.result,
              fmt::format("false|{}|{}|{}|begin\n{}", c.exited, c.status, c.signal, c.signal == 0 ? "done\n" : ""))
        << c.tail;
  }
}

// Stopped while the child still runs past the deadline: the deadline ends it.
TEST(RunProcess, ChildStillRunningAfterTheRunnerWasStoppedIsTimedOut) {
  testing_support::TempDir dir("ostra-stop");
  const std::string started = dir / "started", finished = dir / "finished";
  auto run = testing_support::RunStoppedAcross(
      [&] {
        ProcessResult r = Sh("touch " + started + "; sleep 30; touch " + finished, 1s);
        return fmt::format("{}|{}", r.timed_out, r.ExitCode());
      },
      started, finished, 1500ms);
  ASSERT_TRUE(run.stopped_before);
  EXPECT_FALSE(run.finished_while);
  EXPECT_EQ(run.result, "true|-1");
}

// A child that adopts orphans is run like any other: output, status, start
// errors; and what it orphans re-parents to it.
TEST(RunProcess, AnAdoptingChildRunsLikeAnyOtherAndAdoptsOrphans) {
  ProcessOptions o;
  o.adopt_orphans = true;
  o.argv = {"/bin/sh", "-c", "echo out; echo err >&2; read x; echo \"[$x]\"; exit 3"};
  ProcessResult r = RunProcess(o);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.out, "out\n[]\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.ExitCode(), 3);

  o.argv = {"/nonexistent/program"};
  r = RunProcess(o);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.start_error, "fork/exec /nonexistent/program: no such file or directory");

  // A double fork: the grandchild's parent is the shell, not init.
  o.argv = {"/bin/bash", "-c",
            "p=$( (sleep 5 >/dev/null 2>&1 & echo $!) ); sleep 0.2; "
            "read -r _ _ _ ppid _ < /proc/$p/stat; echo \"$ppid $$\"; kill $p"};
  r = RunProcess(o);
  ASSERT_TRUE(r.Success()) << r.ErrorText() << r.err;
  const auto parts = Split(TrimSpace(r.out), ' ');
  ASSERT_EQ(parts.size(), 2u) << r.out;
  EXPECT_EQ(parts[0], parts[1]);
}

}  // namespace
}  // namespace ostra
