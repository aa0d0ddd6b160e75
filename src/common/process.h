#pragma once

// The one child-process runner: argument vector (no shell), stdin from
// /dev/null, stdout and stderr captured separately, optional deadline that kills
// the whole process group with SIGKILL. Returns at the deadline even when an
// orphaned grandchild still holds a pipe open.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/stop_token.h"

namespace ostra {

// Most bytes kept of each of standard output and standard error of a child the
// agent runs (scripts, and tools without a smaller bound of their own). The
// rest is read and discarded, so the child never blocks on a full pipe.
inline constexpr std::size_t kMaxChildOutput = std::size_t{1} << 20;

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH (posix_spawnp)
  // Limit for the whole run, measured from the start; none = wait for ever.
  std::optional<std::chrono::nanoseconds> timeout;
  // Run the child in a process group of its own (the deadline kills the group).
  bool new_process_group = true;
  // Cancels the run like a deadline that passes now.
  ostra::StopToken stop;
  // Most bytes kept of each of stdout and stderr; 0 = no limit. Output beyond
  // it is still read (the child never blocks on a full pipe) but dropped, and
  // the result says so.
  std::size_t max_output_bytes = 0;
  // Standard error goes into the same pipe as standard output, so `out` holds
  // both in the order they were written (`err` stays empty).
  bool combine_output = false;
  // Linux: the child is a child subreaper, so processes that its descendants
  // orphan (double forks, `setsid` daemons) re-parent to it and stay in its
  // tree while it runs. Ignored on other systems.
  bool adopt_orphans = false;
  // Ends the child's whole tree when the deadline passes, the stop token
  // fires or the service shuts down (EndStartedProcessGroups): called with the
  // child's pid, still unreaped, and whether the shutdown is the cause; the
  // runner then kills the child's group and reaps the child. A run with one
  // needs new_process_group.
  std::function<void(pid_t child, bool at_shutdown)> end_tree;
};

struct ProcessResult {
  bool started = false;           // false: spawn failed, see start_error
  std::string start_error;        // e.g. "exec: \"nosuch\": executable file not found in $PATH"
  std::string out;                // captured standard output (whatever arrived)
  std::string err;                // captured standard error
  bool out_truncated = false;     // stdout went past max_output_bytes
  bool err_truncated = false;     // stderr went past max_output_bytes
  std::uint64_t out_dropped = 0;  // bytes of stdout read and discarded past the limit
  std::uint64_t err_dropped = 0;  // bytes of stderr read and discarded past the limit
  bool exited = false;            // ended by exit()
  int exit_status = 0;            // valid when exited
  int signal = 0;                 // terminating signal, 0 if none
  bool timed_out = false;         // the deadline (or stop) ended the run
  std::string wait_error;         // the child's status could not be read (e.g. "waitpid: No child processes")
  std::chrono::nanoseconds elapsed{0};

  // Exit code as reported in results: the status, -1 when a signal ended the
  // process (or it was killed at the deadline), 0 when it never started.
  int ExitCode() const;
  // True when the run succeeded: started, exited with status 0, not timed out.
  bool Success() const;
  // "exit status 3", "signal: killed", the start error; empty on success.
  std::string ErrorText() const;
};

ProcessResult RunProcess(const ProcessOptions& options);

// Environment variables that no child gets: the credentials the service may
// take from its own environment. Set at start, before any child runs; every
// later run leaves these names out of the child's environment (an empty list
// passes the whole environment on).
void WithholdFromChildren(std::vector<std::string> names);

// For the service's shutdown, so no script outlives it: first the runs with
// an `end_tree` end through it (each on its own thread; waited for up to
// `grace`), and later ones end as soon as they start; then the process groups
// of the other children RunProcess started in groups of their own and has not
// reaped yet get SIGTERM, and SIGKILL when still there after `grace`.
// Returns how many groups were ended.
std::size_t EndStartedProcessGroups(std::chrono::milliseconds grace);

// A new run of the service in the same process: children start again as
// usual after an earlier run's EndStartedProcessGroups.
void ResumeStartingProcessGroups();

// Children started in groups of their own and still running (for tests).
std::size_t RunningProcessGroups();

}  // namespace ostra
