#include "executor/shell_executor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "common/process.h"
#include "common/text.h"
#include "executor/screen_capture.h"
#include "executor_test_support.h"
#include "support/stopped_runner.h"

namespace ostra::executor {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Fixes every field but the script and its limit in seconds; CustomScriptOutcomes checks that the
// fixed ones come back. If there is no value, the expectation fails and an empty result is
// returned, so the caller does not dereference an error.
CustomScriptResult runCustom(const std::string& script, int64_t timeout) {
  BashShellExecutor shell;
  auto r = shell.ExecuteWithTimeout(ScriptRequest{.script = script,
                                                  .timeout_seconds = timeout,
                                                  .mode = "allow_changes",
                                                  .device_id = "dev-1",
                                                  .intent = "why",
                                                  .initiator_upn = "me@corp.example",
                                                  .target_upn = ""});
  EXPECT_TRUE(r.has_value()) << "ExecuteWithTimeout never returns an error";
  return r ? *r : CustomScriptResult{};
}

// True once the process is gone or only a zombie is left of it.
bool processGone(pid_t pid) {
  // No readable stat file counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself contain spaces or a ')', so the last one
  // is taken. The state letter is two places on: in "42 (sleep) Z 1" the ')' is at index 9 and the
  // Z at 11.
  auto close = line.rfind(')');
  // An empty or cut line gives false, so a polling caller simply asks again.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The hash covers exactly the script's bytes, with no newline added. The short form is its first
// 16 hex digits and three dots.
TEST(ShellExecutorTest, ScriptHashIsSha256OfTheBytes) {
  EXPECT_EQ(computeScriptHash("echo hello"), "584a331fd6b02dcb1ecbe2eba731f609a2e1e3dac0bb73ae998dfad14c309a77");
  EXPECT_EQ(shortHash(computeScriptHash("echo hello")), "584a331fd6b02dcb...");
}

TEST(ShellExecutorTest, ExecuteOutcomes) {
  struct Case {
    std::string name, script;
    std::string output;
    int64_t exitCode;
    std::string error;
  };
  // With exit code 0 the error is stderr alone; otherwise the exit text comes first and any stderr
  // follows on a new line. A signal gives -1. The NUL case needs its explicit length of 13 (6 + 1
  // + 6), or the string would end at the NUL; that script never starts, so its exit code stays 0.
  const Case cases[] = {
      {"success", "echo hi", "hi\n", 0, ""},
      {"stderr with exit 0", "echo hi; echo careful >&2", "hi\n", 0, "careful\n"},
      {"exit 3 without stderr", "echo out; exit 3", "out\n", 3, "exit status 3"},
      {"exit 3 with stderr", "echo out; echo bad >&2; exit 3", "out\n", 3, "exit status 3\nbad\n"},
      {"killed by a signal", "echo before; kill -KILL $$", "before\n", -1, "signal: killed"},
      {"NUL byte cannot be passed", std::string("echo a\0echo b", 13), "", 0, "fork/exec /bin/bash: invalid argument"},
  };
  BashShellExecutor shell;
  for (const Case& c : cases) {
    auto r = shell.Execute(c.script);
    ASSERT_TRUE(r.has_value()) << c.name << ": a failing script is not an error of Execute";
    EXPECT_EQ(r->Output, c.output) << c.name;
    EXPECT_EQ(r->ExitCode, c.exitCode) << c.name;
    EXPECT_EQ(r->Error, c.error) << c.name;
    // The duration differs from run to run, so only its presence is checked.
    EXPECT_FALSE(r->Duration.empty()) << c.name;
  }
}

TEST(ShellExecutorTest, ExecuteLimitKillsTheWholeGroupAndReturnsAtTheDeadline) {
  BashShellExecutor shell(300ms);
  const auto start = std::chrono::steady_clock::now();
  // Both sleeps inherit the output pipe, so killing bash alone would leave it open for 30 s. The
  // partial output is not returned, because a passed limit is an error here.
  auto r = shell.Execute("echo partial; sleep 30 & sleep 30");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "script execution timeout");
  // 15 s leaves a slow machine ample room above the 300 ms limit, yet stays well under the 30 s of
  // the sleeps.
  EXPECT_LT(took, 15s) << "the run must end at its limit, not when the sleeps end";
}

TEST(ShellExecutorTest, CustomScriptOutcomes) {
  struct Case {
    std::string name, script;
    std::string status, output, errorOutput;
    int64_t exitCode;
  };
  // Unlike Execute, a custom run does not join the two texts: stderr is kept as it is, and "exit
  // status 3" appears only when stderr is empty.
  const Case cases[] = {
      {"success", "echo hello", "success", "hello\n", "", 0},
      {"exit 3 no stderr", "echo partial; exit 3", "failed", "partial\n", "exit status 3", 3},
      {"exit 3 keeps stderr", "echo nope >&2; exit 3", "failed", "", "nope\n", 3},
      {"stderr with exit 0", "echo note >&2", "success", "", "note\n", 0},
      {"signal", "kill -TERM $$", "failed", "", "signal: terminated", -1},
      {"command not found", "/definitely/not/here", "failed", "", "/definitely/not/here", 127},
  };
  for (const Case& c : cases) {
    CustomScriptResult r = runCustom(c.script, 10);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Output, c.output) << c.name;
    // Bash words this message itself and puts its own prefix before it, so only the path is looked
    // for. 127 is the shell's exit code for a command it cannot find.
    if (c.name == "command not found") {
      EXPECT_NE(r.ErrorOutput.find(c.errorOutput), std::string::npos) << c.name << ": " << r.ErrorOutput;
    } else {
      EXPECT_EQ(r.ErrorOutput, c.errorOutput) << c.name;
    }
    EXPECT_EQ(r.ExitCode, c.exitCode) << c.name;
    // The signal case has exit code -1 as a time-out does, so this flag and the status are what
    // tell them apart.
    EXPECT_FALSE(r.TimedOut) << c.name;
    EXPECT_EQ(r.ScriptHash, computeScriptHash(c.script)) << c.name;
    EXPECT_EQ(r.Mode, "allow_changes");
    EXPECT_EQ(r.Intent, "why");
    EXPECT_EQ(r.InitiatorUserUPN, "me@corp.example");
    EXPECT_EQ(r.DeviceID, "dev-1");
    EXPECT_GE(r.ExecutionTimeMs, 0);
  }
}

// A killed process does not vanish at once, so this polls 200 times with 10 ms between, about 2 s
// in all.
bool waitGone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ShellExecutorTest, CustomScriptTimeoutKillsTheWholeGroup) {
  const auto start = std::chrono::steady_clock::now();
  // $! is the ID of the background sleep. The second sleep keeps bash itself running past the 1 s
  // limit.
  CustomScriptResult r = runCustom("sleep 30 & echo $!; sleep 30", 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.Status, "timeout");
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.ErrorOutput, "Script execution timed out after 1 seconds");
  EXPECT_GE(r.ExecutionTimeMs, 1000);
  EXPECT_LT(took, 15s);
  // Output written before the limit is kept in a timed-out result, which is how the child's ID
  // gets here. Without it stol would throw.
  const pid_t child = static_cast<pid_t>(std::stol(TrimSpace(r.Output)));
  EXPECT_TRUE(waitGone(child)) << "background child " << child << " outlived the time-out";
  ::kill(child, SIGKILL);
}

TEST(ShellExecutorTest, BackgroundChildHoldingTheOutputDoesNotHoldTheResult) {
  const auto start = std::chrono::steady_clock::now();
  // The shell exits at once; its background child keeps the output pipe open.
  CustomScriptResult r = runCustom("sleep 30 & echo $!", 20);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.ExitCode, 0);
  // The bound lies below both the 20 s limit and the 30 s sleep, so passing shows that the result
  // waited for neither.
  EXPECT_LT(took, 15s);
  // The run succeeded, so the child may well still be sleeping; its ID is needed to end it.
  const pid_t child = static_cast<pid_t>(std::stol(TrimSpace(r.Output)));
  ::kill(child, SIGKILL);
}

TEST(ShellExecutorTest, ZeroTimeoutNeverStartsTheScript) {
  TempDir dir;
  // The file exists only if the script ran, which the result alone could not show.
  const auto marker = dir.path() / "ran";
  const std::string script = "touch '" + marker.string() + "'";
  CustomScriptResult r = runCustom(script, 0);
  EXPECT_EQ(r.Status, "timeout");
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.ErrorOutput, "Script execution timed out after 0 seconds");
  // The hash is filled in even though nothing was started.
  EXPECT_EQ(r.ScriptHash, computeScriptHash(script));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ShellExecutorTest, ExecuteAsUserClampsTheTimeout) {
  BashShellExecutor shell;
  // 0 becomes 30 there, so the script runs instead of timing out at once.
  auto r = shell.ExecuteAsUser(ScriptRequest{.script = "echo as-user",
                                             .timeout_seconds = 0,
                                             .mode = "diagnostic_only",
                                             .device_id = "d",
                                             .intent = "i",
                                             .initiator_upn = "me@x",
                                             .target_upn = "bob@x"},
                               true);
  // The target user and the session flag do not keep this executor from running the script itself.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, "success");
  EXPECT_EQ(r->Output, "as-user\n");
  EXPECT_EQ(r->Mode, "diagnostic_only");
}

TEST(ShellExecutorTest, OutputPastTheBoundIsCutWithItsMarker) {
  // 3 MiB on each stream: each keeps its first MiB and ends with the marker;
  // the status, exit code and script hash are those of the run as it was.
  const std::string script =
      "head -c 3145728 /dev/zero | tr '\\0' o; head -c 3145728 /dev/zero | tr '\\0' e >&2; exit 2";
  // Each stream writes 3145728 bytes and keeps 1048576, which leaves 2097152 discarded. The marker
  // comes on top of the bound, so the returned text is slightly longer than kMaxChildOutput.
  const std::string marker = "\n[output cut at 1048576 bytes: 2097152 more bytes discarded]";
  CustomScriptResult r = runCustom(script, 120);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Output, std::string(kMaxChildOutput, 'o') + marker);
  EXPECT_EQ(r.ErrorOutput, std::string(kMaxChildOutput, 'e') + marker);
  EXPECT_EQ(r.ScriptHash, computeScriptHash(script));

  BashShellExecutor shell;
  auto plain = shell.Execute(script);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Output, std::string(kMaxChildOutput, 'o') + marker);
  // The exit text is put before stderr that has already been cut, so it takes nothing from the
  // bound.
  EXPECT_EQ(plain->Error, "exit status 2\n" + std::string(kMaxChildOutput, 'e') + marker);
}

TEST(ShellExecutorTest, EndlessOutputIsCutAndTheRunEndsAtItsLimit) {
  CustomScriptResult r = runCustom("yes endless", 1);
  EXPECT_EQ(r.Status, "timeout");
  EXPECT_EQ(r.ErrorOutput, "Script execution timed out after 1 seconds");
  std::smatch m;
  // How much yes writes in one second depends on the machine, so the count is captured and only
  // has to be above zero. On failure just the last 200 bytes are printed, not the whole MiB.
  ASSERT_TRUE(std::regex_search(r.Output, m,
                                std::regex(R"(\n\[output cut at 1048576 bytes: ([0-9]+) more bytes discarded\]$)")))
      << r.Output.substr(r.Output.size() > 200 ? r.Output.size() - 200 : 0);
  EXPECT_GT(std::stoull(m[1].str()), 0u);
  // Each line is 8 bytes and 1048576 / 8 = 131072, so the loop stops exactly at the bound and the
  // kept text ends on a whole line.
  EXPECT_EQ(r.Output.substr(0, m.position(0)), [] {
    std::string lines;
    while (lines.size() < kMaxChildOutput) lines += "endless\n";
    return lines;
  }());
}

TEST(ShellExecutorTest, ScriptTooLargeForAnArgumentFailsCleanly) {
  // The script is handed to bash as one argument, and 10 MiB is more than the system accepts, so
  // the start itself fails. The long first line is a comment; had bash run, it would have printed
  // "done".
  std::string script = "# " + std::string(10 * 1024 * 1024, 'x') + "\necho done";
  CustomScriptResult r = runCustom(script, 10);
  EXPECT_EQ(r.Status, "failed");
  // An exit code of 0 does not mean success here: callers must look at the status.
  EXPECT_EQ(r.ExitCode, 0) << "never started";
  EXPECT_EQ(r.ErrorOutput, "fork/exec /bin/bash: argument list too long");
  EXPECT_EQ(r.ScriptHash, computeScriptHash(script));
}

TEST(ShellExecutorTest, ResultRecordsKeepTheirKeyOrder) {
  // An empty error is left out of the plain record; once set, it stands between exit_code and
  // duration.
  ShellResult plain{"out\n", 0, "", "1.5ms"};
  EXPECT_EQ(WriteJson(ToJson(plain)), R"({"output":"out\n","exit_code":0,"duration":"1.5ms"})");
  plain.Error = "exit status 3";
  plain.ExitCode = 3;
  EXPECT_EQ(WriteJson(ToJson(plain)), R"({"output":"out\n","exit_code":3,"error":"exit status 3","duration":"1.5ms"})");

  CustomScriptResult c;
  c.Status = "timeout";
  c.ExitCode = -1;
  c.ExecutionTimeMs = 1001;
  c.TimedOut = true;
  c.Mode = "allow_changes";
  c.ScriptHash = "ab";
  // The custom record writes its keys even when they are empty, as output and intent show here.
  EXPECT_EQ(WriteJson(ToJson(c)),
            R"({"status":"timeout","output":"","error_output":"","exit_code":-1,"execution_time_ms":1001,)"
            R"("timed_out":true,"mode":"allow_changes","intent":"","initiator_user_upn":"","device_id":"",)"
            R"("script_hash":"ab"})");
}

TEST(ScreenCaptureTest, AlwaysRefused) {
  ServiceScreenCapture capture;
  auto r = capture.CaptureScreenshot("d", "me@x", "", 30);
  ASSERT_FALSE(r.has_value());
  // The refusal is an error, not an empty picture, and its wording is pinned.
  EXPECT_EQ(r.error().message, "screenshot capture is not supported on macOS in v1");
}

}  // namespace
}  // namespace ostra::executor

namespace ostra::executor {
namespace {

// The service is stopped (as a sleeping computer stops it) from just before a
// custom script ends until after its limit: the script finished, so it is
// reported as finished, with its exit status and all its output.
TEST(ShellExecutor, ScriptThatEndedWhileTheServiceWasStoppedIsNotATimeout) {
  TempDir dir;
  const std::string started = dir / "started", finished = dir / "finished";
  auto run = testing_support::RunStoppedAcross(
      [&] {
        CustomScriptResult r = runCustom(
            "echo first; touch " + started + "; sleep 0.3; touch " + finished + "; echo last; echo oops >&2; exit 4",
            1);
        return fmt::format("{}|{}|{}|{}|{}", r.Status, r.TimedOut, r.ExitCode, r.Output, r.ErrorOutput);
      },
      started, finished, 2000ms);
  ASSERT_TRUE(run.stopped_before);
  ASSERT_TRUE(run.finished_while);
  EXPECT_EQ(run.result, "failed|false|4|first\nlast\n|oops\n");
}

}  // namespace
}  // namespace ostra::executor
