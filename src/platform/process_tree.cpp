#include "platform/process_tree.h"

#include <signal.h>
#include <unistd.h>

#include <unordered_map>
#include <unordered_set>

#include "common/text.h"

namespace ostra::platform {

namespace {

// A tree that keeps growing faster than it is frozen is not walked for ever:
// after this many rounds (freeze, kill) or snapshots in one round, what was
// found is killed and the walk ends.
constexpr int kMaxRounds = 32;
constexpr int kMaxPasses = 200;

class Walk {
 public:
  Walk(ProcessTable& table, pid_t self, pid_t own_group, pid_t own_session)
      : table_(table), self_(self), own_group_(own_group), own_session_(own_session) {}

  std::vector<KilledProcess> Run(pid_t root) {
    if (Forbidden(root)) return {};
    Add(root, "");
    for (int round = 0; round < kMaxRounds; ++round) {
      Freeze();
      if (!KillFound()) break;  // nothing new since the last kill
    }
    return std::move(found_);
  }

 private:
  bool Forbidden(pid_t pid) const { return pid <= 1 || pid == self_; }
  bool Found(pid_t pid) const { return index_.count(pid) > 0; }

  void Add(pid_t pid, const std::string& command) {
    index_.emplace(pid, found_.size());
    found_.push_back({pid, command});
    table_.Signal(pid, SIGSTOP);
  }

  // Whether `e` belongs to the tree: a child of a found process, or a member
  // of a group or session that a found process leads.
  bool Linked(const ProcessEntry& e) const {
    if (Found(e.ppid)) return true;
    if (e.pgid != own_group_ && Found(e.pgid)) return true;
    return e.sid != own_session_ && Found(e.sid);
  }

  // Adds every process of the snapshot that the tree reaches; true when any.
  bool Grow(const std::vector<ProcessEntry>& snap) {
    bool added = false;
    for (bool again = true; again;) {
      again = false;
      for (const ProcessEntry& e : snap) {
        if (e.zombie || Forbidden(e.pid) || Found(e.pid) || !Linked(e)) continue;
        Add(e.pid, e.command);
        again = added = true;
      }
    }
    return added;
  }

  // Stops the tree: snapshots until one adds nobody and every live process
  // found is stopped, so none of them can fork any more.
  void Freeze() {
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      const std::vector<ProcessEntry> snap = table_.Snapshot();
      const bool added = Grow(snap);
      bool all_stopped = true;
      for (const ProcessEntry& e : snap) {
        auto it = index_.find(e.pid);
        if (it == index_.end()) continue;
        if (found_[it->second].command.empty()) found_[it->second].command = e.command;
        if (!e.stopped && killed_.count(e.pid) == 0) all_stopped = false;
      }
      if (!added && all_stopped) return;
      if (!added) table_.Pause();
    }
  }

  // Kills what was found since the last call; false when there was nothing.
  bool KillFound() {
    bool any = false;
    for (const KilledProcess& k : found_) {
      if (!killed_.insert(k.pid).second) continue;
      table_.Signal(k.pid, SIGKILL);
      any = true;
    }
    return any;
  }

  ProcessTable& table_;
  pid_t self_, own_group_, own_session_;
  std::vector<KilledProcess> found_;
  std::unordered_map<pid_t, std::size_t> index_;
  std::unordered_set<pid_t> killed_;
};

}  // namespace

std::vector<KilledProcess> KillTree(ProcessTable& table, pid_t root, pid_t self, pid_t own_group, pid_t own_session) {
  return Walk(table, self, own_group, own_session).Run(root);
}

std::vector<KilledProcess> KillProcessTree(pid_t root) {
  return KillTree(SystemProcessTable(), root, ::getpid(), ::getpgrp(), ::getsid(0));
}

std::string DescribeKilled(const std::vector<KilledProcess>& killed, std::size_t max_listed) {
  std::string out;
  std::size_t listed = 0;
  for (const KilledProcess& k : killed) {
    if (listed == max_listed) break;
    if (listed++ > 0) out += ", ";
    out += std::to_string(k.pid);
    out += ' ';
    out += Quote(ClipForLog(k.command, 64));
  }
  if (killed.size() > listed) out += " and " + std::to_string(killed.size() - listed) + " more";
  return out;
}

}  // namespace ostra::platform
