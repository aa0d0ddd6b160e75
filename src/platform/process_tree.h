#pragma once

// Ending a process and everything it started: the tree below it by parentage,
// and every process in a process group or session that one of them leads
// (a `setsid` child, a double fork that kept the group). The tree is frozen
// first (SIGSTOP), so nothing in it can fork away while it is walked, then
// killed (SIGKILL); the walk repeats until it finds nothing new.
//
// Linux: processes a script orphans re-parent to the script's own shell when
// it runs as a child subreaper (ProcessOptions::adopt_orphans), so they stay
// in its tree. macOS has no subreaper: a process that double-forked and
// called setsid before the walk re-parents to launchd and is out of reach;
// one that kept the script's group or session is still found through it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace ostra::platform {

struct KilledProcess {
  pid_t pid = 0;
  std::string command;  // the kernel's short command name
};

// Ends `root` and its tree. Never signals this process, its own group or
// session, or pid 1. Does not reap: `root` stays for its parent to wait for.
// Returns what was killed, `root` first.
std::vector<KilledProcess> KillProcessTree(pid_t root);

// What the walk needs to know of one process.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  bool stopped = false;  // stopped, or dead and not yet reaped
  bool zombie = false;   // dead and not yet reaped
  std::string command;
};

// The operating system as the walk sees it; one implementation per platform,
// another in the tests.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every process there is now.
  virtual std::vector<ProcessEntry> Snapshot() = 0;
  virtual void Signal(pid_t pid, int signo) = 0;
  // A short pause while stop signals take effect.
  virtual void Pause() = 0;
};

// The platform's table (the /proc file system, libproc).
ProcessTable& SystemProcessTable();

// The walk itself, on any table. `self` is the caller's pid, `own_group` and
// `own_session` its group and session: none of them is ever signalled.
std::vector<KilledProcess> KillTree(ProcessTable& table, pid_t root, pid_t self, pid_t own_group, pid_t own_session);

// A list of killed processes for a log line: "1234 \"sleep\", ..." with at
// most `max_listed` entries and the number of the others.
std::string DescribeKilled(const std::vector<KilledProcess>& killed, std::size_t max_listed = 16);

}  // namespace ostra::platform
