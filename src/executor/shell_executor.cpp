#include "executor/shell_executor.h"

#include <algorithm>

#include "common/process.h"
#include "common/text.h"
#include "executor/sha256.h"
#include "logger/logger.h"
#include "platform/process_tree.h"

namespace ostra::executor {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Longest limit handed to the runner; keeps the nanosecond arithmetic far from
// overflow for absurd inputs.
constexpr int64_t kMaxLimitSeconds = int64_t{365} * 24 * 3600;

// Runs the script as `/bin/bash -c <script>` in its own process group. The
// deadline, and the service's shutdown while it runs, end everything the
// script started: the shell adopts what its descendants orphan (Linux), and
// its tree, with the groups and sessions that tree leads, is frozen and
// killed; a WARN line (`what` names the script) lists it. Processes left in
// the background by a script that ends in time keep running. A script that an
// argument cannot carry (a NUL byte, more than the kernel's per-argument
// limit) fails to start and comes back as a start error. Each output stream
// keeps its first kMaxChildOutput bytes; a longer one ends with the cut marker.
ProcessResult runBash(const std::string& script, std::chrono::nanoseconds limit, const std::string& what) {
  ProcessOptions options;
  options.argv = {"/bin/bash", "-c", script};
  options.timeout = limit;
  options.new_process_group = true;
  options.adopt_orphans = true;
  options.end_tree = [&what](pid_t shell, bool at_shutdown) {
    const std::vector<platform::KilledProcess> killed = platform::KillProcessTree(shell);
    if (killed.empty()) return;
    logger::Warn("Killed {} process(es) of the {} at {}: {}", killed.size(), what,
                 at_shutdown ? "the service's stop" : "its time limit", platform::DescribeKilled(killed));
  };
  options.max_output_bytes = kMaxChildOutput;
  ProcessResult run = RunProcess(options);
  if (run.out_truncated) MarkOutputCut(run.out, run.out_dropped);
  if (run.err_truncated) MarkOutputCut(run.err, run.err_dropped);
  return run;
}

}  // namespace

std::string computeScriptHash(const std::string& script) { return Sha256Hex(script); }

std::string shortHash(const std::string& hash) { return hash.substr(0, 16) + "..."; }

BashShellExecutor::BashShellExecutor(std::chrono::nanoseconds plain_limit) : plainLimit_(plain_limit) {}

Result<ShellResult> BashShellExecutor::Execute(const std::string& script) {
  const auto start = SteadyClock::now();
  logger::Info("Executing shell script (length: {} chars)", script.size());

  ProcessResult run = runBash(script, plainLimit_, "shell script");
  const auto elapsed = SteadyClock::now() - start;

  ShellResult result;
  result.Duration = DurationText(elapsed);
  if (run.timed_out) {
    logger::Error("Shell script execution timeout after {}", DurationText(elapsed));
    // The partial result (output so far, exit code -1) is not handed back: a
    // caller sees only the error, as cache cleaning reports it.
    return Fail(ErrorCode::kTimedOut, "script execution timeout");
  }

  result.Output = std::move(run.out);
  result.ExitCode = run.ExitCode();
  if (!run.Success()) {
    std::string cause = run.ErrorText();
    result.Error = cause;
    if (!run.err.empty()) result.Error += "\n" + run.err;
    logger::Error("Shell script execution failed: {}", cause);
  } else {
    if (!run.err.empty()) {
      result.Error = run.err;
      logger::Warn("Shell script produced error output: {}", ClipForLog(run.err));
    }
    logger::Info("Shell script executed successfully in {}", DurationText(elapsed));
  }
  return result;
}

Result<CustomScriptResult> BashShellExecutor::ExecuteWithTimeout(const ScriptRequest& request) {
  const std::string& script = request.script;
  const int64_t timeoutSeconds = request.timeout_seconds;
  const std::string& mode = request.mode;
  const std::string& initiatorUPN = request.initiator_upn;
  const std::string& intent = request.intent;
  const auto start = SteadyClock::now();
  const std::string hash = computeScriptHash(script);
  const std::string shortH = shortHash(hash);
  logger::Info("Executing custom shell script: mode={}, timeout={}s, initiator={}, intent={}, hash={}",
               ClipForLog(mode), timeoutSeconds, ClipForLog(initiatorUPN), ClipForLog(intent), shortH);

  ProcessResult run;
  bool deadlinePassed = true;  // a limit of 0 has passed before the start
  if (timeoutSeconds > 0) {
    const auto limit = std::chrono::seconds(std::min(timeoutSeconds, kMaxLimitSeconds));
    run = runBash(script, limit, "custom shell script " + shortH);
    // Only the limit ending a script that still ran counts: a script that had
    // exited is reported with its exit status, even when this thread saw the
    // exit only after the limit (the service stopped, the computer asleep).
    deadlinePassed = run.timed_out;
  }
  const auto elapsed = SteadyClock::now() - start;

  CustomScriptResult result;
  result.Output = std::move(run.out);
  result.ErrorOutput = std::move(run.err);
  result.ExecutionTimeMs = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
  result.Mode = mode;
  result.Intent = intent;
  result.InitiatorUserUPN = initiatorUPN;
  result.DeviceID = request.device_id;
  result.ScriptHash = hash;
  result.TimedOut = false;

  if (deadlinePassed) {
    result.Status = "timeout";
    result.TimedOut = true;
    result.ExitCode = -1;
    result.ErrorOutput = fmt::format("Script execution timed out after {} seconds", timeoutSeconds);
    logger::Warn("Custom shell script timed out after {}: initiator={}, hash={}", DurationText(elapsed),
                 ClipForLog(initiatorUPN), shortH);
    return result;
  }

  result.ExitCode = run.ExitCode();
  if (!run.Success()) {
    const std::string cause = run.ErrorText();
    result.Status = "failed";
    if (result.ErrorOutput.empty()) result.ErrorOutput = cause;
    logger::Error("Custom shell script failed: {}, initiator={}, hash={}", cause, ClipForLog(initiatorUPN), shortH);
  } else {
    result.Status = "success";
    logger::Info("Custom shell script completed successfully in {}: initiator={}, hash={}", DurationText(elapsed),
                 ClipForLog(initiatorUPN), shortH);
  }
  return result;
}

Result<CustomScriptResult> BashShellExecutor::ExecuteAsUser(const ScriptRequest& request, bool in_user_session) {
  ScriptRequest clamped = request;
  if (clamped.timeout_seconds < 1) clamped.timeout_seconds = 30;
  if (clamped.timeout_seconds > 300) clamped.timeout_seconds = 300;
  logger::Info("Executing shell script as user {}: mode={}, timeout={}s, inSession={}", ClipForLog(clamped.target_upn),
               ClipForLog(clamped.mode), clamped.timeout_seconds, in_user_session);
  // The service has no way to enter the user's session here: the script runs
  // under the service's own account.
  return ExecuteWithTimeout(clamped);
}

}  // namespace ostra::executor
