// The process table from libproc (Apple's libproc.h: proc_listpids,
// proc_pidinfo with PROC_PIDTBSDINFO, see <sys/proc_info.h>) and getsid(2).
// One snapshot gives parent, group, state and name of every process, so the
// walk finds children and group members alike. There is no child subreaper on
// macOS: a process that double-forked and left the script's group and session
// before the walk is a child of launchd and cannot be found.

#include <libproc.h>
#include <signal.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include "platform/process_tree.h"

namespace ostra::platform {

namespace {

class LibprocTable : public ProcessTable {
 public:
  std::vector<ProcessEntry> Snapshot() override {
    std::vector<ProcessEntry> out;
    int bytes = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
    if (bytes <= 0) return out;
    std::vector<pid_t> pids(static_cast<size_t>(bytes) / sizeof(pid_t) + 64);
    bytes = proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    if (bytes <= 0) return out;
    pids.resize(static_cast<size_t>(bytes) / sizeof(pid_t));
    for (pid_t pid : pids) {
      if (pid <= 0) continue;
      proc_bsdinfo bsd{};
      if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &bsd, sizeof bsd) != static_cast<int>(sizeof bsd)) continue;
      ProcessEntry e;
      e.pid = pid;
      e.ppid = static_cast<pid_t>(bsd.pbi_ppid);
      e.pgid = static_cast<pid_t>(bsd.pbi_pgid);
      e.sid = ::getsid(pid);
      e.zombie = bsd.pbi_status == SZOMB;
      e.stopped = e.zombie || bsd.pbi_status == SSTOP;
      e.command = bsd.pbi_name[0] ? std::string(bsd.pbi_name) : std::string(bsd.pbi_comm);
      out.push_back(std::move(e));
    }
    return out;
  }
  void Signal(pid_t pid, int signo) override { ::kill(pid, signo); }
  void Pause() override { ::usleep(1000); }
};

}  // namespace

ProcessTable& SystemProcessTable() {
  static auto* table = new LibprocTable();  // never destroyed: threads may outlive main
  return *table;
}

}  // namespace ostra::platform
